#include "platform/notifications/notification_center.h"

#include "platform/tray/status_item.h"
#include "src/utf8_text.h"

#include <gio/gio.h>
#include <libnotify/notify.h>

#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <thread>

// Generated at build time from icons/tray.png (as is): the status item's template image.
std::span<const std::uint8_t> tavrinel_embedded_notification_icon();

namespace tavrinel::platform {
namespace {

constexpr const char* kServerName = "org.freedesktop.Notifications";
constexpr const char* kServerPath = "/org/freedesktop/Notifications";
constexpr const char* kDefaultAction = "default";
constexpr const char* kDefaultActionLabel = "Open";
// The freedesktop sound theme's name for the sound of an incoming message.
constexpr const char* kDefaultSound = "message-new-instant";
// The longest the centre waits for the server's answer when it asks whether one is there.
constexpr int kServerAnswerLimitMs = 2'000;

// The helper's own icon as a notification's "image-data" (width, height, row stride, alpha,
// bits per sample, channels, pixels), or null when it cannot be read. The helper installs no
// desktop entry or icon-theme icon that a server could find by name, so the picture itself goes
// with each notification: the template image with the status item's outline, since servers draw
// it on their own light or dark background as it is.
GVariant* helper_icon() {
  const std::span<const std::uint8_t> png = tavrinel_embedded_notification_icon();
  GInputStream* stream =
      g_memory_input_stream_new_from_data(png.data(), static_cast<gssize>(png.size()), nullptr);
  GdkPixbuf* decoded = gdk_pixbuf_new_from_stream(stream, nullptr, nullptr);
  g_object_unref(stream);
  if (decoded == nullptr) {
    return nullptr;
  }
  GdkPixbuf* icon = gdk_pixbuf_add_alpha(decoded, FALSE, 0, 0, 0);
  g_object_unref(decoded);
  RgbaIcon rgba{gdk_pixbuf_get_width(icon), gdk_pixbuf_get_height(icon), {}};
  const auto row = static_cast<std::size_t>(rgba.width) * 4;
  const int stride = gdk_pixbuf_get_rowstride(icon);
  const guchar* pixels = gdk_pixbuf_read_pixels(icon);
  for (int y = 0; y < rgba.height; ++y) {
    const guchar* line = pixels + static_cast<std::size_t>(y) * stride;
    rgba.rgba.insert(rgba.rgba.end(), line, line + row);
  }
  g_object_unref(icon);
  const RgbaIcon outlined = outlined_template_image(rgba);
  if (outlined.rgba.empty()) {
    return nullptr;
  }
  GVariant* bytes =
      g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, outlined.rgba.data(), outlined.rgba.size(), 1);
  return g_variant_ref_sink(g_variant_new("(iiibii@ay)", outlined.width, outlined.height,
                                          static_cast<int>(row), TRUE, 8, 4, bytes));
}

// Whether the server reads a notification's body as markup, as it says among its capabilities.
bool reads_body_markup() {
  GList* capabilities = notify_get_server_caps();
  bool markup = false;
  for (GList* node = capabilities; node != nullptr; node = node->next) {
    markup = markup || std::string_view(static_cast<const char*>(node->data)) == "body-markup";
  }
  g_list_free_full(capabilities, g_free);
  return markup;
}

std::string markup_escaped(const std::string& text) {
  gchar* escaped = g_markup_escape_text(text.c_str(), static_cast<gssize>(text.size()));
  std::string result(escaped);
  g_free(escaped);
  return result;
}

class LibnotifyCenter final : public NotificationCenter {
 public:
  LibnotifyCenter(std::string app_name, NotificationActivated on_activated)
      : app_name_(std::move(app_name)),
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

  bool post(std::string_view tag, std::string_view title, std::string_view body) override {
    {
      std::lock_guard lock(mutex_);
      if (!server_answers_) {
        return false;
      }
    }
    auto* job = new PostJob{this, std::string(tag), utf8_lossy(title), utf8_lossy(body)};
    queue(&LibnotifyCenter::show, job, [](gpointer data) { delete static_cast<PostJob*>(data); });
    return true;
  }

  void withdraw(std::string_view tag) override {
    if (tag.empty()) {
      return;
    }
    auto* job = new PostJob{this, std::string(tag), {}, {}};
    queue(&LibnotifyCenter::close, job, [](gpointer data) { delete static_cast<PostJob*>(data); });
  }

