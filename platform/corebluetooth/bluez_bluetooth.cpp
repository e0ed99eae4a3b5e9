#include "platform/corebluetooth/bluez_bluetooth.h"

#include <gio/gio.h>
#include <gio/gunixfdlist.h>
#include <glib-unix.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <future>
#include <map>
#include <mutex>
#include <thread>

namespace tavrinel::platform::cb {

namespace {

constexpr const char* kBluez = "org.bluez";
constexpr const char* kAdapterInterface = "org.bluez.Adapter1";
constexpr const char* kGattManager = "org.bluez.GattManager1";
constexpr const char* kAdvertisingManager = "org.bluez.LEAdvertisingManager1";
constexpr const char* kObjectManager = "org.freedesktop.DBus.ObjectManager";
constexpr const char* kServiceInterface = "org.bluez.GattService1";
constexpr const char* kCharacteristicInterface = "org.bluez.GattCharacteristic1";
constexpr const char* kDescriptorInterface = "org.bluez.GattDescriptor1";
constexpr const char* kAdvertisementInterface = "org.bluez.LEAdvertisement1";
constexpr const char* kAccessDenied = "org.freedesktop.DBus.Error.AccessDenied";
constexpr const char* kObjectRoot = "/com/wobrane/tavrinel/vesselink";
constexpr int kCallLimitMs = 2000;
// The longest wait for the system bus to accept the connection.
constexpr guint kConnectLimitMs = 2000;
constexpr const char* kNoAdapter = "BlueZ has no adapter for GATT applications and advertising";
constexpr const char* kDeviceInterface = "org.bluez.Device1";
// What a notify socket carries when BlueZ gives no MTU.
constexpr guint16 kDefaultMtu = 23;

constexpr const char* kIntrospection = R"(<node>
  <interface name='org.freedesktop.DBus.ObjectManager'>
    <method name='GetManagedObjects'><arg type='a{oa{sa{sv}}}' direction='out'/></method>
  </interface>
  <interface name='org.bluez.GattService1'>
    <property name='UUID' type='s' access='read'/>
    <property name='Primary' type='b' access='read'/>
  </interface>
  <interface name='org.bluez.GattCharacteristic1'>
    <method name='ReadValue'>
      <arg name='options' type='a{sv}' direction='in'/><arg type='ay' direction='out'/>
    </method>
    <method name='WriteValue'>
      <arg name='value' type='ay' direction='in'/><arg name='options' type='a{sv}' direction='in'/>
    </method>
    <method name='AcquireNotify'>
      <arg name='options' type='a{sv}' direction='in'/>
      <arg name='fd' type='h' direction='out'/><arg name='mtu' type='q' direction='out'/>
    </method>
    <property name='UUID' type='s' access='read'/>
    <property name='Service' type='o' access='read'/>
    <property name='Flags' type='as' access='read'/>
    <property name='NotifyAcquired' type='b' access='read'/>
  </interface>
  <interface name='org.bluez.GattDescriptor1'>
    <method name='ReadValue'>
      <arg name='options' type='a{sv}' direction='in'/><arg type='ay' direction='out'/>
    </method>
    <property name='UUID' type='s' access='read'/>
    <property name='Characteristic' type='o' access='read'/>
    <property name='Flags' type='as' access='read'/>
  </interface>
  <interface name='org.bluez.LEAdvertisement1'>
    <method name='Release'/>
    <property name='Type' type='s' access='read'/>
    <property name='ServiceUUIDs' type='as' access='read'/>
    <property name='LocalName' type='s' access='read'/>
  </interface>
</node>)";

// A UUID as BlueZ takes it: the 36-character lower-case form.
std::string bluez_uuid(const Uuid& uuid) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  const auto& bytes = uuid.bytes();
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) {
      out.push_back('-');
    }
    out.push_back(kDigits[bytes[i] >> 4]);
    out.push_back(kDigits[bytes[i] & 0x0f]);
  }
  return out;
}

std::vector<std::string> characteristic_flags(const Characteristic& characteristic) {
  const std::pair<std::uint32_t, const char*> property_flags[] = {
      {kPropertyBroadcast, "broadcast"},
      {kPropertyRead, "read"},
      {kPropertyWriteWithoutResponse, "write-without-response"},
      {kPropertyWrite, "write"},
      {kPropertyNotify, "notify"},
      {kPropertyIndicate, "indicate"},
      {kPropertyAuthenticatedSignedWrites, "authenticated-signed-writes"},
      {kPropertyExtendedProperties, "extended-properties"},
      {kPropertyNotifyEncryptionRequired, "encrypt-notify"},
      {kPropertyIndicateEncryptionRequired, "encrypt-indicate"},
  };
  const std::pair<std::uint32_t, const char*> permission_flags[] = {
      {kPermissionReadEncryptionRequired, "encrypt-read"},
      {kPermissionWriteEncryptionRequired, "encrypt-write"},
  };
  std::vector<std::string> flags;
  for (const auto& [bit, flag] : property_flags) {
    if (characteristic.properties() & bit) {
      flags.emplace_back(flag);
    }
  }
  for (const auto& [bit, flag] : permission_flags) {
    if (characteristic.permissions() & bit) {
      flags.emplace_back(flag);
    }
  }
  return flags;
}

bool notifies(const Characteristic& characteristic) {
  return characteristic.properties() &
         (kPropertyNotify | kPropertyIndicate | kPropertyNotifyEncryptionRequired |
          kPropertyIndicateEncryptionRequired);
}

GVariant* string_array(const std::vector<std::string>& items) {
  GVariantBuilder builder;
  g_variant_builder_init(&builder, G_VARIANT_TYPE("as"));
  for (const auto& item : items) {
    g_variant_builder_add(&builder, "s", item.c_str());
  }
  return g_variant_builder_end(&builder);
}

GVariant* byte_array(const Bytes& bytes) {
  return g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, bytes.data(), bytes.size(), 1);
}

Bytes bytes_of(GVariant* array) {
  gsize size = 0;
  const auto* data = static_cast<const std::uint8_t*>(g_variant_get_fixed_array(array, &size, 1));
  return Bytes(data, data + size);
}

bool remote_error_is(const GError* error, const char* name) {
  if (error == nullptr || !g_dbus_error_is_remote_error(error)) {
    return false;
  }
  gchar* remote = g_dbus_error_get_remote_error(error);
  const bool same = remote != nullptr && std::strcmp(remote, name) == 0;
  g_free(remote);
  return same;
}

// The error's own text, without the D-Bus error name GDBus puts before it.
std::string error_text(GError* error) {
  g_dbus_error_strip_remote_error(error);
  return error->message;
}

// The D-Bus error BlueZ turns into each ATT code.
const char* att_error_name(std::uint8_t code) {
  switch (code) {
    case kAttRequestNotSupported:
      return "org.bluez.Error.NotSupported";
    case kAttInvalidOffset:
      return "org.bluez.Error.InvalidOffset";
    default:
      return "org.bluez.Error.Failed";
  }
}

