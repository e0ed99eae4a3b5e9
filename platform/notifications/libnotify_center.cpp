#include "platform/notifications/notification_center.h"

#include "src/utf8_text.h"

#include <gio/gio.h>
#include <libnotify/notify.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>

namespace tavrinel::platform {
namespace {

constexpr const char* kServerName = "org.freedesktop.Notifications";
constexpr const char* kDefaultAction = "default";
constexpr const char* kDefaultActionLabel = "Open";
// The freedesktop sound theme's name for the sound of an incoming message.
constexpr const char* kDefaultSound = "message-new-instant";
constexpr auto kFirstAnswerLimit = std::chrono::seconds(2);

class LibnotifyCenter final : public NotificationCenter {
 public:
  LibnotifyCenter(std::string app_name, std::string desktop_entry,
                  NotificationActivated on_activated)
      : app_name_(std::move(app_name)),
        desktop_entry_(std::move(desktop_entry)),
        on_activated_(std::move(on_activated)),
        context_(g_main_context_new()),
        loop_(g_main_loop_new(context_, FALSE)) {
    thread_ = std::thread([this] { run(); });
  }

  ~LibnotifyCenter() override {
    queue(
        [](gpointer loop) -> gboolean {
          g_main_loop_quit(static_cast<GMainLoop*>(loop));
          return G_SOURCE_REMOVE;
        },
        loop_, nullptr);
    thread_.join();
    g_main_loop_unref(loop_);
    g_main_context_unref(context_);
  }

  bool post(std::string_view title, std::string_view body) override {
    {
      std::unique_lock lock(mutex_);
      answered_.wait_for(lock, kFirstAnswerLimit, [this] { return server_known_; });
      if (!server_present_) {
        return false;
      }
    }
    auto* job = new PostJob{this, utf8_lossy(title), utf8_lossy(body)};
    queue(&LibnotifyCenter::show, job, [](gpointer data) { delete static_cast<PostJob*>(data); });
    return true;
  }

 private:
  struct PostJob {
    LibnotifyCenter* center;
    std::string title;
    std::string body;
  };

  // Queues work for the centre's thread. Always queued, never run by the caller, even while the
  // thread is not yet (or no longer) running its loop.
  void queue(GSourceFunc work, gpointer data, GDestroyNotify destroy) {
    GSource* source = g_idle_source_new();
    g_source_set_callback(source, work, data, destroy);
    g_source_attach(source, context_);
    g_source_unref(source);
  }

  // The centre's thread: everything libnotify does happens here, on this thread's own context.
  void run() {
    g_main_context_push_thread_default(context_);
    notify_init(app_name_.c_str());
    guint watch =
        g_bus_watch_name(G_BUS_TYPE_SESSION, kServerName, G_BUS_NAME_WATCHER_FLAGS_AUTO_START,
                         &LibnotifyCenter::appeared, &LibnotifyCenter::vanished, this, nullptr);
    g_main_loop_run(loop_);
    g_bus_unwatch_name(watch);
    // Posts still queued go out while libnotify is set up; then what the bus connection queued
    // for the unwatch and the released notifications finishes before the context goes.
    drain();
    for (NotifyNotification* notification : live_) {
      g_signal_handlers_disconnect_by_data(notification, this);
      g_object_unref(notification);
    }
    live_.clear();
    notify_uninit();
    drain();
    g_main_context_pop_thread_default(context_);
  }

  void drain() {
    while (g_main_context_iteration(context_, FALSE)) {
    }
  }

  void set_server(bool present) {
    std::lock_guard lock(mutex_);
    server_present_ = present;
    server_known_ = true;
    answered_.notify_all();
  }

  static void appeared(GDBusConnection*, const gchar*, const gchar*, gpointer self) {
    static_cast<LibnotifyCenter*>(self)->set_server(true);
  }
  static void vanished(GDBusConnection*, const gchar*, gpointer self) {
    static_cast<LibnotifyCenter*>(self)->set_server(false);
  }

  static gboolean show(gpointer data) {
    auto* job = static_cast<PostJob*>(data);
    LibnotifyCenter* self = job->center;
    NotifyNotification* notification =
        notify_notification_new(job->title.c_str(), job->body.c_str(), nullptr);
    notify_notification_set_hint(notification, "sound-name", g_variant_new_string(kDefaultSound));
    if (!self->desktop_entry_.empty()) {
      notify_notification_set_hint(notification, "desktop-entry",
                                   g_variant_new_string(self->desktop_entry_.c_str()));
    }
    notify_notification_add_action(notification, kDefaultAction, kDefaultActionLabel,
                                   &LibnotifyCenter::action, self, nullptr);
    g_signal_connect(notification, "closed", G_CALLBACK(&LibnotifyCenter::closed), self);
    GError* error = nullptr;
    if (!notify_notification_show(notification, &error)) {
      // The server went away after the post was accepted: nothing is shown, as when the user
      // has turned notifications off.
      g_clear_error(&error);
      g_object_unref(notification);
      return G_SOURCE_REMOVE;
    }
    self->live_.insert(notification);
    return G_SOURCE_REMOVE;
  }

  static void action(NotifyNotification*, char*, gpointer self) {
    auto* center = static_cast<LibnotifyCenter*>(self);
    if (center->on_activated_) {
      center->on_activated_();
    }
  }

  static void closed(NotifyNotification* notification, gpointer self) {
    auto* center = static_cast<LibnotifyCenter*>(self);
    if (center->live_.erase(notification) != 0) {
      g_signal_handlers_disconnect_by_data(notification, self);
      g_object_unref(notification);
    }
  }

  std::string app_name_;
  std::string desktop_entry_;
  NotificationActivated on_activated_;
  GMainContext* context_;
  GMainLoop* loop_;
  std::thread thread_;
  std::mutex mutex_;
  std::condition_variable answered_;
  bool server_known_ = false;
  bool server_present_ = false;
  std::set<NotifyNotification*> live_;  // shown and not yet closed; the centre's thread only
};

}  // namespace

std::unique_ptr<NotificationCenter> make_libnotify_center(std::string app_name,
                                                          std::string desktop_entry,
                                                          NotificationActivated on_activated) {
  return std::make_unique<LibnotifyCenter>(std::move(app_name), std::move(desktop_entry),
                                           std::move(on_activated));
}

}  // namespace tavrinel::platform
