/*
 * Saves the list of paired phones on a background thread, so that save() does not wait for the
 * disk. save() replaces the pending list; run() writes the newest one and retries after growing
 * pauses when that fails. Counters under mutex_ link the two: handed_ numbers the lists given,
 * taken_ and written_ the newest one tried and stored. The flush calls wait on these numbers.
 */
#include "src/device_file_writer.h"

#include "src/error_line.h"
#include "src/runtime/panic.h"

#include <algorithm>
#include <exception>
#include <utility>

namespace tavrinel {
namespace {

// Every writer alive, for the flush at quit.
struct Writers {
  std::mutex mutex;
  std::vector<DeviceFileWriter*> alive;
};

Writers& writers() {
  // Never destroyed: a thread may still save while the process ends.
  static auto* const all = new Writers;
  return *all;
}

}  // namespace

// run() may start before this body does. Members are initialised in the order of their
// declaration, so thread_ must be declared after everything run() uses.
DeviceFileWriter::DeviceFileWriter(std::filesystem::path path, DeviceSaver save, SaveRetry retry)
    : path_(std::move(path)),
      save_(save ? std::move(save) : DeviceSaver(save_devices)),
      retry_(retry),
      pause_(retry.first),
      thread_([this] { run(); }) {
  std::lock_guard lock(writers().mutex);
  writers().alive.push_back(this);
}

// Leaves the registry first: flush_device_saves() holds that lock throughout, so it cannot meet a
// half-destroyed writer. run() still writes a list it has not taken yet, but does not retry a
// failed one.
DeviceFileWriter::~DeviceFileWriter() {
  {
    std::lock_guard lock(writers().mutex);
    std::erase(writers().alive, this);
  }
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  changed_.notify_all();
  thread_.join();
}

// Lists can be passed over: if three arrive during one write, handed_ rises by three and the next
// write stores only the last.
void DeviceFileWriter::save(std::vector<Device> devices) {
  {
    std::lock_guard lock(mutex_);
    newest_ = std::move(devices);
    ++handed_;
  }
  changed_.notify_all();
}

bool DeviceFileWriter::last_save_failed() {
  std::lock_guard lock(mutex_);
  return last_failed_;
}

// The second case is a failed save: the list was taken, no write is running, and written_ has not
// reached it. Call with mutex_ held.
bool DeviceFileWriter::newest_save_ended(std::uint64_t newest) const {
  return written_ >= newest || (taken_ >= newest && !saving_);
}

bool DeviceFileWriter::flush(std::chrono::steady_clock::time_point deadline) {
  std::unique_lock lock(mutex_);
  const std::uint64_t newest = handed_;
  changed_.wait_until(lock, deadline, [&] { return newest_save_ended(newest); });
  return written_ >= newest;
}

DeviceFileWriter::Flushed DeviceFileWriter::flush_at_quit(
    std::chrono::steady_clock::time_point deadline) {
  std::unique_lock lock(mutex_);
  const std::uint64_t newest = handed_;
  if (!changed_.wait_until(lock, deadline, [&] { return newest_save_ended(newest); })) {
    return Flushed::kUnfinished;
  }
  if (written_ >= newest) {
    return Flushed::kWritten;
  }
  // The last save failed: once more, now.
  const std::uint64_t ended_before = ended_;
  retry_now_ = true;
  changed_.notify_all();
  if (!changed_.wait_until(lock, deadline,
                           [&] { return written_ >= newest || ended_ > ended_before; })) {
    return Flushed::kUnfinished;
  }
  return written_ >= newest ? Flushed::kWritten : Flushed::kFailed;
}

void DeviceFileWriter::run() {
  std::unique_lock lock(mutex_);
  for (;;) {
    const bool fresh = handed_ > taken_;
    if (stopping_ && !fresh) {
      return;
    }
    const bool retry_due =
        last_failed_ && (retry_now_ || std::chrono::steady_clock::now() >= retry_at_);
    if (!fresh && !retry_due) {
      if (last_failed_) {
        changed_.wait_until(lock, retry_at_);
      } else {
        changed_.wait(lock);
      }
      continue;
    }
    retry_now_ = false;
    // A copy: the list is kept for a retry, should this save fail.
    const std::vector<Device> devices = newest_;
    // Read under the same lock as the copy; a list handed over during the write gets a higher
    // number and stays fresh.
    const std::uint64_t covers = handed_;
    taken_ = covers;
    saving_ = true;
    lock.unlock();
    bool written = false;
    try {
      written = save_(path_, devices);
    } catch (...) {
      // The writer must go on: the list is written again at the next change or retry.
      report_escaped_exception(std::current_exception());
    }
    lock.lock();
    saving_ = false;
    ++ended_;
    last_failed_ = !written;
    if (written) {
      written_ = covers;
      pause_ = retry_.first;
    } else {
      retry_at_ = std::chrono::steady_clock::now() + pause_;
      // With a first pause of 1 s and a longest of 5 s, the waits are 1, 2, 4, 5 and 5 s. A new
      // list is tried without waiting.
      pause_ = std::min(pause_ * 2, retry_.longest);
    }
    changed_.notify_all();
  }
}

bool flush_device_saves(std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  // Held to the end, so no writer can be destroyed while it is flushed. All writers share one
  // deadline.
  std::lock_guard lock(writers().mutex);
  bool all_written = true;
  for (DeviceFileWriter* writer : writers().alive) {
    const DeviceFileWriter::Flushed flushed = writer->flush_at_quit(deadline);
    if (flushed == DeviceFileWriter::Flushed::kUnfinished) {
      write_error_line(kSaveUnfinishedLine);
    }
    all_written = flushed == DeviceFileWriter::Flushed::kWritten && all_written;
  }
  return all_written;
}

}  // namespace tavrinel
