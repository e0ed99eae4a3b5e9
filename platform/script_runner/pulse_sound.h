#pragma once

// The default sink of the session's PulseAudio server (PipeWire's Pulse server answers the
// same), through libpulse. Each call makes its own short connection and never starts a server.

#include <chrono>
#include <cstdint>
#include <optional>

namespace tavrinel::platform {

struct SinkLevels {
  std::uint8_t volume = 0;  // the loudest channel, in percent of the normal volume, at most 100
  bool muted = false;
};

// The levels of the default sink; nothing when no server answers within `limit` or it has no
// default sink.
std::optional<SinkLevels> read_default_sink(std::chrono::milliseconds limit);

// Sets every channel of the default sink to `percent` (at most 100) of the normal volume and
// unmutes it. False when that could not be done within `limit`.
bool set_default_sink(std::uint8_t percent, std::chrono::milliseconds limit);

}  // namespace tavrinel::platform
