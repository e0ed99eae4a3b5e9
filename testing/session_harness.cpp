/*
 * Runs run_session tasks on a real run time and drives them from the test through PhoneLink.
 * open_link creates a bounded text queue for each direction and a one-shot end signal, counts the
 * session in and spawns it; a LiveSession inside the task counts it out. pair and connect take a
 * TestPhone through the handshakes one message at a time, each waiting for the reply before
 * sending what depends on it. On destruction the fakes are released first, then the count must
 * reach zero or time out, and then the run time stops.
 */
#include "testing/session_harness.h"

#include <boost/asio/experimental/awaitable_operators.hpp>

#include <utility>

#include "src/runtime/sleep.h"
#include "src/secure.h"

namespace tavrinel::test {

namespace {

using namespace boost::asio::experimental::awaitable_operators;

// Counts the session out however its task ends.
class LiveSession {
 public:
  // Does not add to the count: open_link has already done that, so there must be exactly one
  // LiveSession for each increment.
  explicit LiveSession(std::shared_ptr<SessionHarness::LiveSessions> live)
      : live_(std::move(live)) {}
  // A copy would count the same session out twice.
  LiveSession(const LiveSession&) = delete;
  LiveSession& operator=(const LiveSession&) = delete;
  ~LiveSession() {
    std::lock_guard lock(live_->mutex);
    --live_->count;
    live_->ended.notify_all();
  }

