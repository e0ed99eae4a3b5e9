#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tavrinel {

// Parses `input` as a URL by the WHATWG URL Standard (no base URL) and gives its serialisation
// when its scheme is "https"; nothing when parsing fails or the scheme is another one. An
// https URL always has a non-empty host. Invalid UTF-8 in the input counts as U+FFFD, as in a
// browser's string.
std::optional<std::string> parse_https_address(std::string_view input);

}  // namespace tavrinel
