#pragma once

// A private D-Bus bus with the BlueZ double (tests/platform/bluez_double.py) on it, made the
// system bus of this process, and the double's control interface: the adapters, their power and
// presence, the daemon's restart, the bus's own restart, and centrals that connect, write, read,
// subscribe, take notifications and leave.

#include <gio/gio.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <csignal>
#include <nlohmann/json.hpp>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "testing/skip_unless_ci.h"
#include "testing/test_dirs.h"
#include "tests/e2e/child_process.h"
#include "tests/e2e/temp_home.h"

namespace tavrinel::test {

inline constexpr const char* kDaemon = "/usr/bin/dbus-daemon";
inline constexpr const char* kPython = "/usr/bin/python3";
// The Bluetooth addresses of the double's centrals.
inline constexpr const char* kDevice = "AA:BB:CC:DD:EE:01";
inline constexpr const char* kOtherDevice = "AA:BB:CC:DD:EE:02";

inline std::string bus_config(const std::filesystem::path& socket, bool refuse_bluez) {
  std::string config =
      "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
      " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
      "<busconfig>\n  <listen>unix:path=" +
      socket.string() +
      "</listen>\n  <auth>EXTERNAL</auth>\n"
      "  <policy context=\"default\">\n"
      "    <allow user=\"*\"/>\n    <allow own=\"*\"/>\n"
      "    <allow send_destination=\"*\" eavesdrop=\"true\"/>\n"
      "    <allow receive_sender=\"*\"/>\n";
  if (refuse_bluez) {
    config += "    <deny send_destination=\"org.bluez\"/>\n";
  }
  return config + "  </policy>\n</busconfig>\n";
}

// A private bus with the BlueZ double on it, made the system bus of this process.
class BluezDouble {
 public:
  // `adapters` as the double takes them: names, "name:off" for one switched off, "-" for none.
  explicit BluezDouble(bool refuse_bluez = false, bool start_double = true,
                       std::vector<std::string> adapters = {})
      : adapters_(std::move(adapters)) {
    if (::access(kDaemon, X_OK) != 0 || ::access(kPython, X_OK) != 0) {
      why_not_ = "dbus-daemon or python3 is missing";
      return;
    }
    config_ = home_.path() / "bus.conf";
    std::ofstream(config_) << bus_config(home_.path() / "bus", refuse_bluez);
    // Without the daemon's GUID, so the address still holds for the daemon that follows.
    address_ = "unix:path=" + (home_.path() / "bus").string();
    ::setenv("DBUS_SYSTEM_BUS_ADDRESS", address_.c_str(), 1);
    ready_ = start_bus() && (!start_double || start_bluez()) && open_control();
  }
  ~BluezDouble() {
    if (control_ != nullptr) {
      g_object_unref(control_);
    }
    ::unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
  }

  // The bus stops (BlueZ goes with it: every connection closes) and, after `away`, a new one
  // starts with a new BlueZ that knows nothing.
  bool restart_bus(std::chrono::milliseconds away = std::chrono::milliseconds(0)) {
    g_object_unref(control_);
    control_ = nullptr;
    bluez_->signal(SIGTERM);
    bluez_->wait();
    bluez_.reset();
    daemon_->signal(SIGTERM);
    daemon_->wait();
    daemon_.reset();
    std::filesystem::remove(home_.path() / "bus");
    std::this_thread::sleep_for(away);
    return start_bus() && start_bluez() && open_control();
  }

  bool ready() const { return ready_; }
  const std::string& why_not() const { return why_not_; }

  // The daemon restarts: the old one ends (its sockets close, its name is lost) and a new one,
  // which knows nothing of the old one's registrations, takes the name.
  // Also starts the daemon when none ran yet.
  bool restart() {
    if (bluez_) {
      bluez_->signal(SIGTERM);
      bluez_->wait();
      bluez_.reset();
    }
    return start_bluez();
  }

  // A central with this address connects, or disconnects (Device1 Connected).
  void connect(const char* device) { done(call("Connect", g_variant_new("(s)", device), nullptr)); }
  void disconnect(const char* device) {
    done(call("Disconnect", g_variant_new("(s)", device), nullptr));
  }
  void subscribe(const char* uuid, const char* device) {
    done(call("Subscribe", g_variant_new("(ss)", uuid, device), nullptr));
  }

  // How many connections the bus has (the double's and the control connection included).
  int bus_connections() {
    GVariant* reply = g_dbus_connection_call_sync(control_, "org.freedesktop.DBus",
                                                  "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                                  "ListNames", nullptr, G_VARIANT_TYPE("(as)"),
                                                  G_DBUS_CALL_FLAGS_NONE, 30000, nullptr, nullptr);
    if (reply == nullptr) {
      ADD_FAILURE() << "ListNames failed";
      return -1;
    }
    GVariantIter* names = nullptr;
    g_variant_get(reply, "(as)", &names);
    int count = 0;
    const char* name = nullptr;
    while (g_variant_iter_next(names, "&s", &name)) {
      count += name[0] == ':' ? 1 : 0;
    }
    g_variant_iter_free(names);
    g_variant_unref(reply);
    return count;
  }

