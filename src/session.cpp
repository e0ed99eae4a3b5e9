#include "src/session.h"

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <utility>

#include "src/runtime/hand_over.h"
#include "src/runtime/sleep.h"

namespace tavrinel {

namespace {

using SteadyTime = std::chrono::steady_clock::time_point;

// Rings its wake-up from a steady timer on the session's strand. The timer is armed once and
// re-armed only when it fires before the deadline (which meanwhile moved later), so moving the
// deadline on every message costs a store, not a timer operation.
class SystemSessionAlarm final : public SessionAlarm {
 public:
  SystemSessionAlarm(boost::asio::any_io_executor executor, std::shared_ptr<rt::WakeUp> ring)
      : timer_(std::move(executor)), state_(std::make_shared<State>()) {
    state_->ring = std::move(ring);
  }
  SystemSessionAlarm(const SystemSessionAlarm&) = delete;
  SystemSessionAlarm& operator=(const SystemSessionAlarm&) = delete;
  ~SystemSessionAlarm() override {
    state_->alive = false;
    timer_.cancel();
  }

  void set(SteadyTime deadline) override {
    state_->deadline = deadline;
    if (state_->waiting && state_->armed_for <= deadline) {
      return;
    }
    arm(deadline);
  }

 private:
  struct State {
    std::shared_ptr<rt::WakeUp> ring;
    SteadyTime deadline{};
    SteadyTime armed_for{};
    bool waiting = false;
    bool alive = true;
    std::uint64_t generation = 0;
  };

  void arm(SteadyTime at) {
    State& state = *state_;
    state.armed_for = at;
    state.waiting = true;
    const std::uint64_t generation = ++state.generation;
    // Setting the expiry ends a wait already running; its handler sees a newer generation.
    timer_.expires_at(at);
    timer_.async_wait([this, state = state_, generation](const boost::system::error_code& error) {
      // The alarm may be gone, or armed again for an earlier time, by the time this runs.
      if (error || !state->alive || state->generation != generation) {
        return;
      }
      state->waiting = false;
      if (std::chrono::steady_clock::now() >= state->deadline) {
        state->ring->notify();
        return;
      }
      arm(state->deadline);
    });
  }

  boost::asio::steady_timer timer_;
  std::shared_ptr<State> state_;
};

class SystemSessionClock final : public SessionClock {
 public:
  SteadyTime now() const override { return std::chrono::steady_clock::now(); }
  rt::Task<void> sleep_until(SteadyTime deadline) override { return rt::sleep_until(deadline); }
  std::unique_ptr<SessionAlarm> alarm(boost::asio::any_io_executor executor,
                                      std::shared_ptr<rt::WakeUp> ring) override {
    return std::make_unique<SystemSessionAlarm>(std::move(executor), std::move(ring));
  }
};

// What one pass of the loop found to do.
enum class Work {
  Text,              // an incoming text
  LinkClosed,        // the transport closed `incoming` and everything queued was taken
  NowPlaying,        // a now-playing value not yet seen
  NowPlayingClosed,  // the poller's watch is gone
  Removal,           // a paired phone was removed somewhere
  ChangesClosed,     // the change watch is gone
};

// The sources of one session, looked at without waiting. Each of them notifies the session's
// wake-up whenever it has something new, so the loop waits there alone.
struct Sources {
  rt::Receiver<std::string>& incoming;
  NowPlayingReceiver* now_playing;  // null while the session is not bound, or once closed
  rt::ChangeReceiver* changes;      // null once closed
};

// What there is to do now, in this order: a removal notice, a now-playing value not yet seen,
// then the next text, then a closed source. The notices go first so that they never wait behind
// a stream of texts; a closed queue counts only once everything queued before was taken.
std::optional<Work> take_ready(const Sources& sources, std::string& text) {
  if (sources.changes != nullptr && sources.changes->has_changed()) {
    sources.changes->borrow_and_update();
    return Work::Removal;
  }
  if (sources.now_playing != nullptr && sources.now_playing->has_changed()) {
    return Work::NowPlaying;
  }
  if (auto next = sources.incoming.try_receive()) {
    text = std::move(*next);
    return Work::Text;
  }
  if (sources.incoming.is_closed()) {
    return Work::LinkClosed;
  }
  if (sources.now_playing != nullptr && sources.now_playing->is_closed()) {
    return Work::NowPlayingClosed;
  }
  if (sources.changes != nullptr && sources.changes->is_closed()) {
    return Work::ChangesClosed;
  }
  return std::nullopt;
}

// When the session ends on any path: hands over the input still held back, and takes the phone's
// connection record back, so the phone no longer shows as connected, unless another link of the
// phone holds it by now. A phone cleared by "forget" or a removal has no record left.
class ConnectionRelease {
 public:
  explicit ConnectionRelease(Session& session) : session_(session) {}
  ConnectionRelease(const ConnectionRelease&) = delete;
  ConnectionRelease& operator=(const ConnectionRelease&) = delete;
  ~ConnectionRelease() {
    // Input the phone sent before the end still takes effect.
    flush_input(session_);
    if (session_.device_id) {
      session_.ctx->app_state->clear_connection(*session_.device_id, session_.link);
    }
  }

