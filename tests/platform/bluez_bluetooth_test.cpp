// The BlueZ system of the Bluetooth layer, with the package on top, against a test double of
// BlueZ on a private bus (tests/platform/bluez_double.py): the registrations and the objects
// they publish, a central's write and read arriving as requests, a notification reaching the
// central, subscriptions, the adapter powering off, and a bus that refuses.

#include <gio/gio.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdlib>
#include <fstream>
#include <future>

#include "platform/corebluetooth/bluez_bluetooth.h"
#include "tests/e2e/child_process.h"
#include "tests/e2e/temp_home.h"
#include "tests/vendor/vesselink/peripheral_rig.h"

namespace vesselink::test {
namespace {

using tavrinel::platform::cb::BluezConnection;
using tavrinel::platform::cb::central_identifier;
using tavrinel::platform::cb::connect_bluez;
using tavrinel::test::ChildProcess;
using tavrinel::test::TempHome;

constexpr const char* kDaemon = "/usr/bin/dbus-daemon";
constexpr const char* kPython = "/usr/bin/python3";
constexpr const char* kDevice = "AA:BB:CC:DD:EE:01";
constexpr const char* kWriteText = "6f2a0002-5b1e-4a8a-9c3e-2d7b1e0c4a11";
constexpr const char* kNotifyText = "6f2a0003-5b1e-4a8a-9c3e-2d7b1e0c4a11";
constexpr const char* kInfoText = "6f2a0004-5b1e-4a8a-9c3e-2d7b1e0c4a11";

// Skipped where the machine lacks what the double needs, but a failure under CI.
#define SKIP_OR_FAIL(why)               \
  do {                                  \
    if (std::getenv("CI") != nullptr) { \
      FAIL() << (why);                  \
    }                                   \
    GTEST_SKIP() << (why);              \
  } while (false)

std::string bus_config(const std::filesystem::path& socket, bool refuse_bluez) {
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
  explicit BluezDouble(bool refuse_bluez = false, bool start_double = true) {
    if (::access(kDaemon, X_OK) != 0 || ::access(kPython, X_OK) != 0) {
      why_not_ = "dbus-daemon or python3 is missing";
      return;
    }
    const auto config = home_.path() / "bus.conf";
    std::ofstream(config) << bus_config(home_.path() / "bus", refuse_bluez);
    auto daemon = ChildProcess::start(
        {kDaemon, "--config-file=" + config.string(), "--nofork", "--print-address=1"});
    if (!daemon) {
      why_not_ = "dbus-daemon does not start: " + daemon.error().message;
      return;
    }
    daemon_ = std::move(daemon.value());
    const auto address = daemon_->read_line();
    if (!address) {
      why_not_ = "dbus-daemon gives no address";
      return;
    }
    address_ = *address;
    ::setenv("DBUS_SYSTEM_BUS_ADDRESS", address_.c_str(), 1);
    if (!start_double) {
      ready_ = true;
      return;
    }
    auto bluez = ChildProcess::start(
        {kPython, std::string(TAVRINEL_SOURCE_DIR) + "/tests/platform/bluez_double.py", address_});
    if (!bluez) {
      why_not_ = "the BlueZ double does not start";
      return;
    }
    bluez_ = std::move(bluez.value());
    if (bluez_->read_line() != "ready") {
      why_not_ = "the BlueZ double is not ready (python3-dbus and python3-gi are needed): " +
                 (bluez_->error_lines().empty() ? "" : bluez_->error_lines().back());
      return;
    }
    GError* error = nullptr;
    control_ = g_dbus_connection_new_for_address_sync(
        address_.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    if (control_ == nullptr) {
      why_not_ = error->message;
      g_error_free(error);
      return;
    }
    ready_ = true;
  }
  ~BluezDouble() {
    if (control_ != nullptr) {
      g_object_unref(control_);
    }
    ::unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
  }

  bool ready() const { return ready_; }
  const std::string& why_not() const { return why_not_; }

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

  std::string write(const char* uuid, const Bytes& value, std::uint16_t offset = 0) {
    return call_text("Write", g_variant_new("(s@ayqs)", uuid,
                                            g_variant_new_fixed_array(
                                                G_VARIANT_TYPE_BYTE, value.data(), value.size(), 1),
                                            offset, kDevice));
  }

  std::pair<std::string, Bytes> read(const char* uuid, std::uint16_t offset) {
    GVariant* reply = call("Read", g_variant_new("(sqs)", uuid, offset, kDevice), "(say)");
    if (reply == nullptr) {
      return {};
    }
    const char* result = nullptr;
    GVariant* value = nullptr;
    g_variant_get(reply, "(&s@ay)", &result, &value);
    gsize size = 0;
    const auto* data = static_cast<const std::uint8_t*>(g_variant_get_fixed_array(value, &size, 1));
    std::pair<std::string, Bytes> out{result, Bytes(data, data + size)};
    g_variant_unref(value);
    g_variant_unref(reply);
    return out;
  }

  std::optional<Bytes> notification(int wait_ms = 5000) {
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_sync(
        control_, "org.bluez", "/test", "org.tavrinel.test.Radio", "Notification",
        g_variant_new("(i)", wait_ms), G_VARIANT_TYPE("(ay)"), G_DBUS_CALL_FLAGS_NONE, 30000,
        nullptr, &error);
    if (reply == nullptr) {
      g_error_free(error);
      return std::nullopt;
    }
    GVariant* value = g_variant_get_child_value(reply, 0);
    gsize size = 0;
    const auto* data = static_cast<const std::uint8_t*>(g_variant_get_fixed_array(value, &size, 1));
    Bytes out(data, data + size);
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
  TempHome home_;
  std::unique_ptr<ChildProcess> daemon_;
  std::unique_ptr<ChildProcess> bluez_;
  std::string address_;
  GDBusConnection* control_ = nullptr;
  bool ready_ = false;
  std::string why_not_;
};

class BluezSystem : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!bluez.ready()) {
      SKIP_OR_FAIL(bluez.why_not());
    }
    BluezConnection connection = connect_bluez();
    ASSERT_TRUE(connection.system) << connection.reason;
    system = connection.system;
    rig.emplace(system, limit);
    rig->make_ok();
  }

