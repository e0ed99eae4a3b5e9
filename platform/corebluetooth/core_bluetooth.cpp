/*
 * Turns UUID text into 16 bytes and back, links services with their characteristics, and runs the
 * serial queue through which a manager reaches its delegate. A delegate call goes through post
 * into the queue, where the worker thread takes it out and looks up manager and delegate only
 * then. An ATT request carries its answer callback until the first answer or its own destruction
 * uses it up. Mutexes guard the links, the job list, the callback and the delegate pointer, and
 * are released before a job, answer or delegate call runs, so that code can call back in.
 */
#include "platform/corebluetooth/core_bluetooth.h"

#include <exception>
#include <future>

#include <pthread.h>

#include "src/runtime/panic.h"

namespace tavrinel::platform::cb {

namespace {

// 0000xxxx-0000-1000-8000-00805f9b34fb: the Bluetooth base UUID, the first four bytes free.
constexpr std::array<std::uint8_t, 12> kBaseTail = {0x00, 0x00, 0x10, 0x00, 0x80, 0x00,
                                                    0x00, 0x80, 0x5f, 0x9b, 0x34, 0xfb};

int hex_value(char c) {
  if (c >= '0' && c <= '9') {
    return c - '0';
  }
  if (c >= 'a' && c <= 'f') {
    return c - 'a' + 10;
  }
  if (c >= 'A' && c <= 'F') {
    return c - 'A' + 10;
  }
  return -1;
}

// Reads pairs of hexadecimal digits into `out`; false on any other character.
bool read_hex(std::string_view text, std::uint8_t* out) {
  // Callers pass 4, 8 or 32 digits; out needs room for half as many bytes.
  for (std::size_t i = 0; i + 1 < text.size(); i += 2) {
    const int high = hex_value(text[i]);
    const int low = hex_value(text[i + 1]);
    if (high < 0 || low < 0) {
      return false;
    }
    // The first digit is the upper half: "5f" gives 5 << 4 | 15 = 0x5f.
    out[i / 2] = static_cast<std::uint8_t>(high << 4 | low);
  }
  return true;
}

void append_hex(std::string& out, const std::uint8_t* bytes, std::size_t count) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  for (std::size_t i = 0; i < count; ++i) {
    out.push_back(kDigits[bytes[i] >> 4]);
    out.push_back(kDigits[bytes[i] & 0x0f]);
  }
}

}  // namespace

std::shared_ptr<const Uuid> Uuid::with_string(std::string_view text) {
  std::array<std::uint8_t, 16> bytes{};
  if (text.size() == 4 || text.size() == 8) {
    // Four digits fill bytes 2 and 3 and leave 0 and 1 zero, so "180D" and "0000180D" give equal
    // UUIDs.
    const std::size_t start = text.size() == 4 ? 2 : 0;
    if (!read_hex(text, bytes.data() + start)) {
      return nullptr;
    }
    std::copy(kBaseTail.begin(), kBaseTail.end(), bytes.begin() + 4);
  } else if (text.size() == 36) {
    std::string digits;
    for (std::size_t i = 0; i < text.size(); ++i) {
      // Rejects a dash elsewhere as well as a missing one, so exactly 32 characters are left for
      // read_hex.
      const bool dash_place = i == 8 || i == 13 || i == 18 || i == 23;
      if (dash_place != (text[i] == '-')) {
        return nullptr;
      }
      if (!dash_place) {
        digits.push_back(text[i]);
      }
    }
    if (!read_hex(digits, bytes.data())) {
      return nullptr;
    }
  } else {
    return nullptr;
  }
  return std::shared_ptr<const Uuid>(new Uuid(bytes));
}

std::string Uuid::uuid_string() const {
  std::string out;
  if (std::equal(kBaseTail.begin(), kBaseTail.end(), bytes_.begin() + 4)) {
    // With the first two bytes zero the text shrinks to four digits: 00 00 18 0D is written
    // "180D", and 12 34 56 78 stays "12345678". A UUID read from eight digits or the full form can
    // therefore come back shorter than it was given.
    const bool short16 = bytes_[0] == 0 && bytes_[1] == 0;
    append_hex(out, bytes_.data() + (short16 ? 2 : 0), short16 ? 2 : 4);
    return out;
  }
  append_hex(out, bytes_.data(), 4);
  out.push_back('-');
  append_hex(out, bytes_.data() + 4, 2);
  out.push_back('-');
  append_hex(out, bytes_.data() + 6, 2);
  out.push_back('-');
  append_hex(out, bytes_.data() + 8, 2);
  out.push_back('-');
  append_hex(out, bytes_.data() + 10, 6);
  return out;
}

void Characteristic::set_descriptors(std::vector<std::shared_ptr<Descriptor>> descriptors) {
  std::lock_guard lock(mutex_);
  descriptors_ = std::move(descriptors);
}

std::vector<std::shared_ptr<Descriptor>> Characteristic::descriptors() const {
  std::lock_guard lock(mutex_);
  return descriptors_;
}

std::shared_ptr<Service> Characteristic::service() const {
  std::lock_guard lock(mutex_);
  return service_.lock();
}

