/*
 * Provides the two ends of a loopback benchmark and the means to measure them. HelperRoad and
 * BareServer accept connections on their own threads, while FramePhone runs on the caller's thread
 * and writes frames that client_text_frame has built. Each event or frame taken in ends in
 * Arrivals::note, and the caller sleeps or spins in Arrivals::wait_for until the wanted count is
 * reached, then gets the time stamp. For a HelperRoad, start_session must succeed before input is
 * sent. ThreadCounters is made once the server threads exist, since it lists the threads a single
 * time.
 */
#include "bench/road_support.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>

#include <linux/perf_event.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <stdexcept>

#include "src/server.h"

namespace tavrinel::bench {

namespace asio = boost::asio;
namespace websocket = boost::beast::websocket;
using asio::ip::tcp;

// Spins without the lock first, then sleeps on the condition variable. The limit starts after the
// spin, so a failed wait can last about 2 ms longer than asked. There is one target_, so one
// thread may wait at a time.
std::optional<Clock::time_point> Arrivals::wait_for(std::uint64_t count,
                                                    std::chrono::milliseconds limit) {
  // The phone's side looks for the arrival without sleeping for a while first, so that it sends
  // its next move as soon as after an echo, and both are measured on equally awake servers.
  const auto spin_until = Clock::now() + std::chrono::milliseconds(2);
  while (count_.load() < count && Clock::now() < spin_until) {
  }
  std::unique_lock lock(mutex_);
  // The target must be stored before the count is checked. note() raises the count and then loads
  // the target, so at least one side sees the other's write. As note() also passes through the
  // mutex before notifying, its signal cannot fall between this check and the sleep.
  target_.store(count);
  const bool came = changed_.wait_for(lock, limit, [&] { return count_.load() >= count; });
  // Puts the target out of reach again, so that later arrivals skip the mutex and the
  // notification.
  target_.store(UINT64_MAX);
  if (!came) {
    return std::nullopt;
  }
  // This is the latest stamp, so if 7 have arrived when 5 were asked for, it may belong to the
  // seventh. With a count of 0 and no arrivals yet it is the clock's epoch.
  return Clock::time_point(Clock::duration(last_ns_.load(std::memory_order_relaxed)));
}

// The thread uses on_event_ and arrivals_ as soon as it starts, so thread_ has to stay the last
// member declared. The lambda is mutable so that it can move the receiver on into the drain
// function.
QueueWatcher::QueueWatcher(InputQueueReceiver queue, OnEvent on_event, Watching watching)
    : on_event_(std::move(on_event)), thread_([this, watching, q = std::move(queue)]() mutable {
        if (watching == Watching::Spins) {
          drain_spinning(std::move(q));
        } else {
          drain(std::move(q));
        }
      }) {}

QueueWatcher::~QueueWatcher() {
  thread_.join();
}

// The callback runs before the arrival is noted, so a waiter released by the nth arrival finds the
// callback's work for that event done. The callback's own time is therefore part of the stamp.
void QueueWatcher::arrived(const InputEvent& event) {
  if (on_event_) {
    on_event_(event);
  }
  arrivals_.note();
}

void QueueWatcher::drain(InputQueueReceiver queue) {
  // An empty batch is taken as the end of the queue and lets the thread finish, which the
  // destructor's join depends on.
  for (auto batch = queue.receive_all_blocking(); !batch.empty();
       batch = queue.receive_all_blocking()) {
    for (const InputEvent& event : batch) {
      arrived(event);
    }
  }
}

void QueueWatcher::drain_spinning(InputQueueReceiver queue) {
  for (;;) {
    if (auto event = queue.try_receive()) {
      arrived(*event);
      continue;
    }
    if (queue.is_closed()) {
      return;
    }
    // Off the queue's lock between looks, so that the session's sends rarely find it taken.
    const auto look_again = Clock::now() + std::chrono::nanoseconds(250);
    while (Clock::now() < look_again) {
#if defined(__x86_64__) || defined(__i386__)
      __builtin_ia32_pause();
#endif
    }
  }
}

namespace {

// Port 0 lets the kernel pick a free port, which callers read back from local_endpoint(). The
// constructor already listens, so a client can connect before the accept loop has run.
tcp::acceptor loopback_acceptor(rt::Runtime& runtime) {
  return tcp::acceptor(runtime.executor(),
                       tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), 0));
}