  // The manager thread ends once the peripheral is gone; its end closes the event queue. Waiting
  // for it keeps the thread from outliving the test.
  void TearDown() override {
    if (rig && rig->peripheral) {
      rig->peripheral.reset();
      while (rig->events->receive_blocking()) {
      }
    }
  }

  BluezDouble bluez;
  std::shared_ptr<tavrinel::platform::cb::BluetoothSystem> system;
  std::chrono::milliseconds limit = Host::kConfirmationLimit;
  // The package on BlueZ.
  struct Rig {
    Rig(std::shared_ptr<tavrinel::platform::cb::BluetoothSystem> system,
        std::chrono::milliseconds limit)
        : host(std::move(system), limit) {}
    VesselinkResult<Peripheral> make() {
      auto [sender, receiver] = rt::channel<BleEvent>(256);
      events.emplace(std::move(receiver));
      return Peripheral::create(std::move(sender), host);
    }
    void make_ok() {
      auto made = make();
      ASSERT_TRUE(made.ok()) << made.error().display();
      peripheral.emplace(std::move(made.value()));
    }
    template <class T>
    T run(rt::Task<T> task) {
      std::optional<T> out;
      runtime.block_on(store(std::move(task), out));
      return std::move(*out);
    }
    template <class T>
    static rt::Task<void> store(rt::Task<T> task, std::optional<T>& out) {
      out.emplace(co_await std::move(task));
    }
    template <class K>
    std::optional<K> next() {
      const auto until = std::chrono::steady_clock::now() + kPatience;
      while (std::chrono::steady_clock::now() < until) {
        if (auto event = events->try_receive()) {
          if (!std::holds_alternative<K>(event->kind)) {
            ADD_FAILURE() << "event of another kind: " << event->kind.index();
            return std::nullopt;
          }
          return std::get<K>(std::move(event->kind));
        }
        std::this_thread::sleep_for(1ms);
      }
      ADD_FAILURE() << "no event came";
      return std::nullopt;
    }
    Host host;
    rt::Runtime runtime{2, 1};
    std::optional<rt::Receiver<BleEvent>> events;
    std::optional<Peripheral> peripheral;
  };
  std::optional<Rig> rig;

