#include "testing/session_context.h"

#include <utility>

#include "testing/session_fakes.h"

namespace tavrinel::test {

namespace {

IdentityKeyPair fresh_identity() {
  Secret32 secret;
  system_random(secret.span());
  return identity_key_pair(std::move(secret));
}

template <typename Wanted, typename Fake>
std::shared_ptr<Wanted> or_fake(std::shared_ptr<Wanted> given) {
  return given ? std::move(given) : std::make_shared<Fake>();
}

}  // namespace

WiredSessionContext wire_session_context(rt::BlockingPool& blocking, SessionContextParts parts) {
  auto [input_sender, input_receiver] = input_queue();
  auto [now_playing_sender, now_playing_receiver] = rt::watch(NowPlaying{});
  IdentityKeyPair identity = parts.identity ? std::move(*parts.identity) : fresh_identity();
  // Designated initialisers must follow the order in which SessionContext declares its members, so
  // a reordering there has to be repeated here.
  auto ctx = std::make_shared<const SessionContext>(SessionContext{
      .app = or_fake<AppHandle, FakeAppHandle>(std::move(parts.app)),
      .input_queue = std::move(input_sender),
      .name = std::move(parts.name),
      .port = parts.port,
      .app_state = std::move(parts.app_state),
      .now_playing = std::move(now_playing_receiver),
      .media_refresh = or_fake<MediaRefresh, MediaRefresh>(std::move(parts.media_refresh)),
      .identity_secret = std::move(identity.secret),
      .identity_public = identity.public_key,
      .apps = or_fake<AppCatalogue, FakeAppCatalogue>(std::move(parts.apps)),
      .volume = or_fake<VolumeControl, FakeVolumeControl>(std::move(parts.volume)),
      .blocking = &blocking,
      .clock = parts.clock ? std::move(parts.clock) : system_session_clock(),
      .timings = parts.timings,
  });
  // The caller must keep these ends for as long as the test wants to read input or publish
  // now-playing values.
  return {std::move(ctx), std::move(input_receiver), std::move(now_playing_sender)};
}

}  // namespace tavrinel::test