// Serves every connection with the helper's transport and session, each on a strand of its own,
// placed on the workers as the helper's listener places them.
rt::Task<void> accept_road(tcp::acceptor acceptor, rt::Runtime& runtime,
                           std::shared_ptr<const SessionContext> ctx) {
  const auto spread = std::make_shared<ConnectionSpread>(runtime.executor());
  for (;;) {
    tcp::socket socket(acceptor.get_executor());
    co_await acceptor.async_accept(socket, asio::use_awaitable);
    ConnectionSpread::Place place = spread->place();
    // On failure the socket closes as it leaves scope, and the loop goes on to the next
    // connection.
    if (!move_to_strand(socket, place.strand)) {
      continue;
    }
    // Taken before the socket is moved from, because the order in which the call's arguments are
    // evaluated is not fixed.
    const auto strand = socket.get_executor();
    asio::co_spawn(strand, serve_connection(std::move(socket), ctx),
                   [live = std::move(place.live)](const std::exception_ptr&) {});
  }
}

// Loops until a read or write throws, as happens when the peer closes; the detached spawn discards
// that exception. In Echo mode a frame is noted after its reply is written, so the client may see
// the echo before the count rises.
rt::Task<void> bare_connection(tcp::socket socket, BareServer::Mode mode, Arrivals& arrivals) {
  websocket::stream<tcp::socket> ws(std::move(socket));
  ws.next_layer().set_option(tcp::no_delay(true));
  co_await ws.async_accept(asio::use_awaitable);
  boost::beast::flat_buffer buffer;
  for (;;) {
    co_await ws.async_read(buffer, asio::use_awaitable);
    if (mode == BareServer::Mode::Echo) {
      ws.text(ws.got_text());
      co_await ws.async_write(buffer.data(), asio::use_awaitable);
    }
    // The echo sends straight from this buffer, so it is emptied only after the write. Without
    // this the next read would append to the old message.
    buffer.consume(buffer.size());
    arrivals.note();
  }
}

rt::Task<void> accept_bare(tcp::acceptor acceptor, asio::io_context& io, BareServer::Mode mode,
                           Arrivals& arrivals) {
  for (;;) {
    tcp::socket socket(asio::make_strand(io));
    co_await acceptor.async_accept(socket, asio::use_awaitable);
    const auto strand = socket.get_executor();
    asio::co_spawn(strand, bare_connection(std::move(socket), mode, arrivals), asio::detached);
  }
}

}  // namespace

// The watcher takes over the queue's receiving end before the listener is spawned, so events have
// a reader from the first connection on. The port is read before the acceptor is moved away.
HelperRoad::HelperRoad(std::shared_ptr<AppState> state, QueueWatcher::OnEvent on_event,
                       Watching watching)
    : wired_(test::wire_session_context(
          runtime_.blocking(), {.app_state = std::move(state), .name = "Bench Mac", .port = 0})) {
  watcher_ = std::make_unique<QueueWatcher>(std::move(wired_.input), std::move(on_event), watching);
  tcp::acceptor acceptor = loopback_acceptor(runtime_);
  port_ = acceptor.local_endpoint().port();
  runtime_.spawn(accept_road(std::move(acceptor), runtime_, wired_.ctx));
}

// Stopping comes before any member is destroyed. Members then go in reverse order of declaration,
// so wired_ and runtime_ are gone before watcher_ joins its thread, which waits for the last
// sender to go.
HelperRoad::~HelperRoad() {
  runtime_.stop();
}

BareServer::BareServer(Mode mode) {
  tcp::acceptor acceptor(asio::make_strand(io_),
                         tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), 0));
  port_ = acceptor.local_endpoint().port();
  const auto strand = acceptor.get_executor();
  // Spawned before the threads start, because io_context::run returns at once when there is no
  // work.
  asio::co_spawn(strand, accept_bare(std::move(acceptor), io_, mode, arrivals_), asio::detached);
  for (int i = 0; i < 2; ++i) {
    threads_.emplace_back([this] { io_.run(); });
  }
}