  void publish() {
    GattService service = helper_service();
    service.characteristics[2].descriptors = {
        {uuid("00002901-0000-1000-8000-00805f9b34fb"), Bytes{'i', 'n', 'f', 'o'}}};
    auto added = rig->run(rig->peripheral->add_service(service));
    ASSERT_TRUE(added.ok()) << added.error().display();
  }
};

TEST_F(BluezSystem, RegistrationsPublishTheObjectTrees) {
  EXPECT_TRUE(rig->next<BleEvent::StateUpdate>()->powered);
  EXPECT_EQ(system->authorization(), tavrinel::platform::cb::Authorization::AllowedAlways);
  publish();
  // 33 bytes, the 29th inside "é": cut before that "é", never inside it.
  const std::string name = "Le Mac de Léa — Studio Zoé ü";
  auto advertising = rig->run(rig->peripheral->start_advertising(name, {kService}));
  ASSERT_TRUE(advertising.ok()) << advertising.error().display();

  const auto registered = bluez.registrations();
  ASSERT_EQ(registered["applications"].size(), 1u);
  const auto& objects = registered["applications"][0]["objects"];
  std::map<std::string, nlohmann::json> by_uuid;
  for (const auto& [path, interfaces] : objects.items()) {
    for (const auto& [interface, properties] : interfaces.items()) {
      by_uuid[properties["UUID"].get<std::string>()] = {
          {"path", path}, {"interface", interface}, {"properties", properties}};
    }
  }
  ASSERT_EQ(by_uuid.size(), 5u) << objects.dump();
  const auto& service = by_uuid["6f2a0001-5b1e-4a8a-9c3e-2d7b1e0c4a11"];
  EXPECT_EQ(service["interface"], "org.bluez.GattService1");
  EXPECT_EQ(service["properties"]["Primary"], true);
  const auto& write = by_uuid[kWriteText];
  EXPECT_EQ(write["interface"], "org.bluez.GattCharacteristic1");
  EXPECT_EQ(write["properties"]["Service"], service["path"]);
  EXPECT_EQ(write["properties"]["Flags"], (nlohmann::json{"write-without-response", "write"}));
  EXPECT_FALSE(write["properties"].contains("NotifyAcquired"));
  const auto& notify = by_uuid[kNotifyText];
  EXPECT_EQ(notify["properties"]["Flags"], nlohmann::json{"notify"});
  EXPECT_EQ(notify["properties"]["NotifyAcquired"], false);
  EXPECT_EQ(by_uuid[kInfoText]["properties"]["Flags"], nlohmann::json{"read"});
  const auto& descriptor = by_uuid["00002901-0000-1000-8000-00805f9b34fb"];
  EXPECT_EQ(descriptor["interface"], "org.bluez.GattDescriptor1");
  EXPECT_EQ(descriptor["properties"]["Characteristic"], by_uuid[kInfoText]["path"]);

  ASSERT_EQ(registered["advertisements"].size(), 1u);
  const auto& advertisement = registered["advertisements"][0]["properties"];
  EXPECT_EQ(advertisement["Type"], "peripheral");
  EXPECT_EQ(advertisement["ServiceUUIDs"], nlohmann::json{"6f2a0001-5b1e-4a8a-9c3e-2d7b1e0c4a11"});
  EXPECT_EQ(advertisement["LocalName"], "Le Mac de Léa — Studio Zo");
  EXPECT_LE(advertisement["LocalName"].get<std::string>().size(), 29u);

  // The descriptor's value is served without the application.
  const auto [result, value] = bluez.read("00002901-0000-1000-8000-00805f9b34fb", 1);
  EXPECT_EQ(result, "ok");
  EXPECT_EQ(value, (Bytes{'n', 'f', 'o'}));

  // Stopping withdraws the advertisement.
  ASSERT_TRUE(rig->run(rig->peripheral->stop_advertising()).ok());
  EXPECT_TRUE(eventually([&] {
    const auto now = bluez.registrations();
    return now["unregistered"].size() == 1 &&
           now["unregistered"][0] == registered["advertisements"][0]["path"];
  }));
}

TEST_F(BluezSystem, WritesAndReadsOfTheCentralAreRequests) {
  ASSERT_TRUE(rig->next<BleEvent::StateUpdate>());
  publish();
  struct Case {
    AttResult answer;
    std::string reply;
  };
  const Case cases[] = {
      {AttResult::Success, "ok"},
      {AttResult::InvalidOffset, "org.bluez.Error.InvalidOffset"},
      {AttResult::RequestNotSupported, "org.bluez.Error.NotSupported"},
      {AttResult::UnlikelyError, "org.bluez.Error.Failed"},
  };
  for (const auto& c : cases) {
    auto reply = std::async(std::launch::async, [&] {
      return bluez.write(kWriteText, Bytes{0, 1, 2, 3, 4, 'h', 'i'}, 2);
    });
    auto written = rig->next<BleEvent::WriteRequest>();
    ASSERT_TRUE(written);
    EXPECT_EQ(written->value, (Bytes{0, 1, 2, 3, 4, 'h', 'i'}));
    EXPECT_EQ(written->offset, 2u);
    EXPECT_EQ(written->request.central, central_identifier(kDevice));
    EXPECT_EQ(written->request.service, kService);
    EXPECT_EQ(written->request.characteristic, kWrite);
    written->responder.send(c.answer);
    EXPECT_EQ(reply.get(), c.reply);
  }

  auto read_reply = std::async(std::launch::async, [&] { return bluez.read(kInfoText, 4); });
  auto read = rig->next<BleEvent::ReadRequest>();
  ASSERT_TRUE(read);
  EXPECT_EQ(read->offset, 4u);
  EXPECT_EQ(read->request.characteristic, kInfo);
  read->responder.send(ReadResponse{Bytes{'"', 'v', '"'}, AttResult::Success});
  const auto [result, value] = read_reply.get();
  EXPECT_EQ(result, "ok");
  EXPECT_EQ(value, (Bytes{'"', 'v', '"'}));

  // A responder dropped unanswered is still one reply, an error.
  auto dropped_reply =
      std::async(std::launch::async, [&] { return bluez.write(kWriteText, Bytes{9}); });
  {
    auto written = rig->next<BleEvent::WriteRequest>();
    ASSERT_TRUE(written);
  }
  EXPECT_EQ(dropped_reply.get(), "org.bluez.Error.Failed");
}

TEST_F(BluezSystem, NotificationsReachTheSubscribedCentral) {
  ASSERT_TRUE(rig->next<BleEvent::StateUpdate>());
  publish();
  bluez.done(bluez.call("Subscribe", g_variant_new("(ss)", kNotifyText, kDevice), "(q)"));
  auto subscribed = rig->next<BleEvent::SubscriptionUpdate>();
  ASSERT_TRUE(subscribed);
  EXPECT_TRUE(subscribed->subscribed);
  EXPECT_EQ(subscribed->request.central, central_identifier(kDevice));
  EXPECT_EQ(subscribed->request.characteristic, kNotify);

  const Bytes first{1, 0x6f, 0x2a, 0, 1, '{', '}'};
  ASSERT_TRUE(rig->run(rig->peripheral->update_characteristic(kNotify, first)).ok());
  ASSERT_TRUE(rig->run(rig->peripheral->update_characteristic(kNotify, Bytes{2})).ok());
  EXPECT_EQ(bluez.notification(), first);
  EXPECT_EQ(bluez.notification(), Bytes{2});

  bluez.done(bluez.call("Unsubscribe", nullptr, nullptr));
  auto left = rig->next<BleEvent::SubscriptionUpdate>();
  ASSERT_TRUE(left);
  EXPECT_FALSE(left->subscribed);
  EXPECT_EQ(left->request.characteristic, kNotify);
  // Nobody listens any more: nothing to send, and that is no failure.
  EXPECT_TRUE(rig->run(rig->peripheral->update_characteristic(kNotify, Bytes{3})).ok());
}

class BluezSystemShortLimit : public BluezSystem {
 protected:
  BluezSystemShortLimit() { limit = 3000ms; }
};

TEST_F(BluezSystemShortLimit, AFullNotifySocketDeclinesUntilTheCentralReads) {
  ASSERT_TRUE(rig->next<BleEvent::StateUpdate>());
  publish();
  bluez.done(bluez.call("Subscribe", g_variant_new("(ss)", kNotifyText, kDevice), "(q)"));
  ASSERT_TRUE(rig->next<BleEvent::SubscriptionUpdate>());

  // The central reads nothing: the socket fills, and the notification that finds no room is
  // declined, not counted as sent.
  const Bytes chunk(160, 'x');
  int sent = 0;
  for (;;) {
    auto result = rig->run(rig->peripheral->update_characteristic(kNotify, chunk));
    if (!result.ok()) {
      EXPECT_EQ(result.error().message, "Timeout waiting for event");
      break;
    }
    ++sent;
    ASSERT_LT(sent, 100000);
  }
  EXPECT_GT(sent, 0);

  // Offered again, it waits for room and goes out once the central has read.
  std::atomic<int> outcome{-1};
  auto& peripheral = *rig->peripheral;
  auto last = [&]() -> rt::Task<void> {
    Bytes value{'l', 'a', 's', 't'};
    auto result = co_await peripheral.update_characteristic(kNotify, std::move(value));
    outcome = result.ok() ? 1 : 0;
  };
  rig->runtime.spawn(last());
  int received = 0;
  std::optional<Bytes> latest;
  while (auto notification = bluez.notification(outcome == -1 ? 2000 : 200)) {
    ++received;
    latest = notification;
  }
  ASSERT_TRUE(eventually([&] { return outcome != -1; }));
  EXPECT_EQ(outcome, 1);
  EXPECT_EQ(received, sent + 1);
  EXPECT_EQ(latest, (Bytes{'l', 'a', 's', 't'}));
}

TEST_F(BluezSystem, TheAdapterPoweringOffIsAStateUpdate) {
  EXPECT_TRUE(rig->next<BleEvent::StateUpdate>()->powered);
  EXPECT_TRUE(rig->run(rig->peripheral->is_powered()).value());
  bluez.done(bluez.call("SetPowered", g_variant_new("(b)", FALSE), nullptr));
  EXPECT_FALSE(rig->next<BleEvent::StateUpdate>()->powered);
  EXPECT_FALSE(rig->run(rig->peripheral->is_powered()).value());
  bluez.done(bluez.call("SetPowered", g_variant_new("(b)", TRUE), nullptr));
  EXPECT_TRUE(rig->next<BleEvent::StateUpdate>()->powered);
  EXPECT_TRUE(rig->run(rig->peripheral->is_powered()).value());
}

TEST_F(BluezSystem, ARefusedCallMakesTheStateUnauthorized) {
  EXPECT_TRUE(rig->next<BleEvent::StateUpdate>()->powered);
  bluez.done(bluez.call("Refuse", g_variant_new("(b)", TRUE), nullptr));
  const GattService service = helper_service();
  auto added = rig->run(rig->peripheral->add_service(service));
  ASSERT_FALSE(added.ok());
  EXPECT_EQ(added.error().kind, VesselinkErrorKind::CoreBluetooth);
  EXPECT_EQ(added.error().message, "Rejected send message");
  EXPECT_FALSE(rig->next<BleEvent::StateUpdate>()->powered);
  EXPECT_FALSE(rig->run(rig->peripheral->is_powered()).value());
  auto advertising = rig->run(rig->peripheral->start_advertising("Mac", {kService}));
  ASSERT_FALSE(advertising.ok());
  EXPECT_EQ(advertising.error().message, "Rejected send message");
}

TEST(BluezConnect, NoBluezOrARefusingBusGivesNoSystem) {
  {
    BluezDouble refusing(true);
    if (!refusing.ready()) {
      SKIP_OR_FAIL(refusing.why_not());
    }
    const auto connection = connect_bluez();
    EXPECT_FALSE(connection.system);
    EXPECT_TRUE(connection.refused) << connection.reason;
  }
  {
    BluezDouble empty(false, false);
    ASSERT_TRUE(empty.ready()) << empty.why_not();
    const auto connection = connect_bluez();
    EXPECT_FALSE(connection.system);
    EXPECT_FALSE(connection.refused);
    EXPECT_FALSE(connection.reason.empty());
  }
}

// The only test that asks for the process's own system: it is chosen once per process.
TEST(BluezConnect, TheProcessSystemWithoutBluezHasNoRadio) {
  BluezDouble empty(false, false);
  if (!empty.ready()) {
    SKIP_OR_FAIL(empty.why_not());
  }
  const auto system = tavrinel::platform::cb::system_bluetooth();
  EXPECT_EQ(system->authorization(), tavrinel::platform::cb::Authorization::NotDetermined);
  PeripheralRig rig;
  auto [sender, receiver] = rt::channel<BleEvent>(8);
  Host host(system, kShortLimit);
  auto made = Peripheral::create(std::move(sender), host);
  ASSERT_TRUE(made.ok());
  const GattService service = helper_service();
  auto added = rig.run(made.value().add_service(service));
  ASSERT_FALSE(added.ok());
  EXPECT_EQ(added.error().message.rfind("No Bluetooth adapter is available: ", 0), 0u)
      << added.error().message;
}

TEST(BluezNames, LocalNameAndCentralIdentifier) {
  using tavrinel::platform::cb::advertised_local_name;
  EXPECT_EQ(advertised_local_name("Mac"), "Mac");
  EXPECT_EQ(advertised_local_name(std::string(29, 'a')), std::string(29, 'a'));
  EXPECT_EQ(advertised_local_name(std::string(30, 'a')), std::string(29, 'a'));
  // A two-byte character across the limit goes whole.
  EXPECT_EQ(advertised_local_name(std::string(28, 'a') + "é"), std::string(28, 'a'));
  // A four-byte character ending at the limit stays.
  EXPECT_EQ(advertised_local_name(std::string(25, 'a') + "😀b"), std::string(25, 'a') + "😀");

  const auto id = central_identifier("AA:BB:CC:DD:EE:01");
  EXPECT_EQ(id.size(), 36u);
  EXPECT_EQ(id, central_identifier("AA:BB:CC:DD:EE:01"));
  EXPECT_NE(id, central_identifier("AA:BB:CC:DD:EE:02"));
  EXPECT_EQ(id[14], '5');
  EXPECT_TRUE(Uuid::parse(id).has_value());
  EXPECT_EQ(id.find_first_of("abcdef"), std::string::npos);
}

}  // namespace
}  // namespace vesselink::test