  // The bytes waiting in the notify sockets, and the bytes of whole chunks that fill one.
  std::pair<std::uint32_t, std::uint32_t> backlog() {
    GVariant* reply = call("Backlog", nullptr, "(uu)");
    if (reply == nullptr) {
      return {};
    }
    std::pair<std::uint32_t, std::uint32_t> out;
    g_variant_get(reply, "(uu)", &out.first, &out.second);
    g_variant_unref(reply);
    return out;
  }

  // Calls the double's control interface; the reply, or nullptr with the failure recorded.
  GVariant* call(const char* method, GVariant* parameters, const char* reply_type) {
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_sync(control_, "org.bluez", "/test",
                                                  "org.tavrinel.test.Radio", method, parameters,
                                                  reply_type ? G_VARIANT_TYPE(reply_type) : nullptr,
                                                  G_DBUS_CALL_FLAGS_NONE, 30000, nullptr, &error);
    if (reply == nullptr) {
      ADD_FAILURE() << method << ": " << error->message;
      g_error_free(error);
    }
    return reply;
  }

  std::string call_text(const char* method, GVariant* parameters) {
    GVariant* reply = call(method, parameters, "(s)");
    if (reply == nullptr) {
      return {};
    }
    const char* text = nullptr;
    g_variant_get(reply, "(&s)", &text);
    std::string out = text;
    g_variant_unref(reply);
    return out;
  }

  nlohmann::json registrations() {
    return nlohmann::json::parse(call_text("Registrations", nullptr));
  }

  std::string write(const char* uuid, const std::vector<std::uint8_t>& value,
                    std::uint16_t offset = 0, const char* device = kDevice) {
    return call_text("Write", g_variant_new("(s@ayqs)", uuid,
                                            g_variant_new_fixed_array(
                                                G_VARIANT_TYPE_BYTE, value.data(), value.size(), 1),
                                            offset, device));
  }

  std::pair<std::string, std::vector<std::uint8_t>> read(const char* uuid, std::uint16_t offset) {
    GVariant* reply = call("Read", g_variant_new("(sqs)", uuid, offset, kDevice), "(say)");
    if (reply == nullptr) {
      return {};
    }
    const char* result = nullptr;
    GVariant* value = nullptr;
    g_variant_get(reply, "(&s@ay)", &result, &value);
    gsize size = 0;
    const auto* data = static_cast<const std::uint8_t*>(g_variant_get_fixed_array(value, &size, 1));
    std::pair<std::string, std::vector<std::uint8_t>> out{
        result, std::vector<std::uint8_t>(data, data + size)};
    g_variant_unref(value);
    g_variant_unref(reply);
    return out;
  }

  // The next notification that reached the central, waiting at most `wait_ms` for it.
  std::optional<std::vector<std::uint8_t>> notification(int wait_ms = 5000,
                                                        const char* device = kDevice) {
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_sync(
        control_, "org.bluez", "/test", "org.tavrinel.test.Radio", "Notification",
        g_variant_new("(si)", device, wait_ms), G_VARIANT_TYPE("(ay)"), G_DBUS_CALL_FLAGS_NONE,
        30000, nullptr, &error);
    if (reply == nullptr) {
      g_error_free(error);
      return std::nullopt;
    }
    GVariant* value = g_variant_get_child_value(reply, 0);
    gsize size = 0;
    const auto* data = static_cast<const std::uint8_t*>(g_variant_get_fixed_array(value, &size, 1));
    std::vector<std::uint8_t> out(data, data + size);
    g_variant_unref(value);
    g_variant_unref(reply);
    return out;
  }

  void done(GVariant* reply) {
    if (reply != nullptr) {
      g_variant_unref(reply);
    }
  }

 private:
  bool start_bus() {
    auto daemon = ChildProcess::start(
        {kDaemon, "--config-file=" + config_.string(), "--nofork", "--print-address=1"});
    if (!daemon) {
      why_not_ = "dbus-daemon does not start: " + daemon.error().message;
      return false;
    }
    daemon_ = std::move(daemon.value());
    if (const auto address = next_line(*daemon_); !address) {
      why_not_ = "dbus-daemon gives no address: " + address.error().message;
      return false;
    }
    return true;
  }

  bool start_bluez() {
    std::vector<std::string> argv{
        kPython, (test::source_dir() / "tests/platform/bluez_double.py").string(), address_};
    argv.insert(argv.end(), adapters_.begin(), adapters_.end());
    auto bluez = ChildProcess::start(argv);
    if (!bluez) {
      why_not_ = "the BlueZ double does not start";
      return false;
    }
    bluez_ = std::move(bluez.value());
    const auto ready = next_line(*bluez_, {daemon_.get()});
    if (!ready || *ready != "ready") {
      why_not_ = "the BlueZ double is not ready (python3-dbus and python3-gi are needed): " +
                 (ready ? *ready : ready.error().message);
      return false;
    }
    return true;
  }

  bool open_control() {
    GError* error = nullptr;
    control_ = g_dbus_connection_new_for_address_sync(
        address_.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    if (control_ == nullptr) {
      why_not_ = error->message;
      g_error_free(error);
      return false;
    }
    return true;
  }

  std::vector<std::string> adapters_;
  std::filesystem::path config_;
  TempHome home_;
  std::unique_ptr<ChildProcess> daemon_;
  std::unique_ptr<ChildProcess> bluez_;
  std::string address_;
  GDBusConnection* control_ = nullptr;
  bool ready_ = false;
  std::string why_not_;
};

}  // namespace tavrinel::test
