/*
 * Runs the readers of incoming JSON against tables of texts: commands, plain messages, the hello
 * with a name and key, and the tags that select a variant. Accepting tables pair a text with the
 * value it must become; refusing tables hold texts that must give a failed result. Command and
 * hello texts are first copied into Bytes, while parse_plain takes the text as it is. The last two
 * tests pass hellos to check_phone_key and call sodium_init before they use random bytes or curve
 * functions from libsodium.
 */
#include "src/messages.h"

#include <gtest/gtest.h>
#include <sodium.h>

#include <limits>
#include <string>
#include <string_view>
#include <vector>

namespace tavrinel {
namespace {

using namespace std::literals;

// Copies by length, not up to a NUL, so a zero byte or malformed UTF-8 in a test text reaches the
// reader unchanged.
Bytes bytes_of(std::string_view text) {
  return Bytes(text.begin(), text.end());
}

Result<Command> command(std::string_view text) {
  return parse_command(bytes_of(text));
}

// A JSON text whose deepest array sits `depth` levels down, the outer object counting as one.
std::string nested_command(int depth) {
  // A depth of 3 gives {"t":"ping","x":[[]]}: the object is level 1 and two arrays make levels 2
  // and 3. The depth must be at least 2, since with 1 the member x has no value and the text is
  // refused for its syntax, not its depth.
  return R"({"t":"ping","x":)" + std::string(depth - 1, '[') + std::string(depth - 1, ']') + "}";
}

struct CommandCase {
  std::string_view text;
  Command expected;
};

const CommandCase kReadCommands[] = {
    // The tag may stand anywhere; integers are taken as deltas.
    {R"({"dx":3,"t":"move","dy":-1.5})", {Command::Move{3.0, -1.5}}},
    {R"({"t":"scroll","dx":1e2,"dy":-25E-2})", {Command::Scroll{100.0, -0.25}}},
    {R"({"t":"move","dx":-0,"dy":18446744073709551615})",
     {Command::Move{0.0, 18446744073709551615.0}}},
    {R"({"t":"click","b":"left"})", {Command::Click{"left"}}},
    {R"({"t":"button","b":"right","down":true})", {Command::Button{"right", true}}},
    {R"({"down":false,"b":"left","t":"button"})", {Command::Button{"left", false}}},
    {R"({"t":"volume","v":0})", {Command::Volume{0}}},
    {R"({"t":"volume","v":255})", {Command::Volume{255}}},
    {R"({"t":"key","k":"a"})", {Command::Key{"a", {}}}},
    {R"({"t":"key","k":"a","mods":[]})", {Command::Key{"a", {}}}},
    {R"({"t":"key","k":"tab","mods":["cmd","shift"]})", {Command::Key{"tab", {"cmd", "shift"}}}},
    {R"({"t":"text","s":"caf\u00e9 \ud83d\ude00\n\"/"})", {Command::Text{"café 😀\n\"/"}}},
    {R"({"t":"text","s":""})", {Command::Text{""}}},
    {"{\"t\":\"text\",\"s\":\"\xe4\xb8\xad\"}", {Command::Text{"中"}}},
    {R"({"t":"action","a":"copy"})", {Command::Action{"copy"}}},
    {R"({"t":"open","id":"AbC-_0123456"})", {Command::Open{"AbC-_0123456"}}},
    {R"({"t":"url","u":"https://example.org/a?b=c"})", {Command::Url{"https://example.org/a?b=c"}}},
    {R"({"t":"icon","id":"x"})", {Command::Icon{"x"}}},
    // Unit variants ignore every other member, nested or not.
    {R"({"t":"ping","extra":{"deep":[1,2]}})", {Command::Ping{}}},
    {R"({"t":"forget","dx":"no","dx":null})", {Command::Forget{}}},
    {R"({"apps":1,"t":"apps"})", {Command::Apps{}}},
    // Members that are not fields of the variant may repeat and hold anything, including the
    // names of other variants' fields.
    {R"({"t":"text","s":"a","zz":1,"zz":2})", {Command::Text{"a"}}},
    {R"({"t":"move","dx":1,"dy":2,"s":"a","s":["b",{}],"mods":null})", {Command::Move{1, 2}}},
    // The tag written with an escape is still the tag; whitespace around the value is fine.
    {" \t\r\n{\"\\u0074\" : \"ping\"} \t\r\n", {Command::Ping{}}},
    // Moves and scrolls as phones write them, and near forms that only the general reader takes.
    {R"({"dx":1,"dy":-1,"t":"move"})", {Command::Move{1, -1}}},
    {R"({"t":"scroll","dy":0,"dx":-123456789})", {Command::Scroll{-123456789, 0}}},
    {R"({"dy":7,"t":"move","dx":0})", {Command::Move{0, 7}}},
    {R"({"dx":1234567890,"dy":-1,"t":"move"})", {Command::Move{1234567890, -1}}},
    {R"({"dx":-0,"dy":1,"t":"move"})", {Command::Move{0, 1}}},
    {R"({"dx":1,"dy":-1,"t":"move","zz":2})", {Command::Move{1, -1}}},
    {R"({"dx":1, "dy":-1,"t":"move"})", {Command::Move{1, -1}}},
    {R"({"dx":1,"dy":-1,"t":"move"})", {Command::Move{1, -1}}},
    // Commands without fields as phones write them, and near forms of the general reader.
    {R"({"t":"ping"})", {Command::Ping{}}},
    {R"({"t":"forget"})", {Command::Forget{}}},
    {R"({"t":"apps"})", {Command::Apps{}}},
    {R"({"t": "ping"})", {Command::Ping{}}},
    {R"({"t":"p\u0069ng"})", {Command::Ping{}}},
    // The array form, for every variant, with defaults left off at the end.
    {R"(["move",1,2])", {Command::Move{1, 2}}},
    {R"(["scroll",0.5,-1])", {Command::Scroll{0.5, -1}}},
    {R"(["click","left"])", {Command::Click{"left"}}},
    {R"(["button","left",false])", {Command::Button{"left", false}}},
    {R"(["volume",7])", {Command::Volume{7}}},
    {R"(["key","a"])", {Command::Key{"a", {}}}},
    {R"(["key","a",["alt"]])", {Command::Key{"a", {"alt"}}}},
    {R"(["text","hi"])", {Command::Text{"hi"}}},
    {R"(["action","paste"])", {Command::Action{"paste"}}},
    {R"(["ping"])", {Command::Ping{}}},
    {R"(["forget"])", {Command::Forget{}}},
    {R"(["apps"])", {Command::Apps{}}},
    {R"(["open","id1"])", {Command::Open{"id1"}}},
    {R"(["url","https://a.b"])", {Command::Url{"https://a.b"}}},
    {R"(["icon","id2"])", {Command::Icon{"id2"}}},
};

// Numbers beyond the range of a double read as the largest finite one of their sign: a member
// that is not read is ignored whatever its value, and a delta is as huge as any other.
TEST(ParseCommand, NumbersBeyondTheDoubleRangeReadAsTheLargestDouble) {
  constexpr double kMax = std::numeric_limits<double>::max();
  // Four hundred nines, about 1e400, pass the limit of roughly 1.8e308 by their digits alone,
  // without an exponent.
  const std::string digits400(400, '9');
  // Owns its text, unlike CommandCase, because several rows are joined from temporary strings that
  // a view would outlive.
  struct Case {
    std::string text;
    Command expected;
  };
  // The value counts, not the exponent alone: 0.01e312 equals 1e310 and becomes kMax, while 1e-400
  // is too small for a double and becomes 0. The ping rows put huge numbers in members that are
  // ignored, also inside nested arrays and objects, where they must not make the text fail.
  const Case cases[] = {
      {R"({"t":"ping","zz":1e400,"yy":-1E+999})", {Command::Ping{}}},
      {R"({"t":"ping","zz":)" + digits400 + "}", {Command::Ping{}}},
      {R"({"t":"ping","zz":[-)" + digits400 + R"(.5,{"a":1e400}]})", {Command::Ping{}}},
      {R"({"t":"move","dx":1e400,"dy":-1e400})", {Command::Move{kMax, -kMax}}},
      {R"({"t":"move","dx":-)" + digits400 + R"(,"dy":1e-400})", {Command::Move{-kMax, 0}}},
      {R"(["scroll",0.01e312,-1e309])", {Command::Scroll{kMax, -kMax}}},
      // A string that reads like a huge number is left as it is.
      {R"({"t":"text","s":"1e400 \"2e400\"","zz":3e400})", {Command::Text{"1e400 \"2e400\""}}},
  };
  for (const Case& c : cases) {
    const Result<Command> read = command(c.text);
    // Leaves the test at a failed row, since the next line dereferences the result. The streamed
    // operands are evaluated only when the assertion fails, so error() is called only on a failed
    // result.
    ASSERT_TRUE(read.ok()) << c.text << ": " << read.error().message;
    EXPECT_EQ(*read, c.expected) << c.text;
  }
  // Reading as the largest double is no help to an integer field: a volume must be a whole number
  // from 0 to 255, so 400 digits are still refused.
  EXPECT_FALSE(command(R"({"t":"volume","v":)" + digits400 + "}").ok());
}