std::string address_of_device(const char* device_path) {
  // .../dev_AA_BB_CC_DD_EE_FF
  std::string path = device_path == nullptr ? "" : device_path;
  const auto at = path.rfind("/dev_");
  std::string address = at == std::string::npos ? path : path.substr(at + 5);
  for (char& c : address) {
    if (c == '_') {
      c = ':';
    }
  }
  return address;
}

std::string central_of(GVariant* options) {
  const char* device = nullptr;
  g_variant_lookup(options, "device", "&o", &device);
  return central_identifier(address_of_device(device));
}

std::uint64_t offset_of(GVariant* options) {
  guint16 offset = 0;
  g_variant_lookup(options, "offset", "q", &offset);
  return offset;
}

// A value served by the system itself, from the offset asked for.
void return_value_from(GDBusMethodInvocation* invocation, const std::optional<Bytes>& value,
                       std::uint64_t offset) {
  const Bytes bytes = value.value_or(Bytes());
  if (offset > bytes.size()) {
    g_dbus_method_invocation_return_dbus_error(invocation, att_error_name(kAttInvalidOffset),
                                               "Invalid offset");
    return;
  }
  const Bytes tail(bytes.begin() + static_cast<std::ptrdiff_t>(offset), bytes.end());
  g_dbus_method_invocation_return_value(invocation, g_variant_new("(@ay)", byte_array(tail)));
}

// Runs jobs on the thread of one GLib main context.
class Loop {
 public:
  Loop() : context_(g_main_context_new()), loop_(g_main_loop_new(context_, FALSE)) {
    // The thread keeps its own references: the last owner of the loop may be one of its jobs.
    thread_ = std::thread([context = g_main_context_ref(context_), loop = g_main_loop_ref(loop_)] {
      g_main_context_push_thread_default(context);
      g_main_loop_run(loop);
      g_main_context_pop_thread_default(context);
      g_main_loop_unref(loop);
      g_main_context_unref(context);
    });
  }
  ~Loop() {
    g_main_loop_quit(loop_);
    if (on_loop()) {
      thread_.detach();
    } else {
      thread_.join();
    }
    g_main_loop_unref(loop_);
    g_main_context_unref(context_);
  }

  GMainContext* context() const { return context_; }
  bool on_loop() const { return std::this_thread::get_id() == thread_.get_id(); }

  void invoke(std::function<void()> job) {
    auto owned = std::make_unique<std::function<void()>>(std::move(job));
    g_main_context_invoke_full(
        context_, G_PRIORITY_DEFAULT,
        [](gpointer data) -> gboolean {
          (*static_cast<std::function<void()>*>(data))();
          return G_SOURCE_REMOVE;
        },
        owned.release(),
        [](gpointer data) {
          std::unique_ptr<std::function<void()>>(static_cast<std::function<void()>*>(data));
        });
  }

  // Runs the job on the loop and waits for it.
  void invoke_and_wait(const std::function<void()>& job) {
    if (on_loop()) {
      job();
      return;
    }
    std::promise<void> done;
    auto finished = done.get_future();
    invoke([&] {
      job();
      done.set_value();
    });
    finished.wait();
  }

 private:
  GMainContext* context_;
  GMainLoop* loop_;
  std::thread thread_;
};

class BluezManager;

// What BlueZ and the managers share: the bus, the loop, the adapter and its power. BlueZ
// forgets every registration when the adapter goes or the daemon restarts; the core follows
// the adapter and the daemon's name and has each manager register again when they return.
struct Core {
  GDBusConnection* bus = nullptr;
  GDBusNodeInfo* nodes = nullptr;
  // The adapter in use; empty while there is none. Loop thread only.
  std::string adapter;
  std::atomic<ManagerState> state{ManagerState::Unknown};
  std::atomic<int> next_object{0};
  std::unique_ptr<Loop> loop;
  std::vector<guint> watches;
  // Cancels a look for the adapter still under way when the core goes.
  GCancellable* cancellable = g_cancellable_new();
  // Looks for the adapter under way. Loop thread only.
  int lookups = 0;
  std::mutex mutex;
  std::vector<std::weak_ptr<BluezManager>> managers;

  ~Core();
  void set_state(ManagerState next);
  std::vector<std::shared_ptr<BluezManager>> live_managers();
  // Loop thread: the adapter went away, or BlueZ itself did.
  void adapter_lost();
  // Loop thread: an adapter that offers GATT applications and advertising is (back) there.
  void adapter_found(const std::string& path, bool powered);
  // Loop thread: asks BlueZ for its objects and takes the adapter among them, if there is one.
  void look_for_adapter();
  // Loop thread: the central with this address disconnected.
  void central_left(const std::string& address);
  void watch_bluez();
  // A call the bus refused: this process may not use Bluetooth.
  void note_refusal(const GError* error) {
    if (remote_error_is(error, kAccessDenied)) {
      set_state(ManagerState::Unauthorized);
    }
  }
  const GDBusInterfaceInfo* interface(const char* name) const {
    return g_dbus_node_info_lookup_interface(nodes, name);
  }
};

// One published characteristic and the sockets of its notifications.
struct CharacteristicNode {
  std::string path;
  std::shared_ptr<Characteristic> characteristic;
  std::vector<std::string> descriptor_paths;
};

// One added service: its own GATT application.
struct Application {
  std::string root;
  std::string service_path;
  std::shared_ptr<Service> service;
  std::vector<CharacteristicNode> characteristics;
  std::vector<guint> registrations;
};

struct Advertisement {
  std::string path;
  std::string local_name;
  std::vector<std::string> service_uuids;
  guint registration = 0;
  bool registered_with_bluez = false;
};

// The socket of one AcquireNotify. BlueZ asks once per characteristic, for the first central
// that subscribes, sends every notification to all subscribed centrals and closes the socket
// when the last one leaves; so the centrals are followed one by one: the one that acquired, each
// that writes to the application while the socket is open, each until it disconnects.
struct NotifySocket {
  int fd = -1;
  std::string application;  // the root of the application that holds the characteristic
  std::shared_ptr<Characteristic> characteristic;
  std::vector<std::shared_ptr<const Central>> centrals;
  GSource* hang_up = nullptr;
  GSource* writable = nullptr;
};

class BluezManager : public PeripheralManager {
 public:
  BluezManager(std::shared_ptr<Core> core, std::weak_ptr<PeripheralManagerDelegate> delegate,
               std::shared_ptr<DispatchQueue> queue)
      : PeripheralManager(std::move(delegate), std::move(queue)),
        core_(std::move(core)),
        base_(std::string(kObjectRoot) + "/m" + std::to_string(core_->next_object++)) {}

