// The command line, the commands and the input events of the phone-link harness as texts.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tools/phone_link_harness/harness_text.h"

namespace tavrinel::harness {
namespace {

using nlohmann::ordered_json;

// --data has no default, so the smallest command line that parses must carry it; the fields left
// out then show their defaults.
TEST(HarnessOptions, DefaultsAndEveryFlag) {
  auto minimal = parse_options({"--data", "/tmp/d"});
  ASSERT_TRUE(minimal.ok());
  EXPECT_EQ(minimal->port, 47821);
  EXPECT_EQ(minimal->name, "Computer");
  EXPECT_EQ(minimal->input, InputMode::Recorder);

  // Port, name and input all differ from their defaults here, so a flag that is read but not
  // stored would show. Port 0 is the lowest one accepted.
  auto full =
      parse_options({"--port", "0", "--name", "Studio Mac", "--input", "x11", "--data", "/tmp/d"});
  ASSERT_TRUE(full.ok());
  EXPECT_EQ(full->port, 0);
  EXPECT_EQ(full->name, "Studio Mac");
  EXPECT_EQ(full->input, InputMode::X11);
  EXPECT_EQ(full->data, "/tmp/d");
}

TEST(HarnessOptions, WrongCommandLinesAreRefusedWithTheirReason) {
  // A missing flag, a flag without its value and an empty value are three separate errors. 65536
  // is one past the largest 16-bit port, and 80x must be refused whole, not cut to 80 at the first
  // character that is no digit.
  const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
      {{}, "--data DIR is required"},
      {{"--data"}, "--data needs a value"},
      {{"--data", ""}, "--data needs a folder"},
      {{"--data", "d", "--port", "65536"}, "not a port: 65536"},
      {{"--data", "d", "--port", "-1"}, "not a port: -1"},
      {{"--data", "d", "--port", "80x"}, "not a port: 80x"},
      {{"--data", "d", "--input", "mouse"}, "--input takes recorder or x11, not mouse"},
      {{"--data", "d", "--verbose"}, "unknown argument: --verbose"},
  };
  for (const auto& [args, reason] : cases) {
    auto parsed = parse_options(args);
    // A command line that parses by mistake ends the test here, before the error of a successful
    // result is read; the expected reason tells which case it was.
    ASSERT_FALSE(parsed.ok()) << reason;
    EXPECT_EQ(parsed.error().message, reason);
  }
}

TEST(HarnessCommands, ReadsEveryCommand) {
  auto answer = parse_command_line(R"({"cmd":"answer","id":"a1b2c3d4e5f6","allow":true})");
  ASSERT_TRUE(answer.ok());
  // std::get throws when the variant holds another command type, so taking the fields also checks
  // which command was chosen.
  const auto& a = std::get<AnswerCommand>(*answer);
  EXPECT_EQ(a.id, "a1b2c3d4e5f6");
  EXPECT_TRUE(a.allow);

  // "cmd" stands last here, so the parser may not depend on the order of the keys.
  auto set = parse_command_line(R"({"switch":"wifi_enabled","on":false,"cmd":"set"})");
  ASSERT_TRUE(set.ok());
  EXPECT_EQ(std::get<SetCommand>(*set).which, Switch::WifiEnabled);
  EXPECT_FALSE(std::get<SetCommand>(*set).on);

  auto remove = parse_command_line(R"({"cmd":"remove","id":"0011223344556677"})");
  ASSERT_TRUE(remove.ok());
  EXPECT_EQ(std::get<RemoveCommand>(*remove).id, "0011223344556677");

  // These commands carry no fields, so the type held by the variant is all there is to check.
  EXPECT_TRUE(std::holds_alternative<CodeCommand>(*parse_command_line(R"({"cmd":"code"})")));
  EXPECT_TRUE(std::holds_alternative<DevicesCommand>(*parse_command_line(R"({"cmd":"devices"})")));
  EXPECT_TRUE(std::holds_alternative<QuitCommand>(*parse_command_line(R"({"cmd":"quit"})")));
}

TEST(HarnessCommands, WrongCommandsSayWhatIsWrong) {
  // The first two lines get the same answer for different causes: a bare quit is not JSON, while
  // the array is JSON but no object. A missing field is reported like one of the wrong type, as
  // "cmd" and "allow" show, and the number 1 does not pass for true.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"quit", "a command is one JSON object per line"},
      {R"(["quit"])", "a command is one JSON object per line"},
      {R"({"command":"quit"})", R"("cmd" must be a text)"},
      {R"({"cmd":"restart"})", "unknown command: restart"},
      {R"({"cmd":"answer","id":"x"})", R"("allow" must be true or false)"},
      {R"({"cmd":"answer","id":7,"allow":true})", R"("id" must be a text)"},
      {R"({"cmd":"set","switch":"bluetooth","on":true})", "no switch named bluetooth"},
      {R"({"cmd":"set","switch":"enabled","on":1})", R"("on" must be true or false)"},
  };
  for (const auto& [line, reason] : cases) {
    auto parsed = parse_command_line(line);
    ASSERT_FALSE(parsed.ok()) << line;
    EXPECT_EQ(parsed.error().message, reason) << line;
  }
}

TEST(HarnessInputEvents, EachKindWithItsFields) {
  // A key given as a character is written as that character, a named one by its name in snake
  // case. The modifiers of a combo keep the order they were given in, apart from the key they act
  // on.
  const std::vector<std::pair<InputEvent, std::string>> cases = {
      {{InputEvent::Move{-3, 4}}, R"({"event":"input","kind":"move","dx":-3,"dy":4})"},
      {{InputEvent::Glide{25, 1, 2}},
       R"({"event":"input","kind":"glide","glide_ms":25,"dx":1,"dy":2})"},
      {{InputEvent::Button{true, MouseButton::Right}},
       R"({"event":"input","kind":"button","button":"right","down":true})"},
      {{InputEvent::Click{MouseButton::Middle}},
       R"({"event":"input","kind":"click","button":"middle"})"},
      {{InputEvent::Text{"héllo"}}, R"({"event":"input","kind":"text","s":"héllo"})"},
      {{InputEvent::Key{InputKey::named(InputKey::Kind::MediaPlayPause)}},
       R"({"event":"input","kind":"key","key":"media_play_pause"})"},
      {{InputEvent::Combo{
           {InputKey::named(InputKey::Kind::Meta), InputKey::named(InputKey::Kind::Shift)},
           InputKey::character(U'é')}},
       R"({"event":"input","kind":"combo","mods":["meta","shift"],"key":"é"})"},
  };
  for (const auto& [event, text] : cases) {
    // Parsing and dumping the expected text evens out its spacing, while ordered_json keeps its
    // keys as written. The comparison therefore covers the order of the fields too: "dy" before
    // "dx" would fail.
    EXPECT_EQ(describe_input_event(event).dump(), ordered_json::parse(text).dump());
  }
}

}  // namespace
}  // namespace tavrinel::harness
