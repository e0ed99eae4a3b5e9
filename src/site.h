#pragma once

// The pairing web site's settings, embedded at build time from site.json at the project root,
// and the pairing link that the QR code carries.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "src/result.h"

namespace tavrinel {

class AppState;

struct Site {
  std::string domain;  // a host name: no scheme, no slash
  std::string path;    // the site's folder with its leading "/"
};

inline constexpr std::string_view kSiteJsonInvalid = "site.json at the project root is invalid";
inline constexpr int kPairLinkVersion = 2;

// Reads site.json text: an object whose "domain" and "path" are both present and are strings;
// a member named twice, or text that is not one JSON object, is an error.
Result<Site> read_site(std::string_view text);

// The base address from the embedded site.json: "https://" + domain + path. A broken site.json
// panics with "site.json at the project root is invalid: " and the reader's error.
std::string load_site();

// `load_site` once for the process; concurrent first callers wait for it.
const std::string& site_url();

// What the pairing link tells about the helper besides the code: the computer name and the
// listening port of the server information.
struct PairLinkServer {
  std::string_view computer_name;
  std::uint16_t port = 0;
};

// The payload: the compact JSON {"c","h","n","p","v"} of the code, address, name, port and
// version 2, as URL-safe base64 without padding. Ill-formed UTF-8 in the name becomes U+FFFD.
std::string pair_link_payload(std::string_view code, std::string_view address,
                              const PairLinkServer& server);

// site_url() + "/p#" + payload, with the address from `address` (the helper's `lan_ipv4`) and
// the current pairing code (replaced first when it is 300 s old). Empty text while start-up has
// not yet made the pairing state or the server information (either is missing).
using AddressSource = std::function<std::string()>;
std::string build_pair_link(AppState* state, const std::optional<PairLinkServer>& server,
                            const AddressSource& address);
std::string build_pair_link(AppState* state, const std::optional<PairLinkServer>& server);

}  // namespace tavrinel