  ~BluezManager() override {
    // Everything registered on the loop is taken down on the loop.
    auto core = core_;
    core->loop->invoke_and_wait([&] {
      if (advertisement_) {
        unregister_advertisement();
      }
      for (auto& application : applications_) {
        unregister_application(*application, true);
      }
      std::lock_guard lock(sockets_mutex_);
      for (auto& socket : sockets_) {
        close_socket(socket);
      }
      sockets_.clear();
    });
  }

  using PeripheralManager::post;

  ManagerState state() const override { return core_->state.load(); }

  void start_advertising(const AdvertisementData& data) override {
    auto advertisement = std::make_shared<Advertisement>();
    advertisement->path = base_ + "/advertisement" + std::to_string(core_->next_object++);
    advertisement->local_name = advertised_local_name(data.local_name.value_or(""));
    for (const auto& uuid :
         data.service_uuids.value_or(std::vector<std::shared_ptr<const Uuid>>{})) {
      advertisement->service_uuids.push_back(bluez_uuid(*uuid));
    }
    core_->loop->invoke(
        [self = shared(), advertisement] { self->register_advertisement(advertisement); });
  }

  void stop_advertising() override {
    core_->loop->invoke([self = shared()] {
      if (self->advertisement_) {
        self->unregister_advertisement();
      }
    });
  }

  void add_service(const std::shared_ptr<Service>& service) override {
    core_->loop->invoke([self = shared(), service] { self->register_application(service); });
  }

  bool update_value(const Bytes& value,
                    const std::shared_ptr<Characteristic>& characteristic) override {
    std::lock_guard lock(sockets_mutex_);
    std::vector<NotifySocket*> targets;
    for (auto& socket : sockets_) {
      if (socket.characteristic == characteristic && socket.fd >= 0) {
        targets.push_back(&socket);
      }
    }
    // Declined unless every socket has room, so no central gets a notification twice.
    for (auto* socket : targets) {
      pollfd ready{socket->fd, POLLOUT, 0};
      if (::poll(&ready, 1, 0) != 1 || !(ready.revents & POLLOUT)) {
        watch_for_room(*socket);
        return false;
      }
    }
    for (auto* socket : targets) {
      if (::send(socket->fd, value.data(), value.size(), MSG_DONTWAIT | MSG_NOSIGNAL) < 0 &&
          (errno == EAGAIN || errno == EWOULDBLOCK)) {
        watch_for_room(*socket);
        return false;
      }
    }
    return true;
  }

  // Method calls and properties of the objects, on the loop.
  struct Object {
    std::weak_ptr<BluezManager> manager;
    std::shared_ptr<Application> application;
    int characteristic = -1;
    int descriptor = -1;
    std::shared_ptr<Advertisement> advertisement;
  };

  static void method_call(GDBusConnection*, const gchar*, const gchar*, const gchar* interface,
                          const gchar* method, GVariant* parameters,
                          GDBusMethodInvocation* invocation, gpointer data) {
    auto* object = static_cast<Object*>(data);
    const auto manager = object->manager.lock();
    if (!manager) {
      g_dbus_method_invocation_return_dbus_error(invocation, "org.bluez.Error.Failed",
                                                 "The peripheral is gone");
      return;
    }
    const std::string name = method;
    if (name == "GetManagedObjects") {
      g_dbus_method_invocation_return_value(
          invocation,
          g_variant_new("(@a{oa{sa{sv}}})", manager->managed_objects(*object->application)));
    } else if (name == "Release") {
      // BlueZ dropped the advertisement by itself: it is no longer running.
      if (manager->advertisement_ && manager->advertisement_ == object->advertisement) {
        manager->advertisement_->registered_with_bluez = false;
        manager->unregister_advertisement();
        manager->post([](PeripheralManagerDelegate& delegate, PeripheralManager& self) {
          delegate.did_stop_advertising(self);
        });
      }
      g_dbus_method_invocation_return_value(invocation, nullptr);
    } else if (std::strcmp(interface, kDescriptorInterface) == 0) {
      GVariant* options = g_variant_get_child_value(parameters, 0);
      const auto descriptors = object->application->characteristics[object->characteristic]
                                   .characteristic->descriptors();
      return_value_from(invocation, descriptors[object->descriptor]->value(), offset_of(options));
      g_variant_unref(options);
    } else if (name == "ReadValue") {
      manager->read_value(*object, parameters, invocation);
    } else if (name == "WriteValue") {
      manager->write_value(*object, parameters, invocation);
    } else {
      manager->acquire_notify(*object, parameters, invocation);
    }
  }

  static GVariant* get_property(GDBusConnection*, const gchar*, const gchar*,
                                const gchar* interface, const gchar* property, GError**,
                                gpointer data) {
    auto* object = static_cast<Object*>(data);
    if (object->advertisement) {
      return advertisement_property(*object->advertisement, property);
    }
    const auto properties =
        properties_of(*object->application, object->characteristic, object->descriptor, interface);
    GVariant* value = g_variant_lookup_value(properties, property, nullptr);
    g_variant_unref(properties);
    return value;
  }

 private:
  friend struct Core;

  std::shared_ptr<BluezManager> shared() {
    return std::static_pointer_cast<BluezManager>(shared_from_this());
  }

  guint register_object(const std::string& path, const char* interface, Object object) {
    static const GDBusInterfaceVTable vtable = {method_call, get_property, nullptr, {}};
    auto owned = std::make_unique<Object>(std::move(object));
    GError* error = nullptr;
    const guint id = g_dbus_connection_register_object(
        core_->bus, path.c_str(), const_cast<GDBusInterfaceInfo*>(core_->interface(interface)),
        &vtable, owned.get(),
        [](gpointer data) { std::unique_ptr<Object>(static_cast<Object*>(data)); }, &error);
    if (id == 0) {
      g_clear_error(&error);
      return 0;
    }
    owned.release();
    return id;
  }

  // The properties of the service (characteristic < 0), a characteristic (descriptor < 0) or a
  // descriptor, as a{sv}.
  static GVariant* properties_of(const Application& application, int characteristic, int descriptor,
                                 const char* interface) {
    GVariantBuilder builder;
    g_variant_builder_init(&builder, G_VARIANT_TYPE("a{sv}"));
    if (std::strcmp(interface, kServiceInterface) == 0) {
      g_variant_builder_add(&builder, "{sv}", "UUID",
                            g_variant_new_string(bluez_uuid(*application.service->uuid()).c_str()));
      g_variant_builder_add(&builder, "{sv}", "Primary",
                            g_variant_new_boolean(application.service->primary()));
    } else if (std::strcmp(interface, kCharacteristicInterface) == 0) {
      const auto& node = application.characteristics[characteristic];
      g_variant_builder_add(&builder, "{sv}", "UUID",
                            g_variant_new_string(bluez_uuid(*node.characteristic->uuid()).c_str()));
      g_variant_builder_add(&builder, "{sv}", "Service",
                            g_variant_new_object_path(application.service_path.c_str()));
      g_variant_builder_add(&builder, "{sv}", "Flags",
                            string_array(characteristic_flags(*node.characteristic)));
      if (notifies(*node.characteristic)) {
        g_variant_builder_add(&builder, "{sv}", "NotifyAcquired", g_variant_new_boolean(FALSE));
      }
    } else {
      const auto& node = application.characteristics[characteristic];
      const auto descriptors = node.characteristic->descriptors();
      const auto& item = descriptors[descriptor];
      g_variant_builder_add(&builder, "{sv}", "UUID",
                            g_variant_new_string(bluez_uuid(*item->uuid()).c_str()));
      g_variant_builder_add(&builder, "{sv}", "Characteristic",
                            g_variant_new_object_path(node.path.c_str()));
      g_variant_builder_add(&builder, "{sv}", "Flags", string_array({"read"}));
    }
    return g_variant_ref_sink(g_variant_builder_end(&builder));
  }

