#include "platform/host_name/host_name.h"

#include <gio/gio.h>
#include <unistd.h>

#include <climits>
#include <fstream>
#include <iterator>
#include <sstream>

namespace tavrinel::platform {
namespace {

constexpr int kHostnamedLimitMs = 2000;

std::optional<std::string> hostnamed_pretty_name() {
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SYSTEM, nullptr, nullptr);
  if (bus == nullptr) {
    return std::nullopt;
  }
  GVariant* reply = g_dbus_connection_call_sync(
      bus, "org.freedesktop.hostname1", "/org/freedesktop/hostname1",
      "org.freedesktop.DBus.Properties", "Get",
      g_variant_new("(ss)", "org.freedesktop.hostname1", "PrettyHostname"), G_VARIANT_TYPE("(v)"),
      G_DBUS_CALL_FLAGS_NO_AUTO_START, kHostnamedLimitMs, nullptr, nullptr);
  g_object_unref(bus);
  if (reply == nullptr) {
    return std::nullopt;
  }
  GVariant* value = nullptr;
  g_variant_get(reply, "(v)", &value);
  std::optional<std::string> out;
  if (value != nullptr && g_variant_is_of_type(value, G_VARIANT_TYPE_STRING)) {
    out = g_variant_get_string(value, nullptr);
  }
  if (value != nullptr) {
    g_variant_unref(value);
  }
  g_variant_unref(reply);
  return out;
}

class SystemHostNameSource final : public HostNameSource {
 public:
  explicit SystemHostNameSource(std::filesystem::path machine_info)
      : machine_info_(std::move(machine_info)) {}

  std::optional<std::string> pretty_name() override {
    if (auto name = hostnamed_pretty_name(); name && !name->empty()) {
      return name;
    }
    std::ifstream in(machine_info_);
    if (!in) {
      return std::nullopt;
    }
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    return pretty_hostname_of_machine_info(text);
  }

  std::optional<std::string> host_name() override {
    char buffer[HOST_NAME_MAX + 2] = {};
    if (gethostname(buffer, sizeof buffer - 1) != 0) {
      return std::nullopt;
    }
    return std::string(buffer);
  }

 private:
  std::filesystem::path machine_info_;
};

}  // namespace

std::optional<std::string> pretty_hostname_of_machine_info(const std::string& text) {
  std::istringstream lines(text);
  std::string line;
  std::optional<std::string> found;
  while (std::getline(lines, line)) {
    constexpr std::string_view kKey = "PRETTY_HOSTNAME=";
    if (!line.starts_with(kKey)) {
      continue;
    }
    std::string value = line.substr(kKey.size());
    if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') &&
        value.back() == value.front()) {
      const char quote = value.front();
      value = value.substr(1, value.size() - 2);
      if (quote == '"') {
        std::string unescaped;
        for (std::size_t i = 0; i < value.size(); ++i) {
          if (value[i] == '\\' && i + 1 < value.size()) {
            ++i;
          }
          unescaped += value[i];
        }
        value = unescaped;
      }
    }
    found = value;
  }
  return found;
}

std::unique_ptr<HostNameSource> make_system_host_name_source(std::filesystem::path machine_info) {
  return std::make_unique<SystemHostNameSource>(std::move(machine_info));
}

}  // namespace tavrinel::platform
