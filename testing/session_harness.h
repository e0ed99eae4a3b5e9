#pragma once

// Runs real sessions against fakes of the services they call, for tests: a run time, a
// `SessionContext` built from a manual clock, the fake application handle, catalogue and volume
// control, a fresh `AppState` that saves nothing unless told how, the now-playing watch and the
// input queue. Each `open_link` starts one `run_session` and gives the test the transport's ends of
// its queues.

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "src/input_event.h"
#include "src/media.h"
#include "src/pairing.h"
#include "src/result.h"
#include "src/runtime/channel.h"
#include "src/runtime/clock.h"
#include "src/runtime/oneshot.h"
#include "src/runtime/runtime.h"
#include "src/session.h"
#include "testing/manual_session_clock.h"
#include "testing/session_context.h"
#include "testing/session_fakes.h"
#include "testing/test_phone.h"

namespace tavrinel::test {

// The transport's side of one link.
class PhoneLink {
 public:
  PhoneLink(rt::Runtime& runtime, rt::Sender<std::string> to_session,
            rt::Receiver<std::string> from_session, rt::OneshotReceiver<bool> ended);

  // Puts one text on the session's incoming queue, waiting while it is full.
  void send(std::string text);
  // Another sender on the session's incoming queue, for a task that sends as a transport's
  // reader does; the queue stays open while it lives.
  rt::Sender<std::string> sender() const;
  // The next text the session sent; nothing once the session has ended and everything it sent
  // has been taken.
  std::optional<std::string> receive();
  // Texts already queued, without waiting.
  std::optional<std::string> try_receive();
  // The link goes away: the session's incoming queue closes.
  void close();
  // The transport stops taking replies: the session's sends fail from now on.
  void drop_outgoing();
  // Blocks until the session has ended; false if it did not (or ended by a panic).
  bool wait_ended();

 private:
  rt::Runtime& runtime_;
  std::optional<rt::Sender<std::string>> to_session_;
  std::optional<rt::Receiver<std::string>> from_session_;
  rt::OneshotReceiver<bool> ended_;
  bool ended_seen_ = false;
};

class SessionHarness {
 public:
  // `save` writes the paired phones for the state (empty: nothing is written).
  explicit SessionHarness(SessionTimings timings = {}, std::string computer_name = "Mac",
                          unsigned workers = 2, DeviceSaver save = {});
  ~SessionHarness();

  PhoneLink open_link(Transport transport);

  // Pairs the phone over the link with the current code, the user allowing it; the device id.
  Result<std::string> pair(TestPhone& phone, PhoneLink& link);
  // "hello" with the phone's device id, then reads "hello_ack", "welcome" and the first "now".
  Result<void> connect(TestPhone& phone, PhoneLink& link);
  // Both of the above: a phone bound to the link with its session keys; the device id.
  Result<std::string> pair_and_connect(TestPhone& phone, PhoneLink& link);
  // Reads the next text of the link and opens it as the phone: the inner message.
  Result<nlohmann::json> open_next(TestPhone& phone, PhoneLink& link);
  // Reads the next text of the link as a plain message with this tag.
  Result<nlohmann::json> read_next(PhoneLink& link, std::string_view tag);
  // The id of the oldest pairing request waiting for the user.
  std::optional<std::string> pending_id();

  rt::Runtime runtime;
  // The sessions still running; the harness waits for them before it stops the run time.
  struct LiveSessions {
    std::mutex mutex;
    std::condition_variable ended;
    int count = 0;
  };
  std::shared_ptr<LiveSessions> live = std::make_shared<LiveSessions>();
  std::shared_ptr<ManualSessionClock> clock = std::make_shared<ManualSessionClock>();
  std::shared_ptr<FakeAppHandle> app = std::make_shared<FakeAppHandle>();
  std::shared_ptr<FakeAppCatalogue> catalogue = std::make_shared<FakeAppCatalogue>();
  std::shared_ptr<FakeVolumeControl> volume = std::make_shared<FakeVolumeControl>();
  // The clocks of the pairing state (code lifetime, last seen); they move only when told to.
  std::shared_ptr<rt::ManualClock> state_clock = std::make_shared<rt::ManualClock>();
  std::shared_ptr<AppState> state;
  std::shared_ptr<MediaRefresh> media_refresh = std::make_shared<MediaRefresh>();

 private:
  // The context with the ends it does not hold; the members below take them over.
  WiredSessionContext wired_;

 public:
  NowPlayingSender now_playing;
  InputQueueReceiver input;
  std::shared_ptr<const SessionContext> ctx;
};

}  // namespace tavrinel::test