  static GVariant* advertisement_property(const Advertisement& advertisement,
                                          const char* property) {
    const std::string name = property;
    if (name == "Type") {
      return g_variant_new_string("peripheral");
    }
    if (name == "ServiceUUIDs") {
      return string_array(advertisement.service_uuids);
    }
    return g_variant_new_string(advertisement.local_name.c_str());
  }

  GVariant* managed_objects(const Application& application) {
    GVariantBuilder objects;
    g_variant_builder_init(&objects, G_VARIANT_TYPE("a{oa{sa{sv}}}"));
    auto add = [&](const std::string& path, const char* interface, int characteristic,
                   int descriptor) {
      GVariantBuilder interfaces;
      g_variant_builder_init(&interfaces, G_VARIANT_TYPE("a{sa{sv}}"));
      GVariant* properties = properties_of(application, characteristic, descriptor, interface);
      g_variant_builder_add(&interfaces, "{s@a{sv}}", interface, properties);
      g_variant_unref(properties);
      g_variant_builder_add(&objects, "{o@a{sa{sv}}}", path.c_str(),
                            g_variant_builder_end(&interfaces));
    };
    add(application.service_path, kServiceInterface, -1, -1);
    for (std::size_t c = 0; c < application.characteristics.size(); ++c) {
      const auto& node = application.characteristics[c];
      add(node.path, kCharacteristicInterface, static_cast<int>(c), -1);
      for (std::size_t d = 0; d < node.descriptor_paths.size(); ++d) {
        add(node.descriptor_paths[d], kDescriptorInterface, static_cast<int>(c),
            static_cast<int>(d));
      }
    }
    return g_variant_builder_end(&objects);
  }

  void register_application(const std::shared_ptr<Service>& service) {
    auto application = std::make_shared<Application>();
    application->root = base_ + "/app" + std::to_string(core_->next_object++);
    application->service_path = application->root + "/service0";
    application->service = service;
    const auto characteristics =
        service->characteristics().value_or(std::vector<std::shared_ptr<Characteristic>>{});
    for (std::size_t c = 0; c < characteristics.size(); ++c) {
      CharacteristicNode node{
          application->service_path + "/char" + std::to_string(c), characteristics[c], {}};
      for (std::size_t d = 0; d < characteristics[c]->descriptors().size(); ++d) {
        node.descriptor_paths.push_back(node.path + "/desc" + std::to_string(d));
      }
      application->characteristics.push_back(std::move(node));
    }
    const std::weak_ptr<BluezManager> weak = shared();
    application->registrations.push_back(
        register_object(application->root, kObjectManager, {weak, application, -1, -1, nullptr}));
    application->registrations.push_back(register_object(
        application->service_path, kServiceInterface, {weak, application, -1, -1, nullptr}));
    for (std::size_t c = 0; c < application->characteristics.size(); ++c) {
      const auto& node = application->characteristics[c];
      application->registrations.push_back(
          register_object(node.path, kCharacteristicInterface,
                          {weak, application, static_cast<int>(c), -1, nullptr}));
      for (std::size_t d = 0; d < node.descriptor_paths.size(); ++d) {
        application->registrations.push_back(register_object(
            node.descriptor_paths[d], kDescriptorInterface,
            {weak, application, static_cast<int>(c), static_cast<int>(d), nullptr}));
      }
    }
    call_adapter(kGattManager, "RegisterApplication",
                 g_variant_new("(oa{sv})", application->root.c_str(), nullptr),
                 [manager = shared(), application](std::optional<NsError> failure) {
                   if (!failure) {
                     manager->applications_.push_back(application);
                   } else {
                     manager->unregister_application(*application, false);
                   }
                   manager->post([service = application->service, failure](
                                     PeripheralManagerDelegate& delegate, PeripheralManager& self) {
                     delegate.did_add_service(self, service, failure);
                   });
                 });
  }

