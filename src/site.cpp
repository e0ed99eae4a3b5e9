/*
 * Turns the embedded site.json into the site's base address and appends the pairing data to make
 * the link. The settings pass through a streaming reader that stops at the first rule broken; the
 * address is then built once and shared. Each link reads the pairing code afresh, so only the base
 * address is cached.
 */
#include "src/site.h"

#include <cstdint>
#include <set>

#include <nlohmann/json.hpp>

#include "src/base64.h"
#include "src/lan.h"
#include "src/pairing.h"
#include "src/runtime/panic.h"
#include "src/site_json.h"
#include "src/utf8_text.h"

namespace tavrinel {
namespace {

using nlohmann::json;

// Reads the top-level object, keeps "domain" and "path", and refuses a member named twice at
// that level (the DOM parser would silently keep the last one).
class SiteReader : public nlohmann::json_sax<json> {
 public:
  Site site;
  // Separate flags, because an empty string is accepted as a value and must not be taken for a
  // missing member.
  bool has_domain = false;
  bool has_path = false;
  std::string error;

  bool null() override { return value(false); }
  bool boolean(bool) override { return value(false); }
  bool number_integer(number_integer_t) override { return value(false); }
  bool number_unsigned(number_unsigned_t) override { return value(false); }
  bool number_float(number_float_t, const string_t&) override { return value(false); }
  bool binary(binary_t&) override { return value(false); }
  bool string(string_t& text) override {
    if (depth_ == 0) {
      error = "not a JSON object";
      return false;
    }
    // Depth 1 is the inside of the top-level object. In {"x":{"domain":"a"}} the inner string
    // arrives at depth 2 and is ignored.
    if (depth_ == 1 && key_ == "domain") {
      site.domain = text;
      has_domain = true;
    } else if (depth_ == 1 && key_ == "path") {
      site.path = text;
      has_path = true;
    }
    return true;
  }
  bool start_object(std::size_t) override {
    // The outermost object has no key yet, so it skips the check; a nested one is refused if it
    // stands as "domain" or "path".
    if (depth_ > 0 && !value(true)) {
      return false;
    }
    ++depth_;
    return true;
  }
  bool key(string_t& name) override {
    // Deeper names are not recorded, so key_ keeps naming the top-level member being read, and
    // repeats inside nested objects pass.
    if (depth_ == 1) {
      if (!keys_.insert(name).second) {
        error = "member \"" + name + "\" appears twice";
        return false;
      }
      key_ = name;
    }
    return true;
  }
  bool end_object() override {
    --depth_;
    return true;
  }
  bool start_array(std::size_t) override {
    if (depth_ == 0) {
      error = "not a JSON object";
      return false;
    }
    if (!value(true)) {
      return false;
    }
    ++depth_;
    return true;
  }
  bool end_array() override {
    --depth_;
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) override {
    error = e.what();
    return false;
  }

 private:
  // A value other than a string: fine anywhere except as "domain" or "path".
  bool value(bool container) {
    if (depth_ == 0 && !container) {
      error = "not a JSON object";
      return false;
    }
    // For {"path":{}} the inner object arrives at depth 1 with key_ "path", and reading stops
    // here.
    if (depth_ == 1 && (key_ == "domain" || key_ == "path")) {
      error = "member \"" + key_ + "\" is not a string";
      return false;
    }
    return true;
  }

  int depth_ = 0;
  std::string key_;
  std::set<std::string> keys_;
};

}  // namespace

Result<Site> read_site(std::string_view text) {
  // The JSON reader skips a byte-order mark and takes a NUL byte for the end of the input, which
  // would accept whatever follows it; neither can stand in site.json.
  if (starts_with_byte_order_mark(text)) {
    return make_error("not a JSON text: byte-order mark");
  }
  if (text.find('\0') != std::string_view::npos) {
    return make_error("not a JSON text: NUL byte");
  }
  SiteReader reader;
  // Parsing is strict by default, so anything but whitespace after the object is an error too.
  const bool ok = json::sax_parse(text.begin(), text.end(), &reader);
  if (!ok) {
    return make_error(reader.error.empty() ? "not a JSON object" : reader.error);
  }
  if (!reader.has_domain) {
    return make_error("missing member \"domain\"");
  }
  if (!reader.has_path) {
    return make_error("missing member \"path\"");
  }
  return std::move(reader.site);
}

std::string load_site() {
  auto site = read_site(embedded_site_json());
  if (!site) {
    panic(std::string(kSiteJsonInvalid) + ": " + site.error().message);
  }
  return "https://" + site->domain + site->path;
}

const std::string& site_url() {
  // If load_site panics, no address is ever stored.
  static const std::string url = load_site();
  return url;
}

std::string pair_link_payload(std::string_view code, std::string_view address,
                              const PairLinkServer& server) {
  // A list made up only of pairs that start with a string becomes a JSON object, and its keys are
  // written in sorted order.
  const json object = {{"c", code},
                       {"h", address},
                       {"n", server.computer_name},
                       {"p", server.port},
                       {"v", kPairLinkVersion}};
  // The default error handler would throw on ill-formed UTF-8; this one substitutes. The -1 leaves
  // out line breaks and indentation.
  const std::string text = object.dump(-1, ' ', false, json::error_handler_t::replace);
  return base64url_encode_unpadded(
      {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()});
}

std::string build_pair_link(AppState* state, const std::optional<PairLinkServer>& server,
                            const AddressSource& address) {
  if (state == nullptr || !server) {
    return {};
  }
  // The address is looked up before the code is read, so a slow lookup does not use up the code's
  // lifetime.
  const std::string host = address();
  const std::string code = state->current_code();
  // Browsers do not send what follows "#" to the web server, so the code, address and computer
  // name stay out of the page request.
  return site_url() + "/p#" + pair_link_payload(code, host, *server);
}

std::string build_pair_link(AppState* state, const std::optional<PairLinkServer>& server) {
  return build_pair_link(state, server, [] { return lan_ipv4(); });
}

}  // namespace tavrinel
