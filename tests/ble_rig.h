#pragma once

// The Bluetooth LE service on the simulated radio, for tests: the radio and its host, the
// sessions' context from the session harness (with its fakes), the `BleControl` queue, every
// log line, and the phone's side of the framing over a simulated central. Sessions are real
// ones, or fake ones that record what reaches them and answer as the test says.

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/corebluetooth/simulated_bluetooth.h"
#include "src/ble.h"
#include "src/runtime/sleep.h"
#include "testing/session_harness.h"

namespace tavrinel::test {

using namespace std::chrono_literals;
using platform::cb::SimulatedBluetooth;
using platform::cb::SimulatedCentral;

// How long a test waits for something that must happen before it fails instead of hanging.
inline constexpr std::chrono::seconds kBlePatience{10};

inline bool eventually(const std::function<bool()>& done,
                       std::chrono::milliseconds patience = kBlePatience) {
  const auto until = std::chrono::steady_clock::now() + patience;
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) {
      return false;
    }
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

// Sessions that record each text that reaches them and answer with the texts `reply` gives;
// a session ends on its own after the text "end". While `hold` is set they take nothing from
// their queue.
struct FakeSessions {
  std::mutex mutex;
  std::vector<std::string> received;
  int started = 0;
  int ended = 0;
  bool hold = false;
  std::function<std::vector<std::string>(const std::string&)> reply = [](const std::string&) {
    return std::vector<std::string>{};
  };

  int count_started() {
    std::lock_guard lock(mutex);
    return started;
  }
  int count_ended() {
    std::lock_guard lock(mutex);
    return ended;
  }
  std::vector<std::string> texts() {
    std::lock_guard lock(mutex);
    return received;
  }
};

inline rt::Task<void> fake_session(std::shared_ptr<FakeSessions> sessions, SessionLink link) {
  {
    std::lock_guard lock(sessions->mutex);
    ++sessions->started;
  }
  for (;;) {
    bool holding;
    {
      std::lock_guard lock(sessions->mutex);
      holding = sessions->hold;
    }
    if (holding) {
      co_await rt::sleep_for(2ms);
      continue;
    }
    std::optional<std::string> text = co_await link.incoming.receive();
    if (!text) {
      break;
    }
    std::vector<std::string> answers;
    {
      std::lock_guard lock(sessions->mutex);
      sessions->received.push_back(*text);
      answers = sessions->reply(*text);
    }
    for (auto& answer : answers) {
      co_await link.outgoing.send(std::move(answer));
    }
    if (*text == "end") {
      break;
    }
  }
  std::lock_guard lock(sessions->mutex);
  ++sessions->ended;
}

// The phone's side of one link over a simulated central: fragments out, notifications in.
class BlePhoneLink {
 public:
  BlePhoneLink(std::shared_ptr<SimulatedCentral> central,
               std::shared_ptr<platform::cb::Characteristic> write,
               std::shared_ptr<platform::cb::Characteristic> notify, std::uint32_t link_id)
      : central_(std::move(central)),
        write_(std::move(write)),
        notify_(std::move(notify)),
        id_(link_id) {}

  // One write of flags, the link id and the payload; the system's answer code.
  std::uint8_t write_fragment(std::uint8_t flags, std::string_view payload) {
    BleBytes value{flags};
    for (int shift = 0; shift < 32; shift += 8) {
      value.push_back(static_cast<std::uint8_t>(id_ >> shift));
    }
    value.insert(value.end(), payload.begin(), payload.end());
    return write_raw(std::move(value));
  }

  std::uint8_t write_raw(BleBytes value) {
    auto answer = central_->write({{write_, std::move(value), 0}});
    if (answer.wait_for(kBlePatience) != std::future_status::ready) {
      ADD_FAILURE() << "a write was never answered";
      return 0xFF;
    }
    return answer.get();
  }

  // The whole text in fragments of at most `fragment` bytes, the last one flagged.
  void send(std::string_view text, std::size_t fragment = 180) {
    do {
      const std::size_t length = std::min(fragment, text.size());
      EXPECT_EQ(write_fragment(length == text.size() ? 1 : 0, text.substr(0, length)), 0);
      text.remove_prefix(length);
    } while (!text.empty());
  }

  // The notifications of this link that reached the central so far.
  std::vector<BleBytes> notifications() const {
    std::vector<BleBytes> mine;
    for (auto& value : central_->notifications()) {
      if (value.size() >= 5 && link_of(value) == id_) {
        mine.push_back(std::move(value));
      }
    }
    return mine;
  }

  // The next whole message of this link, joined from its notifications.
  std::optional<std::string> receive() {
    std::optional<std::string> message;
    eventually([&] {
      const auto values = notifications();
      std::string joined;
      for (std::size_t i = consumed_; i < values.size(); ++i) {
        joined.append(values[i].begin() + 5, values[i].end());
        if (values[i][0] == 1) {
          consumed_ = i + 1;
          message = std::move(joined);
          return true;
        }
      }
      return false;
    });
    return message;
  }

  static std::uint32_t link_of(const BleBytes& value) {
    return value[1] | value[2] << 8 | value[3] << 16 | static_cast<std::uint32_t>(value[4]) << 24;
  }

