/*
 * Compares the JSON text of outgoing messages with expected strings, byte for byte. Most builders
 * in outgoing return a JSON value that write_message turns into text, and Golden rows pair that
 * value with its text. envelope_x and pong return finished text and are held against what
 * write_message gives for the same members. Further tests cover escaping, malformed UTF-8 and a
 * round trip in which parse_plain reads an envelope back.
 */
#include <gtest/gtest.h>

#include <numeric>
#include <string>
#include <string_view>
#include <vector>

#include "src/base64.h"
#include "src/messages.h"

namespace tavrinel {
namespace {

Bytes counting_bytes() {
  Bytes bytes(32);
  std::iota(bytes.begin(), bytes.end(), 0);
  return bytes;
}

// The base64 of counting_bytes, the bytes 0 to 31, as a literal that does not depend on
// base64_encode. Three bytes make four characters: 00 01 02 gives AAEC, and the two bytes left at
// the end give three characters and one =.
constexpr std::string_view kCounting = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=";

struct Golden {
  nlohmann::json message;
  std::string_view text;
};

TEST(WriteMessage, WritesEveryOutgoingShapeCompactlyInByteOrder) {
  const Bytes counting = counting_bytes();
  // In base64 these end in 8=: the last two bytes are sixteen one bits, which fill two groups of
  // six and leave 1111, padded to 111100, or 60, the character 8.
  const Bytes ones(32, 0xFF);
  const std::string_view box_text = "sealed box bytes";
  const Bytes box(box_text.begin(), box_text.end());
  const AppItem list[] = {{"AAAAAAAAAAAA", "Zeta"}, {"-_abcdefghij", "Äpfel"}};

  // Keys come out sorted by byte value, so S stands before mac and t. Absent values are written as
  // null, not left out, which keeps volume 0 and muted false distinct from unknown. With false as
  // its second argument, apps writes an empty list even though two items were passed in.
  const Golden cases[] = {
      {outgoing::pake2(counting, ones),
       R"({"S":"AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=",)"
       R"("mac":"//////////////////////////////////////////8=","t":"pake2"})"},
      {outgoing::waiting(), R"({"t":"waiting"})"},
      {outgoing::paired(box), R"({"box":"c2VhbGVkIGJveCBieXRlcw==","t":"paired"})"},
      {outgoing::hello_ack(counting),
       R"({"e":"AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=","t":"hello_ack"})"},
      {outgoing::pairing_result("0123456789abcdef", "Studio", ones),
       R"({"id":"0123456789abcdef","name":"Studio","os":"macos",)"
       R"("pk":"//////////////////////////////////////////8="})"},
      {outgoing::welcome("Studio", "0.1.0"),
       R"({"name":"Studio","os":"macos","proto":2,"t":"welcome","version":"0.1.0"})"},
      {outgoing::now(std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt,
                     std::nullopt),
       R"({"app":null,"artist":null,"muted":null,"playing":null,"t":"now","title":null,)"
       R"("volume":null})"},
      {outgoing::now("Song", "Band", "Music", true, 255, false),
       R"({"app":"Music","artist":"Band","muted":false,"playing":true,"t":"now",)"
       R"("title":"Song","volume":255})"},
      {outgoing::now("Song", std::nullopt, "Spotify", false, 0, std::nullopt),
       R"({"app":"Spotify","artist":null,"muted":null,"playing":false,"t":"now",)"
       R"("title":"Song","volume":0})"},
      {outgoing::apps(list, true), R"({"enabled":true,"list":[{"id":"AAAAAAAAAAAA","n":"Zeta"},)"
                                   R"({"id":"-_abcdefghij","n":"Äpfel"}],"t":"apps"})"},
      {outgoing::apps(list, false), R"({"enabled":false,"list":[],"t":"apps"})"},
      {outgoing::apps({}, true), R"({"enabled":true,"list":[],"t":"apps"})"},
      {outgoing::icon("AAAAAAAAAAAA", "iVBORw0KGgo="),
       R"({"id":"AAAAAAAAAAAA","png":"iVBORw0KGgo=","t":"icon"})"},
      {outgoing::icon("AAAAAAAAAAAA", std::nullopt),
       R"({"id":"AAAAAAAAAAAA","png":null,"t":"icon"})"},
      {outgoing::opened(std::nullopt), R"({"ok":true,"t":"opened","why":null})"},
      {outgoing::opened(OpenReason::Disabled), R"({"ok":false,"t":"opened","why":"disabled"})"},
      {outgoing::opened(OpenReason::Busy), R"({"ok":false,"t":"opened","why":"busy"})"},
      {outgoing::opened(OpenReason::Unknown), R"({"ok":false,"t":"opened","why":"unknown"})"},
      {outgoing::opened(OpenReason::BadUrl), R"({"ok":false,"t":"opened","why":"bad_url"})"},
      {outgoing::opened(OpenReason::Failed), R"({"ok":false,"t":"opened","why":"failed"})"},
      {outgoing::removed(), R"({"t":"removed"})"},
  };
  for (const Golden& c : cases) {
    EXPECT_EQ(write_message(c.message), c.text);
  }
}

// The envelope and "pong" are written without the general writer, to the same bytes.
TEST(WriteMessage, WritesTheEnvelopeAndPongAsTheGeneralWriterWould) {
  const std::string_view box_text = "sealed box bytes";
  EXPECT_EQ(outgoing::envelope_x(Bytes(box_text.begin(), box_text.end())),
            R"({"c":"c2VhbGVkIGJveCBieXRlcw==","t":"x"})");
  EXPECT_EQ(outgoing::pong(), R"({"t":"pong"})");
  // The sizes cover every base64 ending: 0, 3 and 255 divide by three, 1, 4 and 16 leave one byte
  // over, and 2 leaves two.
  for (const std::size_t size : {0, 1, 2, 3, 4, 16, 255}) {
    Bytes box(size);
    std::iota(box.begin(), box.end(), 0);
    // The member order given here does not matter, since the JSON object sorts its keys and writes
    // c before t.
    const nlohmann::json envelope = {{"t", "x"}, {"c", base64_encode(box)}};
    EXPECT_EQ(outgoing::envelope_x(box), write_message(envelope)) << size << " bytes";
  }
  EXPECT_EQ(outgoing::pong(), write_message({{"t", "pong"}}));
}

TEST(WriteMessage, WritesEachErrorWithItsCodeAndText) {
  // UnpairedHello and UnpairedRemoved share the code unpaired and differ only in msg, so the code
  // alone does not tell them apart.
  const Golden cases[] = {
      {outgoing::error(PhoneError::BadCode),
       R"({"code":"bad_code","msg":"That code doesn't match. Check the code in the helper.",)"
       R"("t":"error"})"},
      {outgoing::error(PhoneError::Denied),
       R"({"code":"denied","msg":"The computer didn't allow this phone.","t":"error"})"},
      {outgoing::error(PhoneError::UnpairedHello),
       R"({"code":"unpaired","msg":"This phone isn't paired with this computer anymore. )"
       R"(Pair it again.","t":"error"})"},
      {outgoing::error(PhoneError::UnpairedRemoved),
       R"({"code":"unpaired","msg":"This phone was removed from the computer.","t":"error"})"},
      {outgoing::error(PhoneError::UpdateApp),
       R"({"code":"update_app","msg":"This version of Tavrinel is too old for this computer. )"
       R"(Update the app.","t":"error"})"},
      {outgoing::error(PhoneError::Disabled),
       R"({"code":"disabled","msg":"Remote control is turned off on this computer.",)"
       R"("t":"error"})"},
  };
  for (const Golden& c : cases) {
    EXPECT_EQ(write_message(c.message), c.text);
  }
}

TEST(WriteMessage, EscapesOnlyWhatJsonRequires) {
  // The zero byte is added as a char because a literal converted to std::string ends at its first
  // zero. Quotes, backslashes and characters below 0x20 must be escaped, while the slash, 0x7f and
  // the text beyond ASCII stay as they are.
  const std::string name = std::string("q\"b\\s/\b\t\n\f\r") + '\0' + "\x01\x1f\x7f é😀\u2011";
  EXPECT_EQ(write_message(outgoing::welcome(name, "1.2.3")),
            R"({"name":"q\"b\\s/\b\t\n\f\r\u0000\u0001\u001f)"
            "\x7f é😀\u2011"
            R"(","os":"macos","proto":2,"t":"welcome","version":"1.2.3"})");
}

TEST(WriteMessage, ReplacesInvalidUtf8WithReplacementCharacters) {
  struct Case {
    std::string in;
    std::string out;
  };
  // One replacement stands for the longest start of a valid sequence, so the cut-off e2 82 gives
  // one. c0 can never begin a sequence, a0 cannot follow ed and 90 cannot follow f4, so in those
  // rows each malformed byte is replaced separately. The first literal is split because \xff
  // followed directly by b would be read as one longer hex escape.
  const Case cases[] = {
      {"a\xff"
       "b",
       "a\uFFFD"
       "b"},
      {"\xc3(", "\uFFFD("},
      {"end\xe2\x82", "end\uFFFD"},
      {"\xc0\xaf", "\uFFFD\uFFFD"},
      {"\xed\xa0\x80z", "\uFFFD\uFFFD\uFFFDz"},
      {"\xf4\x90\x80\x80", "\uFFFD\uFFFD\uFFFD\uFFFD"},
      {"ok \xc3\xa9", "ok é"},
  };
  for (const Case& c : cases) {
    const AppItem item{"id", c.in};
    EXPECT_EQ(write_message(outgoing::apps({&item, 1}, true)),
              R"({"enabled":true,"list":[{"id":"id","n":")" + c.out + R"("}],"t":"apps"})");
    EXPECT_EQ(write_message(outgoing::welcome(c.in, c.in)),
              R"({"name":")" + c.out + R"(","os":"macos","proto":2,"t":"welcome","version":")" +
                  c.out + R"("})");
  }
}

TEST(WriteMessage, WritesWhatTheReadersReadBack) {
  // The helper's own envelope passes the strict reader and keeps its base64.
  const Bytes box = counting_bytes();
  const Result<Plain> envelope = parse_plain(outgoing::envelope_x(box));
  ASSERT_TRUE(envelope.ok());
  EXPECT_EQ(*envelope, (Plain{Plain::X{std::string(kCounting)}}));
}

}  // namespace
}  // namespace tavrinel