  // Calls `method` on the adapter's `interface` within the call limit; `done` runs on the main
  // context with nothing, or with the error's text once a refusal has been noted.
  void call_adapter(const char* interface, const char* method, GVariant* parameters,
                    std::function<void(std::optional<NsError>)> done) {
    struct Call {
      std::shared_ptr<BluezManager> manager;
      std::function<void(std::optional<NsError>)> done;
    };
    if (core_->adapter.empty()) {
      g_variant_unref(g_variant_ref_sink(parameters));
      done(NsError{kNoAdapter});
      return;
    }
    g_dbus_connection_call(
        core_->bus, kBluez, core_->adapter.c_str(), interface, method, parameters, nullptr,
        G_DBUS_CALL_FLAGS_NONE, kCallLimitMs, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer data) {
          std::unique_ptr<Call> call(static_cast<Call*>(data));
          GError* error = nullptr;
          GVariant* reply =
              g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
          std::optional<NsError> failure;
          if (reply != nullptr) {
            g_variant_unref(reply);
          } else {
            call->manager->core_->note_refusal(error);
            failure = NsError{error_text(error)};
            g_error_free(error);
          }
          call->done(std::move(failure));
        },
        std::make_unique<Call>(Call{shared(), std::move(done)}).release());
  }

  void unregister_application(Application& application, bool tell_bluez) {
    if (tell_bluez && !core_->adapter.empty()) {
      g_dbus_connection_call(core_->bus, kBluez, core_->adapter.c_str(), kGattManager,
                             "UnregisterApplication",
                             g_variant_new("(o)", application.root.c_str()), nullptr,
                             G_DBUS_CALL_FLAGS_NONE, kCallLimitMs, nullptr, nullptr, nullptr);
    }
    for (const guint id : application.registrations) {
      if (id != 0) {
        g_dbus_connection_unregister_object(core_->bus, id);
      }
    }
    application.registrations.clear();
  }

  void register_advertisement(const std::shared_ptr<Advertisement>& advertisement) {
    // A new advertisement replaces the one running.
    if (advertisement_) {
      unregister_advertisement();
    }
    advertisement_ = advertisement;
    advertisement->registration = register_object(advertisement->path, kAdvertisementInterface,
                                                  {shared(), nullptr, -1, -1, advertisement});
    call_adapter(
        kAdvertisingManager, "RegisterAdvertisement",
        g_variant_new("(oa{sv})", advertisement->path.c_str(), nullptr),
        [manager = shared(), advertisement](std::optional<NsError> failure) {
          if (!failure) {
            advertisement->registered_with_bluez = true;
          } else if (manager->advertisement_ == advertisement) {
            manager->unregister_advertisement();
          }
          manager->post([failure](PeripheralManagerDelegate& delegate, PeripheralManager& self) {
            delegate.did_start_advertising(self, failure);
          });
        });
  }

  void unregister_advertisement() {
    // Also when BlueZ has not answered yet: it is told either way.
    if (!core_->adapter.empty()) {
      g_dbus_connection_call(core_->bus, kBluez, core_->adapter.c_str(), kAdvertisingManager,
                             "UnregisterAdvertisement",
                             g_variant_new("(o)", advertisement_->path.c_str()), nullptr,
                             G_DBUS_CALL_FLAGS_NONE, kCallLimitMs, nullptr, nullptr, nullptr);
    }
    if (advertisement_->registration != 0) {
      g_dbus_connection_unregister_object(core_->bus, advertisement_->registration);
    }
    advertisement_.reset();
  }

  std::shared_ptr<AttRequest> request_for(const Object& object, GVariant* options,
                                          std::optional<Bytes> value,
                                          GDBusMethodInvocation* invocation, bool is_read) {
    auto central = std::make_shared<Central>(central_of(options));
    const auto& characteristic =
        object.application->characteristics[object.characteristic].characteristic;
    g_object_ref(invocation);
    return std::make_shared<AttRequest>(
        central, characteristic, offset_of(options), std::move(value),
        [invocation, is_read](std::uint8_t code, const std::optional<Bytes>& answered) {
          if (code != kAttSuccess) {
            g_dbus_method_invocation_return_dbus_error(invocation, att_error_name(code),
                                                       "The request was refused");
          } else if (is_read) {
            g_dbus_method_invocation_return_value(
                invocation, g_variant_new("(@ay)", byte_array(answered.value_or(Bytes()))));
          } else {
            g_dbus_method_invocation_return_value(invocation, nullptr);
          }
          g_object_unref(invocation);
        });
  }

  void read_value(const Object& object, GVariant* parameters, GDBusMethodInvocation* invocation) {
    GVariant* options = g_variant_get_child_value(parameters, 0);
    const auto& characteristic =
        object.application->characteristics[object.characteristic].characteristic;
    if (characteristic->value()) {
      return_value_from(invocation, characteristic->value(), offset_of(options));
    } else {
      auto request = request_for(object, options, std::nullopt, invocation, true);
      post([request](PeripheralManagerDelegate& delegate, PeripheralManager& self) {
        delegate.did_receive_read(self, request);
      });
    }
    g_variant_unref(options);
  }

  void write_value(const Object& object, GVariant* parameters, GDBusMethodInvocation* invocation) {
    GVariant* value = g_variant_get_child_value(parameters, 0);
    GVariant* options = g_variant_get_child_value(parameters, 1);
    gboolean prepare = FALSE;
    g_variant_lookup(options, "prepare-authorize", "b", &prepare);
    if (prepare) {
      // Only asks whether a prepared write may be queued; the value itself comes later.
      g_dbus_method_invocation_return_value(invocation, nullptr);
    } else {
      auto request = request_for(object, options, bytes_of(value), invocation, false);
      count_subscriber(object.application->root, request->central());
      post([request](PeripheralManagerDelegate& delegate, PeripheralManager& self) {
        delegate.did_receive_writes(self, {request});
      });
    }
    g_variant_unref(options);
    g_variant_unref(value);
  }

  void acquire_notify(const Object& object, GVariant* parameters,
                      GDBusMethodInvocation* invocation) {
    GVariant* options = g_variant_get_child_value(parameters, 0);
    guint16 mtu = kDefaultMtu;
    g_variant_lookup(options, "mtu", "q", &mtu);
    int ends[2];
    if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, ends) != 0) {
      g_dbus_method_invocation_return_dbus_error(invocation, "org.bluez.Error.Failed",
                                                 std::strerror(errno));
      g_variant_unref(options);
      return;
    }
    GUnixFDList* fds = g_unix_fd_list_new_from_array(&ends[1], 1);  // takes ends[1]
    g_dbus_method_invocation_return_value_with_unix_fd_list(invocation,
                                                            g_variant_new("(hq)", 0, mtu), fds);
    g_object_unref(fds);
    auto central = std::make_shared<Central>(central_of(options));
    g_variant_unref(options);
    const auto characteristic =
        object.application->characteristics[object.characteristic].characteristic;
    {
      std::lock_guard lock(sockets_mutex_);
      sockets_.push_back(
          {ends[0], object.application->root, characteristic, {central}, nullptr, nullptr});
      watch_for_hang_up(sockets_.back());
    }
    post([central, characteristic](PeripheralManagerDelegate& delegate, PeripheralManager& self) {
      delegate.did_subscribe(self, central, characteristic);
    });
  }

  struct FdWatch {
    std::weak_ptr<BluezManager> manager;
    int fd;
  };

  // Sockets mutex held.
  void watch_for_hang_up(NotifySocket& socket) {
    socket.hang_up =
        g_unix_fd_source_new(socket.fd, static_cast<GIOCondition>(G_IO_HUP | G_IO_ERR));
    g_source_set_callback(
        socket.hang_up, G_SOURCE_FUNC(+[](gint fd, GIOCondition, gpointer data) -> gboolean {
          const auto manager = static_cast<FdWatch*>(data)->manager.lock();
          if (manager) {
            manager->hung_up(fd);
          }
          return G_SOURCE_REMOVE;
        }),
        std::make_unique<FdWatch>(FdWatch{shared(), socket.fd}).release(),
        [](gpointer data) { std::unique_ptr<FdWatch>(static_cast<FdWatch*>(data)); });
    g_source_attach(socket.hang_up, core_->loop->context());
  }

  // Sockets mutex held. Says "ready" once the socket has room again.
  void watch_for_room(NotifySocket& socket) {
    if (socket.writable != nullptr) {
      return;
    }
    socket.writable = g_unix_fd_source_new(socket.fd, G_IO_OUT);
    g_source_set_callback(
        socket.writable, G_SOURCE_FUNC(+[](gint fd, GIOCondition, gpointer data) -> gboolean {
          const auto manager = static_cast<FdWatch*>(data)->manager.lock();
          if (manager) {
            manager->has_room(fd);
          }
          return G_SOURCE_REMOVE;
        }),
        std::make_unique<FdWatch>(FdWatch{shared(), socket.fd}).release(),
        [](gpointer data) { std::unique_ptr<FdWatch>(static_cast<FdWatch*>(data)); });
    g_source_attach(socket.writable, core_->loop->context());
  }

  void has_room(int fd) {
    {
      std::lock_guard lock(sockets_mutex_);
      for (auto& socket : sockets_) {
        if (socket.fd == fd && socket.writable != nullptr) {
          g_source_unref(socket.writable);
          socket.writable = nullptr;
        }
      }
    }
    post([](PeripheralManagerDelegate& delegate, PeripheralManager& self) {
      delegate.ready_to_update_subscribers(self);
    });
  }

  // The last subscribed central left: every central still counted on the socket has left it.
  void hung_up(int fd) {
    std::vector<std::shared_ptr<const Central>> centrals;
    std::shared_ptr<Characteristic> characteristic;
    {
      std::lock_guard lock(sockets_mutex_);
      const auto found = std::find_if(sockets_.begin(), sockets_.end(),
                                      [&](const NotifySocket& s) { return s.fd == fd; });
      if (found == sockets_.end()) {
        return;
      }
      centrals = std::move(found->centrals);
      characteristic = found->characteristic;
      close_socket(*found);
      sockets_.erase(found);
    }
    for (const auto& central : centrals) {
      post_unsubscribe(central, characteristic);
    }
  }

  // Loop thread: a central that disconnected has left every socket it was counted on; the
  // others stay.
  void central_left(const std::string& identifier) {
    std::vector<std::pair<std::shared_ptr<const Central>, std::shared_ptr<Characteristic>>> left;
    {
      std::lock_guard lock(sockets_mutex_);
      for (auto& socket : sockets_) {
        const auto found = std::find_if(
            socket.centrals.begin(), socket.centrals.end(),
            [&](const auto& central) { return central->identifier_string() == identifier; });
        if (found != socket.centrals.end()) {
          left.emplace_back(*found, socket.characteristic);
          socket.centrals.erase(found);
        }
      }
    }
    for (const auto& [central, characteristic] : left) {
      post_unsubscribe(central, characteristic);
    }
  }

  // Loop thread: BlueZ forgot the registrations (the adapter went, or BlueZ restarted).
  void forget_registrations() {
    if (advertisement_) {
      advertisement_->registered_with_bluez = false;
    }
  }

  // Loop thread: the adapter is back. The applications are registered again as they stand,
  // and the advertisement while it is wanted; an advertisement BlueZ refuses now is reported
  // as stopped.
  void register_again() {
    for (const auto& application : applications_) {
      call_adapter(kGattManager, "RegisterApplication",
                   g_variant_new("(oa{sv})", application->root.c_str(), nullptr),
                   [](std::optional<NsError>) {});
    }
    if (!advertisement_ || advertisement_->registered_with_bluez) {
      return;
    }
    call_adapter(
        kAdvertisingManager, "RegisterAdvertisement",
        g_variant_new("(oa{sv})", advertisement_->path.c_str(), nullptr),
        [manager = shared(), advertisement = advertisement_](std::optional<NsError> failure) {
          if (manager->advertisement_ != advertisement) {
            return;
          }
          if (!failure) {
            advertisement->registered_with_bluez = true;
            return;
          }
          manager->unregister_advertisement();
          manager->post([](PeripheralManagerDelegate& delegate, PeripheralManager& self) {
            delegate.did_stop_advertising(self);
          });
        });
  }

  // A central that writes to an application while one of its notify sockets is open is one of
  // the subscribed centrals BlueZ sends to; it is counted, and reported as subscribed, once.
  void count_subscriber(const std::string& application,
                        const std::shared_ptr<const Central>& central) {
    std::vector<std::shared_ptr<Characteristic>> joined;
    {
      std::lock_guard lock(sockets_mutex_);
      for (auto& socket : sockets_) {
        if (socket.application != application || socket.fd < 0) {
          continue;
        }
        const bool counted =
            std::any_of(socket.centrals.begin(), socket.centrals.end(), [&](const auto& known) {
              return known->identifier_string() == central->identifier_string();
            });
        if (!counted) {
          socket.centrals.push_back(central);
          joined.push_back(socket.characteristic);
        }
      }
    }
    for (const auto& characteristic : joined) {
      post([central, characteristic](PeripheralManagerDelegate& delegate, PeripheralManager& self) {
        delegate.did_subscribe(self, central, characteristic);
      });
    }
  }

  void post_unsubscribe(const std::shared_ptr<const Central>& central,
                        const std::shared_ptr<Characteristic>& characteristic) {
    post([central, characteristic](PeripheralManagerDelegate& delegate, PeripheralManager& self) {
      delegate.did_unsubscribe(self, central, characteristic);
    });
  }

  // Sockets mutex held.
  static void close_socket(NotifySocket& socket) {
    for (GSource** source : {&socket.hang_up, &socket.writable}) {
      if (*source != nullptr) {
        g_source_destroy(*source);
        g_source_unref(*source);
        *source = nullptr;
      }
    }
    if (socket.fd >= 0) {
      ::close(socket.fd);
      socket.fd = -1;
    }
  }

  std::shared_ptr<Core> core_;
  const std::string base_;
  // Loop thread only.
  std::vector<std::shared_ptr<Application>> applications_;
  std::shared_ptr<Advertisement> advertisement_;
  std::mutex sockets_mutex_;
  std::vector<NotifySocket> sockets_;
};