// The threads are joined before io_ is destroyed. Coroutines still suspended then go with io_,
// while arrivals_, which they refer to, is declared earlier and so outlives them.
BareServer::~BareServer() {
  io_.stop();
  for (auto& thread : threads_) {
    thread.join();
  }
}

std::string client_text_frame(std::string_view text) {
  // Any key will do: the server only unmasks. It changes from frame to frame as a client's does.
  thread_local std::uint32_t seed = 0x9E3779B9u;
  seed = seed * 1664525u + 1013904223u;
  const std::uint8_t mask[4] = {
      static_cast<std::uint8_t>(seed >> 24), static_cast<std::uint8_t>(seed >> 16),
      static_cast<std::uint8_t>(seed >> 8), static_cast<std::uint8_t>(seed)};
  std::string frame;
  // At most 14 bytes of header: 2 fixed, 8 of extended length and 4 of mask.
  frame.reserve(text.size() + 14);
  frame.push_back(static_cast<char>(0x81));  // final fragment, text
  const std::uint64_t size = text.size();
  // The top bit of the second byte marks the frame as masked, and the low seven hold the length or
  // a marker. A 5-byte text gives 0x85; a 300-byte text gives 0xFE, then 0x01 0x2C, high byte
  // first.
  if (size < 126) {
    frame.push_back(static_cast<char>(0x80 | size));
  } else if (size <= 0xFFFF) {
    frame.push_back(static_cast<char>(0x80 | 126));
    frame.push_back(static_cast<char>(size >> 8));
    frame.push_back(static_cast<char>(size));
  } else {
    frame.push_back(static_cast<char>(0x80 | 127));
    for (int shift = 56; shift >= 0; shift -= 8) {
      frame.push_back(static_cast<char>(size >> shift));
    }
  }
  frame.append(reinterpret_cast<const char*>(mask), 4);
  for (std::size_t i = 0; i < text.size(); ++i) {
    frame.push_back(static_cast<char>(static_cast<std::uint8_t>(text[i]) ^ mask[i % 4]));
  }
  return frame;
}

FramePhone::FramePhone(std::uint16_t port) : ws_(io_) {
  ws_.next_layer().connect(tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), port));
  ws_.next_layer().set_option(tcp::no_delay(true));
  ws_.handshake("127.0.0.1", "/");
}

// Goes to the socket beneath the WebSocket stream, which would otherwise frame and mask the bytes
// a second time. Part of a frame must not be left unsent, or the close frame would land inside it.
void FramePhone::write(std::string_view frames) {
  asio::write(ws_.next_layer(), asio::buffer(frames.data(), frames.size()));
}

std::string FramePhone::receive() {
  boost::beast::flat_buffer buffer;
  ws_.read(buffer);
  return boost::beast::buffers_to_string(buffer.data());
}

void FramePhone::close() {
  boost::system::error_code ignored;
  ws_.close(websocket::close_code::normal, ignored);
}

// Reading all three answers here keeps them from being returned by a later receive() in place of
// the message being measured.
void start_session(test::TestPhone& phone, FramePhone& link) {
  link.write(client_text_frame(phone.hello()));
  const auto ack = phone.read_hello_ack(link.receive());
  if (!ack) {
    throw std::runtime_error("the phone's hello was refused: " + ack.error().message);
  }
  for (const char* expected : {"welcome", "now"}) {
    const auto message = phone.open(link.receive());
    if (!message || message->value("t", "") != expected) {
      throw std::runtime_error(std::string("the helper did not send \"") + expected + "\"");
    }
  }
}

