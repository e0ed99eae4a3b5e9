// The opened pairing box's plaintext: the phone's name and long-term key.

#include <cstddef>
#include <cstdint>
#include <optional>

#include "fuzz/fuzz_support.h"
#include "fuzz/phone_messages.h"
#include "src/base64.h"
#include "src/messages.h"
#include "src/secure.h"

using namespace tavrinel;

// Reads the input as a phone hello and, if it is accepted, checks that it was JSON and survives
// being written and read again. It then holds the key check to its promise in both directions: a
// kept record is unchanged with a usable key in canonical base64.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto hello = read_phone_hello(Bytes(data, data + size));
  if (!hello) {
    return 0;
  }
  fuzz::check(fuzz::is_json_text(fuzz::as_text(data, size)),
              "read_phone_hello accepted a text that is not JSON");
  const std::string again = write_message(fuzz::phone_hello_json(*hello));
  const auto reread = read_phone_hello(Bytes(again.begin(), again.end()));
  fuzz::check(reread && *reread == *hello, "a phone hello written again reads differently");

  const auto checked = check_phone_key(hello);
  const auto key = decode_key32(hello->pk);
  if (checked) {
    fuzz::check(*checked == *hello, "check_phone_key changed the record");
    fuzz::check(key && !is_low_order_key(*key), "check_phone_key kept an unusable key");
    fuzz::check(base64_encode(*key) == hello->pk, "check_phone_key kept a key text not canonical");
  } else {
    // A refusal needs an undecodable or low-order key, so decode_key32 itself has to reject
    // non-canonical texts.
    fuzz::check(!key || is_low_order_key(*key), "check_phone_key refused a usable key");
  }
  return 0;
}
