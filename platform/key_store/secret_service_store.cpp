#include "platform/key_store/key_store.h"

#include "platform/key_store/prompter_windows.h"

#include <glib-unix.h>
#include <libsecret/secret.h>
#include <poll.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace tavrinel::platform {
namespace {

// A generic password: found by its "service" and "account" attributes alone.
const SecretSchema kGenericPassword = {"org.freedesktop.Secret.Generic",
                                       SECRET_SCHEMA_DONT_MATCH_NAME,
                                       {
                                           {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                           {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                           {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
                                       },
                                       0,
                                       nullptr,
                                       nullptr,
                                       nullptr,
                                       nullptr,
                                       nullptr,
                                       nullptr,
                                       nullptr};

constexpr const char* kContentType = "application/octet-stream";
constexpr const char* kSecretServiceName = "org.freedesktop.secrets";
constexpr const char* kServicePath = "/org/freedesktop/secrets";
constexpr const char* kServiceInterface = "org.freedesktop.Secret.Service";
constexpr const char* kCollectionInterface = "org.freedesktop.Secret.Collection";
constexpr const char* kItemInterface = "org.freedesktop.Secret.Item";
constexpr const char* kPromptInterface = "org.freedesktop.Secret.Prompt";
constexpr const char* kPropertiesInterface = "org.freedesktop.DBus.Properties";

// One call's limit: a cancellable that a watchdog thread cancels once the limit has passed, so
// a store that accepts a call and never answers holds its caller no longer than that.
class CallLimit {
 public:
  explicit CallLimit(std::chrono::milliseconds limit = kKeyStoreCallLimit)
      : cancellable_(g_cancellable_new()), watchdog_([this, limit] {
          std::unique_lock lock(mutex_);
          if (!changed_.wait_for(lock, limit, [this] { return ended_; })) {
            timed_out_ = true;
            g_cancellable_cancel(cancellable_);
          }
        }) {}
  ~CallLimit() {
    {
      std::lock_guard lock(mutex_);
      ended_ = true;
    }
    changed_.notify_all();
    watchdog_.join();
    g_object_unref(cancellable_);
  }
  CallLimit(const CallLimit&) = delete;
  CallLimit& operator=(const CallLimit&) = delete;

  GCancellable* get() const { return cancellable_; }

  // Why a call under this limit failed: the time-out, or the call's own error.
  std::string reason(const GError* error) {
    std::lock_guard lock(mutex_);
    if (timed_out_) {
      return "no answer within " + std::to_string(kKeyStoreCallLimit.count() / 1000) + " s";
    }
    return error != nullptr && error->message != nullptr ? error->message : "unknown error";
  }

 private:
  GCancellable* cancellable_;
  std::mutex mutex_;
  std::condition_variable changed_;
  bool ended_ = false;
  bool timed_out_ = false;
  std::thread watchdog_;
};

template <class T, void (*Free)(T*)>
struct GFree {
  void operator()(T* p) const {
    if (p != nullptr) {
      Free(p);
    }
  }
};

void unref_service(SecretService* service) {
  g_object_unref(service);
}
void unref_collection(SecretCollection* collection) {
  g_object_unref(collection);
}
void unref_value(SecretValue* value) {
  secret_value_unref(value);
}

using ErrorPtr = std::unique_ptr<GError, GFree<GError, g_error_free>>;
using ServicePtr = std::unique_ptr<SecretService, GFree<SecretService, unref_service>>;
using CollectionPtr = std::unique_ptr<SecretCollection, GFree<SecretCollection, unref_collection>>;
using ValuePtr = std::unique_ptr<SecretValue, GFree<SecretValue, unref_value>>;
using TablePtr = std::unique_ptr<GHashTable, GFree<GHashTable, g_hash_table_unref>>;

void free_items(GList* items) {
  g_list_free_full(items, g_object_unref);
}
using ItemListPtr = std::unique_ptr<GList, GFree<GList, free_items>>;

KeyStoreRead failed(std::string message,
                    KeyStoreRead::Status status = KeyStoreRead::Status::kFailed) {
  KeyStoreRead result;
  result.status = status;
  result.message = std::move(message);
  return result;
}

GDBusConnection* session_bus() {
  CallLimit limit;
  return g_bus_get_sync(G_BUS_TYPE_SESSION, limit.get(), nullptr);
}

std::string owner_on(GDBusConnection* bus) {
  GVariant* reply = g_dbus_connection_call_sync(
      bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "GetNameOwner",
      g_variant_new("(s)", kSecretServiceName), G_VARIANT_TYPE("(s)"), G_DBUS_CALL_FLAGS_NONE,
      static_cast<gint>(kKeyStoreCallLimit.count()), nullptr, nullptr);
  if (reply == nullptr) {
    return {};
  }
  const gchar* name = nullptr;
  g_variant_get(reply, "(&s)", &name);
  std::string found = name != nullptr ? name : "";
  g_variant_unref(reply);
  return found;
}

// Subscribes `callback` to what the keyrings announce of their state: a keyring made, removed or
// changed (its "Locked" property among others). The signals reach the thread-default context.
std::vector<guint> subscribe_keyring_changes(GDBusConnection* bus, GDBusSignalCallback callback,
                                             gpointer data) {
  return {
      g_dbus_connection_signal_subscribe(bus, nullptr, kServiceInterface, nullptr, nullptr, nullptr,
                                         G_DBUS_SIGNAL_FLAGS_NONE, callback, data, nullptr),
      g_dbus_connection_signal_subscribe(bus, nullptr, kPropertiesInterface, "PropertiesChanged",
                                         nullptr, kCollectionInterface, G_DBUS_SIGNAL_FLAGS_NONE,
                                         callback, data, nullptr),
  };
}

void unsubscribe_all(GDBusConnection* bus, const std::vector<guint>& subscriptions) {
  for (const guint subscription : subscriptions) {
    g_dbus_connection_signal_unsubscribe(bus, subscription);
  }
}

// Whether the keyring's item at `item_path` is unlocked now; false when the keyring cannot tell.
bool item_unlocked(GDBusConnection* bus, const std::string& item_path) {
  CallLimit limit;
  GVariant* reply = g_dbus_connection_call_sync(
      bus, kSecretServiceName, item_path.c_str(), kPropertiesInterface, "Get",
      g_variant_new("(ss)", kItemInterface, "Locked"), G_VARIANT_TYPE("(v)"),
      G_DBUS_CALL_FLAGS_NONE, -1, limit.get(), nullptr);
  if (reply == nullptr) {
    return false;
  }
  GVariant* value = nullptr;
  g_variant_get(reply, "(v)", &value);
  const bool unlocked =
      g_variant_is_of_type(value, G_VARIANT_TYPE_BOOLEAN) && !g_variant_get_boolean(value);
  g_variant_unref(value);
  g_variant_unref(reply);
  return unlocked;
}

class UnlockPrompt;

// The unlock prompts this process has open, for a quit to take back. Never destroyed: a quit
// may end the process while a prompt's thread still uses it.
struct OpenPrompts {
  std::mutex mutex;
  std::condition_variable closed;
  std::set<UnlockPrompt*> open;
  bool quitting = false;  // no prompt opens any more
};

OpenPrompts& open_prompts() {
  static auto* prompts = new OpenPrompts;
  return *prompts;
}

bool quit_begun() {
  OpenPrompts& prompts = open_prompts();
  std::lock_guard lock(prompts.mutex);
  return prompts.quitting;
}

// One unlock prompt of the keyring, open until the user answers it, the item is unlocked another
// way (the key is then no longer waited for) or the helper quits. The keyring's own Dismiss
// method would end it, but gnome-keyring 42 aborts when an open unlock prompt is dismissed; so
// it is taken back the way the user's Cancel ends it, by closing the prompter's dialog, which the
// keyring then ends as refused. Only the first dialog that comes on the screen after this prompt
// was shown is closed, never one that another program's prompt had open before.
class UnlockPrompt {
 public:
  UnlockPrompt(GDBusConnection* bus, std::string owner, std::string prompt_path,
               std::string item_path)
      : bus_(bus),
        owner_(std::move(owner)),
        prompt_path_(std::move(prompt_path)),
        item_path_(std::move(item_path)),
        context_(g_main_context_new()) {}

  ~UnlockPrompt() { g_main_context_unref(context_); }
  UnlockPrompt(const UnlockPrompt&) = delete;
  UnlockPrompt& operator=(const UnlockPrompt&) = delete;

  // Shows the prompt and waits until it has ended; whether the item is unlocked then.
  bool run() {
    g_main_context_push_thread_default(context_);
    subscribe();
    if (enter()) {
      // Asked before the prompt shows: the prompter's dialogs open now are not this prompt's.
      const std::vector<PrompterWindow> before = prompter_windows();
      if (show()) {
        wait_for_end(before);
      }
      leave();
    }
    unsubscribe();
    g_main_context_pop_thread_default(context_);
    return item_unlocked(bus_, item_path_);
  }

  // Takes the prompt back (from any thread; the caller holds the open prompts' lock).
  void withdraw() {
    withdrawn_ = true;
    g_main_context_wakeup(context_);
  }

 private:
  void subscribe() {
    subscriptions_.push_back(g_dbus_connection_signal_subscribe(
        bus_, owner_.c_str(), kPromptInterface, "Completed", prompt_path_.c_str(), nullptr,
        G_DBUS_SIGNAL_FLAGS_NONE,
        [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant*,
           gpointer data) { static_cast<UnlockPrompt*>(data)->ended_ = true; },
        this, nullptr));
    // A keyring that goes away ends its prompts without a word.
    subscriptions_.push_back(g_dbus_connection_signal_subscribe(
        bus_, "org.freedesktop.DBus", "org.freedesktop.DBus", "NameOwnerChanged",
        "/org/freedesktop/DBus", owner_.c_str(), G_DBUS_SIGNAL_FLAGS_NONE,
        [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
           GVariant* parameters, gpointer data) {
          const gchar* new_owner = nullptr;
          g_variant_get(parameters, "(&s&s&s)", nullptr, nullptr, &new_owner);
          if (new_owner == nullptr || *new_owner == '\0') {
            static_cast<UnlockPrompt*>(data)->ended_ = true;
          }
        },
        this, nullptr));
    for (const guint subscription : subscribe_keyring_changes(
             bus_,
             [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant*,
                gpointer data) { static_cast<UnlockPrompt*>(data)->keyring_changed_ = true; },
             this)) {
      subscriptions_.push_back(subscription);
    }
  }

  void unsubscribe() {
    unsubscribe_all(bus_, subscriptions_);
    // What the unsubscriptions left queued here goes before the context.
    while (g_main_context_iteration(context_, FALSE)) {
    }
  }

  // False when a quit has begun: the prompt is not shown at all.
  bool enter() {
    OpenPrompts& prompts = open_prompts();
    std::lock_guard lock(prompts.mutex);
    if (prompts.quitting) {
      return false;
    }
    prompts.open.insert(this);
    return true;
  }

  void leave() {
    OpenPrompts& prompts = open_prompts();
    {
      std::lock_guard lock(prompts.mutex);
      prompts.open.erase(this);
    }
    prompts.closed.notify_all();
  }

  bool show() {
    CallLimit limit;
    GVariant* reply = g_dbus_connection_call_sync(
        bus_, owner_.c_str(), prompt_path_.c_str(), kPromptInterface, "Prompt",
        g_variant_new("(s)", ""), nullptr, G_DBUS_CALL_FLAGS_NONE, -1, limit.get(), nullptr);
    if (reply == nullptr) {
      return false;
    }
    g_variant_unref(reply);
    return true;
  }

  void wait_for_end(const std::vector<PrompterWindow>& before) {
    std::optional<std::chrono::steady_clock::time_point> give_up_at;
    bool closed = false;
    for (;;) {
      while (g_main_context_iteration(context_, FALSE)) {
      }
      if (ended_) {
        return;
      }
      if (std::exchange(keyring_changed_, false) && item_unlocked(bus_, item_path_)) {
        no_longer_needed_ = true;
      }
      if (!withdrawn_ && !no_longer_needed_) {
        g_main_context_iteration(context_, TRUE);
        continue;
      }
      // Taking back: the dialog may not be on the screen yet, so the prompter's windows are
      // looked at again until the keyring ends the prompt, for at most one call's limit. The
      // prompter shows one prompt at a time, so the first dialog on the screen that was not
      // there when this prompt was shown is its own; one that comes after it is another
      // program's.
      const auto now = std::chrono::steady_clock::now();
      if (!give_up_at) {
        give_up_at = now + kKeyStoreCallLimit;
      } else if (now >= *give_up_at) {
        return;
      }
      if (!closed) {
        for (const PrompterWindow& window : prompter_windows()) {
          const bool was_there =
              std::any_of(before.begin(), before.end(),
                          [&window](const PrompterWindow& old) { return old.id == window.id; });
          if (window.on_screen && !was_there) {
            close_prompter_window(window.id);
            closed = true;
            break;
          }
        }
      }
      wait_a_little();
    }
  }

  // Until a signal comes, a withdrawal wakes the context or 50 ms have passed.
  void wait_a_little() {
    GSource* timer = g_timeout_source_new(50);
    g_source_set_callback(
        timer, [](gpointer) { return G_SOURCE_REMOVE; }, nullptr, nullptr);
    g_source_attach(timer, context_);
    g_main_context_iteration(context_, TRUE);
    g_source_destroy(timer);
    g_source_unref(timer);
  }

  GDBusConnection* bus_;
  std::string owner_;
  std::string prompt_path_;
  std::string item_path_;
  GMainContext* context_;
  std::vector<guint> subscriptions_;
  bool ended_ = false;
  bool keyring_changed_ = false;
  bool no_longer_needed_ = false;
  std::atomic<bool> withdrawn_ = false;
};

class SecretServiceEntry : public KeyStoreEntry {
 public:
  SecretServiceEntry(ServicePtr service, std::string service_name, std::string account)
      : service_(std::move(service)),
        service_name_(std::move(service_name)),
        account_(std::move(account)) {}

  // Searches without unlocking anything: a locked item (whose unlock prompt a user could dismiss,
  // which libsecret's plain lookup reports as "no value, no error") is a locked read, never a
  // missing one, so that nobody writes a new secret over it.
  KeyStoreRead read() override { return read_item(false); }

  KeyStoreRead read_unlocking() override { return read_item(true); }

  Result<void> write(std::span<const std::uint8_t> data) override {
    // Storing into a locked keyring would ask the user to unlock it: a locked keyring takes
    // nothing, and the caller keeps the secret elsewhere until it is open.
    GError* raw_error = nullptr;
    CallLimit find_limit;
    CollectionPtr keyring(
        secret_collection_for_alias_sync(service_.get(), SECRET_COLLECTION_DEFAULT,
                                         SECRET_COLLECTION_NONE, find_limit.get(), &raw_error));
    ErrorPtr find_error(raw_error);
    if (!keyring) {
      return make_error(find_error ? "the default keyring cannot be found: " +
                                         find_limit.reason(find_error.get())
                                   : std::string("the Secret Service has no default keyring"));
    }
    if (secret_collection_get_locked(keyring.get())) {
      return make_error("the default keyring is locked");
    }
    ValuePtr value(secret_value_new(reinterpret_cast<const gchar*>(data.data()),
                                    static_cast<gssize>(data.size()), kContentType));
    TablePtr attributes = make_attributes();
    CallLimit limit;
    const gboolean stored = secret_service_store_sync(
        service_.get(), &kGenericPassword, attributes.get(), SECRET_COLLECTION_DEFAULT,
        service_name_.c_str(), value.get(), limit.get(), &raw_error);
    ErrorPtr error(raw_error);
    if (!stored) {
      return make_error(limit.reason(error.get()));
    }
    return {};
  }

 private:
  KeyStoreRead read_item(bool unlock) {
    KeyStoreRead result;
    // Once a quit has begun the store answers no more: a prompt it took back was not refused.
    if (quit_begun()) {
      result.status = KeyStoreRead::Status::kQuitting;
      return result;
    }
    GError* raw_error = nullptr;
    TablePtr attributes = make_attributes();
    CallLimit search_limit;
    ItemListPtr items(secret_service_search_sync(service_.get(), &kGenericPassword,
                                                 attributes.get(), SECRET_SEARCH_ALL,
                                                 search_limit.get(), &raw_error));
    ErrorPtr error(raw_error);
    if (error) {
      return failed(search_limit.reason(error.get()));
    }
    if (!items) {
      result.status = KeyStoreRead::Status::kNotFound;
      return result;
    }
    SecretItem* item = nullptr;
    for (GList* node = items.get(); node != nullptr; node = node->next) {
      auto* candidate = static_cast<SecretItem*>(node->data);
      if (!secret_item_get_locked(candidate)) {
        item = candidate;
        break;
      }
    }
    if (item == nullptr && unlock) {
      item = unlock_first(items.get());
      if (item == nullptr && quit_begun()) {
        result.status = KeyStoreRead::Status::kQuitting;
        return result;
      }
    }
    if (item == nullptr) {
      return failed("the item is locked", KeyStoreRead::Status::kLocked);
    }
    CallLimit load_limit;
    if (!secret_item_load_secret_sync(item, load_limit.get(), &raw_error)) {
      ErrorPtr load_error(raw_error);
      return failed(load_limit.reason(load_error.get()));
    }
    ValuePtr value(secret_item_get_secret(item));
    if (!value) {
      return failed("the item gave no value");
    }
    gsize length = 0;
    const gchar* data = secret_value_get(value.get(), &length);
    result.status = KeyStoreRead::Status::kFound;
    result.data = SecretBuffer(std::span(reinterpret_cast<const std::uint8_t*>(data), length));
    return result;
  }

  // The first item, once the keyring's own prompt has unlocked it; the prompt waits for the
  // user, so this call has no limit. Null when the user refuses, the prompt fails or a quit
  // takes it back.
  SecretItem* unlock_first(GList* items) {
    auto* first = static_cast<SecretItem*>(items->data);
    const std::string item_path = g_dbus_proxy_get_object_path(G_DBUS_PROXY(first));
    GDBusConnection* bus = g_dbus_proxy_get_connection(G_DBUS_PROXY(service_.get()));
    gchar* raw_owner = g_dbus_proxy_get_name_owner(G_DBUS_PROXY(service_.get()));
    const std::string owner = raw_owner != nullptr ? raw_owner : kSecretServiceName;
    g_free(raw_owner);

    const gchar* wanted[] = {item_path.c_str(), nullptr};
    CallLimit limit;
    GVariant* reply = g_dbus_connection_call_sync(
        bus, owner.c_str(), kServicePath, kServiceInterface, "Unlock",
        g_variant_new("(@ao)", g_variant_new_objv(wanted, -1)), G_VARIANT_TYPE("(aoo)"),
        G_DBUS_CALL_FLAGS_NONE, -1, limit.get(), nullptr);
    if (reply == nullptr) {
      return nullptr;
    }
    const gchar* prompt_path = nullptr;
    g_variant_get(reply, "(@ao&o)", nullptr, &prompt_path);
    const std::string prompt = prompt_path;
    g_variant_unref(reply);

    const bool unlocked = prompt == "/" ? item_unlocked(bus, item_path)
                                        : UnlockPrompt(bus, owner, prompt, item_path).run();
    if (!unlocked) {
      return nullptr;
    }
    // The item's own view of its state follows the service's signal; ask it fresh.
    secret_item_refresh(first);
    return first;
  }

  TablePtr make_attributes() const {
    TablePtr table(g_hash_table_new(g_str_hash, g_str_equal));
    g_hash_table_insert(table.get(), const_cast<char*>("service"),
                        const_cast<char*>(service_name_.c_str()));
    g_hash_table_insert(table.get(), const_cast<char*>("account"),
                        const_cast<char*>(account_.c_str()));
    return table;
  }

  ServicePtr service_;
  std::string service_name_;
  std::string account_;
};

class SecretServiceStore : public KeyStore {
 public:
  Result<std::unique_ptr<KeyStoreEntry>> open(std::string_view service,
                                              std::string_view account) override {
    GError* raw_error = nullptr;
    // Opening a session makes the Secret Service answer now, so a missing one counts as no store.
    // A connection of its own (not libsecret's shared one), so that a keyring that restarted is
    // reached afresh.
    CallLimit open_limit;
    ServicePtr secret_service(static_cast<SecretService*>(secret_service_open_sync(
        SECRET_TYPE_SERVICE, nullptr, SECRET_SERVICE_OPEN_SESSION, open_limit.get(), &raw_error)));
    ErrorPtr error(raw_error);
    if (!secret_service) {
      return make_error("the Secret Service does not answer: " + open_limit.reason(error.get()));
    }
    // A service without any keyring (its keyrings folder removed, a home copied to a new
    // machine) answers all the same: its search finds no item, and storing, which would first ask
    // the user to create a default keyring, is refused without that prompt.
    return std::unique_ptr<KeyStoreEntry>(std::make_unique<SecretServiceEntry>(
        std::move(secret_service), std::string(service), std::string(account)));
  }

  std::unique_ptr<KeyStoreWatch> watch() override;
};

// Signals reach the context that was the thread's default when subscribing: a private one, run
// only while somebody waits, and in between it keeps what came.
class SecretServiceWatch final : public KeyStoreWatch {
 public:
  SecretServiceWatch() : bus_(session_bus()), context_(g_main_context_new()) {
    if (bus_ == nullptr) {
      return;
    }
    g_main_context_push_thread_default(context_);
    owner_subscription_ = g_dbus_connection_signal_subscribe(
        bus_, "org.freedesktop.DBus", "org.freedesktop.DBus", "NameOwnerChanged",
        "/org/freedesktop/DBus", kSecretServiceName, G_DBUS_SIGNAL_FLAGS_NONE,
        [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
           GVariant* parameters, gpointer data) {
          auto* self = static_cast<SecretServiceWatch*>(data);
          const gchar* new_owner = nullptr;
          g_variant_get(parameters, "(&s&s&s)", nullptr, nullptr, &new_owner);
          if (new_owner != nullptr && *new_owner != '\0' && self->owner_ != new_owner) {
            self->owner_ = new_owner;
            self->seen(KeyStoreChange::kNewOwner);
          }
        },
        this, nullptr);
    keyring_subscriptions_ = subscribe_keyring_changes(
        bus_,
        [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant*,
           gpointer data) {
          static_cast<SecretServiceWatch*>(data)->seen(KeyStoreChange::kKeyring);
        },
        this);
    g_main_context_pop_thread_default(context_);
    // Asked after subscribing: an owner that comes from now on is announced.
    owner_ = owner_on(bus_);
  }

  ~SecretServiceWatch() override {
    if (bus_ != nullptr) {
      g_dbus_connection_signal_unsubscribe(bus_, owner_subscription_);
      unsubscribe_all(bus_, keyring_subscriptions_);
      // What the unsubscriptions left queued here goes before the context.
      while (g_main_context_iteration(context_, FALSE)) {
      }
      g_object_unref(bus_);
    }
    g_main_context_unref(context_);
  }

  SecretServiceWatch(const SecretServiceWatch&) = delete;
  SecretServiceWatch& operator=(const SecretServiceWatch&) = delete;

  KeyStoreChange wait(std::chrono::milliseconds limit, int wake) override {
    if (bus_ == nullptr) {
      pollfd woken{wake, POLLIN, 0};
      ::poll(&woken, wake >= 0 ? 1 : 0, static_cast<int>(limit.count()));
      return KeyStoreChange::kNone;
    }
    g_main_context_push_thread_default(context_);
    // What came since the last wait first; then the signals, until one comes, the descriptor
    // wakes the wait or the limit passes.
    while (g_main_context_iteration(context_, FALSE)) {
    }
    if (change_ == KeyStoreChange::kNone) {
      bool ended = false;
      GSource* timer = g_timeout_source_new(static_cast<guint>(limit.count()));
      g_source_set_callback(
          timer,
          [](gpointer flag) {
            *static_cast<bool*>(flag) = true;
            return G_SOURCE_REMOVE;
          },
          &ended, nullptr);
      g_source_attach(timer, context_);
      GSource* woken = nullptr;
      if (wake >= 0) {
        woken = g_unix_fd_source_new(wake, G_IO_IN);
        GUnixFDSourceFunc readable = [](gint, GIOCondition, gpointer flag) {
          *static_cast<bool*>(flag) = true;
          return G_SOURCE_REMOVE;
        };
        g_source_set_callback(woken, G_SOURCE_FUNC(readable), &ended, nullptr);
        g_source_attach(woken, context_);
      }
      while (change_ == KeyStoreChange::kNone && !ended) {
        g_main_context_iteration(context_, TRUE);
      }
      for (GSource* source : {timer, woken}) {
        if (source != nullptr) {
          g_source_destroy(source);
          g_source_unref(source);
        }
      }
      // Signals that came together count as one change.
      while (g_main_context_iteration(context_, FALSE)) {
      }
    }
    g_main_context_pop_thread_default(context_);
    return std::exchange(change_, KeyStoreChange::kNone);
  }

 private:
  // A new owner outweighs a keyring's change: it may hold keyrings that need their prompt.
  void seen(KeyStoreChange change) {
    if (change_ != KeyStoreChange::kNewOwner) {
      change_ = change;
    }
  }

  GDBusConnection* bus_;
  GMainContext* context_;
  guint owner_subscription_ = 0;
  std::vector<guint> keyring_subscriptions_;
  std::string owner_;
  KeyStoreChange change_ = KeyStoreChange::kNone;
};

std::unique_ptr<KeyStoreWatch> SecretServiceStore::watch() {
  return std::make_unique<SecretServiceWatch>();
}

}  // namespace

std::unique_ptr<KeyStore> make_secret_service_store() {
  return std::make_unique<SecretServiceStore>();
}

void withdraw_key_store_prompts() {
  OpenPrompts& prompts = open_prompts();
  std::unique_lock lock(prompts.mutex);
  prompts.quitting = true;
  for (UnlockPrompt* prompt : prompts.open) {
    prompt->withdraw();
  }
  // Each prompt gives up closing after one call's limit; a second covers its last look.
  prompts.closed.wait_for(lock, kKeyStoreCallLimit + std::chrono::seconds(1),
                          [&prompts] { return prompts.open.empty(); });
}

}  // namespace tavrinel::platform