// The service must already be owned by a shared_ptr, otherwise weak_from_this gives an empty link.
// Each characteristic's lock is released before the service's own is taken, so the two are never
// held together.
void Service::set_characteristics(std::vector<std::shared_ptr<Characteristic>> characteristics) {
  for (const auto& characteristic : characteristics) {
    std::lock_guard lock(characteristic->mutex_);
    characteristic->service_ = weak_from_this();
  }
  std::lock_guard lock(mutex_);
  characteristics_ = std::move(characteristics);
}

std::optional<std::vector<std::shared_ptr<Characteristic>>> Service::characteristics() const {
  std::lock_guard lock(mutex_);
  return characteristics_;
}

AttRequest::AttRequest(std::shared_ptr<const Central> central,
                       std::shared_ptr<Characteristic> characteristic, std::uint64_t offset,
                       std::optional<Bytes> value, Answer answer)
    : central_(std::move(central)),
      characteristic_(std::move(characteristic)),
      offset_(offset),
      value_(std::move(value)),
      answer_(std::move(answer)) {}

AttRequest::~AttRequest() {
  answer(kAttUnlikelyError);
}

// Swapping the callback out under the lock lets one caller win when several answer at once; the
// rest find it empty. The destructor comes through here too, so its error code reaches only a
// request not yet answered.
void AttRequest::answer(std::uint8_t code) {
  Answer answer;
  {
    std::lock_guard lock(mutex_);
    answer.swap(answer_);
  }
  if (answer) {
    answer(code, value_);
  }
}

DispatchQueue::DispatchQueue(std::string label) : label_(std::move(label)) {
  thread_ = std::thread([this] { run(); });
}

DispatchQueue::~DispatchQueue() {
  {
    std::lock_guard lock(mutex_);
    // Set under the lock so that the worker cannot miss it between testing its condition and going
    // to sleep.
    stopping_ = true;
  }
  changed_.notify_all();
  // The last reference may go inside one of the queue's own jobs; the thread then ends by
  // itself once the jobs are done.
  if (thread_.get_id() == std::this_thread::get_id()) {
    thread_.detach();
  } else {
    thread_.join();
  }
}

void DispatchQueue::async(std::function<void()> job) {
  {
    std::lock_guard lock(mutex_);
    jobs_.push_back(std::move(job));
  }
  changed_.notify_all();
}

// The job is captured by reference, which holds because this call does not return before it has
// run. Calling it from a job on the same queue would block the only thread that could run it.
void DispatchQueue::sync(std::function<void()> job) {
  std::promise<void> done;
  auto finished = done.get_future();
  async([&] {
    job();
    done.set_value();
  });
  finished.wait();
}

void DispatchQueue::run() {
  // Thread names hold at most 15 characters.
  pthread_setname_np(pthread_self(), label_.substr(0, 15).c_str());
  std::unique_lock lock(mutex_);
  for (;;) {
    // The condition also covers jobs posted while another was running, whose notification nobody
    // was waiting for. Stopping alone does not end the loop: it returns only once the list is
    // empty.
    changed_.wait(lock, [&] { return stopping_ || !jobs_.empty(); });
    if (jobs_.empty()) {
      return;
    }
    auto job = std::move(jobs_.front());
    jobs_.pop_front();
    lock.unlock();
    try {
      job();
    } catch (...) {
      // A job is a delegate call: a fault there cannot be handed back to anyone.
      report_escaped_exception(std::current_exception());
      std::abort();
    }
    // Frees what the job captured while the mutex is not held, since a captured object's
    // destructor may itself post to this queue.
    job = nullptr;
    lock.lock();
  }
}

PeripheralManagerDelegate::~PeripheralManagerDelegate() = default;

PeripheralManager::PeripheralManager(std::weak_ptr<PeripheralManagerDelegate> delegate,
                                     std::shared_ptr<DispatchQueue> queue)
    : queue_(std::move(queue)), delegate_(std::move(delegate)) {}

PeripheralManager::~PeripheralManager() = default;

void PeripheralManager::set_delegate(std::weak_ptr<PeripheralManagerDelegate> delegate) {
  std::lock_guard lock(mutex_);
  delegate_ = std::move(delegate);
}

// The queued job holds the manager weakly, so waiting calls do not keep it alive. The delegate is
// read when the job runs, so a call posted before set_delegate goes to the new delegate. Calls
// posted from a constructor are dropped, because weak_from_this is still empty there.
void PeripheralManager::post(
    std::function<void(PeripheralManagerDelegate&, PeripheralManager&)> call) {
  queue_->async([self = weak_from_this(), call = std::move(call)] {
    const auto manager = self.lock();
    if (!manager) {
      return;
    }
    std::shared_ptr<PeripheralManagerDelegate> delegate;
    {
      std::lock_guard lock(manager->mutex_);
      delegate = manager->delegate_.lock();
    }
    if (delegate) {
      call(*delegate, *manager);
    }
  });
}

BluetoothSystem::~BluetoothSystem() = default;

}  // namespace tavrinel::platform::cb
