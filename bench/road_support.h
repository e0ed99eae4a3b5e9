#pragma once

// What the road benchmarks share: the helper's road on a run time of its own (listener, real
// sessions, input queue), the watcher that stands in for the input thread, a plain synchronous
// WebSocket phone that writes frames made beforehand, and the bare Beast servers the road is
// measured against.

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/websocket/stream.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "src/input_event.h"
#include "src/pairing.h"
#include "src/runtime/runtime.h"
#include "src/session.h"
#include "testing/session_context.h"
#include "testing/test_phone.h"

namespace tavrinel::bench {

using Clock = std::chrono::steady_clock;

// Counts arrivals of one kind (events at the input queue, frames at a server) from one thread and
// lets another wait for the arrival of the nth. The arriving side takes no lock unless a waiter's
// count has been reached, so that counting costs next to nothing beside what is measured.
class Arrivals {
 public:
  // On the arriving thread, once per arrival.
  void note() {
    last_ns_.store(Clock::now().time_since_epoch().count(), std::memory_order_relaxed);
    const auto count = count_.fetch_add(1) + 1;
    if (count >= target_.load()) {
      { std::lock_guard lock(mutex_); }
      changed_.notify_all();
    }
  }

  std::uint64_t count() const { return count_.load(); }

  // Waits until `count` arrivals in all; when the last of them came. Nothing when they do not
  // come within `limit`.
  std::optional<Clock::time_point> wait_for(
      std::uint64_t count, std::chrono::milliseconds limit = std::chrono::seconds(20));

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::atomic<std::uint64_t> count_{0};
  std::atomic<std::uint64_t> target_{UINT64_MAX};
  std::atomic<Clock::rep> last_ns_{0};
};

// How a watcher waits for the next event.
enum class Watching {
  // Asleep until the queue wakes it, as the input thread is: an arrival is counted once the
  // woken thread has the event, so it includes that thread's wake-up.
  Sleeps,
  // Never asleep: it looks at the queue again every quarter of a microsecond, so an arrival is
  // counted as the event lands on the queue. A measuring instrument only; it keeps a core busy.
  Spins,
};

// Takes events off the input queue on a thread of its own. `on_event`, when given, sees every
// event in order on that thread.
class QueueWatcher {
 public:
  using OnEvent = std::function<void(const InputEvent&)>;

  explicit QueueWatcher(InputQueueReceiver queue, OnEvent on_event = {},
                        Watching watching = Watching::Sleeps);
  // The queue must be closed by then (every sender gone).
  ~QueueWatcher();
  QueueWatcher(const QueueWatcher&) = delete;
  QueueWatcher& operator=(const QueueWatcher&) = delete;

  Arrivals& arrivals() { return arrivals_; }

 private:
  // As the input thread does: one wake-up takes everything queued meanwhile.
  void drain(InputQueueReceiver queue);
  void drain_spinning(InputQueueReceiver queue);
  void arrived(const InputEvent& event);

  OnEvent on_event_;
  Arrivals arrivals_;
  std::thread thread_;
};

// The helper's side of the road on a run time like the helper's (two workers): a loopback
// listener that serves every connection with the real transport and session, and the input
// queue drained by a watcher.
class HelperRoad {
 public:
  explicit HelperRoad(std::shared_ptr<AppState> state, QueueWatcher::OnEvent on_event = {},
                      Watching watching = Watching::Sleeps);
  ~HelperRoad();
  HelperRoad(const HelperRoad&) = delete;
  HelperRoad& operator=(const HelperRoad&) = delete;

  std::uint16_t port() const { return port_; }
  const Key32& helper_public() const { return wired_.ctx->identity_public; }
  const std::shared_ptr<const SessionContext>& context() const { return wired_.ctx; }
  Arrivals& arrivals() { return watcher_->arrivals(); }
  rt::Runtime& runtime() { return runtime_; }

 private:
  // Goes after the run time, whose tasks hold the senders of the queue.
  std::unique_ptr<QueueWatcher> watcher_;
  rt::Runtime runtime_{2, 4};
  test::WiredSessionContext wired_;
  std::uint16_t port_ = 0;
};

// One masked client text frame holding `text`, byte for byte as a phone's WebSocket sends it.
std::string client_text_frame(std::string_view text);

// A phone's WebSocket connection as a plain synchronous Beast client on the calling thread. Frames
// are made beforehand (client_text_frame) and written as they are, so that the writing costs the
// phone one system call per write however many frames it holds. Errors throw.
class FramePhone {
 public:
  explicit FramePhone(std::uint16_t port);
  FramePhone(const FramePhone&) = delete;
  FramePhone& operator=(const FramePhone&) = delete;

  // Writes the bytes of one or more whole frames.
  void write(std::string_view frames);
  // The next text message from the server.
  std::string receive();
  // Sends a close frame and reads until the server's.
  void close();

 private:
  boost::asio::io_context io_;
  boost::beast::websocket::stream<boost::asio::ip::tcp::socket> ws_;
};

// Says hello for a paired phone and reads what the helper answers ("hello_ack", "welcome",
// "now"); throws when the session does not start.
void start_session(test::TestPhone& phone, FramePhone& link);

// A bare Beast WebSocket server on a plain io_context run by two threads, as a server made
// without the helper's run time would be, per connection: echo every message back, or only read
// and count the frames.
class BareServer {
 public:
  enum class Mode { Echo, Count };
  explicit BareServer(Mode mode);
  ~BareServer();
  std::uint16_t port() const { return port_; }
  Arrivals& arrivals() { return arrivals_; }

 private:
  Arrivals arrivals_;
  boost::asio::io_context io_;
  std::vector<std::thread> threads_;
  std::uint16_t port_ = 0;
};

// The system calls and context switches of every thread of this process but the one that made
// the counters, summed: what the servers running beside a phone on the calling thread cost.
// Context switches and the time on a CPU come from /proc; system calls from the kernel's
// system-call tracepoint, counted per thread, where the kernel lets this process count it
// (otherwise they read as unavailable). The counters see the threads alive when they are made, and
// count only while enabled.
class ThreadCounters {
 public:
  struct Totals {
    std::optional<std::uint64_t> syscalls;
    std::uint64_t context_switches = 0;
    std::uint64_t cpu_ns = 0;
  };

  ThreadCounters();
  ~ThreadCounters();
  ThreadCounters(const ThreadCounters&) = delete;
  ThreadCounters& operator=(const ThreadCounters&) = delete;

  void enable();
  void disable();
  Totals read() const;

 private:
  struct Thread {
    int tid = 0;
    int syscall_counter = -1;
  };
  std::vector<Thread> threads_;
  bool syscalls_counted_ = false;
};

// The value below which the fraction `p` of the samples lie (nearest rank).
double percentile(std::vector<double> samples, double p);

}  // namespace tavrinel::bench
