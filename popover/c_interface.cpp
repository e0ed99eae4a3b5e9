// The exported C functions. No exception leaves them: a failure inside counts as the function's
// refusal (false, or nothing done).

#include "popover/tavrinel_popover.h"

#include "popover/events.h"
#include "popover/gtk_face.h"
#include "popover/module.h"
#include "popover/snapshot.h"
#include "popover/status_icon.h"
#include "src/app_names.h"
#include "src/utf8_text.h"

#include <glib.h>

#include <chrono>
#include <cstring>
#include <mutex>

namespace tavrinel::popover {
namespace {

// The longest a quit waits for the notification server to close the notifications.
constexpr std::chrono::milliseconds kQuitCloseLimit{2'000};

// Guards g_services alone. Callers copy what they need under the lock and use the copy after
// releasing it, so a slow call into a service does not hold up another thread that wants the
// services.
std::mutex g_services_mutex;
std::optional<Services> g_services;  // made on first use

// Main thread only, like everything that touches the popover.
std::unique_ptr<Popover> g_shared_popover;

// The gate of the popover and login-item functions: below kPopoverMinimumVersion they do nothing
// or answer false. The notification functions do not ask it.
bool popover_system(const Services& services) {
  return services.os_version->version() >= kPopoverMinimumVersion;
}

}  // namespace

Services linux_services() {
  Services services;
  services.os_version = platform::make_linux_os_version_source();
  services.login_item = platform::make_xdg_login_item_service();
  // The notification centre gets show_popover_later and not a direct show: that function only
  // queues work for the main loop, so it does not matter which thread the centre calls it from.
  services.notifications =
      platform::make_libnotify_center(std::string(kDisplayName), show_popover_later);
  services.bundle = platform::make_linux_bundle_info_source();
  services.make_face = make_gtk_face;
  return services;
}

// Hands out a copy, so a later use_services changes what the next caller gets and not a call
// already under way. If making the services throws, g_services stays empty and the next call tries
// again.
Services current_services() {
  std::lock_guard lock(g_services_mutex);
  if (!g_services) {
    g_services = linux_services();
  }
  return *g_services;
}

void use_services(Services services) {
  std::lock_guard lock(g_services_mutex);
  g_services = std::move(services);
}

Popover* shared_popover() {
  return g_shared_popover.get();
}

// Destroys the popover, and its face with it, before the callback slot is emptied. The services
// stay as they are.
void reset_module() {
  g_shared_popover.reset();
  set_event_callback(nullptr);
}

void show_popover_later() {
  // GLib allows g_idle_add from any thread and runs the function in the default main loop.
  // G_SOURCE_REMOVE makes it run once per call; if the popover is gone by then, the show finds a
  // null pointer and returns.
  g_idle_add(
      [](gpointer) -> gboolean {
        tavrinel_popover_show();
        return G_SOURCE_REMOVE;
      },
      nullptr);
}

}  // namespace tavrinel::popover

using namespace tavrinel;
using namespace tavrinel::popover;

extern "C" {

bool tavrinel_popover_init(tavrinel_event_callback callback, const uint8_t* png, intptr_t len) {
  try {
    Services services = current_services();
    const platform::OsVersion system = services.os_version->version();
    // The version check and the icon decoding come before any change of state, so a refusal or an
    // exception there leaves the earlier popover and callback in place.
    if (system < kPopoverMinimumVersion) {
      return false;
    }
    Image icon = decode_status_icon(png, static_cast<std::int64_t>(len));
    set_event_callback(callback);
    // The previous controller goes first: its status item holds the item's place on the bus,
    // where the new one must be published.
    g_shared_popover.reset();
    g_shared_popover = std::make_unique<Popover>(services.make_face, icon, system);
    return true;
  } catch (...) {
    return false;
  }
}

void tavrinel_popover_update(const char* json) {
  if (json == nullptr || g_shared_popover == nullptr) {
    return;
  }
  try {
    if (!popover_system(current_services())) {
      return;
    }
    // Read as UTF-8, bad sequences replaced, as the text is then decoded.
    std::optional<Snapshot> snapshot = decode_snapshot(utf8_lossy(json));
    // A text that does not decode gives no snapshot, and the model keeps what the last good update
    // put there.
    if (snapshot) {
      g_shared_popover->model().apply(std::move(*snapshot));
    }
  } catch (...) {
  }
}

void tavrinel_popover_toggle(void) {
  if (g_shared_popover == nullptr) {
    return;
  }
  try {
    if (popover_system(current_services())) {
      g_shared_popover->toggle();
    }
  } catch (...) {
  }
}

// Unlike a toggle, a show is not held back shortly after a hide and reports no Opened event.
void tavrinel_popover_show(void) {
  if (g_shared_popover == nullptr) {
    return;
  }
  try {
    if (popover_system(current_services())) {
      g_shared_popover->show();
    }
  } catch (...) {
  }
}

void tavrinel_popover_hide(void) {
  if (g_shared_popover == nullptr) {
    return;
  }
  try {
    if (popover_system(current_services())) {
      g_shared_popover->hide();
    }
  } catch (...) {
  }
}

bool tavrinel_login_item_enabled(void) {
  try {
    Services services = current_services();
    return popover_system(services) &&
           services.login_item->status() == platform::LoginItemStatus::Enabled;
  } catch (...) {
    return false;
  }
}

bool tavrinel_login_item_set(bool on) {
  try {
    Services services = current_services();
    if (!popover_system(services)) {
      return false;
    }
    platform::LoginItemService& item = *services.login_item;
    if (!on) {
      return item.unregister_app().ok();
    }
    if (!item.register_app().ok()) {
      return false;
    }
    // A registration that still waits for the user's approval counts as success; the settings are
    // opened so that the approval can be given there.
    if (item.status() == platform::LoginItemStatus::RequiresApproval) {
      item.open_login_items_settings();
    }
    return true;
  } catch (...) {
    return false;
  }
}

bool tavrinel_notify(const char* title, const char* body) {
  return tavrinel_notify_tagged("", title, body);
}

// An empty tag is allowed, which is how tavrinel_notify posts; a null one is refused. Posting also
// needs an application bundle with a non-empty identifier.
bool tavrinel_notify_tagged(const char* tag, const char* title, const char* body) {
  if (tag == nullptr || title == nullptr || body == nullptr) {
    return false;
  }
  try {
    Services services = current_services();
    platform::BundleInfo bundle = services.bundle->info();
    if (!bundle.application_bundle || !bundle.identifier || bundle.identifier->empty()) {
      return false;
    }
    return services.notifications->post(tag, title, body);
  } catch (...) {
    return false;
  }
}

void tavrinel_notify_withdraw(const char* tag) {
  if (tag == nullptr) {
    return;
  }
  try {
    current_services().notifications->withdraw(tag);
  } catch (...) {
    return;
  }
}

void tavrinel_notify_withdraw_all(void) {
  try {
    std::shared_ptr<platform::NotificationCenter> center;
    {
      // Nothing was posted before the services were made; none are made for the quit.
      std::lock_guard lock(g_services_mutex);
      if (!g_services) {
        return;
      }
      // Only the pointer is taken under the lock. The wait of up to two seconds happens after the
      // lock is released, and the shared pointer keeps the centre alive through it even if
      // use_services swaps the services meanwhile.
      center = g_services->notifications;
    }
    center->withdraw_all(kQuitCloseLimit);
  } catch (...) {
    return;
  }
}

}  // extern "C"
