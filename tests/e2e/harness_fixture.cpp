#include "tests/e2e/harness_fixture.h"

#include <stdexcept>

namespace tavrinel::test {

using nlohmann::json;

json parse_line(const std::string& line) {
  json parsed = json::parse(line, nullptr, false);
  return parsed.is_discarded() ? json(line) : parsed;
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
  while (auto line = process_->read_line()) {
    json event = parse_line(*line);
    if (event.is_object() && event.value("event", "") == name) {
      return event;
    }
  }
  return std::nullopt;
}

bool Harness::settle() {
  command({{"cmd", "code"}});
  return next_event("code").has_value();
}

}  // namespace tavrinel::test