TEST(ParseCommand, ReadsEveryVariantInBothForms) {
  for (const CommandCase& c : kReadCommands) {
    const Result<Command> read = command(c.text);
    ASSERT_TRUE(read.ok()) << c.text << ": " << read.error().message;
    EXPECT_EQ(*read, c.expected) << c.text;
  }
}

// Rows with a zero byte carry the sv suffix. Without it the conversion from a char pointer would
// stop at the first zero, turning the text with a trailing \0 into a valid ping and the one with a
// leading \0 into an empty text. Many rows miss an accepted text by a single rule: volume takes 0
// but not -0, 50.0 or 5e1, and a key may omit mods but not set it to null. A repeated field or tag
// is refused even when both values agree.
const std::string_view kRefusedCommands[] = {
    // Near the form phones write moves in, but breaking a rule.
    R"({"dx":1,"dx":2,"t":"move"})",
    R"({"dx":1,"dy":2,"t":"move","dy":3})",
    R"({"dx":01,"dy":2,"t":"move"})",
    R"({"dx":1,"dy":2,"t":"move"}x)",
    R"({"dx":1,"dy":2,"t":"move",})",
    R"({"dx":1,"dy":-,"t":"move"})",
    R"({"dx":1,"dy":2,"t":"slide"})",
    // Near the form phones write commands without fields in, but breaking a rule.
    R"({"t":"ping "})",
    R"({"t":"pingx"})",
    R"({"t":""})",
    R"({"t":"pong"})",
    R"({"t":"x"})",
    R"({"t":"move"})",
    R"({"t":"icon"})",
    R"({"t":"ping"}})",
    R"({"t":"ping"}")",
    // Tag rules.
    R"({"t":"Ping"})",
    R"({"t":"pake1","T":"AAAA"})",
    R"({"t":"move","t":"move","dx":0,"dy":0})",
    R"({"t":"ping","t":"pong"})",
    R"({"t":1})",
    R"({"t":null})",
    R"({"t":["ping"]})",
    R"({"t":{"ping":1}})",
    R"({"dx":1,"dy":2})",
    R"({})",
    // Missing, repeated and mistyped fields.
    R"({"t":"move","dx":1})",
    R"({"t":"move","dx":1,"dy":2,"dx":1})",
    R"({"t":"move","dx":"1","dy":2})",
    R"({"t":"move","dx":null,"dy":0})",
    R"({"t":"move","dx":[1],"dy":0})",
    R"({"t":"move","dx":1e400})",
    R"({"t":"move","dx":1e400,"dy":0,"dx":1})",
    R"({"t":"move","dx":1e400,"dy":0)",
    R"({"t":"move","dx":1e400x,"dy":0})",
    R"({"t":"move","dx":--1e400,"dy":0})",
    // A huge number does not make a text that breaks the number rules elsewhere readable.
    R"({"t":"ping","a":1e400,"b":01e400})",
    R"({"t":"ping","a":1e400,"b":1.e400})",
    R"({"t":"ping","a":1e400,"b":.5e400})",
    R"({"t":"ping","a":1e400,"b":1e+})",
    R"({"t":"ping","a":1e400,"b":-})",
    R"({"t":"ping","a":1e400,"b":+1e400})",
    R"({"t":"text","s":"a","s":"b"})",
    R"({"t":"text","s":null})",
    R"({"t":"text","s":5})",
    R"({"t":"text","s":["a"]})",
    R"({"t":"click","b":true})",
    R"({"t":"open"})",
    R"({"t":"button","b":"left","down":1})",
    R"({"t":"button","b":"left","down":"true"})",
    R"({"t":"button","b":"left","down":null})",
    R"({"t":"button","b":"left"})",
    // Integer forms and ranges.
    R"({"t":"volume","v":256})",
    R"({"t":"volume","v":-1})",
    R"({"t":"volume","v":-0})",
    R"({"t":"volume","v":50.0})",
    R"({"t":"volume","v":5e1})",
    R"({"t":"volume","v":"50"})",
    R"({"t":"volume","v":null})",
    R"({"t":"volume","v":true})",
    R"({"t":"volume","v":18446744073709551616})",
    R"({"t":"volume","v":1e400})",
    R"({"t":"volume"})",
    // "mods" only as an array of strings.
    R"({"t":"key","k":"a","mods":null})",
    R"({"t":"key","k":"a","mods":"cmd"})",
    R"({"t":"key","k":"a","mods":[1]})",
    R"({"t":"key","k":"a","mods":["cmd",null]})",
    R"({"t":"key","k":"a","mods":[["cmd"]]})",
    R"({"t":"key","k":"a","mods":{}})",
    R"({"t":"key","k":"a","mods":[],"mods":[]})",
    // Array form.
    R"(["move",1])",
    R"(["move",1,2,3])",
    R"(["ping",0])",
    R"(["key"])",
    R"(["key","a",[],1])",
    R"(["volume",256])",
    R"(["Move",1,2])",
    R"([1,"move",1,2])",
    R"([["move"],1,2])",
    R"([])",
    R"([null])",
    // Not an object or array, or not one whole JSON text.
    R"("ping")",
    R"(1)",
    R"(true)",
    R"(null)",
    "",
    " \n",
    R"({"t":"ping")",
    R"({"t":"ping",})",
    R"({'t':'ping'})",
    R"({"t":"ping"}x)",
    R"({"t":"ping"}{})",
    R"({"t":"ping"},)",
    "{\"t\":\"ping\"}\v",
    "{\"t\":\"ping\"}\f",
    "{\"t\":\"ping\"}\0"sv,
    "{\"t\":\"ping\"}\0garbage"sv,
    "\0{\"t\":\"ping\"}"sv,
    "\xef\xbb\xbf{\"t\":\"ping\"}",
    R"({"t":"ping"}/* comment */)",
    // Not UTF-8, in a string or elsewhere; lone surrogates; raw control characters.
    "{\"t\":\"text\",\"s\":\"\xff\"}",
    "{\"t\":\"text\",\"s\":\"\xc3\"}",
    "{\"t\":\"text\",\"s\":\"\xc0\xaf\"}",
    "{\"t\":\"text\",\"s\":\"\xed\xa0\x80\"}",
    "{\"t\":\"text\",\"s\":\"\xf4\x90\x80\x80\"}",
    "{\"t\":\"ping\",\"\xff\":1}",
    "{\"t\":\"ping\",\"x\":\"\xfe\"}",
    "{\xc2\xa0\"t\":\"ping\"}",
    "{\"t\":\"ping\",\"x\":\xff}",
    R"({"t":"text","s":"\ud800"})",
    R"({"t":"text","s":"\udc00x"})",
    "{\"t\":\"text\",\"s\":\"a\nb\"}",
};

