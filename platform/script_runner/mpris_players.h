#pragma once

// The music players of the desktop session, over MPRIS on the session bus (GDBus). The
// connection is the runner's own (a lost bus never ends the process) and is made again when
// it was lost. Every call waits at most the limit it is given, the making of the connection
// included: it is opened asynchronously on a thread of the layer's own, one attempt at a time,
// and callers wait for it without holding anything another call needs.

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

typedef struct _GAsyncResult GAsyncResult;
typedef struct _GDBusConnection GDBusConnection;
typedef struct _GMainContext GMainContext;
typedef struct _GMainLoop GMainLoop;
typedef struct _GObject GObject;
typedef struct _GSource GSource;

namespace tavrinel::platform {

struct PlayerState {
  std::string status;  // "Playing", "Paused" or "Stopped", as MPRIS gives it
  std::string title;   // xesam:title, empty when the player gives none
  std::string artist;  // the xesam:artist names joined with ", "
};

class MprisPlayers {
 public:
  MprisPlayers();
  ~MprisPlayers();
  MprisPlayers(const MprisPlayers&) = delete;
  MprisPlayers& operator=(const MprisPlayers&) = delete;

  // The bus names of the running players (org.mpris.MediaPlayer2.*), sorted; nothing when the
  // session bus cannot be reached.
  std::optional<std::vector<std::string>> players(std::chrono::milliseconds limit);

  // What one player reports; nothing when it does not answer.
  std::optional<PlayerState> state(const std::string& bus_name, std::chrono::milliseconds limit);

 private:
  using Deadline = std::chrono::steady_clock::time_point;

  // A reference to the open connection, opened first if need be; null when none opens by the
  // deadline.
  GDBusConnection* connection(Deadline deadline);
  // The connecting thread: opens the connection, cancelled at its limit.
  static int begin_connecting(void* self);
  static void connected(GObject* source, GAsyncResult* result, void* self);
  static int give_up(void* cancellable);

  GMainContext* context_;
  GMainLoop* loop_;
  std::thread thread_;
  GSource* attempt_limit_ = nullptr;  // the connecting thread's only

  std::mutex mutex_;  // guards what follows; never held while waiting for the bus
  std::condition_variable answered_;
  GDBusConnection* connection_ = nullptr;
  bool connecting_ = false;
};

}  // namespace tavrinel::platform
