#pragma once

// The module-wide state behind the C interface, and the services it uses. Tests replace the
// services with fakes; the renderer replaces the face.

#include "platform/bundle_info/bundle_info.h"
#include "platform/login_item/login_item.h"
#include "platform/notifications/notification_center.h"
#include "platform/os_version/os_version.h"
#include "popover/popover.h"
#include "popover/popover_face.h"

#include <memory>

namespace tavrinel::popover {

// The popover exists from this system version on.
inline constexpr platform::OsVersion kPopoverMinimumVersion{13, 0, 0};

struct Services {
  std::shared_ptr<platform::OsVersionSource> os_version;
  std::shared_ptr<platform::LoginItemService> login_item;
  std::shared_ptr<platform::NotificationCenter> notifications;
  std::shared_ptr<platform::BundleInfoSource> bundle;
  FaceFactory make_face;
};

// The Linux services, made on first use: the OS version layer, the XDG autostart entry,
// libnotify (a click on a notification shows the popover on the main thread) and the
// installed application's bundle facts, with the GTK face (status item and panel).
Services linux_services();

// The services in use: linux_services() until replaced. Any thread.
Services current_services();
void use_services(Services services);

// The controller made by the last successful tavrinel_popover_init; null before. Main thread.
Popover* shared_popover();
// Back to the state before any tavrinel_popover_init: no controller, no callback. For tests; the
// helper itself never clears them. Main thread.
void reset_module();

// Shows the popover as tavrinel_popover_show does, from the main thread's loop, when the queued
// work runs (a click on the pairing notification).
void show_popover_later();

}  // namespace tavrinel::popover
