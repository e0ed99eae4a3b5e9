/*
 * Drives a child process by JSON lines: commands go to its standard input and events come back on
 * its standard output. The free next_event does the waiting and filtering, and the Harness methods
 * wrap it, turning its failure into false or an empty optional. Lines passed over while waiting
 * are consumed, so a test must ask for events in the order they arrive.
 */
#include "tests/e2e/harness_fixture.h"

#include <algorithm>
#include <stdexcept>

namespace tavrinel::test {

using nlohmann::json;

json parse_line(const std::string& line) {
  json parsed = json::parse(line, nullptr, false);
  // With exceptions turned off above, a line that is not JSON parses to a discarded value, and its
  // raw text is kept as a JSON string instead.
  return parsed.is_discarded() ? json(line) : parsed;
}

Result<json> next_event(ChildProcess& from, std::initializer_list<std::string_view> names,
                        const Programs& programs, std::chrono::milliseconds limit) {
  std::string what;
  for (const auto name : names) {
    what += (what.empty() ? "the event \"" : " or \"") + std::string(name) + "\"";
  }
  Programs depended = programs;
  depended.push_back(&from);
  auto line = wait_for(
      what + " from " + from.name(), depended,
      [&]() -> std::optional<std::string> {
        while (auto line = from.read_line(std::chrono::milliseconds(0))) {
          const json event = parse_line(*line);
          // value() throws on anything but an object, such as the string parse_line makes of a
          // plain text line, so the type is tested first.
          if (event.is_object() &&
              std::ranges::find(names, event.value("event", "")) != names.end()) {
            return line;
          }
        }
        return std::nullopt;
      },
      limit);
  if (!line) {
    return line.error();
  }
  return parse_line(*line);
}

Harness::Harness(const std::vector<std::string>& command_line, const TempHome& home) {
  auto started = ChildProcess::start(command_line, home.environment());
  if (!started) {
    throw std::runtime_error(started.error().message);
  }
  process_ = std::move(started.value());
}

bool Harness::wait_ready() {
  auto ready = next_event("ready");
  if (!ready) {
    return false;
  }
  port_ = (*ready)["port"].get<std::uint16_t>();
  code_ = (*ready)["code"].get<std::string>();
  return true;
}

void Harness::command(const json& command) {
  process_->write_line(command.dump());
}

std::optional<json> Harness::next_event(const std::string& name) {
  auto event = test::next_event(*process_, {name});
  if (!event) {
    return std::nullopt;
  }
  return std::move(*event);
}

bool Harness::settle() {
  command({{"cmd", "code"}});
  return next_event("code").has_value();
}

}  // namespace tavrinel::test