TEST(ParseCommand, RefusesWhatBreaksAnyRule) {
  for (const std::string_view text : kRefusedCommands) {
    // EXPECT lets the loop go on after a failure, so one run names every text that was wrongly
    // accepted.
    EXPECT_FALSE(command(text).ok()) << "accepted: " << text;
  }
}

// The limit counts the outer object, so 127 means that object with 126 arrays inside it. The
// nested value sits in a member that ping ignores, so ignored values are held to the depth limit
// too.
TEST(ParseCommand, NestsAtMost127Deep) {
  EXPECT_TRUE(command(nested_command(127)).ok());
  EXPECT_FALSE(command(nested_command(128)).ok());

  std::string objects = R"({"t":"ping")";
  for (int level = 2; level <= 127; ++level) {
    // Opens one more object per pass and leaves it open. The member "a":1 comes first so that the
    // comma starting the next pass is valid; closed after level 2, the text would read
    // {"t":"ping","o":{"a":1}}.
    objects.insert(objects.size(), R"(,"o":{"a":1)");
  }
  // One brace closes the outer object and 126 close those opened for levels 2 to 127.
  objects.append(127, '}');
  EXPECT_TRUE(command(objects).ok());

  // Far beyond the limit is refused without exhausting anything.
  EXPECT_FALSE(command(nested_command(1'000'000)).ok());
}

