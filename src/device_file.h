#pragma once

// The file of paired phones, devices.v2.json in the application data folder: read once at
// start-up, rewritten whole after every change of the list.

#include "src/result.h"

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tavrinel {

// One paired phone.
struct Device {
  std::string id;               // 16 lowercase hexadecimal characters, made at pairing
  std::string name;             // as the phone sent it, at most 60 characters
  std::string pk;               // the phone's 32-byte public key as base64 text, as sent
  std::uint64_t last_seen = 0;  // Unix seconds of the pairing or of the last accepted session

  bool operator==(const Device&) const = default;
};

inline constexpr std::string_view kDeviceFileName = "devices.v2.json";

// The paired phones of "devices.v2.json" in `folder`, in the order of the file. A missing file
// gives an empty list. A file that cannot be read or is not a valid device file also gives an
// empty list, and is first renamed with a ".bad" suffix (one line on standard error), so that
// the next save cannot destroy it.
std::vector<Device> load_devices(const std::filesystem::path& folder);

// Replaces the file at `path` with the whole list, atomically; false when it could not. A failure
// prints one line on standard error and changes nothing else.
bool save_devices(const std::filesystem::path& path, std::span<const Device> devices);

// The text of a device file: {"devices":[...]} in the pretty form, without a final line feed.
std::string format_devices(std::span<const Device> devices);

// Reads the text of a device file. Takes {"devices":[...]} or its array form [[...]]; each device
// as an object or as the array [id, name, pk, last_seen]. Members it does not know are skipped.
Result<std::vector<Device>> parse_devices(std::string_view text);

}  // namespace tavrinel
