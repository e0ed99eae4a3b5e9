// The WHATWG parsing of secure web addresses: a table of inputs with the serialisation the
// opener is given (or none: "bad_url"), cross-checked against Node's WHATWG `URL`.

#include "src/web_address.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "tests/e2e/child_process.h"
#include "tests/e2e/temp_home.h"

namespace tavrinel {
namespace {

using namespace std::string_literals;

struct AddressCase {
  std::string input;
  std::optional<std::string> serialised;
};

std::string repeated(std::string_view text, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) {
    out += text;
  }
  return out;
}

const std::vector<AddressCase>& address_cases() {
  static const std::vector<AddressCase> cases = {
      {"https://example.com", "https://example.com/"},
      {"HTTPS://EXAMPLE.COM/A?B#C", "https://example.com/A?B#C"},
      {"  https://example.com/ \n", "https://example.com/"},
      {"\x01https://example.com\x1f", "https://example.com/"},
      {"https://exa\tmple.com/p\na\rth", "https://example.com/path"},
      {"https:example.com", "https://example.com/"},
      {"https:/example.com", "https://example.com/"},
      {"https:\\\\example.com\\a\\b", "https://example.com/a/b"},
      {"https:////example.com", "https://example.com/"},
      {"https://example.com:443/", "https://example.com/"},
      {"https://example.com:0443", "https://example.com/"},
      {"https://example.com:8443/", "https://example.com:8443/"},
      {"https://example.com:/", "https://example.com/"},
      {"https://example.com:65535", "https://example.com:65535/"},
      {"https://example.com:65536", std::nullopt},
      {"https://example.com:99999999999999999999", std::nullopt},
      {"https://example.com:12a", std::nullopt},
      {"https://user:pa ss@example.com", "https://user:pa%20ss@example.com/"},
      {"https://u^|;=[]:p@example.com", "https://u%5E%7C%3B%3D%5B%5D:p@example.com/"},
      {"https://u:p/@example.com", std::nullopt},
      {"https://a@b@example.com", "https://a%40b@example.com/"},
      {"https://:pw@example.com", "https://:pw@example.com/"},
      {"https://user:@example.com", "https://user@example.com/"},
      {"https://@example.com", "https://example.com/"},
      {"https://user@", std::nullopt},
      {"https://", std::nullopt},
      {"https:///", std::nullopt},
      {"https://:443", std::nullopt},
      {"https://?q", std::nullopt},
      {"https://#f", std::nullopt},
      {"https://exa mple.com", std::nullopt},
      {"https://exa<mple.com", std::nullopt},
      {"https://exa%mple.com", std::nullopt},
      {"https://exa%2fmple.com", std::nullopt},
      {"https://%65xample.com", "https://example.com/"},
      {"https://a/./b/../c/%2e%2E/d/.", "https://a/d/"},
      {"https://a/b/..", "https://a/"},
      {"https://a/..//b", "https://a//b"},
      {"https://a/%2e%2e/%2E./.%2e/x", "https://a/x"},
      {"https://a/ä ö?ä ö#ä ö", "https://a/%C3%A4%20%C3%B6?%C3%A4%20%C3%B6#%C3%A4%20%C3%B6"},
      {"https://a/\"<>`{}|^?\"<>'`#\"<>'`{}",
       "https://a/%22%3C%3E%60%7B%7D|^?%22%3C%3E%27`#%22%3C%3E'%60{}"},
      {"https://a/%zz%41", "https://a/%zz%41"},
      {"https://a?", "https://a/?"},
      {"https://a#", "https://a/#"},
      {"https://a/?q=1#f?#", "https://a/?q=1#f?#"},
      {"https://EXAMPLE.com.", "https://example.com./"},
      {"https://a..b", "https://a..b/"},
      {"https://192.168.0.1", "https://192.168.0.1/"},
      {"https://0x7f.1", "https://127.0.0.1/"},
      {"https://0300.0250.0.1", "https://192.168.0.1/"},
      {"https://4294967295", "https://255.255.255.255/"},
      {"https://4294967296", std::nullopt},
      {"https://1.2.3.4.5", std::nullopt},
      {"https://1.2.3.256", std::nullopt},
      {"https://256.1.1.1", std::nullopt},
      {"https://1.2.3.4.", "https://1.2.3.4/"},
      {"https://09.1.1.1", std::nullopt},
      {"https://foo.09", std::nullopt},
      {"https://foo.0x", std::nullopt},
      {"https://0x.0x.0", "https://0.0.0.0/"},
      {"https://1.2.3.x", "https://1.2.3.x/"},
      {"https://[::1]", "https://[::1]/"},
      {"https://[::1]:8443/x", "https://[::1]:8443/x"},
      {"https://[0:0:0:0:0:0:0:1]", "https://[::1]/"},
      {"https://[2001:DB8:0:0:1:0:0:1]", "https://[2001:db8::1:0:0:1]/"},
      {"https://[1:0:0:2:0:0:0:3]", "https://[1:0:0:2::3]/"},
      {"https://[::ffff:192.168.0.1]", "https://[::ffff:c0a8:1]/"},
      {"https://[1:2:3:4:5:6:7:8]", "https://[1:2:3:4:5:6:7:8]/"},
      {"https://[1:2:3:4:5:6:7:8:9]", std::nullopt},
      {"https://[1::2::3]", std::nullopt},
      {"https://[::1", std::nullopt},
      {"https://[:1]", std::nullopt},
      {"https://[::1.2.3]", std::nullopt},
      {"https://[::01.2.3.4]", std::nullopt},
      {"https://[12345::]", std::nullopt},
      {"https://[::]", "https://[::]/"},
      {"https://bücher.example/", "https://xn--bcher-kva.example/"},
      {"https://BÜCHER.example", "https://xn--bcher-kva.example/"},
      {"https://faß.de", "https://xn--fa-hia.de/"},
      {"https://例え.テスト/パス", "https://xn--r8jz45g.xn--zckzah/%E3%83%91%E3%82%B9"},
      {"https://example\xE3\x80\x82"
       "com",
       "https://example.com/"},
      {"https://xn--bcher-kva.example", "https://xn--bcher-kva.example/"},
      {"https://XN--bcher-kva.example", "https://xn--bcher-kva.example/"},
      {"https://xn--zca.test", "https://xn--zca.test/"},
      {"https:xn--a-hia-hia", std::nullopt},
      {"https://xn--a.test", std::nullopt},
      {"https://xn--cafe-yvc.test", std::nullopt},
      {"https://xn--bcher-kva.xn--", std::nullopt},
      {"https://bücher.xn--a-hia-hia", std::nullopt},
      {"https://xn--é.test", std::nullopt},
      {"https://good.example%00é.evil.test/path", std::nullopt},
      {"https://a.test\0é.b.test"s, std::nullopt},
      {"https://a.test\0b.test"s, std::nullopt},
      {"https://a.test%00", std::nullopt},
      {"https://\xEF\xBF\xBD.com", std::nullopt},
      // Unicode names as the URL standard takes them (UTS #46, nontransitional): hyphens
      // anywhere, symbols that the DNS's own rules leave out, labels of any length and empty
      // ones; refused are code points that are disallowed or map to forbidden ones, a name that
      // maps to nothing, a leading combining mark, joiners out of context and a label that
      // breaks the bidirectional rule.
      {"https://i❤.ws/", "https://xn--i-7iq.ws/"},
      {"https://xn--i-7iq.ws/", "https://xn--i-7iq.ws/"},
      {"https://☃.net/", "https://xn--n3h.net/"},
      {"https://👍.example/", "https://xn--yp8h.example/"},
      {"https://-ä.test/", "https://xn----0fa.test/"},
      {"https://-a.test/", "https://-a.test/"},
      {"https://ä-.test/", "https://xn----zfa.test/"},
      {"https://ab--ä.test/", "https://xn--ab---ooa.test/"},
      {"https://ä+b.test/", "https://xn--+b-uia.test/"},
      {"https://a+b.test/", "https://a+b.test/"},
      {"https://ä_b.test/", "https://xn--_b-uia.test/"},
      {"https://ä%41.test/", "https://xn--a-zfa.test/"},
      {"https://ＥＸＡＭＰＬＥ.com/", "https://example.com/"},
      {"https://ς.test/", "https://xn--3xa.test/"},
      {"https://" + repeated("ä", 70) + ".test/",
       "https://xn--4c" + std::string(70, 'a') + ".test/"},
      {"https://ä..test/", "https://xn--4ca..test/"},
      {"https://ä./", "https://xn--4ca./"},
      {"https://a\u00ADb.test/", "https://ab.test/"},
      {"https://\u00AD/", std::nullopt},
      {"https://\u2100.test/", std::nullopt},
      {"https://a\u2488.test/", std::nullopt},
      {"https://\uFF05.test/", std::nullopt},
      {"https://\u0301a.test/", std::nullopt},
      {"https://\u05D0\u05D1.test/", "https://xn--4dbc.test/"},
      {"https://a.\u05D0"
       "1.test/",
       "https://a.xn--1-zhc.test/"},
      {"https://\u05D0a.test/", std::nullopt},
      {"https://\u0915\u094D\u200D\u0937.test/", "https://xn--11b2ezcw70k.test/"},
      {"https://\u0628\u200C\u0628.test/", "https://xn--ngba799q.test/"},
      {"https://a\u200Db.test/", std::nullopt},
      {"https://a\u200Cb.test/", std::nullopt},
      {"https://xn--1ug.test/", std::nullopt},
      {"https://a.com/\xFF", "https://a.com/%EF%BF%BD"},
      {"http://example.com", std::nullopt},
      {"ftp://example.com", std::nullopt},
      {"javascript:alert(1)", std::nullopt},
      {"file:///etc/passwd", std::nullopt},
      {"httpss://example.com", std::nullopt},
      {"//example.com", std::nullopt},
      {"example.com", std::nullopt},
      {"", std::nullopt},
      {"https", std::nullopt},
      {"1https://example.com", std::nullopt},
  };
  return cases;
}

TEST(WebAddress, AcceptanceAndSerialisation) {
  for (const AddressCase& c : address_cases()) {
    EXPECT_EQ(parse_https_address(c.input), c.serialised) << c.input;
  }
}

// Names Node's `URL` takes although its own rules refuse them, kept out of the cross-check: in a
// name with right-to-left text, a label that breaks the bidirectional rule (it starts with a
// left-to-right letter, a digit or a symbol, or ends with a hyphen), and a "xn--" label whose
// Punycode decodes to ASCII only.
TEST(WebAddress, LabelsAgainstTheBidiRuleAndAsciiOnlyPunycodeAreRefused) {
  for (const std::string input :
       {"https://a\u05D0.test/", "https://1\u05D0.test/", "https://\u2665.\u05D0.test/",
        "https://a-.\u05D0/", "https://xn--4ca-.test/", "https://xn--4ca--.test/"}) {
    EXPECT_EQ(parse_https_address(input), std::nullopt) << input;
  }
}

// Node's WHATWG `URL` agrees with every row: the same serialisation for an accepted https
// address, and a failure, another scheme or an empty host for a refused one.
TEST(WebAddress, AgreesWithNodesUrl) {
  std::string node;
  for (const std::string candidate : {"/usr/bin/node", "/usr/local/bin/node"}) {
    if (::access(candidate.c_str(), X_OK) == 0) {
      node = candidate;
      break;
    }
  }
  if (node.empty()) {
    if (const char* ci = std::getenv("CI"); ci != nullptr && *ci != '\0') {
      FAIL() << "node is not installed";
    }
    GTEST_SKIP() << "node is not installed";
  }
  test::TempHome folder;
  nlohmann::json inputs = nlohmann::json::array();
  for (const AddressCase& c : address_cases()) {
    inputs.push_back(c.input);
  }
  const auto input_file = folder.path() / "inputs.json";
  std::ofstream(input_file) << inputs.dump(-1, ' ', false,
                                           nlohmann::json::error_handler_t::replace);
  const std::string script =
      "const inputs = JSON.parse(require('fs').readFileSync(process.argv[1], 'utf8'));"
      "console.log(JSON.stringify(inputs.map((s) => {"
      "  try { const u = new URL(s);"
      "        return u.protocol === 'https:' && u.hostname !== '' ? u.href : null; }"
      "  catch (e) { return null; } })));";
  auto child = test::ChildProcess::start({node, "-e", script, input_file.string()});
  ASSERT_TRUE(child) << child.error().message;
  // A generous bound on a hang: Node can take long to start on a busy machine.
  const auto line = (*child)->read_line(std::chrono::seconds(90));
  ASSERT_TRUE(line);
  const auto answers = nlohmann::json::parse(*line);
  ASSERT_EQ(answers.size(), address_cases().size());
  for (std::size_t i = 0; i < answers.size(); ++i) {
    const AddressCase& c = address_cases()[i];
    const std::optional<std::string> node_answer =
        answers[i].is_null() ? std::nullopt : std::optional<std::string>(answers[i]);
    EXPECT_EQ(parse_https_address(c.input), node_answer) << c.input;
  }
}

}  // namespace
}  // namespace tavrinel