 private:
  // Shared ownership keeps the mutex and the condition valid for a session that ends after the
  // harness has stopped waiting for it.
  std::shared_ptr<SessionHarness::LiveSessions> live_;
};

rt::Task<void> run_to_end(SessionLink link, rt::OneshotSender<bool> ended,
                          std::shared_ptr<SessionHarness::LiveSessions> live) {
  const LiveSession counted(std::move(live));
  co_await run_session(std::move(link));
  // Not reached if run_session throws. The sender then goes away without a value, and wait_ended
  // gives false.
  ended.send(true);
}

rt::Task<std::optional<std::string>> receive_guarded(rt::Receiver<std::string>& receiver) {
  // Whichever side finishes first cancels the other; index 0 is the queue. A timeout gives
  // nothing, just as a closed queue does, so callers cannot tell a silent session from an ended
  // one.
  auto outcome = co_await (receiver.receive() || rt::sleep_for(kHangGuard));
  if (outcome.index() != 0) {
    co_return std::nullopt;
  }
  co_return std::get<0>(std::move(outcome));
}

}  // namespace

PhoneLink::PhoneLink(rt::Runtime& runtime, rt::Sender<std::string> to_session,
                     rt::Receiver<std::string> from_session, rt::OneshotReceiver<bool> ended)
    : runtime_(runtime),
      to_session_(std::move(to_session)),
      from_session_(std::move(from_session)),
      ended_(std::move(ended)) {}

void PhoneLink::send(std::string text) {
  // After close, sending does nothing.
  if (to_session_) {
    to_session_->send_blocking(std::move(text));
  }
}

rt::Sender<std::string> PhoneLink::sender() const {
  // Throws std::bad_optional_access once close has been called.
  return to_session_.value();
}

std::optional<std::string> PhoneLink::receive() {
  if (!from_session_) {
    return std::nullopt;
  }
  return runtime_.block_on(receive_guarded(*from_session_));
}

std::optional<std::string> PhoneLink::try_receive() {
  return from_session_ ? from_session_->try_receive() : std::nullopt;
}

void PhoneLink::close() {
  to_session_.reset();
}

void PhoneLink::drop_outgoing() {
  from_session_.reset();
}

bool PhoneLink::wait_ended() {
  if (!ended_seen_) {
    // A true result is remembered, so later calls do not ask the one-shot again. After a false
    // one, the next call waits anew.
    ended_seen_ = ended_.receive_blocking(kHangGuard).first == rt::OneshotStatus::Value;
  }
  return ended_seen_;
}

namespace {

DeviceSaver saves_nothing() {
  return [](const std::filesystem::path&, std::span<const Device>) { return true; };
}

}  // namespace

// Members are initialised in the order the class declares them, not the order of this list. The
// clocks and fakes must therefore stay declared above state and wired_, and wired_ above the three
// members that move its ends out. The state is given a raw pointer to state_clock, which must
// outlive it.
SessionHarness::SessionHarness(SessionTimings timings, std::string computer_name, unsigned workers,
                               DeviceSaver save)
    : runtime(workers, 4),
      state(std::make_shared<AppState>(
          "devices.v2.json", std::vector<Device>{},
          AppStateOptions{.clock = state_clock.get(),
                          .random = {},
                          .save = save ? std::move(save) : saves_nothing(),
                          .save_retry = {}})),
      wired_(wire_session_context(runtime.blocking(), {.app_state = state,
                                                       .app = app,
                                                       .name = std::move(computer_name),
                                                       .apps = catalogue,
                                                       .volume = volume,
                                                       .media_refresh = media_refresh,
                                                       .clock = clock,
                                                       .timings = timings})),
      now_playing(std::move(wired_.now_playing)),
      input(std::move(wired_.input)),
      ctx(std::move(wired_.ctx)) {}

SessionHarness::~SessionHarness() {
  // Stalled calls have to be let go before the wait below: a stalled catalogue job has no time
  // limit of its own and could keep its session from ending.
  catalogue->release();
  volume->release();
  {
    // The inner scope frees the mutex before the run time stops, since a session that ends late
    // needs it in ~LiveSession.
    std::unique_lock lock(live->mutex);
    live->ended.wait_for(lock, kHangGuard, [&] { return live->count == 0; });
  }
  runtime.stop();
}

PhoneLink SessionHarness::open_link(Transport transport) {
  auto [to_session, incoming] = rt::channel<std::string>(kLinkQueueCapacity);
  auto [outgoing, from_session] = rt::channel<std::string>(kLinkQueueCapacity);
  auto [ended_sender, ended] = rt::oneshot<bool>();
  {
    std::lock_guard lock(live->mutex);
    // Counted before the spawn; otherwise the destructor could see zero while a task had yet to
    // start.
    ++live->count;
  }
  runtime.spawn(run_to_end(SessionLink{ctx, transport, std::move(incoming), std::move(outgoing)},
                           std::move(ended_sender), live));
  return PhoneLink(runtime, std::move(to_session), std::move(from_session), std::move(ended));
}

Result<nlohmann::json> SessionHarness::read_next(PhoneLink& link, std::string_view tag) {
  const auto text = link.receive();
  if (!text) {
    return make_error("the session ended instead of sending \"" + std::string(tag) + "\"");
  }
  return read_helper_message(*text, tag);
}

Result<nlohmann::json> SessionHarness::open_next(TestPhone& phone, PhoneLink& link) {
  const auto text = link.receive();
  if (!text) {
    return make_error("the session ended instead of sending a box");
  }
  return phone.open(*text);
}

std::optional<std::string> SessionHarness::pending_id() {
  const auto pending = state->status().pending;
  if (pending.empty()) {
    return std::nullopt;
  }
  return pending.front().id;
}

// Needs a link on which no other exchange is under way, and no other request waiting for the user,
// because the first pending request is the one that gets allowed.
Result<std::string> SessionHarness::pair(TestPhone& phone, PhoneLink& link) {
  link.send(phone.pake1(state->current_code()));
  auto pake2 = link.receive();
  if (!pake2) {
    return make_error("no answer to pake1");
  }
  if (auto checked = phone.read_pake2(*pake2); !checked) {
    return checked.error();
  }
  link.send(phone.pake3());
  auto waiting = link.receive();
  if (!waiting) {
    return make_error("no answer to pake3");
  }
  if (auto checked = phone.read_waiting(*waiting); !checked) {
    return checked.error();
  }
  // Looked up after "waiting" has arrived, since until then the session may not have dealt with
  // pake3.
  const auto id = pending_id();
  if (!id) {
    return make_error("no pairing request waits for the user");
  }
  state->answer_pending(*id, true);
  auto paired = link.receive();
  if (!paired) {
    return make_error("no answer after the user allowed the phone");
  }
  auto result = phone.read_paired(*paired);
  if (!result) {
    return result.error();
  }
  return result->device_id;
}

Result<void> SessionHarness::connect(TestPhone& phone, PhoneLink& link) {
  link.send(phone.hello());
  auto ack = link.receive();
  if (!ack) {
    return make_error("no answer to hello");
  }
  if (auto checked = phone.read_hello_ack(*ack); !checked) {
    return checked.error();
  }
  // Both boxes are opened here, in order, which leaves the phone's receive counter past them for
  // the first reply the test opens itself.
  for (const char* tag : {"welcome", "now"}) {
    auto inner = open_next(phone, link);
    if (!inner) {
      return inner.error();
    }
    if (inner->value("t", "") != tag) {
      return make_error(std::string("expected ") + tag + ", got " + inner->dump());
    }
  }
  return {};
}

Result<std::string> SessionHarness::pair_and_connect(TestPhone& phone, PhoneLink& link) {
  // pair leaves the device id and the helper's key in the phone, and connect relies on both.
  auto id = pair(phone, link);
  if (!id) {
    return id.error();
  }
  if (auto connected = connect(phone, link); !connected) {
    return connected.error();
  }
  return std::move(*id);
}

}  // namespace tavrinel::test