  // Each close is a call with `limit` for its answer, so a silent server ends the wait through
  // the calls' own time-outs; the wait's own limit is one second longer, for a centre's thread
  // held up in a post to a server gone silent.
  void withdraw_all(std::chrono::milliseconds limit) override {
    auto closing = std::make_shared<Closing>();
    auto* job = new CloseAllJob{this, closing, limit};
    queue(&LibnotifyCenter::close_all, job,
          [](gpointer data) { delete static_cast<CloseAllJob*>(data); });
    std::unique_lock lock(closing->mutex);
    closing->answered.wait_for(lock, limit + std::chrono::seconds(1),
                               [&closing] { return closing->left == 0; });
  }

 private:
  struct PostJob {
    LibnotifyCenter* center;
    std::string tag;
    std::string title;
    std::string body;
  };

  // The closes of a withdraw_all still without the server's answer, the job that sends them
  // counted as one until it has run.
  struct Closing {
    std::mutex mutex;
    std::condition_variable answered;
    int left = 1;

    void one_answered() {
      std::lock_guard lock(mutex);
      if (--left == 0) {
        answered.notify_all();
      }
    }
  };

  struct CloseAllJob {
    LibnotifyCenter* center;
    std::shared_ptr<Closing> closing;
    std::chrono::milliseconds limit;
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
    icon_ = helper_icon();
    guint watch =
        g_bus_watch_name(G_BUS_TYPE_SESSION, kServerName, G_BUS_NAME_WATCHER_FLAGS_AUTO_START,
                         &LibnotifyCenter::appeared, &LibnotifyCenter::vanished, this, nullptr);
    g_main_loop_run(loop_);
    g_bus_unwatch_name(watch);
    forget_server();
    // Posts still queued go out while libnotify is set up; then what the bus connection queued
    // for the unwatch and the released notifications finishes before the context goes.
    drain();
    for (NotifyNotification* notification : live_) {
      g_signal_handlers_disconnect_by_data(notification, this);
      g_object_unref(notification);
    }
    live_.clear();
    tagged_.clear();
    notify_uninit();
    drain();
    if (icon_ != nullptr) {
      g_variant_unref(icon_);
    }
    g_main_context_pop_thread_default(context_);
  }

  void drain() {
    while (g_main_context_iteration(context_, FALSE)) {
    }
  }

  // Whether a server answers is learned here, before any post needs it: each time a server takes
  // the name, the centre asks it for its information, and the server counts once it has answered.
  // A server that holds the name and does not answer within the limit counts as none, so no post
  // waits on it, and is asked again: one that was only busy (a loaded machine, a desktop still
  // starting) is found once it answers.
  static void appeared(GDBusConnection* bus, const gchar*, const gchar*, gpointer data) {
    auto* self = static_cast<LibnotifyCenter*>(data);
    self->forget_server();
    self->asking_ = g_cancellable_new();
    ask(bus, self);
  }

  static void ask(GDBusConnection* bus, LibnotifyCenter* self) {
    g_dbus_connection_call(bus, kServerName, kServerPath, kServerName, "GetServerInformation",
                           nullptr, G_VARIANT_TYPE("(ssss)"), G_DBUS_CALL_FLAGS_NONE,
                           kServerAnswerLimitMs, self->asking_, &LibnotifyCenter::answered, self);
  }