 private:
  Session& session_;
};

// Acts on one incoming text; false ends the session.
rt::Task<bool> take_text(Session& session, std::string_view text) {
  AppState& state = *session.ctx->app_state;
  if (!state.enabled()) {
    co_await send_error(session, PhoneError::Disabled);
    co_return false;
  }
  if (session.transport == Transport::Wifi && !state.wifi_enabled()) {
    co_return false;
  }
  auto message = parse_plain(text);
  if (!message) {
    co_return false;
  }
  co_return co_await handle_message(session, std::move(message).value());
}

}  // namespace

std::string_view transport_name(Transport transport) {
  return transport == Transport::Bluetooth ? kTransportBluetooth : kTransportWifi;
}

SteadyTime SessionClock::deadline_after(std::chrono::milliseconds limit) const {
  const SteadyTime start = now();
  if (limit <= std::chrono::milliseconds::zero()) {
    return start;
  }
  if (limit >= std::chrono::duration_cast<std::chrono::milliseconds>(SteadyTime::max() - start)) {
    return SteadyTime::max();
  }
  return start + limit;
}

void VolumeSlot::set(rt::BlockingPool& pool, std::shared_ptr<VolumeControl> control,
                     std::uint8_t volume) {
  {
    std::lock_guard lock(mutex_);
    wanted_ = volume;
    if (running_) {
      return;
    }
    running_ = true;
  }
  pool.spawn([slot = shared_from_this(), control = std::move(control)] {
    try {
      slot->apply_all(*control);
    } catch (...) {
      // The setter must not stay "running" when a value fails to apply, or no later one would.
      {
        std::lock_guard lock(slot->mutex_);
        slot->running_ = false;
      }
      throw;
    }
  });
}

void VolumeSlot::apply_all(VolumeControl& control) {
  for (;;) {
    std::optional<std::uint8_t> next;
    {
      std::lock_guard lock(mutex_);
      next = std::exchange(wanted_, std::nullopt);
      if (!next) {
        running_ = false;
        return;
      }
    }
    control.set_output_volume(*next);
  }
}

std::shared_ptr<SessionClock> system_session_clock() {
  static const auto clock = std::make_shared<SystemSessionClock>();
  return clock;
}

Session::Session(SessionLink link)
    : transport(link.transport),
      ctx(std::move(link.ctx)),
      incoming(std::move(link.incoming)),
      outgoing(std::move(link.outgoing)),
      now_playing(ctx->now_playing),
      input_queue(ctx->input_queue),
      link(ctx->app_state->new_link_token()) {}

namespace {

rt::Task<bool> send_text(Session& session, std::string text) {
  // Queued at once when there is room, and a writer waiting for it writes it at once on this
  // thread: a reply then costs the session no suspension and no scheduler turn. The session is
  // the queue's only sender, so nothing it sent before is overtaken.
  if (rt::hand_over([&] { return session.outgoing.try_push(text); })) {
    co_return true;
  }
  if (session.outgoing.is_closed()) {
    co_return false;
  }
  co_return co_await session.outgoing.send(std::move(text));
}

// The envelope of `text` sealed with the send key and counter. The counter advances here, before
// the send, whatever the send gives.
std::string seal_envelope(SessionKeys& keys, std::string_view text) {
  return outgoing::envelope_x(seal_box_next(keys, text));
}

}  // namespace

rt::Task<bool> send_plain(Session& session, nlohmann::json message) {
  co_return co_await send_text(session, write_message(message));
}

rt::Task<bool> send_boxed_text(Session& session, std::string_view text) {
  if (!session.keys) {
    co_return false;
  }
  co_return co_await send_text(session, seal_envelope(*session.keys, text));
}

rt::Task<bool> send_boxed(Session& session, nlohmann::json message) {
  if (!session.keys) {
    co_return false;
  }
  co_return co_await send_text(session, seal_envelope(*session.keys, write_message(message)));
}

rt::Task<void> send_error(Session& session, PhoneError error) {
  co_await send_plain(session, outgoing::error(error));
}

rt::Task<bool> push_now_playing(Session& session) {
  const NowPlaying latest = session.now_playing.borrow_and_update();
  co_return co_await send_boxed(
      session, outgoing::now(latest.title, latest.artist, latest.app, latest.playing, latest.volume,
                             latest.muted));
}

rt::Task<void> run_session(SessionLink link) {
  Session session(std::move(link));
  rt::Receiver<std::string>& incoming = session.incoming;
  rt::ChangeReceiver changes = session.ctx->app_state->subscribe_changes();
  const ConnectionRelease release(session);
  SessionClock& clock = *session.ctx->clock;
  const std::chrono::milliseconds inactivity = session.ctx->timings.inactivity_limit;

  const auto wake = std::make_shared<rt::WakeUp>();
  incoming.notify_on(wake);
  session.now_playing.notify_on(wake);
  changes.notify_on(wake);
  const boost::asio::any_io_executor executor = co_await boost::asio::this_coro::executor;
  const std::unique_ptr<SessionAlarm> alarm = clock.alarm(executor, wake);

  bool now_playing_open = true;
  bool changes_open = true;
  // While the loop has nothing to do: when the inactivity limit passes. Each pass that finds
  // work starts the limit again from the next idle moment.
  std::optional<SteadyTime> silent_at;
  std::string text;
  // Whether the last pass found nothing to do and gave way to the other tasks of this worker.
  bool gave_way = false;

  for (;;) {
    const bool watch_now_playing = session.device_id.has_value() && now_playing_open;
    const Sources sources{incoming, watch_now_playing ? &session.now_playing : nullptr,
                          changes_open ? &changes : nullptr};
    const std::optional<Work> work = take_ready(sources, text);
    if (!work && !session.pending_input.empty() && !gave_way && !rt::handed_over()) {
      // Input is held back and no text is queued, but a run of texts may still be coming: the
      // reader, on this same worker, reads the next one only once this task gives way. Giving
      // way once lets the input of a whole run go to the input thread together, instead of one
      // wake-up of that thread per text. A text handed over by the reader came alone, after a
      // quiet spell, so its input goes at once.
      gave_way = true;
      co_await boost::asio::post(executor, boost::asio::use_awaitable);
      continue;
    }
    gave_way = false;
    if (work != Work::Text) {
      flush_input(session);
    }
    if (!work) {
      if (!silent_at) {
        silent_at = clock.deadline_after(inactivity);
        alarm->set(*silent_at);
      } else if (clock.now() >= *silent_at) {
        co_return;
      }
      // A signal stored while the loop was busy is taken without suspending; the sources are
      // then looked at again.
      if (!wake->try_take()) {
        co_await wake->wait();
      }
      continue;
    }
    silent_at.reset();

    switch (*work) {
      case Work::Text:
        if (!co_await take_text(session, text)) {
          co_return;
        }
        break;
      case Work::LinkClosed:
        co_return;
      case Work::NowPlaying:
        if (!co_await push_now_playing(session)) {
          co_return;
        }
        break;
      case Work::NowPlayingClosed:
        now_playing_open = false;
        break;
      case Work::ChangesClosed:
        changes_open = false;
        break;
      case Work::Removal:
        if (session.device_id && !session.ctx->app_state->has_device(*session.device_id)) {
          session.device_id.reset();
          co_await send_boxed(session, outgoing::removed());
          co_return;
        }
        break;
    }
  }
}

}  // namespace tavrinel