// The adapter among BlueZ's objects that offers GATT applications and advertising, with its
// power; nullopt when there is none.
std::optional<std::pair<std::string, bool>> find_adapter(GVariant* objects) {
  GVariantIter iter;
  g_variant_iter_init(&iter, objects);
  const char* path = nullptr;
  GVariant* interfaces = nullptr;
  std::optional<std::pair<std::string, bool>> found;
  while (!found && g_variant_iter_next(&iter, "{&o@a{sa{sv}}}", &path, &interfaces)) {
    GVariant* adapter = g_variant_lookup_value(interfaces, kAdapterInterface, nullptr);
    GVariant* gatt = g_variant_lookup_value(interfaces, kGattManager, nullptr);
    GVariant* advertising = g_variant_lookup_value(interfaces, kAdvertisingManager, nullptr);
    if (adapter && gatt && advertising) {
      gboolean powered = FALSE;
      g_variant_lookup(adapter, "Powered", "b", &powered);
      found.emplace(path, powered);
    }
    for (GVariant* v : {adapter, gatt, advertising}) {
      if (v) {
        g_variant_unref(v);
      }
    }
    g_variant_unref(interfaces);
  }
  return found;
}

// True when any of the interfaces named in `names` (as) is one of the adapter's that matter.
bool names_adapter_interface(GVariant* names) {
  GVariantIter iter;
  g_variant_iter_init(&iter, names);
  const char* name = nullptr;
  bool found = false;
  while (g_variant_iter_next(&iter, "&s", &name)) {
    found = found || std::strcmp(name, kAdapterInterface) == 0 ||
            std::strcmp(name, kGattManager) == 0 || std::strcmp(name, kAdvertisingManager) == 0;
  }
  return found;
}

