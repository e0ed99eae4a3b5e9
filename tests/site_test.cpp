// The embedded site settings and the pairing link, decoded back as a phone reads it.

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "src/base64.h"
#include "src/pairing.h"
#include "src/runtime/panic.h"
#include "src/site.h"
#include "testing/test_dirs.h"

namespace tavrinel {
namespace {

using namespace std::chrono_literals;
using namespace std::string_literals;
using nlohmann::ordered_json;

TEST(ReadSite, Table) {
  struct Case {
    std::string text;
    // There are three kinds of expectation: nullopt for success, a text that the message must
    // equal, and an empty text for a failure whose wording is left open as long as there is some.
    std::optional<std::string> error;  // nullopt: reads as domain "d.example", path "/p"
  };
  // Member order, white space and unknown members do not matter, not even a "domain" nested inside
  // another member. Rows with a NUL byte need the s suffix: without it the string would end at the
  // NUL and the row would test a shorter text.
  const Case cases[] = {
      {R"({"domain":"d.example","path":"/p"})", std::nullopt},
      {R"({"path":"/p","domain":"d.example"})", std::nullopt},
      {R"({"domain":"d.example","path":"/p","extra":[1,{"domain":2}]})", std::nullopt},
      {" \n{\"domain\":\"d.example\",\n \"path\":\"/p\"}\n", std::nullopt},
      {R"({"path":"/p"})", "missing member \"domain\""},
      {R"({"domain":"d.example"})", "missing member \"path\""},
      {R"({"domain":"d.example","path":7})", "member \"path\" is not a string"},
      {R"({"domain":null,"path":"/p"})", "member \"domain\" is not a string"},
      {R"({"domain":["d"],"path":"/p"})", "member \"domain\" is not a string"},
      {R"({"domain":"a","domain":"d.example","path":"/p"})", "member \"domain\" appears twice"},
      {R"(["domain","path"])", "not a JSON object"},
      {R"("text")", "not a JSON object"},
      {"", ""},
      {R"({"domain":"d.example","path":"/p"} x)", ""},
      {R"({"domain":"d.example","path":"/p")", ""},
      {"\xEF\xBB\xBF{\"domain\":\"d.example\",\"path\":\"/p\"}",
       "not a JSON text: byte-order mark"},
      {"{\"domain\":\"d.example\",\"path\":\"/p\"}\0"s, "not a JSON text: NUL byte"},
      {"{\"domain\":\"d.example\",\"path\":\"/p\"}\0{\"domain\":\"e.example\"}"s,
       "not a JSON text: NUL byte"},
      {"{\"domain\":\"d.exa\0mple\",\"path\":\"/p\"}"s, "not a JSON text: NUL byte"},
  };
  for (const auto& c : cases) {
    const auto site = read_site(c.text);
    if (!c.error) {
      ASSERT_TRUE(site.ok()) << c.text << ": " << site.error().message;
      EXPECT_EQ(site->domain, "d.example");
      EXPECT_EQ(site->path, "/p");
    } else {
      ASSERT_FALSE(site.ok()) << c.text;
      if (!c.error->empty()) {
        EXPECT_EQ(site.error().message, *c.error) << c.text;
      } else {
        EXPECT_FALSE(site.error().message.empty()) << c.text;
      }
    }
  }
}

// Reads site.json from the source tree at run time and compares it with the URL built into the
// program, so the two cannot drift apart unnoticed.
TEST(SiteUrl, IsTheEmbeddedSiteJson) {
  std::ifstream file((test::source_dir() / "site.json").string());
  std::stringstream text;
  text << file.rdbuf();
  const auto site = read_site(text.str());
  ASSERT_TRUE(site.ok());
  EXPECT_EQ(site->path, "/tavrinel");
  EXPECT_EQ(site_url(), "https://" + site->domain + site->path);
  EXPECT_EQ(load_site(), site_url());
  // Equal addresses mean that both calls return a reference to one object, not a fresh string each
  // time.
  EXPECT_EQ(&site_url(), &site_url());
}

// The payload as a phone reads it: URL-safe base64 without padding, then JSON.
std::string decode_payload(std::string_view payload) {
  std::string standard(payload);
  for (char& c : standard) {
    c = c == '-' ? '+' : c == '_' ? '/' : c;
  }
  // Puts back the padding that the link leaves out, since a whole base64 text has a length
  // divisible by four. The 74 characters in ExactText would get two signs.
  while (standard.size() % 4 != 0) {
    standard += '=';
  }
  const auto bytes = base64_decode(standard);
  // EXPECT and not ASSERT, because ASSERT needs a function that returns void. On failure the
  // caller gets an empty string.
  EXPECT_TRUE(bytes) << payload;
  return bytes ? std::string(bytes->begin(), bytes->end()) : std::string();
}

class PairLinkTest : public ::testing::Test {
 protected:
  AppStateOptions options() {
    AppStateOptions o;
    o.clock = &clock_;
    // Reports success without writing, so the state can be given a path that does not exist.
    o.save = [](const std::filesystem::path&, std::span<const Device>) { return true; };
    return o;
  }
  std::string link(std::string_view name) {
    return build_pair_link(&state_, PairLinkServer{name, 47821}, [] { return "192.168.1.20"; });
  }
  static std::string payload_of(const std::string& link) {
    // The payload follows the "#", and a browser does not send that part of a URL to the server.
    const std::string prefix = site_url() + "/p#";
    EXPECT_TRUE(link.starts_with(prefix)) << link;
    return link.substr(prefix.size());
  }

