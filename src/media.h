#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "src/runtime/wake_up.h"
#include "src/runtime/watch.h"

namespace tavrinel {

// What is playing, as the phone sees it. Each field is absent when unknown and then written as
// null. The value before the first query has every field absent.
struct NowPlaying {
  std::optional<std::string> title;    // never empty when present
  std::optional<std::string> artist;   // never empty when present
  std::optional<std::string> app;      // "Spotify" or "Music"
  std::optional<bool> playing;         // the chosen player's state is "playing"
  std::optional<std::uint8_t> volume;  // the system output volume, 0 to 100
  std::optional<bool> muted;           // the system output is muted

  bool operator==(const NowPlaying&) const = default;
};

// The now-playing watch: the poller owns the sender; the session context holds one receiver for
// the life of the process and every running session one more.
using NowPlayingSender = rt::WatchSender<NowPlaying>;
using NowPlayingReceiver = rt::WatchReceiver<NowPlaying>;

// `media_refresh`: nudges the poller to look again soon (a volume change, a media key, a new
// session). Several nudges before the poller waits count as one.
using MediaRefresh = rt::WakeUp;

// Setting the output volume: a blocking job that sessions start on the blocking pool and do not
// wait for. The job reports nothing; the phone learns the new volume from the next now-playing
// value.
class VolumeControl {
 public:
  virtual ~VolumeControl() = default;

  // Sets the system output volume to `volume` (at most 100; larger values are taken as 100) and
  // unmutes the output.
  virtual void set_output_volume(std::uint8_t volume) = 0;
};

}  // namespace tavrinel
