#pragma once

// The one writer of the device file: saves run on a thread of its own, never on a worker of the
// run time nor under the pairing state's lock, so that a slow disk holds up no phone. Saves are
// coalesced: one runs at a time, and of the lists handed over meanwhile only the newest waits,
// since each save writes the whole list.

#include "src/device_file.h"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <thread>
#include <vector>

namespace tavrinel {

// Writes the whole list of paired phones to the file at the path; false when it could not.
using DeviceSaver = std::function<bool(const std::filesystem::path&, std::span<const Device>)>;

// How long a quit waits for the saves still to be written before the process ends.
inline constexpr std::chrono::seconds kSavesAtQuitLimit{5};

class DeviceFileWriter {
 public:
  // Saves to `path` with `save` (empty: save_devices).
  DeviceFileWriter(std::filesystem::path path, DeviceSaver save);
  // Writes what still waits, then ends the thread.
  ~DeviceFileWriter();
  DeviceFileWriter(const DeviceFileWriter&) = delete;
  DeviceFileWriter& operator=(const DeviceFileWriter&) = delete;

  // Hands over the list as it stands now and returns at once; it replaces a list that still
  // waits for its turn.
  void save(std::vector<Device> devices);

  // Waits until every list handed over before the call has been written (or its save has failed
  // and said so); false when `deadline` came first.
  bool flush(std::chrono::steady_clock::time_point deadline);

  // True when the last save that ended did not write the file.
  bool last_save_failed();

 private:
  void run();

  const std::filesystem::path path_;
  const DeviceSaver save_;

  std::mutex mutex_;
  std::condition_variable changed_;
  std::optional<std::vector<Device>> waiting_;
  std::uint64_t handed_ = 0;  // lists handed over so far
  std::uint64_t done_ = 0;    // how many of them are written or replaced by a newer one written
  bool last_failed_ = false;
  bool stopping_ = false;
  std::thread thread_;  // last: it starts once everything above is ready
};

// Waits until the saves handed to every writer of the process so far are written, at most
// `limit` in all; false when some were not. The last step of a quit, so that nothing the user
// did is lost when the process ends without unwinding.
bool flush_device_saves(std::chrono::milliseconds limit = kSavesAtQuitLimit);

}  // namespace tavrinel
