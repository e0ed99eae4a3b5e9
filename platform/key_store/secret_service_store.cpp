#include "platform/key_store/key_store.h"

#include <libsecret/secret.h>

#include <string>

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

KeyStoreRead failed(std::string message) {
  KeyStoreRead result;
  result.status = KeyStoreRead::Status::kFailed;
  result.message = std::move(message);
  return result;
}

std::string error_text(const GError* error) {
  return error != nullptr && error->message != nullptr ? error->message : "unknown error";
}

class SecretServiceEntry : public KeyStoreEntry {
 public:
  SecretServiceEntry(ServicePtr service, std::string service_name, std::string account)
      : service_(std::move(service)),
        service_name_(std::move(service_name)),
        account_(std::move(account)) {}

  // Searches without unlocking anything: a locked item (whose unlock prompt a user could dismiss,
  // which libsecret's plain lookup reports as "no value, no error") is a failed read, never a
  // missing one, so that nobody writes a new secret over it.
  KeyStoreRead read() override {
    KeyStoreRead result;
    GError* raw_error = nullptr;
    TablePtr attributes = make_attributes();
    ItemListPtr items(secret_service_search_sync(service_.get(), &kGenericPassword,
                                                 attributes.get(), SECRET_SEARCH_ALL, nullptr,
                                                 &raw_error));
    ErrorPtr error(raw_error);
    if (error) {
      return failed(error_text(error.get()));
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
    if (item == nullptr) {
      return failed("the item is locked");
    }
    if (!secret_item_load_secret_sync(item, nullptr, &raw_error)) {
      ErrorPtr load_error(raw_error);
      return failed(error_text(load_error.get()));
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

  Result<void> write(std::span<const std::uint8_t> data) override {
    ValuePtr value(secret_value_new(reinterpret_cast<const gchar*>(data.data()),
                                    static_cast<gssize>(data.size()), kContentType));
    TablePtr attributes = make_attributes();
    GError* raw_error = nullptr;
    const gboolean stored = secret_service_store_sync(
        service_.get(), &kGenericPassword, attributes.get(), SECRET_COLLECTION_DEFAULT,
        service_name_.c_str(), value.get(), nullptr, &raw_error);
    ErrorPtr error(raw_error);
    if (!stored) {
      return make_error(error_text(error.get()));
    }
    return {};
  }

 private:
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
    ServicePtr secret_service(
        secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, nullptr, &raw_error));
    ErrorPtr error(raw_error);
    if (!secret_service) {
      return make_error("the Secret Service does not answer: " + error_text(error.get()));
    }
    // Without a default keyring, storing makes the service ask the user to create one, in a
    // prompt that names no program and holds the start until it is answered (and comes again at
    // the next start after Cancel). That service cannot be used for this run, found without
    // prompting; a keyring that exists, locked or not, is used as ever.
    CollectionPtr keyring(
        secret_collection_for_alias_sync(secret_service.get(), SECRET_COLLECTION_DEFAULT,
                                         SECRET_COLLECTION_NONE, nullptr, &raw_error));
    ErrorPtr alias_error(raw_error);
    if (!keyring) {
      return make_error(alias_error ? "the default keyring cannot be found: " +
                                          error_text(alias_error.get())
                                    : std::string("the Secret Service has no default keyring"));
    }
    return std::unique_ptr<KeyStoreEntry>(std::make_unique<SecretServiceEntry>(
        std::move(secret_service), std::string(service), std::string(account)));
  }
};

}  // namespace

std::unique_ptr<KeyStore> make_secret_service_store() {
  return std::make_unique<SecretServiceStore>();
}

}  // namespace tavrinel::platform