  static void answered(GObject* bus, GAsyncResult* result, gpointer data) {
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(bus), result, &error);
    if (g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED)) {
      // The server went or came again since: the centre is gone or asks anew.
      g_error_free(error);
      return;
    }
    auto* self = static_cast<LibnotifyCenter*>(data);
    if (g_error_matches(error, G_IO_ERROR, G_IO_ERROR_TIMED_OUT)) {
      g_error_free(error);
      ask(G_DBUS_CONNECTION(bus), self);
      return;
    }
    g_clear_error(&error);
    g_clear_object(&self->asking_);
    if (reply != nullptr) {
      g_variant_unref(reply);
    }
    std::lock_guard lock(self->mutex_);
    self->server_answers_ = reply != nullptr;
  }

  static void vanished(GDBusConnection*, const gchar*, gpointer data) {
    static_cast<LibnotifyCenter*>(data)->forget_server();
  }

  void forget_server() {
    if (asking_ != nullptr) {
      g_cancellable_cancel(asking_);
      g_clear_object(&asking_);
    }
    std::lock_guard lock(mutex_);
    server_answers_ = false;
  }

  static gboolean show(gpointer data) {
    auto* job = static_cast<PostJob*>(data);
    LibnotifyCenter* self = job->center;
    // A server that reads the body as markup would take a phone named "Tom & Ann" for broken
    // markup: the plain text goes to it escaped, and as it is to one that shows it as text.
    const std::string body = reads_body_markup() ? markup_escaped(job->body) : job->body;
    NotifyNotification* notification =
        notify_notification_new(job->title.c_str(), body.c_str(), nullptr);
    notify_notification_set_hint(notification, "sound-name", g_variant_new_string(kDefaultSound));
    if (self->icon_ != nullptr) {
      notify_notification_set_hint(notification, "image-data", self->icon_);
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
    if (!job->tag.empty()) {
      self->tagged_[job->tag] = notification;
    }
    return G_SOURCE_REMOVE;
  }

  // Jobs run in the order queued, so a notification is shown before its withdrawal comes. The
  // server is asked to close it without waiting for its answer: a server that hangs holds no
  // later post.
  static gboolean close(gpointer data) {
    auto* job = static_cast<PostJob*>(data);
    LibnotifyCenter* self = job->center;
    const auto found = self->tagged_.find(job->tag);
    if (found == self->tagged_.end()) {
      return G_SOURCE_REMOVE;
    }
    NotifyNotification* notification = found->second;
    self->tagged_.erase(found);
    send_close(notification, std::chrono::milliseconds(kServerAnswerLimitMs), nullptr);
    return G_SOURCE_REMOVE;
  }

  // Every tagged notification still shown is closed; each answer, or its failure, is counted.
  static gboolean close_all(gpointer data) {
    auto* job = static_cast<CloseAllJob*>(data);
    LibnotifyCenter* self = job->center;
    for (const auto& [tag, notification] : self->tagged_) {
      {
        std::lock_guard lock(job->closing->mutex);
        ++job->closing->left;
      }
      send_close(notification, job->limit, new std::shared_ptr<Closing>(job->closing));
    }
    self->tagged_.clear();
    job->closing->one_answered();
    return G_SOURCE_REMOVE;
  }

  // Asks the server to close the notification; `closing`, when given, hears of the answer.
  static void send_close(NotifyNotification* notification, std::chrono::milliseconds limit,
                         std::shared_ptr<Closing>* closing) {
    gint id = 0;
    g_object_get(notification, "id", &id, nullptr);
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    if (bus == nullptr) {
      if (closing != nullptr) {
        (*closing)->one_answered();
        delete closing;
      }
      return;
    }
    g_dbus_connection_call(bus, kServerName, kServerPath, kServerName, "CloseNotification",
                           g_variant_new("(u)", static_cast<guint32>(id)), nullptr,
                           G_DBUS_CALL_FLAGS_NONE, static_cast<int>(limit.count()), nullptr,
                           &LibnotifyCenter::close_answered, closing);
    g_object_unref(bus);
  }

  static void close_answered(GObject* bus, GAsyncResult* result, gpointer data) {
    GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(bus), result, nullptr);
    if (reply != nullptr) {
      g_variant_unref(reply);
    }
    if (auto* closing = static_cast<std::shared_ptr<Closing>*>(data)) {
      (*closing)->one_answered();
      delete closing;
    }
  }

  static void action(NotifyNotification*, char*, gpointer self) {
    auto* center = static_cast<LibnotifyCenter*>(self);
    if (center->on_activated_) {
      center->on_activated_();
    }
  }

  static void closed(NotifyNotification* notification, gpointer self) {
    auto* center = static_cast<LibnotifyCenter*>(self);
    std::erase_if(center->tagged_, [&](const auto& entry) { return entry.second == notification; });
    if (center->live_.erase(notification) != 0) {
      g_signal_handlers_disconnect_by_data(notification, self);
      g_object_unref(notification);
    }
  }

  std::string app_name_;
  NotificationActivated on_activated_;
  GMainContext* context_;
  GMainLoop* loop_;
  std::thread thread_;
  std::mutex mutex_;
  bool server_answers_ = false;  // guarded by mutex_
  // The centre's thread only:
  GCancellable* asking_ = nullptr;      // the question to the server now out
  GVariant* icon_ = nullptr;            // the helper's icon, or null when it cannot be read
  std::set<NotifyNotification*> live_;  // shown and not yet closed
  std::map<std::string, NotifyNotification*> tagged_;  // the live ones posted with a tag
};

}  // namespace

std::unique_ptr<NotificationCenter> make_libnotify_center(std::string app_name,
                                                          NotificationActivated on_activated) {
  return std::make_unique<LibnotifyCenter>(std::move(app_name), std::move(on_activated));
}

}  // namespace tavrinel::platform