struct PlainCase {
  std::string_view text;
  Plain expected;
};

// A hello without v gets 2, in the object and the array form alike, and v may go from 0 to
// 4294967295, that is 2^32 - 1. Fields meant for base64 are kept as text and not decoded here: a
// single character such as "c" cannot encode a byte, yet it is accepted.
const PlainCase kReadPlain[] = {
    {R"({"t":"pake1","T":"AAAA"})", {Plain::Pake1{"AAAA"}}},
    {R"({"box":"Ym94","mac":"bWFj","t":"pake3"})", {Plain::Pake3{"bWFj", "Ym94"}}},
    {R"({"t":"hello","id":"0123456789abcdef","e":"ZQ=="})",
     {Plain::Hello{"0123456789abcdef", "ZQ==", 2}}},
    {R"({"t":"hello","id":"i","e":"e","v":1})", {Plain::Hello{"i", "e", 1}}},
    {R"({"t":"hello","id":"i","e":"e","v":0})", {Plain::Hello{"i", "e", 0}}},
    {R"({"v":4294967295,"t":"hello","id":"i","e":"e"})", {Plain::Hello{"i", "e", 4294967295}}},
    {R"({"t":"x","c":"Y2lwaGVy","other":[1,{"t":2}]})", {Plain::X{"Y2lwaGVy"}}},
    {R"({"t":"x","c":""})", {Plain::X{""}}},
    {R"(["pake1","T"])", {Plain::Pake1{"T"}}},
    {R"(["pake3","m","b"])", {Plain::Pake3{"m", "b"}}},
    {R"(["hello","i","e"])", {Plain::Hello{"i", "e", 2}}},
    {R"(["hello","i","e",3])", {Plain::Hello{"i", "e", 3}}},
    {R"(["x","c"])", {Plain::X{"c"}}},
    {"{\"t\":\"x\",\"c\":\"c\"}\n", {Plain::X{"c"}}},
    // The envelope as phones write it, in both orders, and near forms that only the general
    // reader takes.
    {R"({"c":"Y2lwaGVy+/==","t":"x"})", {Plain::X{"Y2lwaGVy+/=="}}},
    {R"({"t":"x","c":"Y2lwaGVy+/=="})", {Plain::X{"Y2lwaGVy+/=="}}},
    {R"({"c":"","t":"x"})", {Plain::X{""}}},
    {R"({"c":"a\/bA","t":"x"})", {Plain::X{"a/bA"}}},
    {R"({"c":"YQ==", "t":"x"})", {Plain::X{"YQ=="}}},
};