  std::uint32_t id() const { return id_; }
  SimulatedCentral& central() { return *central_; }

 private:
  std::shared_ptr<SimulatedCentral> central_;
  std::shared_ptr<platform::cb::Characteristic> write_;
  std::shared_ptr<platform::cb::Characteristic> notify_;
  std::uint32_t id_;
  std::size_t consumed_ = 0;
};

class BleRig {
 public:
  // On the simulated radio, or on `system` when one is given.
  explicit BleRig(std::string computer_name = "Mac",
                  std::chrono::milliseconds confirmation_limit = 2000ms,
                  std::shared_ptr<platform::cb::BluetoothSystem> system = nullptr)
      : radio(std::make_shared<SimulatedBluetooth>()),
        host(system ? std::move(system) : radio, confirmation_limit),
        harness(SessionTimings{}, std::move(computer_name)) {
    timings.operation_limit = 1000ms;
    timings.tick = 100ms;
    timings.power_pause = 2ms;
    timings.notify_pause = 1ms;
    auto [sender, receiver] = rt::channel<bool>(8);
    control.emplace(std::move(sender));
    control_receiver.emplace(std::move(receiver));
  }

  ~BleRig() { harness.runtime.stop(); }

  // Starts the service; `fake` sessions in place of real ones unless null.
  void start(std::shared_ptr<FakeSessions> fake = nullptr) {
    BleServiceOptions options;
    options.host = process_host ? nullptr : &host;
    options.timings = timings;
    if (fake) {
      options.run = [fake](SessionLink link) { return fake_session(fake, std::move(link)); };
    }
    options.log = [lines = log](std::string_view line) {
      std::lock_guard lock(lines->mutex);
      lines->lines.emplace_back(line);
    };
    harness.runtime.spawn(run_to_end(
        run_ble_service(harness.ctx, std::move(*control_receiver), std::move(options)), ended));
  }

  // Starts the service with the radio on and waits until it advertises.
  void start_ready(std::shared_ptr<FakeSessions> fake = nullptr) {
    start(std::move(fake));
    ASSERT_TRUE(wait_line("[ble] ready: powered=true allowed=true advertising=true"))
        << joined_log();
  }

  void send_control(bool on) { ASSERT_TRUE(control->send_blocking(on)); }

  bool wait_line(std::string_view line) {
    return eventually([&] { return has_line(line); });
  }
  bool has_line(std::string_view line) const { return count_lines(line) > 0; }
  int count_lines(std::string_view line) const {
    std::lock_guard lock(log->mutex);
    return static_cast<int>(std::count(log->lines.begin(), log->lines.end(), line));
  }
  std::vector<std::string> lines() const {
    std::lock_guard lock(log->mutex);
    return log->lines;
  }
  std::string joined_log() const {
    std::string all;
    for (const auto& line : lines()) {
      all += line + "\n";
    }
    return all;
  }

  bool wait_status(BleStatus status) {
    return eventually([&] { return harness.state->ble_status() == status; });
  }
  bool service_ended() const { return *ended; }

  // A central that subscribes to the notify characteristic, with one link id of its own.
  BlePhoneLink phone(const std::string& central_id, std::uint32_t link_id, bool subscribe = true) {
    auto& central = centrals[central_id];
    if (!central) {
      central = radio->connect_central(central_id);
      if (subscribe) {
        central->subscribe(radio->characteristic(kBleNotifyUuid));
      }
    }
    return BlePhoneLink(central, radio->characteristic(kBleWriteUuid),
                        radio->characteristic(kBleNotifyUuid), link_id);
  }

  std::optional<BleBytes> read_info(const std::string& central_id, std::uint64_t offset) {
    auto& central = centrals[central_id];
    if (!central) {
      central = radio->connect_central(central_id);
    }
    auto answer = central->read(radio->characteristic(kBleInfoUuid), offset);
    if (answer.wait_for(kBlePatience) != std::future_status::ready) {
      return std::nullopt;
    }
    auto read = answer.get();
    EXPECT_EQ(read.code, 0);
    return read.value.value_or(BleBytes{});
  }

  struct Log {
    mutable std::mutex mutex;
    std::vector<std::string> lines;
  };

  std::shared_ptr<SimulatedBluetooth> radio;
  vesselink::Host host;
  // The service chooses the process's own host (the system found at run time) in place of
  // `host`.
  bool process_host = false;
  SessionHarness harness;
  BleTimings timings;
  std::optional<rt::Sender<bool>> control;
  std::map<std::string, std::shared_ptr<SimulatedCentral>> centrals;
  std::shared_ptr<Log> log = std::make_shared<Log>();
  std::shared_ptr<std::atomic<bool>> ended = std::make_shared<std::atomic<bool>>(false);

 private:
  static rt::Task<void> run_to_end(rt::Task<void> service,
                                   std::shared_ptr<std::atomic<bool>> ended) {
    co_await std::move(service);
    *ended = true;
  }

  std::optional<rt::Receiver<bool>> control_receiver;
};

// Central identifiers of 36 characters, as the system gives them.
inline const std::string kPhoneA = "a1a2a3a4-0000-4000-8000-00000000000a";
inline const std::string kPhoneB = "b1b2b3b4-0000-4000-8000-00000000000b";

}  // namespace tavrinel::test
