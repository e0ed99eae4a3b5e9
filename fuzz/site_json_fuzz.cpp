// The reader of site.json. What it accepts must be one strict JSON text whose members "domain"
// and "path" are what any JSON reader finds there, and a site written back reads the same.

#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz/fuzz_support.h"
#include "src/site.h"

using namespace tavrinel;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = fuzz::as_text(data, size);
  const auto site = read_site(text);
  if (!site) {
    fuzz::check(!site.error().message.empty(), "site.json was refused without a reason");
    return 0;
  }
  fuzz::check(fuzz::is_json_text(text), "read_site accepted a text that is not JSON");
  const auto document = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  fuzz::check(document.is_object() && document.value("domain", "") == site->domain &&
                  document.value("path", "") == site->path,
              "read_site read other members than the JSON text holds");
  const std::string again = nlohmann::json{{"domain", site->domain}, {"path", site->path}}.dump();
  fuzz::check(fuzz::is_json_text(again), "a site was written as a text that is not JSON");
  const auto reread = read_site(again);
  fuzz::check(reread && reread->domain == site->domain && reread->path == site->path,
              "a site written again reads differently");
  return 0;
}
