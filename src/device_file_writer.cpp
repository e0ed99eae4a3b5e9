#include "src/device_file_writer.h"

#include "src/runtime/panic.h"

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

DeviceFileWriter::DeviceFileWriter(std::filesystem::path path, DeviceSaver save)
    : path_(std::move(path)),
      save_(save ? std::move(save) : DeviceSaver(save_devices)),
      thread_([this] { run(); }) {
  std::lock_guard lock(writers().mutex);
  writers().alive.push_back(this);
}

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

void DeviceFileWriter::save(std::vector<Device> devices) {
  {
    std::lock_guard lock(mutex_);
    waiting_ = std::move(devices);
    ++handed_;
  }
  changed_.notify_all();
}

bool DeviceFileWriter::last_save_failed() {
  std::lock_guard lock(mutex_);
  return last_failed_;
}

bool DeviceFileWriter::flush(std::chrono::steady_clock::time_point deadline) {
  std::unique_lock lock(mutex_);
  const std::uint64_t target = handed_;
  return changed_.wait_until(lock, deadline, [&] { return done_ >= target; });
}

void DeviceFileWriter::run() {
  std::unique_lock lock(mutex_);
  for (;;) {
    changed_.wait(lock, [&] { return waiting_.has_value() || stopping_; });
    if (!waiting_) {
      return;
    }
    const std::vector<Device> devices = std::move(*waiting_);
    waiting_.reset();
    const std::uint64_t covers = handed_;
    lock.unlock();
    bool written = false;
    try {
      written = save_(path_, devices);
    } catch (...) {
      // The writer must go on: the next change writes the whole list again.
      report_escaped_exception(std::current_exception());
    }
    lock.lock();
    last_failed_ = !written;
    done_ = covers;
    changed_.notify_all();
  }
}

bool flush_device_saves(std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  std::lock_guard lock(writers().mutex);
  bool all_written = true;
  for (DeviceFileWriter* writer : writers().alive) {
    all_written = writer->flush(deadline) && all_written;
  }
  return all_written;
}

}  // namespace tavrinel
