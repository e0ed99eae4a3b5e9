// The reader of the commands inside an opened box.

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <span>
#include <type_traits>
#include <variant>

#include "fuzz/fuzz_support.h"
#include "fuzz/phone_messages.h"
#include "src/messages.h"

using namespace tavrinel;

namespace {

// JSON has no text for infinities, so a command holding one has no writing to compare.
bool writable(const Command& command) {
  return std::visit(
      [](const auto& c) {
        using C = std::decay_t<decltype(c)>;
        if constexpr (std::is_same_v<C, Command::Move> || std::is_same_v<C, Command::Scroll>) {
          return std::isfinite(c.dx) && std::isfinite(c.dy);
        } else {
          return true;
        }
      },
      command.value);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto command = parse_command(std::span(data, size));
  if (!command) {
    return 0;
  }
  fuzz::check(fuzz::is_json_text(fuzz::as_text(data, size)),
              "parse_command accepted a text that is not JSON");
  if (writable(*command)) {
    const std::string again = write_message(fuzz::command_json(*command));
    const auto reread =
        parse_command(std::span(reinterpret_cast<const std::uint8_t*>(again.data()), again.size()));
    fuzz::check(reread && *reread == *command, "a command written again reads differently");
  }
  return 0;
}
