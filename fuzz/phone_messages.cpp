/*
 * Turns parsed phone messages back into JSON objects so that they can be written and parsed again.
 * The two variant types are visited, and the branch for the held alternative picks the "t" tag and
 * the members; the hello is a plain record and gets no tag. Member names have to match what the
 * parsers look up, or the round trip breaks.
 */
#include "fuzz/phone_messages.h"

#include <type_traits>
#include <variant>

namespace tavrinel::fuzz {

nlohmann::json plain_json(const Plain& plain) {
  // The lambda names its return type because a braced list gives the compiler nothing to deduce
  // one from.
  return std::visit(
      [](const auto& m) -> nlohmann::json {
        using M = std::decay_t<decltype(m)>;
        if constexpr (std::is_same_v<M, Plain::Pake1>) {
          return {{"t", "pake1"}, {"T", m.T}};
        } else if constexpr (std::is_same_v<M, Plain::Pake3>) {
          return {{"t", "pake3"}, {"mac", m.mac}, {"box", m.box}};
        } else if constexpr (std::is_same_v<M, Plain::Hello>) {
          return {{"t", "hello"}, {"id", m.id}, {"e", m.e}, {"v", m.v}};
        } else {
          // Takes whatever alternative is left. One without a member c would not compile here.
          return {{"t", "x"}, {"c", m.c}};
        }
      },
      plain.value);
}

nlohmann::json command_json(const Command& command) {
  return std::visit(
      [](const auto& c) -> nlohmann::json {
        using C = std::decay_t<decltype(c)>;
        if constexpr (std::is_same_v<C, Command::Move>) {
          return {{"t", "move"}, {"dx", c.dx}, {"dy", c.dy}};
        } else if constexpr (std::is_same_v<C, Command::Scroll>) {
          return {{"t", "scroll"}, {"dx", c.dx}, {"dy", c.dy}};
        } else if constexpr (std::is_same_v<C, Command::Click>) {
          return {{"t", "click"}, {"b", c.b}};
        } else if constexpr (std::is_same_v<C, Command::Button>) {
          return {{"t", "button"}, {"b", c.b}, {"down", c.down}};
        } else if constexpr (std::is_same_v<C, Command::Volume>) {
          return {{"t", "volume"}, {"v", c.v}};
        } else if constexpr (std::is_same_v<C, Command::Key>) {
          return {{"t", "key"}, {"k", c.k}, {"mods", c.mods}};
        } else if constexpr (std::is_same_v<C, Command::Text>) {
          return {{"t", "text"}, {"s", c.s}};
        } else if constexpr (std::is_same_v<C, Command::Action>) {
          return {{"t", "action"}, {"a", c.a}};
        } else if constexpr (std::is_same_v<C, Command::Ping>) {
          // nlohmann::json makes an object of a list whose elements are all pairs led by a string,
          // so even this single pair becomes {"t":"ping"} and not an array.
          return {{"t", "ping"}};
        } else if constexpr (std::is_same_v<C, Command::Forget>) {
          return {{"t", "forget"}};
        } else if constexpr (std::is_same_v<C, Command::Apps>) {
          return {{"t", "apps"}};
        } else if constexpr (std::is_same_v<C, Command::Open>) {
          return {{"t", "open"}, {"id", c.id}};
        } else if constexpr (std::is_same_v<C, Command::Url>) {
          return {{"t", "url"}, {"u", c.u}};
        } else {
          // Stops the build when Command gains an alternative without a branch here, which would
          // otherwise be written as an icon if it had an id.
          static_assert(std::is_same_v<C, Command::Icon>);
          return {{"t", "icon"}, {"id", c.id}};
        }
      },
      command.value);
}

nlohmann::json phone_hello_json(const PhoneHello& hello) {
  return {{"name", hello.name}, {"pk", hello.pk}};
}

}  // namespace tavrinel::fuzz
