// The reader of the phone's plain messages, the first thing that sees a peer's bytes.

#include <cstddef>
#include <cstdint>

#include "fuzz/fuzz_support.h"
#include "fuzz/phone_messages.h"
#include "src/messages.h"

using namespace tavrinel;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = fuzz::as_text(data, size);
  const auto plain = parse_plain(text);
  if (!plain) {
    return 0;
  }
  fuzz::check(fuzz::is_json_text(text), "parse_plain accepted a text that is not JSON");
  const std::string again = write_message(fuzz::plain_json(*plain));
  const auto reread = parse_plain(again);
  fuzz::check(reread && *reread == *plain, "a plain message written again reads differently");
  return 0;
}
