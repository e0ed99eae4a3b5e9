#include "platform/events/x11_display.h"

#include <unistd.h>

#include <atomic>
#include <map>
#include <mutex>
#include <vector>

namespace tavrinel::platform {

struct X11Display::Flags {
  std::atomic<bool> refused{false};
  std::atomic<bool> lost{false};
};

namespace {

// The connections of X11Display objects and the handlers that were in place before ours. Xlib
// calls the handlers while it holds the display's own lock; the registry's lock is never held
// around an Xlib call, so the two cannot wait for each other.
struct Registry {
  std::mutex mutex;
  std::map<Display*, std::shared_ptr<X11Display::Flags>> displays;
  XErrorHandler previous_error = nullptr;
  XIOErrorHandler previous_io_error = nullptr;
};

Registry& registry() {
  static Registry* const instance = new Registry;  // used by handlers until the process ends
  return *instance;
}

std::shared_ptr<X11Display::Flags> flags_of(Display* display) {
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  const auto found = r.displays.find(display);
  return found == r.displays.end() ? nullptr : found->second;
}

int on_error(Display* display, XErrorEvent* event) {
  if (const auto flags = flags_of(display)) {
    flags->refused = true;
    return 0;
  }
  XErrorHandler previous = nullptr;
  {
    Registry& r = registry();
    std::lock_guard lock(r.mutex);
    previous = r.previous_error;
  }
  return previous != nullptr ? previous(display, event) : 0;
}

int on_io_error(Display* display) {
  if (const auto flags = flags_of(display)) {
    flags->lost = true;
    return 0;
  }
  XIOErrorHandler previous = nullptr;
  {
    Registry& r = registry();
    std::lock_guard lock(r.mutex);
    previous = r.previous_io_error;
  }
  return previous != nullptr ? previous(display) : 0;
}

// Called after the I/O error handler for our connections only: returning (instead of Xlib's
// default exit) leaves the connection marked broken, and every later call on it does nothing.
void on_io_error_exit(Display*, void*) {}

// Puts our handlers in place, keeping the ones they replace for other connections. A toolkit
// that sets its own handlers later replaces ours, so this runs at every connection.
void install_handlers() {
  const XErrorHandler error = XSetErrorHandler(on_error);
  const XIOErrorHandler io_error = XSetIOErrorHandler(on_io_error);
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  if (error != on_error) {
    r.previous_error = error;
  }
  if (io_error != on_io_error) {
    r.previous_io_error = io_error;
  }
}

// A connection whose server was lost cannot be closed: once its I/O error handler has returned,
// Xlib keeps the display locked, and XCloseDisplay from any other thread waits forever. Its
// socket is closed and the display record kept until the process ends (one per lost server).
void abandon(Display* display) {
  static std::mutex* const mutex = new std::mutex;
  static std::vector<Display*>* const abandoned = new std::vector<Display*>;
  close(ConnectionNumber(display));
  std::lock_guard lock(*mutex);
  abandoned->push_back(display);
}

}  // namespace

X11Display::X11Display(std::string name, Check check)
    : name_(std::move(name)), check_(std::move(check)) {}

Result<std::unique_ptr<X11Display>> X11Display::open(std::string_view name, Check check) {
  std::unique_ptr<X11Display> display(new X11Display(std::string(name), std::move(check)));
  if (Result<void> connected = display->connect(); !connected) {
    return connected.error();
  }
  return display;
}

X11Display::~X11Display() {
  disconnect();
}

Result<void> X11Display::connect() {
  install_handlers();
  Display* display = XOpenDisplay(name_.empty() ? nullptr : name_.c_str());
  if (display == nullptr) {
    return make_error("cannot open the X display " +
                      (name_.empty() ? std::string("named by DISPLAY") : name_));
  }
  XSetIOErrorExitHandler(display, on_io_error_exit, nullptr);
  auto flags = std::make_shared<Flags>();
  {
    Registry& r = registry();
    std::lock_guard lock(r.mutex);
    r.displays[display] = flags;
  }
  display_ = display;
  flags_ = std::move(flags);
  if (check_) {
    if (Result<void> checked = check_(display); !checked) {
      disconnect();
      return checked;
    }
  }
  ++generation_;
  return {};
}

void X11Display::disconnect() {
  if (display_ == nullptr) {
    return;
  }
  if (flags_->lost) {
    abandon(display_);
  } else {
    XCloseDisplay(display_);
  }
  // Only now, since closing may still report errors to the handlers. A connection opened
  // meanwhile may have been given the same address; its entry stays.
  {
    Registry& r = registry();
    std::lock_guard lock(r.mutex);
    const auto found = r.displays.find(display_);
    if (found != r.displays.end() && found->second == flags_) {
      r.displays.erase(found);
    }
  }
  display_ = nullptr;
  flags_.reset();
}

Display* X11Display::get() {
  if (display_ != nullptr && flags_->lost) {
    disconnect();
  }
  if (display_ == nullptr && !connect()) {
    return nullptr;
  }
  return display_;
}

bool X11Display::lost() const {
  return display_ == nullptr || flags_->lost;
}

bool X11Display::sync() {
  if (display_ == nullptr) {
    return false;
  }
  XSync(display_, False);
  const bool refused = flags_->refused.exchange(false);
  return !refused && !flags_->lost;
}

}  // namespace tavrinel::platform