TEST(ParsePlain, ReadsEveryVariantInBothForms) {
  for (const PlainCase& c : kReadPlain) {
    const Result<Plain> read = parse_plain(c.text);
    ASSERT_TRUE(read.ok()) << c.text << ": " << read.error().message;
    EXPECT_EQ(*read, c.expected) << c.text;
  }
}

TEST(ParsePlain, RefusesWhatBreaksAnyRule) {
  // Tags are case sensitive and belong to one reader: move is a command, and X is not x. For v,
  // 4294967296 is the first value above 32 bits, and 2.0 and 2e0 are refused although they equal
  // 2, since only a plain integer will do. Null differs from leaving v out: ["hello","i","e"] is
  // read, ["hello","i","e",null] is not.
  const std::string_view refused[] = {
      R"({"t":"move","dx":1,"dy":2})",
      R"({"t":"X","c":"c"})",
      R"({"t":"pake1"})",
      R"({"t":"pake1","T":null})",
      R"({"t":"pake3","mac":"m"})",
      R"({"t":"pake3","mac":"m","box":"b","box":"b"})",
      R"({"t":"hello","id":"i"})",
      R"({"t":"hello","id":"i","e":"e","v":4294967296})",
      R"({"t":"hello","id":"i","e":"e","v":-1})",
      R"({"t":"hello","id":"i","e":"e","v":2.0})",
      R"({"t":"hello","id":"i","e":"e","v":2e0})",
      R"({"t":"hello","id":"i","e":"e","v":null})",
      R"({"t":"hello","id":"i","e":"e","v":"2"})",
      R"({"t":"hello","id":1,"e":"e"})",
      R"({"t":"x","c":"c","t":"x"})",
      R"({"c":"c","c":"d","t":"x"})",
      R"({"c":"c","t":"x","c":"d"})",
      R"({"c":"c","t":"x"}x)",
      R"({"c":"c","t":"x"}{"c":"c","t":"x"})",
      R"({"t":"x","c":{}})",
      R"(["x"])",
      R"(["x","c","d"])",
      R"(["hello","i"])",
      R"(["hello","i","e",2,4])",
      R"(["hello","i","e",null])",
      R"(["pake3","m"])",
      R"("x")",
      "\xef\xbb\xbf{\"t\":\"x\",\"c\":\"c\"}",
      "{\"t\":\"x\",\"c\":\"c\"}\n.",
      "{\"t\":\"x\",\"c\":\"\x80\"}",
  };
  for (const std::string_view text : refused) {
    EXPECT_FALSE(parse_plain(text).ok()) << "accepted: " << text;
  }
}

