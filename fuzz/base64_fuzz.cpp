// Base64 and the 32-byte keys the phone sends as base64 ("T", "e", "pk").

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "fuzz/fuzz_support.h"
#include "src/base64.h"

using namespace tavrinel;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = fuzz::as_text(data, size);
  const std::span<const std::uint8_t> bytes(data, size);

  // Only the canonical text is taken, so what is taken is exactly what the encoder writes.
  const auto decoded = base64_decode(text);
  if (decoded) {
    fuzz::check(base64_encode(*decoded) == text, "base64_decode took a text not canonical");
  }
  const auto key = decode_key32(text);
  fuzz::check(key.has_value() == (decoded && decoded->size() == 32),
              "decode_key32 disagrees with base64_decode on the length");
  if (key) {
    fuzz::check(std::equal(key->begin(), key->end(), decoded->begin(), decoded->end()),
                "decode_key32 gave other bytes than base64_decode");
  }

  // What the encoders write always reads back.
  const std::string encoded = base64_encode(bytes);
  fuzz::check(encoded.size() == (size + 2) / 3 * 4, "base64_encode wrote a wrong length");
  const auto back = base64_decode(encoded);
  fuzz::check(back && std::equal(back->begin(), back->end(), bytes.begin(), bytes.end()),
              "base64_encode's text does not read back");

  std::string url = encoded;
  std::replace(url.begin(), url.end(), '+', '-');
  std::replace(url.begin(), url.end(), '/', '_');
  url.erase(url.find_last_not_of('=') + 1);
  fuzz::check(base64url_encode_unpadded(bytes) == url,
              "base64url_encode_unpadded differs from the standard encoding");
  return 0;
}
