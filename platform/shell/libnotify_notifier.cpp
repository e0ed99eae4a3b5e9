/*
 * Shows desktop notifications through libnotify, which is started by the first notification
 * instead of at construction.
 */
#include "platform/shell/libnotify_notifier.h"

#include <libnotify/notify.h>

#include <string>

namespace tavrinel::platform {
namespace {

class LibnotifyNotifier final : public Notifier {
 public:
  explicit LibnotifyNotifier(std::string_view app_name) : app_name_(app_name) {}

  Result<void> notify(std::string_view title, std::string_view body) override {
    // The library's state is process-wide, so another user may have started it already; a failed
    // start is tried again on the next call.
    if (!notify_is_initted() && !notify_init(app_name_.c_str())) {
      return make_error("libnotify cannot start");
    }
    // A string_view need not end in a null byte, which the C functions rely on.
    const std::string t(title);
    const std::string b(body);
    NotifyNotification* n = notify_notification_new(t.c_str(), b.c_str(), nullptr);
    GError* error = nullptr;
    const bool shown = notify_notification_show(n, &error);
    g_object_unref(n);
    if (!shown) {
      // The text is copied before the error that owns it is freed.
      std::string message = error ? error->message : "the notification was not shown";
      if (error) {
        g_error_free(error);
      }
      return make_error(std::move(message));
    }
    return {};
  }

 private:
  std::string app_name_;
};

}  // namespace

std::unique_ptr<Notifier> make_libnotify_notifier(std::string_view app_name) {
  return std::make_unique<LibnotifyNotifier>(app_name);
}

}  // namespace tavrinel::platform