bool names_interface(GVariant* names, const char* wanted) {
  GVariantIter iter;
  g_variant_iter_init(&iter, names);
  const char* name = nullptr;
  bool found = false;
  while (g_variant_iter_next(&iter, "&s", &name)) {
    found = found || std::strcmp(name, wanted) == 0;
  }
  return found;
}

Core::~Core() {
  g_cancellable_cancel(cancellable);
  loop->invoke_and_wait([this] {
    for (const guint watch : watches) {
      g_dbus_connection_signal_unsubscribe(bus, watch);
    }
  });
  // A cancelled look for the adapter still ends on the loop; GDBus frees the data of
  // unregistered objects in jobs of the loop posted before these. On the loop itself nothing
  // more runs: the loop ends after this job.
  for (bool busy = !loop->on_loop(); busy;) {
    loop->invoke_and_wait([&] { busy = lookups > 0; });
  }
  loop.reset();
  g_dbus_connection_close_sync(bus, nullptr, nullptr);
  g_object_unref(bus);
  g_object_unref(cancellable);
  g_dbus_node_info_unref(nodes);
}

void Core::set_state(ManagerState next) {
  state = next;
  for (const auto& manager : live_managers()) {
    manager->post([](PeripheralManagerDelegate& delegate, PeripheralManager& self) {
      delegate.did_update_state(self);
    });
  }
}

std::vector<std::shared_ptr<BluezManager>> Core::live_managers() {
  std::lock_guard lock(mutex);
  std::vector<std::shared_ptr<BluezManager>> live;
  for (const auto& weak : managers) {
    if (auto manager = weak.lock()) {
      live.push_back(std::move(manager));
    }
  }
  return live;
}

void Core::adapter_lost() {
  if (adapter.empty()) {
    return;
  }
  adapter.clear();
  for (const auto& manager : live_managers()) {
    manager->forget_registrations();
  }
  set_state(ManagerState::Unsupported);
}

void Core::adapter_found(const std::string& path, bool powered) {
  if (!adapter.empty()) {
    return;
  }
  adapter = path;
  for (const auto& manager : live_managers()) {
    manager->register_again();
  }
  set_state(powered ? ManagerState::PoweredOn : ManagerState::PoweredOff);
}

void Core::look_for_adapter() {
  ++lookups;
  g_dbus_connection_call(
      bus, kBluez, "/", kObjectManager, "GetManagedObjects", nullptr,
      G_VARIANT_TYPE("(a{oa{sa{sv}}})"), G_DBUS_CALL_FLAGS_NO_AUTO_START, kCallLimitMs, cancellable,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        auto* core = static_cast<Core*>(data);
        --core->lookups;
        GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, nullptr);
        if (reply == nullptr) {
          return;
        }
        GVariant* objects = g_variant_get_child_value(reply, 0);
        const auto found = find_adapter(objects);
        g_variant_unref(objects);
        g_variant_unref(reply);
        if (found && !g_cancellable_is_cancelled(core->cancellable)) {
          core->adapter_found(found->first, found->second);
        }
      },
      this);
}

void Core::central_left(const std::string& address) {
  const std::string identifier = central_identifier(address);
  for (const auto& manager : live_managers()) {
    manager->central_left(identifier);
  }
}

void Core::watch_bluez() {
  using Handler = void (*)(Core&, const gchar* path, GVariant* parameters);
  struct Watch {
    const char* sender;
    const char* interface;
    const char* member;
    const char* path;
    const char* arg0;
    Handler handler;
  };
  static constexpr Watch kWatches[] = {
      // The adapter's power, and centrals disconnecting.
      {kBluez, "org.freedesktop.DBus.Properties", "PropertiesChanged", nullptr, nullptr,
       [](Core& core, const gchar* path, GVariant* parameters) {
         const char* interface = nullptr;
         GVariant* changed = nullptr;
         g_variant_get(parameters, "(&s@a{sv}@as)", &interface, &changed, nullptr);
         gboolean value = FALSE;
         if (std::strcmp(interface, kAdapterInterface) == 0 && core.adapter == path &&
             g_variant_lookup(changed, "Powered", "b", &value)) {
           core.set_state(value ? ManagerState::PoweredOn : ManagerState::PoweredOff);
         } else if (std::strcmp(interface, kDeviceInterface) == 0 &&
                    g_variant_lookup(changed, "Connected", "b", &value) && !value) {
           core.central_left(address_of_device(path));
         }
         g_variant_unref(changed);
       }},
      // An adapter appearing while there is none.
      {kBluez, kObjectManager, "InterfacesAdded", nullptr, nullptr,
       [](Core& core, const gchar*, GVariant* parameters) {
         GVariant* interfaces = g_variant_get_child_value(parameters, 1);
         bool adapter_interface = false;
         for (const char* name : {kAdapterInterface, kGattManager, kAdvertisingManager}) {
           GVariant* item = g_variant_lookup_value(interfaces, name, nullptr);
           if (item != nullptr) {
             adapter_interface = true;
             g_variant_unref(item);
           }
         }
         g_variant_unref(interfaces);
         if (adapter_interface && core.adapter.empty()) {
           core.look_for_adapter();
         }
       }},
      // The adapter, or a central's device, going away.
      {kBluez, kObjectManager, "InterfacesRemoved", nullptr, nullptr,
       [](Core& core, const gchar*, GVariant* parameters) {
         const char* path = nullptr;
         GVariant* names = nullptr;
         g_variant_get(parameters, "(&o@as)", &path, &names);
         if (core.adapter == path && names_adapter_interface(names)) {
           core.adapter_lost();
         } else if (names_interface(names, kDeviceInterface)) {
           core.central_left(address_of_device(path));
         }
         g_variant_unref(names);
       }},
      // BlueZ leaving the bus forgets everything; a new BlueZ is asked for its adapter.
      {"org.freedesktop.DBus", "org.freedesktop.DBus", "NameOwnerChanged", "/org/freedesktop/DBus",
       kBluez,
       [](Core& core, const gchar*, GVariant* parameters) {
         const char* old_owner = nullptr;
         const char* new_owner = nullptr;
         g_variant_get(parameters, "(&s&s&s)", nullptr, &old_owner, &new_owner);
         if (*old_owner != '\0') {
           core.adapter_lost();
         }
         if (*new_owner != '\0') {
           core.look_for_adapter();
         }
       }},
  };
  // The core outlives its watches: it ends them on the loop before it goes.
  struct Bound {
    Core* core;
    Handler handler;
  };
  for (const Watch& watch : kWatches) {
    watches.push_back(g_dbus_connection_signal_subscribe(
        bus, watch.sender, watch.interface, watch.member, watch.path, watch.arg0,
        G_DBUS_SIGNAL_FLAGS_NONE,
        [](GDBusConnection*, const gchar*, const gchar* path, const gchar*, const gchar*,
           GVariant* parameters, gpointer data) {
          const auto* bound = static_cast<const Bound*>(data);
          bound->handler(*bound->core, path, parameters);
        },
        std::make_unique<Bound>(Bound{this, watch.handler}).release(),
        [](gpointer data) { std::unique_ptr<Bound>(static_cast<Bound*>(data)); }));
  }
}

