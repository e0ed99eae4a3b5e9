#pragma once

// The one writer of the device file: saves run on a thread of its own, never on a worker of the
// run time nor under the pairing state's lock, so that a slow disk holds up no phone. Saves are
// coalesced: one runs at a time, and of the lists handed over meanwhile only the newest waits,
// since each save writes the whole list. A save that fails is tried again, with the newest list,
// at the next change and on a timer while it keeps failing, so that a full disk or a read-only
// folder loses nothing once it can be written again.

#include "src/device_file.h"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <span>
#include <string_view>
#include <thread>
#include <vector>

namespace tavrinel {

// Writes the whole list of paired phones to the file at the path; false when it could not.
using DeviceSaver = std::function<bool(const std::filesystem::path&, std::span<const Device>)>;

// How long a quit waits for the saves still to be written before the process ends.
inline constexpr std::chrono::seconds kSavesAtQuitLimit{5};

// The pauses before a failed save is tried again: the first, doubled after each further failure
// up to the longest.
struct SaveRetry {
  std::chrono::milliseconds first{std::chrono::seconds(2)};
  std::chrono::milliseconds longest{std::chrono::minutes(1)};
};

// Said at quit for a writer whose save was still running when the time for it ran out.
inline constexpr std::string_view kSaveUnfinishedLine =
    "cannot save the paired phones: still saving when the helper ends";

class DeviceFileWriter {
 public:
  // Saves to `path` with `save` (empty: save_devices).
  DeviceFileWriter(std::filesystem::path path, DeviceSaver save, SaveRetry retry = {});
  // Writes what still waits, then ends the thread.
  ~DeviceFileWriter();
  DeviceFileWriter(const DeviceFileWriter&) = delete;
  DeviceFileWriter& operator=(const DeviceFileWriter&) = delete;

  // Hands over the list as it stands now and returns at once; it replaces a list that still
  // waits for its turn.
  void save(std::vector<Device> devices);

  // Waits for the save of the newest list handed over: true when it wrote the file; false when
  // it failed (and said so) or `deadline` came first.
  bool flush(std::chrono::steady_clock::time_point deadline);

  enum class Flushed { kWritten, kFailed, kUnfinished };
  // The flush of a quit: as flush, and when the newest list's last save failed, it is written
  // once more now, so that a disk that can be written again by then gets everything.
  Flushed flush_at_quit(std::chrono::steady_clock::time_point deadline);

  // True when the last save that ended did not write the file.
  bool last_save_failed();

 private:
  void run();
  // Mutex held: the save of the newest list has ended, written or not.
  bool newest_save_ended(std::uint64_t newest) const;

  const std::filesystem::path path_;
  const DeviceSaver save_;
  const SaveRetry retry_;

  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Device> newest_;  // the newest list handed over, kept for the retries
  std::uint64_t handed_ = 0;    // lists handed over so far; the newest is number handed_
  std::uint64_t taken_ = 0;     // the newest list a save has taken
  std::uint64_t written_ = 0;   // the newest list a save has written
  std::uint64_t ended_ = 0;     // saves ended so far
  bool saving_ = false;
  bool last_failed_ = false;
  bool retry_now_ = false;
  std::chrono::steady_clock::time_point retry_at_;
  std::chrono::milliseconds pause_;
  bool stopping_ = false;
  std::thread thread_;  // last: it starts once everything above is ready
};

// Waits until the saves handed to every writer of the process so far are written, at most
// `limit` in all, writing once more the lists whose last save failed; false when some were not
// written. The last step of a quit, so that nothing the user did is lost when the process ends
// without unwinding. A save still running at the limit is said in one line on standard error.
bool flush_device_saves(std::chrono::milliseconds limit = kSavesAtQuitLimit);

}  // namespace tavrinel
