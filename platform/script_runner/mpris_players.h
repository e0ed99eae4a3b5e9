#pragma once

// The music players of the desktop session, over MPRIS on the session bus (GDBus). The
// connection is the runner's own (a lost bus never ends the process) and is made again when
// it was lost. Every call waits at most the limit it is given.

#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

typedef struct _GDBusConnection GDBusConnection;

namespace tavrinel::platform {

struct PlayerState {
  std::string status;  // "Playing", "Paused" or "Stopped", as MPRIS gives it
  std::string title;   // xesam:title, empty when the player gives none
  std::string artist;  // the xesam:artist names joined with ", "
};

class MprisPlayers {
 public:
  MprisPlayers() = default;
  ~MprisPlayers();
  MprisPlayers(const MprisPlayers&) = delete;
  MprisPlayers& operator=(const MprisPlayers&) = delete;

  // The bus names of the running players (org.mpris.MediaPlayer2.*), sorted; nothing when the
  // session bus cannot be reached.
  std::optional<std::vector<std::string>> players(std::chrono::milliseconds limit);

  // What one player reports; nothing when it does not answer.
  std::optional<PlayerState> state(const std::string& bus_name, std::chrono::milliseconds limit);

 private:
  GDBusConnection* connection();

  std::mutex mutex_;
  GDBusConnection* connection_ = nullptr;
};

}  // namespace tavrinel::platform
