#pragma once

// One phone session, whatever link carries it: the context every session reaches, what a
// transport hands over, the per-link record, the operations that put messages on the link, the
// handler of one incoming message and the session loop.

#include <chrono>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <nlohmann/json.hpp>

#include "src/app_handle.h"
#include "src/apps.h"
#include "src/base64.h"
#include "src/input_event.h"
#include "src/media.h"
#include "src/messages.h"
#include "src/pairing.h"
#include "src/runtime/blocking.h"
#include "src/runtime/channel.h"
#include "src/runtime/task.h"
#include "src/runtime/wake_up.h"
#include "src/secret_bytes.h"
#include "src/secure.h"

namespace tavrinel {

// Which link a session runs on.
enum class Transport { Wifi, Bluetooth };

// The name recorded with a phone's connection: "wifi" or "bluetooth".
std::string_view transport_name(Transport transport);

// Room in each of the two queues of a link, in whole JSON texts.
inline constexpr std::size_t kLinkQueueCapacity = 64;

// The limits of a session. The defaults are the helper's own; tests pass shorter ones.
struct SessionTimings {
  // The longest wait for the user's answer to a pairing request.
  std::chrono::milliseconds approval_limit{90'000};
  // A session with no incoming text and nothing else waking it for this long ends.
  std::chrono::milliseconds inactivity_limit{30'000};
  // The least time between the starts of two open jobs ("open", "url") of one session.
  std::chrono::milliseconds open_spacing{800};
  // The longest wait for an "apps", "open", "url" or "icon" job; it then counts as not completed.
  std::chrono::milliseconds job_limit{rt::BlockingPool::kJobLimit};
};

// A time limit kept beside other waits without racing them: it notifies a WakeUp once the
// session clock reaches its deadline, and the deadline can be moved at any time for next to
// nothing. Used on the strand it was made for, and gone before that strand's context is.
class SessionAlarm {
 public:
  virtual ~SessionAlarm() = default;
  // Arms the alarm for `deadline` in place of any earlier one. It rings once the clock has
  // reached the deadline (soon after, when it has already); moving the deadline later before
  // then delays the ring, and a ring that came early is harmless to whoever checks the clock.
  virtual void set(std::chrono::steady_clock::time_point deadline) = 0;
};

// The monotonic time, the sleeps and the alarms that the session limits use. The system one
// reads the steady clock; tests drive a manual one so that the limits pass at once.
class SessionClock {
 public:
  virtual ~SessionClock() = default;
  virtual std::chrono::steady_clock::time_point now() const = 0;
  // Returns once now() has reached `deadline`. May be raced with `||` like every wait of the
  // run time.
  virtual rt::Task<void> sleep_until(std::chrono::steady_clock::time_point deadline) = 0;
  // An alarm, not yet armed, that notifies `ring`; its own work runs on `executor`.
  virtual std::unique_ptr<SessionAlarm> alarm(boost::asio::any_io_executor executor,
                                              std::shared_ptr<rt::WakeUp> ring) = 0;

  // `limit` from now, held at the clock's last instant rather than overflowing.
  std::chrono::steady_clock::time_point deadline_after(std::chrono::milliseconds limit) const;
};

std::shared_ptr<SessionClock> system_session_clock();

// The one "wanted volume" of all sessions: a new value overwrites it, and at most one setter runs
// on the blocking pool, applying the newest value each time it finishes one. So the last value a
// phone sent always wins, and volume commands never fill the pool however fast they come.
class VolumeSlot : public std::enable_shared_from_this<VolumeSlot> {
 public:
  // Makes `volume` the wanted value and starts the setter unless it runs already.
  void set(rt::BlockingPool& pool, std::shared_ptr<VolumeControl> control, std::uint8_t volume);

 private:
  // The setter: applies wanted values until none is left.
  void apply_all(VolumeControl& control);

  std::mutex mutex_;
  std::optional<std::uint8_t> wanted_;
  bool running_ = false;
};

// What every session reaches. Built once at start-up, shared by every session and both
// transports, never changed afterwards.
struct SessionContext {
  std::shared_ptr<AppHandle> app;       // version text, popover and pairing notification
  InputQueueSender input_queue;         // where input commands go
  std::string name;                     // the computer name, fixed at start-up
  std::uint16_t port = 47821;           // the WebSocket listening port
  std::shared_ptr<AppState> app_state;  // pairing state and switches
  NowPlayingReceiver now_playing;       // the context's own receiver; each session copies it
  std::shared_ptr<MediaRefresh> media_refresh;  // nudges the now-playing poller
  Secret32 identity_secret;                     // the helper's long-term X25519 secret
  Key32 identity_public{};                      // its public key, the "pk" of "paired"

  // The blocking jobs the commands start, and where they run. The pool must outlive every
  // session.
  std::shared_ptr<AppCatalogue> apps;
  std::shared_ptr<VolumeControl> volume;
  rt::BlockingPool* blocking = nullptr;
  std::shared_ptr<VolumeSlot> volume_slot = std::make_shared<VolumeSlot>();

  std::shared_ptr<SessionClock> clock = system_session_clock();
  SessionTimings timings{};
};

// What a transport hands `run_session`. The transport keeps the other ends of the two queues
// (each `kLinkQueueCapacity` texts, one complete JSON text per element): it closes `incoming`
// when the link goes away, and sees `outgoing` close when the session has ended.
struct SessionLink {
  std::shared_ptr<const SessionContext> ctx;
  Transport transport = Transport::Wifi;
  rt::Receiver<std::string> incoming;
  rt::Sender<std::string> outgoing;
};

// The protocol record of one link, owned by `run_session` and lent to the handler and the send
// operations; all of them run on the session's one task, so it needs no lock. `device_id` is
// set only together with `keys`. Both keys are wiped when replaced and when the record goes.
struct Session {
  explicit Session(SessionLink link);

  Transport transport;
  std::shared_ptr<const SessionContext> ctx;
  rt::Receiver<std::string> incoming;  // closes for good when the link goes away
  rt::Sender<std::string> outgoing;
  NowPlayingReceiver now_playing;  // a copy of the context's receiver, with what it had seen
  InputQueueSender input_queue;    // this session's handle on the shared input queue

  // Input events of texts taken one after another, handed to the input queue together (one
  // wake-up of the input thread) before the session waits for anything or does anything else.
  std::vector<InputEvent> pending_input;

  const LinkToken link;                  // holds the connection record this link makes
  std::optional<PakeResult> pake;        // set by "pake1", used once by "pake3"
  std::optional<std::string> device_id;  // the phone this link speaks for, set by "hello"
  std::optional<SessionKeys> keys;       // set by "hello", counters from 0
  std::optional<std::chrono::steady_clock::time_point> last_open;  // start of the last open job
};

// The most input events a session holds back before handing them over, so that a long stream
// of texts still reaches the input thread in steps this small.
inline constexpr std::size_t kInputBatch = 32;

// Hands the pending input events to the input queue, in order, with one wake-up.
void flush_input(Session& session);

// Writes the message compactly and queues it, waiting while the queue is full. False when the
// transport's end of the queue is gone (the text is dropped).
rt::Task<bool> send_plain(Session& session, nlohmann::json message);

// Seals the message with the send key and the send counter (which then advances, whatever the
// send gives) and sends the envelope {"c":…,"t":"x"}. False when the session has no keys
// (nothing is sent) or when the envelope could not be queued.
rt::Task<bool> send_boxed(Session& session, nlohmann::json message);
// A text is written already (see `send_boxed_text`): sealing it as a message would box one JSON
// string.
template <class Text>
  requires std::convertible_to<const Text&, std::string_view>
rt::Task<bool> send_boxed(Session& session, const Text& text) = delete;

// `send_boxed` for a message already written. `text` is sealed before the task first waits, so it
// need only outlive the co_await that starts it.
rt::Task<bool> send_boxed_text(Session& session, std::string_view text);

// Sends the plain message "error" with the code and text of `error`. The outcome is not
// reported: every caller ends the session right after.
rt::Task<void> send_error(Session& session, PhoneError error);

// Sends the latest now-playing value as the boxed message "now" and marks it seen; values that
// came in between are not sent one by one. The result of `send_boxed`.
rt::Task<bool> push_now_playing(Session& session);

// What the session does with one incoming message that passed the switch checks and parsed:
// the pairing exchange with the user's approval, the key agreement, and the commands in boxes.
// True when the session goes on, false when it ends.
rt::Task<bool> handle_message(Session& session, Plain message);

// The life of one session: waits for incoming texts, now-playing changes and removals of paired
// phones, checks the switches before every message, and returns when the session ends (silence,
// the link closing, or the first fault). The transport awaits it and then closes the link.
// Every source pokes one wake-up of the session and the inactivity limit is an alarm on it, so a
// message costs no race, no cancellation and no exception.
rt::Task<void> run_session(SessionLink link);

}  // namespace tavrinel
