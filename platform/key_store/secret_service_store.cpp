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
void unref_value(SecretValue* value) {
  secret_value_unref(value);
}

using ErrorPtr = std::unique_ptr<GError, GFree<GError, g_error_free>>;
using ServicePtr = std::unique_ptr<SecretService, GFree<SecretService, unref_service>>;
using ValuePtr = std::unique_ptr<SecretValue, GFree<SecretValue, unref_value>>;
using TablePtr = std::unique_ptr<GHashTable, GFree<GHashTable, g_hash_table_unref>>;

std::string error_text(const GError* error) {
  return error != nullptr && error->message != nullptr ? error->message : "unknown error";
}

class SecretServiceEntry : public KeyStoreEntry {
 public:
  SecretServiceEntry(ServicePtr service, std::string service_name, std::string account)
      : service_(std::move(service)),
        service_name_(std::move(service_name)),
        account_(std::move(account)) {}

  KeyStoreRead read() override {
    KeyStoreRead result;
    GError* raw_error = nullptr;
    TablePtr attributes = make_attributes();
    ValuePtr value(secret_service_lookup_sync(service_.get(), &kGenericPassword, attributes.get(),
                                              nullptr, &raw_error));
    ErrorPtr error(raw_error);
    if (error) {
      result.status = KeyStoreRead::Status::kFailed;
      result.message = error_text(error.get());
      return result;
    }
    if (!value) {
      result.status = KeyStoreRead::Status::kNotFound;
      return result;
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
    return std::unique_ptr<KeyStoreEntry>(std::make_unique<SecretServiceEntry>(
        std::move(secret_service), std::string(service), std::string(account)));
  }
};

}  // namespace

std::unique_ptr<KeyStore> make_secret_service_store() {
  return std::make_unique<SecretServiceStore>();
}

}  // namespace tavrinel::platform
