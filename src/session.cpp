#include "src/session.h"

#include <boost/asio/experimental/awaitable_operators.hpp>

#include <utility>
#include <variant>

#include "src/runtime/sleep.h"

namespace tavrinel {

namespace {

using namespace boost::asio::experimental::awaitable_operators;
using SteadyTime = std::chrono::steady_clock::time_point;

class SystemSessionClock final : public SessionClock {
 public:
  SteadyTime now() const override { return std::chrono::steady_clock::now(); }
  rt::Task<void> sleep_until(SteadyTime deadline) override { return rt::sleep_until(deadline); }
};

// What woke one pass of the loop.
struct Wake {
  enum class Kind {
    Text,              // an incoming text, in `text`
    LinkClosed,        // the transport closed `incoming`
    Silence,           // the inactivity limit passed
    NowPlaying,        // a now-playing value not yet seen
    NowPlayingClosed,  // the poller's watch is gone
    Removal,           // a paired phone was removed somewhere
    ChangesClosed,     // the change watch is gone
  };
  Kind kind;
  std::optional<std::string> text;
};

rt::Task<Wake> next_text(rt::Receiver<std::string>& incoming, SessionClock& clock,
                         SteadyTime deadline) {
  auto outcome = co_await (incoming.receive() || clock.sleep_until(deadline));
  if (outcome.index() == 1) {
    co_return Wake{Wake::Kind::Silence, std::nullopt};
  }
  auto text = std::get<0>(std::move(outcome));
  if (!text) {
    co_return Wake{Wake::Kind::LinkClosed, std::nullopt};
  }
  co_return Wake{Wake::Kind::Text, std::move(text)};
}

rt::Task<Wake> next_now_playing(NowPlayingReceiver& now_playing) {
  const bool changed = co_await now_playing.changed();
  co_return Wake{changed ? Wake::Kind::NowPlaying : Wake::Kind::NowPlayingClosed, std::nullopt};
}

rt::Task<Wake> next_removal(rt::ChangeReceiver& changes) {
  const bool changed = co_await changes.changed();
  co_return Wake{changed ? Wake::Kind::Removal : Wake::Kind::ChangesClosed, std::nullopt};
}

// A wait that never ends, for the waits that sit out a pass.
rt::Task<Wake> never() {
  co_await rt::sleep_until(SteadyTime::max());
  co_return Wake{Wake::Kind::Silence, std::nullopt};
}

// What is there already, taken without waiting: a removal notice, then a now-playing value not
// yet seen, then a queued text. Racing the waits costs far more than handling a message, so a
// busy link is served from here; checking the notices first keeps them from waiting behind a
// stream of texts. A closed queue or watch is left to the race.
std::optional<Wake> take_ready(rt::Receiver<std::string>& incoming, NowPlayingReceiver* now_playing,
                               rt::ChangeReceiver* changes) {
  if (changes != nullptr && changes->has_changed()) {
    changes->borrow_and_update();
    return Wake{Wake::Kind::Removal, std::nullopt};
  }
  if (now_playing != nullptr && now_playing->has_changed()) {
    return Wake{Wake::Kind::NowPlaying, std::nullopt};
  }
  if (auto text = incoming.try_receive()) {
    return Wake{Wake::Kind::Text, std::move(text)};
  }
  return std::nullopt;
}

Wake take(std::variant<Wake, Wake, Wake> outcome) {
  return std::visit([](Wake& wake) { return std::move(wake); }, outcome);
}

// Takes the phone's connection record back when the session ends on any path, so the phone no
// longer shows as connected, unless another link of the phone holds it by now. A phone cleared by
// "forget" or a removal has no record left.
class ConnectionRelease {
 public:
  explicit ConnectionRelease(Session& session) : session_(session) {}
  ConnectionRelease(const ConnectionRelease&) = delete;
  ConnectionRelease& operator=(const ConnectionRelease&) = delete;
  ~ConnectionRelease() {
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

Session::Session(std::shared_ptr<const SessionContext> context, Transport link_transport,
                 rt::Sender<std::string> link_outgoing)
    : transport(link_transport),
      ctx(std::move(context)),
      outgoing(std::move(link_outgoing)),
      now_playing(ctx->now_playing),
      input_queue(ctx->input_queue),
      link(ctx->app_state->new_link_token()) {}

rt::Task<bool> send_plain(Session& session, nlohmann::json message) {
  co_return co_await session.outgoing.send(write_message(message));
}

rt::Task<bool> send_boxed(Session& session, nlohmann::json message) {
  if (!session.keys) {
    co_return false;
  }
  // Sealing advances the send counter before the send, whatever the send gives.
  const Bytes box = seal_box_next(*session.keys, write_message(message));
  co_return co_await send_plain(session, outgoing::envelope_x(box));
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
  Session session(link.ctx, link.transport, std::move(link.outgoing));
  rt::Receiver<std::string> incoming = std::move(link.incoming);
  rt::ChangeReceiver changes = session.ctx->app_state->subscribe_changes();
  const ConnectionRelease release(session);
  SessionClock& clock = *session.ctx->clock;
  const std::chrono::milliseconds inactivity = session.ctx->timings.inactivity_limit;
  bool now_playing_open = true;
  bool changes_open = true;

  for (;;) {
    const bool watch_now_playing = session.device_id.has_value() && now_playing_open;
    std::optional<Wake> ready =
        take_ready(incoming, watch_now_playing ? &session.now_playing : nullptr,
                   changes_open ? &changes : nullptr);
    if (!ready) {
      const SteadyTime deadline = clock.deadline_after(inactivity);
      rt::Task<Wake> text_wait = next_text(incoming, clock, deadline);
      rt::Task<Wake> now_playing_wait =
          watch_now_playing ? next_now_playing(session.now_playing) : never();
      rt::Task<Wake> removal_wait = changes_open ? next_removal(changes) : never();
      auto outcome =
          co_await (std::move(text_wait) || std::move(now_playing_wait) || std::move(removal_wait));
      ready = take(std::move(outcome));
    }
    const Wake wake = std::move(*ready);

    switch (wake.kind) {
      case Wake::Kind::Text:
        if (!co_await take_text(session, *wake.text)) {
          co_return;
        }
        break;
      case Wake::Kind::LinkClosed:
      case Wake::Kind::Silence:
        co_return;
      case Wake::Kind::NowPlaying:
        if (!co_await push_now_playing(session)) {
          co_return;
        }
        break;
      case Wake::Kind::NowPlayingClosed:
        now_playing_open = false;
        break;
      case Wake::Kind::ChangesClosed:
        changes_open = false;
        break;
      case Wake::Kind::Removal:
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