class BluezBluetooth : public BluetoothSystem {
 public:
  explicit BluezBluetooth(std::shared_ptr<Core> core) : core_(std::move(core)) {}

  // An adapter exists: the app may use it.
  Authorization authorization() const override { return Authorization::AllowedAlways; }

  std::shared_ptr<PeripheralManager> make_peripheral_manager(
      std::weak_ptr<PeripheralManagerDelegate> delegate,
      std::shared_ptr<DispatchQueue> queue) override {
    auto manager = std::make_shared<BluezManager>(core_, std::move(delegate), std::move(queue));
    {
      std::lock_guard lock(core_->mutex);
      std::erase_if(core_->managers, [](const auto& weak) { return weak.expired(); });
      core_->managers.push_back(manager);
    }
    manager->post(
        [](PeripheralManagerDelegate& d, PeripheralManager& m) { d.did_update_state(m); });
    return manager;
  }

 private:
  std::shared_ptr<Core> core_;
};

}  // namespace

std::string central_identifier(const std::string& address) {
  // Name-based (SHA-1, version 5) in a namespace of our own for Bluetooth addresses.
  static constexpr std::uint8_t kNamespace[16] = {0x3d, 0x9a, 0x41, 0x6e, 0x0c, 0x57, 0x4b, 0x1f,
                                                  0x9e, 0x22, 0x7a, 0x58, 0xc4, 0x0b, 0x6d, 0x13};
  GChecksum* sha1 = g_checksum_new(G_CHECKSUM_SHA1);
  g_checksum_update(sha1, kNamespace, sizeof kNamespace);
  g_checksum_update(sha1, reinterpret_cast<const guchar*>(address.data()),
                    static_cast<gssize>(address.size()));
  std::uint8_t digest[20];
  gsize length = sizeof digest;
  g_checksum_get_digest(sha1, digest, &length);
  g_checksum_free(sha1);
  digest[6] = static_cast<std::uint8_t>((digest[6] & 0x0f) | 0x50);
  digest[8] = static_cast<std::uint8_t>((digest[8] & 0x3f) | 0x80);
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string out;
  for (int i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) {
      out.push_back('-');
    }
    out.push_back(kDigits[digest[i] >> 4]);
    out.push_back(kDigits[digest[i] & 0x0f]);
  }
  return out;
}

std::string advertised_local_name(const std::string& name) {
  if (name.size() <= kMaxLocalNameBytes) {
    return name;
  }
  std::size_t end = kMaxLocalNameBytes;
  // Back up over continuation bytes to the start of the sequence that does not fit.
  while (end > 0 && (static_cast<unsigned char>(name[end]) & 0xc0) == 0x80) {
    --end;
  }
  return name.substr(0, end);
}

namespace {

// The opening of the bus and the first look at BlueZ's objects, on the loop: the connection is
// made asynchronously and cancelled at its limit, the objects are asked for within the call
// limit, so whoever waits for the outcome waits a bounded time and holds no lock meanwhile.
struct Opening {
  std::promise<void> done;
  GCancellable* cancellable = g_cancellable_new();
  GSource* limit = nullptr;
  GDBusConnection* bus = nullptr;
  GVariant* objects = nullptr;
  GError* error = nullptr;
  bool timed_out = false;

  ~Opening() {
    g_object_unref(cancellable);
    if (objects != nullptr) {
      g_variant_unref(objects);
    }
    if (error != nullptr) {
      g_error_free(error);
    }
  }

  void finish() {
    if (limit != nullptr) {
      g_source_destroy(limit);
      g_source_unref(limit);
      limit = nullptr;
    }
    done.set_value();
  }

  void start(GMainContext* context) {
    gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SYSTEM, nullptr, &error);
    if (address == nullptr) {
      finish();
      return;
    }
    limit = g_timeout_source_new(kConnectLimitMs);
    g_source_set_callback(
        limit,
        [](gpointer data) -> gboolean {
          auto* opening = static_cast<Opening*>(data);
          opening->timed_out = true;
          g_cancellable_cancel(opening->cancellable);
          return G_SOURCE_REMOVE;
        },
        this, nullptr);
    g_source_attach(limit, context);
    // A connection of our own, so its calls are dispatched on our loop only.
    g_dbus_connection_new_for_address(
        address,
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, cancellable,
        [](GObject*, GAsyncResult* result, gpointer data) {
          static_cast<Opening*>(data)->connected(result);
        },
        this);
    g_free(address);
  }

  void connected(GAsyncResult* result) {
    bus = g_dbus_connection_new_for_address_finish(result, &error);
    if (bus == nullptr) {
      finish();
      return;
    }
    g_source_destroy(limit);
    g_source_unref(limit);
    limit = nullptr;
    g_dbus_connection_set_exit_on_close(bus, FALSE);
    g_dbus_connection_call(
        bus, kBluez, "/", kObjectManager, "GetManagedObjects", nullptr,
        G_VARIANT_TYPE("(a{oa{sa{sv}}})"), G_DBUS_CALL_FLAGS_NO_AUTO_START, kCallLimitMs, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer data) {
          auto* opening = static_cast<Opening*>(data);
          GVariant* reply =
              g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &opening->error);
          if (reply != nullptr) {
            opening->objects = g_variant_get_child_value(reply, 0);
            g_variant_unref(reply);
          }
          opening->finish();
        },
        this);
  }
};

}  // namespace

BluezConnection connect_bluez() {
  BluezConnection out;
  auto loop = std::make_unique<Loop>();
  Opening opening;
  auto opened = opening.done.get_future();
  loop->invoke([&] { opening.start(loop->context()); });
  opened.wait();
  if (opening.objects == nullptr) {
    if (opening.timed_out) {
      out.reason = "The system bus did not answer in time";
    } else {
      out.refused = remote_error_is(opening.error, kAccessDenied);
      out.reason = error_text(opening.error);
    }
    if (opening.bus != nullptr) {
      g_object_unref(opening.bus);
    }
    return out;
  }
  const auto adapter = find_adapter(opening.objects);
  if (!adapter) {
    out.reason = kNoAdapter;
    g_object_unref(opening.bus);
    return out;
  }

  auto core = std::make_shared<Core>();
  core->bus = opening.bus;
  core->nodes = g_dbus_node_info_new_for_xml(kIntrospection, nullptr);
  core->adapter = adapter->first;
  core->state = adapter->second ? ManagerState::PoweredOn : ManagerState::PoweredOff;
  core->loop = std::move(loop);
  core->loop->invoke_and_wait([&] { core->watch_bluez(); });
  out.system = std::make_shared<BluezBluetooth>(std::move(core));
  return out;
}

}  // namespace tavrinel::platform::cb
