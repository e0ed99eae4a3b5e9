// The device file, read at every start from the data folder, where any program of the user (or a
// torn write) may have left anything.

#include <cstddef>
#include <cstdint>

#include "fuzz/fuzz_support.h"
#include "src/device_file.h"

using namespace tavrinel;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = fuzz::as_text(data, size);
  const auto devices = parse_devices(text);
  if (!devices) {
    return 0;
  }
  fuzz::check(fuzz::is_json_text(text), "parse_devices accepted a text that is not JSON");
  const std::string again = format_devices(*devices);
  fuzz::check(fuzz::is_json_text(again), "format_devices wrote a text that is not JSON");
  const auto reread = parse_devices(again);
  fuzz::check(reread && *reread == *devices, "a device file written again reads differently");
  fuzz::check(format_devices(*reread) == again, "a device file is not written the same twice");
  return 0;
}