TEST(Tags, MapEachTagTextToItsVariantExactly) {
  // The order is part of the test: each index must equal the numeric value of the tag's
  // enumerator, from pake1 at 0 to x at 3.
  const std::string_view plain[] = {"pake1", "pake3", "hello", "x"};
  for (std::size_t i = 0; i < std::size(plain); ++i) {
    const Result<PlainTag> tag = plain_tag(plain[i]);
    ASSERT_TRUE(tag.ok()) << plain[i];
    EXPECT_EQ(static_cast<std::size_t>(*tag), i);
  }
  // Must list the tags in the order of both CommandTag and the alternatives of Command's variant,
  // from move at 0 to icon at 13. A tag added in the middle shifts the indexes after it.
  const std::string_view commands[] = {"move", "scroll", "click",  "button", "volume",
                                       "key",  "text",   "action", "ping",   "forget",
                                       "apps", "open",   "url",    "icon"};
  for (std::size_t i = 0; i < std::size(commands); ++i) {
    const Result<CommandTag> tag = command_tag(commands[i]);
    ASSERT_TRUE(tag.ok()) << commands[i];
    EXPECT_EQ(static_cast<std::size_t>(*tag), i);
    // The command enumeration follows the variant order, so a tag picks its alternative.
    const Result<Command> read =
        command(R"({"t":")" + std::string(commands[i]) +
                R"(","dx":1,"dy":1,"b":"l","down":true,"v":1,"k":"k","s":"s","a":"a",)"
                R"("id":"i","u":"u"})");
    ASSERT_TRUE(read.ok()) << commands[i];
    EXPECT_EQ(read->value.index(), i);
  }
  // None of these is a tag of either set. They check that the whole length is compared: pake is a
  // prefix, "move " has a trailing space, and hello\0 is six characters thanks to the sv suffix.
  const std::string_view wrong_tags[] = {"", "Move", "move ", "pake", "hello\0"sv};
  for (const std::string_view wrong : wrong_tags) {
    EXPECT_FALSE(plain_tag(wrong).ok()) << wrong;
    EXPECT_FALSE(command_tag(wrong).ok()) << wrong;
  }
}