  // Must stay above state_: members are built in order of declaration, and options() hands the
  // state a pointer to this clock.
  rt::ManualClock clock_;
  AppState state_{"/nonexistent/devices.json", {}, options()};
};

TEST_F(PairLinkTest, DecodesBackToTheSameMembers) {
  // The names cover what JSON must escape, control characters, and UTF-8 sequences of two, three
  // and four bytes. The fourth has the s suffix to keep its NUL byte.
  const std::string names[] = {
      "Ana's Mac",
      "The \"big\" one",
      "back\\slash\\",
      "tab\there, line\nbreak, nul\0, bell\x07, del\x7F"s,
      "\xC5\x81ukasz's MacBook",                  // Łukasz
      "\xE5\xB1\xB1\xE7\x94\xB0\xE3\x81\xAEMac",  // 山田のMac
      "\xF0\x9F\x8D\x8E Pro",                     // an emoji outside the BMP
      "",
  };
  for (const auto& name : names) {
    const std::string the_link = link(name);
    const std::string payload = payload_of(the_link);
    EXPECT_EQ(payload.find_first_of("=+/"), std::string::npos) << payload;
    const std::string text = decode_payload(payload);
    // ordered_json keeps the members in the order of the text. The plain json type sorts them by
    // key and would hide a wrong order.
    const auto object = ordered_json::parse(text);
    ASSERT_EQ(object.size(), 5u) << text;
    // Members in ascending order, compact.
    std::vector<std::string> keys;
    for (const auto& [key, value] : object.items()) {
      keys.push_back(key);
    }
    EXPECT_EQ(keys, (std::vector<std::string>{"c", "h", "n", "p", "v"}));
    EXPECT_EQ(object["c"], state_.current_code());
    EXPECT_EQ(object["h"], "192.168.1.20");
    EXPECT_EQ(object["n"], name);
    EXPECT_EQ(object["p"], 47821);
    EXPECT_EQ(object["v"], 2);
    // Writing the parsed object out again gives the text without spaces, so equality rules out
    // white space and any other way of escaping.
    EXPECT_EQ(text, object.dump()) << "not compact";
  }
}

TEST_F(PairLinkTest, EscapesTheJsonWay) {
  const std::string text = decode_payload(payload_of(link("a\"b\\c\x01")));
  EXPECT_NE(text.find(R"("n":"a\"b\\c\u0001")"), std::string::npos) << text;
  // Non-ASCII stands as UTF-8, not as escapes.
  const std::string utf8 = decode_payload(payload_of(link("\xC5\x81")));
  EXPECT_NE(utf8.find("\"n\":\"\xC5\x81\""), std::string::npos) << utf8;
}

TEST_F(PairLinkTest, IllFormedNameBecomesReplacementCharacter) {
  // The byte FF cannot occur in UTF-8. It becomes one U+FFFD, the bytes EF BF BD, and the rest of
  // the name stays.
  const auto object = ordered_json::parse(decode_payload(payload_of(link("Mac\xFF"))));
  EXPECT_EQ(object["n"], "Mac\xEF\xBF\xBD");
}

TEST_F(PairLinkTest, AnExpiredCodeIsReplacedInTheLink) {
  const std::string first = state_.current_code();
  // The code lasts 300 s: at 299 s the link still carries the first one, and one second later it
  // does not. Building the link is itself what brings in the new code, as nothing else asks for it
  // in between.
  clock_.advance(299s);
  EXPECT_EQ(ordered_json::parse(decode_payload(payload_of(link("Mac"))))["c"], first);
  clock_.advance(1s);
  const std::string carried = ordered_json::parse(decode_payload(payload_of(link("Mac"))))["c"];
  EXPECT_NE(carried, first);
  // The next status shows the code that the link carries.
  EXPECT_EQ(state_.status().code, carried);
}

TEST_F(PairLinkTest, EmptyBeforeStartUpMadeTheState) {
  // Without a state or without a server there is no link to offer, and the result is an empty
  // string, not an error.
  EXPECT_EQ(build_pair_link(nullptr, PairLinkServer{"Mac", 47821}, [] { return "10.0.0.7"; }), "");
  EXPECT_EQ(build_pair_link(&state_, std::nullopt, [] { return "10.0.0.7"; }), "");
}

// Pins the payload to the byte. The other tests decode what they get and would accept a different
// encoding of the same members.
TEST_F(PairLinkTest, ExactText) {
  // {"c":"ABC234","h":"10.0.0.7","n":"Mac","p":47821,"v":2}
  EXPECT_EQ(pair_link_payload("ABC234", "10.0.0.7", {"Mac", 47821}),
            "eyJjIjoiQUJDMjM0IiwiaCI6IjEwLjAuMC43IiwibiI6Ik1hYyIsInAiOjQ3ODIxLCJ2IjoyfQ");
}

}  // namespace
}  // namespace tavrinel