namespace {

// The kernel's number for its system-call entry tracepoint, where tracefs shows it.
std::optional<std::uint64_t> syscall_tracepoint() {
  // Tracefs may be mounted on its own or under debugfs. A missing or unreadable file fails the
  // extraction, and the next path is tried.
  for (const char* path : {"/sys/kernel/tracing/events/raw_syscalls/sys_enter/id",
                           "/sys/kernel/debug/tracing/events/raw_syscalls/sys_enter/id"}) {
    std::ifstream file(path);
    std::uint64_t id = 0;
    if (file >> id) {
      return id;
    }
  }
  return std::nullopt;
}

// A counter of the tracepoint on one thread, made disabled; -1 when the kernel refuses it.
int open_thread_counter(std::uint64_t tracepoint, int tid) {
  perf_event_attr attr{};
  attr.type = PERF_TYPE_TRACEPOINT;
  attr.size = sizeof attr;
  attr.config = tracepoint;
  attr.disabled = 1;
  // The arguments after the thread id mean any CPU, no event group and no flags.
  return static_cast<int>(::syscall(SYS_perf_event_open, &attr, tid, -1, -1, 0));
}

// Voluntary and involuntary context switches of one thread so far.
std::uint64_t context_switches(int tid) {
  std::ifstream status("/proc/self/task/" + std::to_string(tid) + "/status");
  std::uint64_t total = 0;
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with("voluntary_ctxt_switches:") ||
        line.starts_with("nonvoluntary_ctxt_switches:")) {
      total += std::stoull(line.substr(line.find(':') + 1));
    }
  }
  return total;
}

// Nanoseconds that one thread has run on a CPU so far.
std::uint64_t cpu_time(int tid) {
  std::ifstream schedstat("/proc/self/task/" + std::to_string(tid) + "/schedstat");
  std::uint64_t ns = 0;
  schedstat >> ns;
  return ns;
}

}  // namespace

// One refused counter clears syscalls_counted_ and stops further attempts, since a sum over some
// of the threads would read too low. The threads are still listed for their /proc figures.
ThreadCounters::ThreadCounters() {
  const int self = static_cast<int>(::gettid());
  const auto tracepoint = syscall_tracepoint();
  syscalls_counted_ = tracepoint.has_value();
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) {
    const int tid = std::stoi(entry.path().filename().string());
    if (tid == self) {
      continue;
    }
    Thread thread{tid, -1};
    if (syscalls_counted_) {
      thread.syscall_counter = open_thread_counter(*tracepoint, tid);
      syscalls_counted_ = thread.syscall_counter >= 0;
    }
    threads_.push_back(thread);
  }
}

ThreadCounters::~ThreadCounters() {
  for (const Thread& thread : threads_) {
    if (thread.syscall_counter >= 0) {
      ::close(thread.syscall_counter);
    }
  }
}

void ThreadCounters::enable() {
  for (const Thread& thread : threads_) {
    if (thread.syscall_counter >= 0) {
      ::ioctl(thread.syscall_counter, PERF_EVENT_IOC_ENABLE, 0);
    }
  }
}

void ThreadCounters::disable() {
  for (const Thread& thread : threads_) {
    if (thread.syscall_counter >= 0) {
      ::ioctl(thread.syscall_counter, PERF_EVENT_IOC_DISABLE, 0);
    }
  }
}

// The /proc figures run from each thread's start whether or not the counters are enabled, so an
// interval's cost is the difference between two reads. A thread that has ended adds nothing to
// them.
ThreadCounters::Totals ThreadCounters::read() const {
  Totals totals;
  std::uint64_t syscalls = 0;
  for (const Thread& thread : threads_) {
    totals.context_switches += context_switches(thread.tid);
    totals.cpu_ns += cpu_time(thread.tid);
    std::uint64_t count = 0;
    if (thread.syscall_counter >= 0 &&
        ::read(thread.syscall_counter, &count, sizeof count) == sizeof count) {
      syscalls += count;
    }
  }
  if (syscalls_counted_) {
    totals.syscalls = syscalls;
  }
  return totals;
}

double percentile(std::vector<double> samples, double p) {
  if (samples.empty()) {
    return 0;
  }
  std::sort(samples.begin(), samples.end());
  // Adding 0.5 before truncating rounds to the nearest index: 5 samples at p = 0.9 give 3.6 + 0.5
  // = 4.1, so index 4, the largest. p must lie between 0 and 1 to stay within the samples.
  const auto index = static_cast<std::size_t>(p * static_cast<double>(samples.size() - 1) + 0.5);
  return samples[index];
}

}  // namespace tavrinel::bench
