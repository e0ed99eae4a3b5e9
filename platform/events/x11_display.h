#pragma once

// A connection to an X server that no fault of the server can end the process with. Xlib's
// default handlers exit on an X protocol error and on a lost connection, which would take every
// phone session down with the input layer; here a protocol error is noted against the requests
// that caused it, a lost connection is noted and closed, and the next use opens a new connection
// when the server is back. Handlers for other connections of the process (a toolkit's) are kept
// and still called for those connections.
//
// Not thread-safe: the owner serialises every use of one X11Display and its Display.

#include <X11/Xlib.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "src/result.h"

namespace tavrinel::platform {

class X11Display {
 public:
  // Checks a freshly opened connection (for example for an extension the owner needs).
  using Check = std::function<Result<void>(Display*)>;

  // Opens the server named `name` (the DISPLAY variable when empty). An error when it cannot be
  // reached or `check` refuses it.
  static Result<std::unique_ptr<X11Display>> open(std::string_view name, Check check);

  ~X11Display();
  X11Display(const X11Display&) = delete;
  X11Display& operator=(const X11Display&) = delete;

  // The connection; when the last one was lost, a new one is opened first. Nullptr while the
  // server cannot be reached (each call tries again).
  Display* get();

  // Sends every queued request and waits until the server has handled them. False when the
  // server refused any request since the last sync, or the connection is lost.
  bool sync();

  // True once the connection in use was lost (until `get` opens a new one).
  bool lost() const;

  // Counts the connections opened; it changes when a lost connection is replaced, so that what
  // belonged to the old server (keys held down, keycodes borrowed) is forgotten.
  std::uint64_t generation() const { return generation_; }

  struct Flags;

 private:
  X11Display(std::string name, Check check);
  Result<void> connect();
  void disconnect();

  std::string name_;
  Check check_;
  Display* display_ = nullptr;
  std::shared_ptr<Flags> flags_;
  std::uint64_t generation_ = 0;
};

}  // namespace tavrinel::platform
