#pragma once

// The system's notification centre, for the pairing notification. On Linux a notification server
// on the session bus (org.freedesktop.Notifications), reached through libnotify.

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace tavrinel::platform {

class NotificationCenter {
 public:
  virtual ~NotificationCenter() = default;
  // Posts a notification with the title, the body and the default sound, without waiting for it
  // to be shown: callable from any thread, also from a worker of the asynchronous run time. False
  // when it cannot be posted at all (no notification server answers); true once it is on its way.
  // Texts that are not UTF-8 have their bad sequences replaced by U+FFFD. A non-empty `tag` names
  // the notification for `withdraw`.
  virtual bool post(std::string_view tag, std::string_view title, std::string_view body) = 0;
  // Closes the notification posted under `tag` once what it asks about is gone: a shown one
  // leaves the screen, one not yet shown never shows. Any thread; never waits.
  virtual void withdraw(std::string_view tag) = 0;
  // Closes every notification posted under a tag that is still on the screen or on its way, as
  // the helper quits, and waits until the server has answered each close, or `limit` has passed
  // since the close was asked: a silent server holds the caller about that long, and never more
  // than a second longer. Any thread but the centre's own.
  virtual void withdraw_all(std::chrono::milliseconds limit) = 0;
};

// Called when the user clicks a notification that this centre posted; runs on the centre's own
// thread, so it only hands work on.
using NotificationActivated = std::function<void()>;

// libnotify on a thread of its own, which alone talks to the server, so no caller ever waits for
// a D-Bus reply. Whether a server answers is learned there beforehand: at start and each time a
// server takes the bus name (the bus is asked to start an activatable one), the centre asks it
// for its information, and a server counts once it has answered, within 2 s. A post never waits:
// until a server has answered, and after it goes, it gives false. Each notification carries the
// helper's own icon, with the outline the status item's pixels have, as its image.
std::unique_ptr<NotificationCenter> make_libnotify_center(std::string app_name,
                                                          NotificationActivated on_activated);

}  // namespace tavrinel::platform
