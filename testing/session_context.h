#pragma once

// The wiring of a `SessionContext` for tests, tools and benchmarks, written once: the input
// queue and the now-playing watch with their other ends kept by the caller, a media-refresh
// nudge, the helper's identity key pair, and the fakes of the application catalogue and the
// volume control wherever the caller brings nothing else.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "src/app_handle.h"
#include "src/apps.h"
#include "src/input_event.h"
#include "src/media.h"
#include "src/pairing.h"
#include "src/runtime/blocking.h"
#include "src/secure.h"
#include "src/session.h"

namespace tavrinel::test {

// What differs between the users of the wiring; every member left empty gets its stand-in.
struct SessionContextParts {
  std::shared_ptr<AppState> app_state{};  // required: the pairing state the sessions share
  std::shared_ptr<AppHandle> app{};       // a `FakeAppHandle` when empty
  std::string name = "Mac";
  std::uint16_t port = 47821;
  std::optional<IdentityKeyPair> identity{};      // a fresh key pair when empty
  std::shared_ptr<AppCatalogue> apps{};           // a `FakeAppCatalogue` when empty
  std::shared_ptr<VolumeControl> volume{};        // a `FakeVolumeControl` when empty
  std::shared_ptr<MediaRefresh> media_refresh{};  // a fresh nudge when empty
  std::shared_ptr<SessionClock> clock{};          // the system's clock when empty
  SessionTimings timings{};
};

// The context and the ends of its queue and watch that the sessions do not hold: the input
// thread takes `input`, the now-playing poller (or the test standing in for it) `now_playing`.
struct WiredSessionContext {
  std::shared_ptr<const SessionContext> ctx;
  InputQueueReceiver input;
  NowPlayingSender now_playing;
};

// Jobs run on `blocking`, which must outlive every session of the context.
WiredSessionContext wire_session_context(rt::BlockingPool& blocking, SessionContextParts parts);

}  // namespace tavrinel::test