// No value in expected means that the text must be refused.
struct HelloCase {
  std::string_view text;
  std::optional<PhoneHello> expected;
};

TEST(ReadPhoneHello, TakesTheObjectOrPairAndNothingElse) {
  // Only name and pk at the top level count. An unknown member may repeat or hold a nested name of
  // another type, but a second name or pk is refused even if it equals the first. In the pair the
  // name comes before the key. The key text is not decoded at this stage, so "k" passes;
  // check_phone_key is what judges it.
  const HelloCase cases[] = {
      {R"({"name":"Ann's phone","pk":"cGs="})", PhoneHello{"Ann's phone", "cGs="}},
      {R"({"pk":"k","t":"x","name":"","other":{"name":1}})", PhoneHello{"", "k"}},
      {R"({"name":"n","pk":"k","x":1,"x":2})", PhoneHello{"n", "k"}},
      {R"(["n","k"])", PhoneHello{"n", "k"}},
      {"{\"name\":\"n\",\"pk\":\"k\"}\r\n", PhoneHello{"n", "k"}},
      {R"({"name":"n"})", std::nullopt},
      {R"({"pk":"k"})", std::nullopt},
      {R"({"name":"n","pk":"k","name":"m"})", std::nullopt},
      {R"({"name":"n","pk":"k","pk":"k"})", std::nullopt},
      {R"({"name":null,"pk":"k"})", std::nullopt},
      {R"({"name":"n","pk":32})", std::nullopt},
      {R"(["n"])", std::nullopt},
      {R"(["n","k","x"])", std::nullopt},
      {R"(["n",1])", std::nullopt},
      {R"("n")", std::nullopt},
      {R"({"name":"n","pk":"k"} x)", std::nullopt},
      {"\xef\xbb\xbf{\"name\":\"n\",\"pk\":\"k\"}", std::nullopt},
      {"{\"name\":\"\xff\",\"pk\":\"k\"}", std::nullopt},
      {"", std::nullopt},
  };
  for (const HelloCase& c : cases) {
    EXPECT_EQ(read_phone_hello(bytes_of(c.text)), c.expected) << c.text;
  }
  // An absent input gives an absent hello, so a caller may hand on a missing value without testing
  // it first.
  EXPECT_EQ(read_phone_hello(std::nullopt), std::nullopt);

  // Counts depth as nested_command does, with the required name and pk in front so that only the
  // nesting decides the outcome.
  const auto nested_hello = [](int depth) {
    return bytes_of(R"({"name":"n","pk":"k","x":)" + std::string(depth - 1, '[') +
                    std::string(depth - 1, ']') + "}");
  };
  EXPECT_TRUE(read_phone_hello(nested_hello(127)).has_value());
  EXPECT_FALSE(read_phone_hello(nested_hello(128)).has_value());
}

// The X25519 points of small order (and the non-canonical encodings of those values that fit in
// 255 bits). With any of them every key agreement gives all zeros.
const Key32 kLowOrderPoints[] = {
    // 0
    {},
    // 1
    {0x01},
    // order 8
    {0xe0, 0xeb, 0x7a, 0x7c, 0x3b, 0x41, 0xb8, 0xae, 0x16, 0x56, 0xe3,
     0xfa, 0xf1, 0x9f, 0xc4, 0x6a, 0xda, 0x09, 0x8d, 0xeb, 0x9c, 0x32,
     0xb1, 0xfd, 0x86, 0x62, 0x05, 0x16, 0x5f, 0x49, 0xb8, 0x00},
    // order 8
    {0x5f, 0x9c, 0x95, 0xbc, 0xa3, 0x50, 0x8c, 0x24, 0xb1, 0xd0, 0xb1,
     0x55, 0x9c, 0x83, 0xef, 0x5b, 0x04, 0x44, 0x5c, 0xc4, 0x58, 0x1c,
     0x8e, 0x86, 0xd8, 0x22, 0x4e, 0xdd, 0xd0, 0x9f, 0x11, 0x57},
    // p - 1
    {0xec, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
     0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
     0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x7f},
    // p, that is 0
    {0xed, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
     0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
     0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x7f},
    // p + 1, that is 1
    {0xee, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
     0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
     0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x7f},
};

// Wraps the key in the optional that check_phone_key both takes and returns, so the same call can
// serve as input and as expected value. The length is not checked, which lets the tests build keys
// that are too short or too long.
std::optional<PhoneHello> hello_with_key(std::span<const std::uint8_t> key) {
  return PhoneHello{"Phone", base64_encode(key)};
}

TEST(CheckPhoneKey, KeepsAProperKeyAndDropsEverythingElse) {
  // sodium_init returns 0 on the first call, 1 if the library was already set up and -1 on
  // failure, so either key test may run first.
  ASSERT_GE(sodium_init(), 0);
  Key32 secret;
  Key32 public_key;
  randombytes_buf(secret.data(), secret.size());
  // Multiplying the base point by a random secret gives a genuine public key, fresh on every run.
  ASSERT_EQ(crypto_scalarmult_base(public_key.data(), secret.data()), 0);
  EXPECT_EQ(check_phone_key(hello_with_key(public_key)), hello_with_key(public_key));
  // An empty name is no reason to drop the hello. The expected value stands in parentheses because
  // the preprocessor would otherwise take the comma inside its braces as one between macro
  // arguments.
  EXPECT_EQ(check_phone_key(PhoneHello{"", base64_encode(public_key)}),
            (PhoneHello{"", base64_encode(public_key)}));

  EXPECT_EQ(check_phone_key(std::nullopt), std::nullopt);
  // A key is exactly 32 bytes; these two miss that by one on either side.
  EXPECT_EQ(check_phone_key(hello_with_key(Bytes(31, 9))), std::nullopt);
  EXPECT_EQ(check_phone_key(hello_with_key(Bytes(33, 9))), std::nullopt);
  std::string not_canonical = base64_encode(public_key);
  // Position 4 lies between two base64 groups, so a decoder that skips line breaks would still get
  // the same 32 bytes. The hello must be dropped all the same.
  not_canonical.insert(4, "\n");
  EXPECT_EQ(check_phone_key(PhoneHello{"Phone", not_canonical}), std::nullopt);
  EXPECT_EQ(check_phone_key(PhoneHello{"Phone", "not base64"}), std::nullopt);
}

TEST(CheckPhoneKey, DropsLowOrderPoints) {
  ASSERT_GE(sodium_init(), 0);
  for (const Key32& point : kLowOrderPoints) {
    for (const std::uint8_t top_bit : {0x00, 0x80}) {  // X25519 ignores the top bit
      Key32 key = point;
      // Byte 31 is the most significant, as X25519 keys are little-endian. Setting its high bit
      // turns 0x57 into 0xd7 and 0x7f into 0xff: different bytes for the same point, so a
      // comparison with the table that did not mask the bit would miss them.
      key[31] |= top_bit;
      SCOPED_TRACE(base64_encode(key));
      // The table itself: with these points the key agreement gives all zeros for any secret.
      Key32 secret;
      Key32 shared;
      randombytes_buf(secret.data(), secret.size());
      // crypto_scalarmult reports an all-zero result by returning -1. If a row of the table were
      // mistyped, this check would fail and point to the table instead of check_phone_key.
      EXPECT_EQ(crypto_scalarmult(shared.data(), secret.data(), key.data()), -1);

      EXPECT_EQ(check_phone_key(hello_with_key(key)), std::nullopt);
    }
  }
}

}  // namespace
}  // namespace tavrinel
