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
#include <utility>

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
constexpr const char* kAlreadyExists = "org.bluez.Error.AlreadyExists";
constexpr const char* kObjectRoot = "/com/wobrane/tavrinel/vesselink";
constexpr int kCallLimitMs = 2000;
// The longest wait for the system bus to accept the connection, and the pause before the next
// attempt while it is away.
constexpr guint kConnectLimitMs = 2000;
constexpr guint kReconnectPauseMs = 1000;
constexpr const char* kNoAdapter = "BlueZ has no adapter for GATT applications and advertising";
constexpr const char* kAdvertisingStopped = "Advertising was stopped";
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

// What BlueZ and the managers share: the bus, the loop, the adapters and their power. BlueZ
// forgets every registration when the adapter goes or the daemon restarts, and a new bus knows
// nothing of the objects published on the old one; the core follows the bus, the daemon's name
// and the adapters, takes a powered adapter over a switched-off one, and has each manager
// publish and register again when they return.
struct Core {
  // Nullptr while the bus is away. Loop thread only, once the loop runs.
  GDBusConnection* bus = nullptr;
  GDBusNodeInfo* nodes = g_dbus_node_info_new_for_xml(kIntrospection, nullptr);
  // Every adapter that offers GATT applications and advertising, with its power. Loop thread.
  std::map<std::string, bool> adapters;
  // The adapter in use; empty while there is none. Loop thread only.
  std::string adapter;
  // Counts the changes of adapter and bus: an answer to a call made before the last change is
  // about registrations nobody holds any more. Loop thread only.
  int generation = 0;
  std::atomic<ManagerState> state{ManagerState::Unsupported};
  // BlueZ, or the bus on its behalf, refused this process; until the bus or BlueZ return.
  std::atomic<bool> refused{false};
  std::atomic<int> next_object{0};
  std::unique_ptr<Loop> loop;
  std::vector<guint> watches;
  gulong closed_handler = 0;
  // The pause before the next attempt to reach the bus, and the limit of one attempt.
  GSource* reconnect = nullptr;
  GSource* connect_limit = nullptr;
  GCancellable* connecting = nullptr;
  // Cancels a look for the adapters still under way when the core goes.
  GCancellable* cancellable = g_cancellable_new();
  // Calls with the core as their data still under way. Loop thread only.
  int pending = 0;
  // Kept once the first attempt to reach the bus and BlueZ has ended.
  std::promise<void> first_look;
  bool first_look_done = false;
  std::mutex mutex;
  std::vector<std::weak_ptr<BluezManager>> managers;

  ~Core();
  std::vector<std::shared_ptr<BluezManager>> live_managers();
  // Loop thread: tries to reach the bus, within its limit; after a failure tries again later.
  void connect();
  void connected(GDBusConnection* connection);
  void bus_closed();
  void schedule_reconnect();
  void end_first_look();
  // Loop thread: asks BlueZ for its objects and takes the adapters among them.
  void look_for_adapters();
  // Loop thread: takes the adapter to use among those present, and reports the state.
  void choose_adapter();
  void update_state();
  // Loop thread: the central with this address disconnected.
  void central_left(const std::string& address);
  void watch_bluez();
  // A call the bus or BlueZ refused: this process may not use Bluetooth. True when it was one.
  bool note_refusal(const GError* error) {
    if (!remote_error_is(error, kAccessDenied)) {
      return false;
    }
    refused = true;
    update_state();
    return true;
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
  // BlueZ holds it on the adapter in use. Loop thread only.
  bool registered = false;
  // The last registration was refused to this process.
  bool refused = false;
  // A registration is under way, and those asked for meanwhile wait for its answer. Loop thread.
  bool registering = false;
  std::vector<std::function<void(std::optional<NsError>)>> waiting;
};

struct Advertisement {
  std::string path;
  std::string local_name;
  std::vector<std::string> service_uuids;
  guint registration = 0;
  bool registered_with_bluez = false;
  // A registration is under way, and those asked for meanwhile wait for its answer. Loop thread.
  bool registering = false;
  std::vector<std::function<void(std::optional<NsError>)>> waiting;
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
        unregister_application(*application);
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
    std::vector<std::pair<std::vector<std::shared_ptr<const Central>>, int>> gone;
    bool sent = true;
    bool declined = false;
    {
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
      int reached = 0;
      for (auto* socket : targets) {
        if (::send(socket->fd, value.data(), value.size(), MSG_DONTWAIT | MSG_NOSIGNAL) >= 0) {
          ++reached;
        } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
          watch_for_room(*socket);
          declined = true;
          break;
        } else {
          // BlueZ closed the socket before its hang-up was seen: its centrals have left, and
          // the value did not reach them.
          gone.emplace_back(std::move(socket->centrals), socket->fd);
        }
      }
      sent = !declined && (gone.empty() || reached > 0);
      for (const auto& [centrals, fd] : gone) {
        const auto found = std::find_if(sockets_.begin(), sockets_.end(),
                                        [fd = fd](const NotifySocket& s) { return s.fd == fd; });
        close_socket(*found);
        sockets_.erase(found);
      }
    }
    for (const auto& [centrals, fd] : gone) {
      for (const auto& central : centrals) {
        post_unsubscribe(central, characteristic);
      }
    }
    if (!sent && !declined) {
      // Offered again at once, it goes to whoever is still subscribed.
      post([](PeripheralManagerDelegate& delegate, PeripheralManager& self) {
        delegate.ready_to_update_subscribers(self);
      });
    }
    return sent;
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
    export_application(application);
    auto added = [manager = shared(), application](std::optional<NsError> failure) {
      if (!failure) {
        manager->applications_.push_back(application);
      } else {
        manager->unexport_application(*application);
      }
      manager->post([service = application->service, failure](PeripheralManagerDelegate& delegate,
                                                              PeripheralManager& self) {
        delegate.did_add_service(self, service, failure);
      });
    };
    // With no adapter yet, or none that lets this process in, the service waits for one: it is
    // registered when an adapter comes, or when BlueZ or the bus return.
    if (core_->adapter.empty()) {
      added(std::nullopt);
      return;
    }
    // An add answered after the adapter changed, or refused to this process, is kept: the
    // application is registered again when advertising starts.
    const int generation = core_->generation;
    register_with_bluez(application, [manager = shared(), added, application,
                                      generation](std::optional<NsError> failure) {
      const bool kept = application->refused || generation != manager->core_->generation;
      added(kept ? std::nullopt : failure);
    });
  }

  // Loop thread: publishes the application's objects on the bus.
  void export_application(const std::shared_ptr<Application>& application) {
    if (core_->bus == nullptr) {
      return;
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
  }

  void unexport_application(Application& application) {
    for (const guint id : application.registrations) {
      if (id != 0) {
        g_dbus_connection_unregister_object(core_->bus, id);
      }
    }
    application.registrations.clear();
  }

  // Registers the application with the adapter in use. A registration answered after the
  // adapter changed counts for nothing, and one that succeeded there is taken back; those asked
  // for while it was under way are then made on the adapter in use. One registration at a time:
  // BlueZ answers a second one for the same object only as already held, and the taking back of
  // the first would then undo it.
  void register_with_bluez(const std::shared_ptr<Application>& application,
                           std::function<void(std::optional<NsError>)> done) {
    if (application->registering) {
      application->waiting.push_back(std::move(done));
      return;
    }
    application->registering = true;
    const int generation = core_->generation;
    const std::string adapter = core_->adapter;
    call_adapter(kGattManager, "RegisterApplication",
                 g_variant_new("(oa{sv})", application->root.c_str(), nullptr),
                 [manager = shared(), application, generation, adapter, done = std::move(done)](
                     std::optional<NsError> failure, bool refused) {
                   application->registering = false;
                   auto waiting = std::exchange(application->waiting, {});
                   if (generation != manager->core_->generation) {
                     if (!failure) {
                       manager->call_bluez(adapter, kGattManager, "UnregisterApplication",
                                           application->root);
                     }
                     done(NsError{kNoAdapter});
                     for (auto& next : waiting) {
                       manager->register_with_bluez(application, std::move(next));
                     }
                     return;
                   }
                   application->registered = !failure;
                   application->refused = refused;
                   done(failure);
                   for (auto& next : waiting) {
                     next(failure);
                   }
                 });
  }

  // Registers, one after the other, every application BlueZ does not hold; `done` gets the
  // first failure.
  void register_applications(std::function<void(std::optional<NsError>)> done,
                             std::size_t from = 0) {
    while (from < applications_.size() && applications_[from]->registered) {
      ++from;
    }
    if (from == applications_.size()) {
      done(std::nullopt);
      return;
    }
    register_with_bluez(applications_[from], [manager = shared(), from, done = std::move(done)](
                                                 std::optional<NsError> failure) mutable {
      if (failure) {
        done(std::move(failure));
      } else {
        manager->register_applications(std::move(done), from + 1);
      }
    });
  }

  // Calls `method` on the adapter's `interface` within the call limit; `done` runs on the main
  // context with nothing, or with the error's text and whether the bus or BlueZ refused this
  // process, once a refusal has been noted.
  void call_adapter(const char* interface, const char* method, GVariant* parameters,
                    std::function<void(std::optional<NsError>, bool refused)> done) {
    struct Call {
      std::shared_ptr<BluezManager> manager;
      std::function<void(std::optional<NsError>, bool)> done;
    };
    if (core_->adapter.empty() || core_->bus == nullptr) {
      g_variant_unref(g_variant_ref_sink(parameters));
      done(NsError{kNoAdapter}, false);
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
          bool refused = false;
          if (reply != nullptr) {
            g_variant_unref(reply);
          } else if (remote_error_is(error, kAlreadyExists)) {
            // BlueZ holds it already: registered all the same.
            g_error_free(error);
          } else {
            refused = call->manager->core_->note_refusal(error);
            failure = NsError{error_text(error)};
            g_error_free(error);
          }
          call->done(std::move(failure), refused);
        },
        std::make_unique<Call>(Call{shared(), std::move(done)}).release());
  }

  // Tells BlueZ, without waiting for its answer, to drop the object at `path` from `adapter`:
  // also when that adapter is no longer known, since it may have come back under the same name
  // already and hold what was registered there.
  void call_bluez(const std::string& adapter, const char* interface, const char* method,
                  const std::string& path) {
    if (core_->bus == nullptr || adapter.empty()) {
      return;
    }
    g_dbus_connection_call(core_->bus, kBluez, adapter.c_str(), interface, method,
                           g_variant_new("(o)", path.c_str()), nullptr, G_DBUS_CALL_FLAGS_NONE,
                           kCallLimitMs, nullptr, nullptr, nullptr);
  }

  void unregister_application(Application& application) {
    if (application.registered) {
      call_bluez(core_->adapter, kGattManager, "UnregisterApplication", application.root);
    }
    unexport_application(application);
  }

  void register_advertisement(const std::shared_ptr<Advertisement>& advertisement) {
    // A new advertisement replaces the one running.
    if (advertisement_) {
      unregister_advertisement();
    }
    advertisement_ = advertisement;
    export_advertisement();
    // An advertisement of a service BlueZ does not hold would bring centrals to nothing: the
    // applications are registered first, and a refusal of theirs is the advertising's failure.
    const int generation = core_->generation;
    register_applications(
        [manager = shared(), advertisement, generation](std::optional<NsError> failure) {
          if (failure || generation != manager->core_->generation) {
            manager->advertising_failed(advertisement, failure.value_or(NsError{kNoAdapter}));
            return;
          }
          manager->register_advertisement_with_bluez(
              advertisement, [manager, advertisement](std::optional<NsError> failure) {
                if (failure) {
                  manager->advertising_failed(advertisement, *failure);
                  return;
                }
                manager->post([](PeripheralManagerDelegate& delegate, PeripheralManager& self) {
                  delegate.did_start_advertising(self, std::nullopt);
                });
              });
        });
  }

  void advertising_failed(const std::shared_ptr<Advertisement>& advertisement, NsError failure) {
    if (advertisement_ == advertisement) {
      unregister_advertisement();
    }
    post([failure = std::move(failure)](PeripheralManagerDelegate& delegate,
                                        PeripheralManager& self) {
      delegate.did_start_advertising(self, failure);
    });
  }

  // As register_with_bluez, for the advertisement; one that is no longer the one running is
  // never registered, and is taken back should BlueZ answer that it holds it.
  void register_advertisement_with_bluez(const std::shared_ptr<Advertisement>& advertisement,
                                         std::function<void(std::optional<NsError>)> done) {
    if (advertisement != advertisement_) {
      done(NsError{kAdvertisingStopped});
      return;
    }
    if (advertisement->registering) {
      advertisement->waiting.push_back(std::move(done));
      return;
    }
    const int generation = core_->generation;
    const std::string adapter = core_->adapter;
    advertisement->registering = true;
    call_adapter(kAdvertisingManager, "RegisterAdvertisement",
                 g_variant_new("(oa{sv})", advertisement->path.c_str(), nullptr),
                 [manager = shared(), advertisement, generation, adapter, done = std::move(done)](
                     std::optional<NsError> failure, bool) {
                   advertisement->registering = false;
                   auto waiting = std::exchange(advertisement->waiting, {});
                   const bool stale = generation != manager->core_->generation;
                   if (stale || advertisement != manager->advertisement_) {
                     if (!failure) {
                       manager->call_bluez(adapter, kAdvertisingManager, "UnregisterAdvertisement",
                                           advertisement->path);
                     }
                     done(NsError{stale ? kNoAdapter : kAdvertisingStopped});
                     for (auto& next : waiting) {
                       manager->register_advertisement_with_bluez(advertisement, std::move(next));
                     }
                     return;
                   }
                   advertisement->registered_with_bluez = !failure;
                   done(failure);
                   for (auto& next : waiting) {
                     next(failure);
                   }
                 });
  }

  void export_advertisement() {
    if (core_->bus != nullptr) {
      advertisement_->registration = register_object(advertisement_->path, kAdvertisementInterface,
                                                     {shared(), nullptr, -1, -1, advertisement_});
    }
  }

  void unregister_advertisement() {
    // Also when BlueZ has not answered yet: it is told either way.
    call_bluez(core_->adapter, kAdvertisingManager, "UnregisterAdvertisement",
               advertisement_->path);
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

  // Loop thread: BlueZ no longer holds the registrations (the adapter went or another is taken,
  // BlueZ restarted, or the bus did); `adapter` is told to drop what it held, when it is still
  // there to hear it.
  void forget_registrations(const std::string& adapter) {
    for (const auto& application : applications_) {
      if (application->registered) {
        call_bluez(adapter, kGattManager, "UnregisterApplication", application->root);
      }
      application->registered = false;
    }
    if (advertisement_) {
      if (advertisement_->registered_with_bluez) {
        call_bluez(adapter, kAdvertisingManager, "UnregisterAdvertisement", advertisement_->path);
      }
      advertisement_->registered_with_bluez = false;
    }
  }

  // Loop thread: the bus went away; every object published on it went with it.
  void bus_lost() {
    forget_registrations({});
    for (const auto& application : applications_) {
      unexport_application(*application);
    }
    if (advertisement_ && advertisement_->registration != 0) {
      g_dbus_connection_unregister_object(core_->bus, advertisement_->registration);
      advertisement_->registration = 0;
    }
  }

  // Loop thread: a new connection to the bus; the objects are published on it again.
  void bus_found() {
    for (const auto& application : applications_) {
      export_application(application);
    }
    if (advertisement_) {
      export_advertisement();
    }
  }

  // Loop thread: an adapter is (back) in use. The applications are registered again as they
  // stand, then the advertisement while it is wanted. A refusal of either stops the
  // advertising, and is reported so, so that the application's own rules start it again.
  void register_again() {
    register_applications([manager = shared()](std::optional<NsError> failure) {
      auto advertisement = manager->advertisement_;
      if (!advertisement || advertisement->registered_with_bluez || advertisement->registering) {
        return;
      }
      auto stopped = [manager, advertisement] {
        if (manager->advertisement_ != advertisement) {
          return;
        }
        manager->unregister_advertisement();
        manager->post([](PeripheralManagerDelegate& delegate, PeripheralManager& self) {
          delegate.did_stop_advertising(self);
        });
      };
      if (failure) {
        stopped();
        return;
      }
      manager->register_advertisement_with_bluez(advertisement,
                                                 [stopped](std::optional<NsError> failure) {
                                                   if (failure) {
                                                     stopped();
                                                   }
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

// The adapters among BlueZ's objects that offer GATT applications and advertising, with their
// power.
std::map<std::string, bool> find_adapters(GVariant* objects) {
  GVariantIter iter;
  g_variant_iter_init(&iter, objects);
  const char* path = nullptr;
  GVariant* interfaces = nullptr;
  std::map<std::string, bool> found;
  while (g_variant_iter_next(&iter, "{&o@a{sa{sv}}}", &path, &interfaces)) {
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

void destroy_source(GSource*& source) {
  if (source != nullptr) {
    g_source_destroy(source);
    g_source_unref(source);
    source = nullptr;
  }
}

Core::~Core() {
  g_cancellable_cancel(cancellable);
  loop->invoke_and_wait([this] {
    destroy_source(reconnect);
    if (connecting != nullptr) {
      g_cancellable_cancel(connecting);
    }
    if (bus != nullptr) {
      for (const guint watch : watches) {
        g_dbus_connection_signal_unsubscribe(bus, watch);
      }
      g_signal_handler_disconnect(bus, closed_handler);
    }
  });
  // A cancelled call still ends on the loop; GDBus frees the data of unregistered objects in
  // jobs of the loop posted before these. On the loop itself nothing more runs: the loop ends
  // after this job.
  for (bool busy = !loop->on_loop(); busy;) {
    loop->invoke_and_wait([&] { busy = pending > 0; });
  }
  loop.reset();
  if (bus != nullptr) {
    g_dbus_connection_close_sync(bus, nullptr, nullptr);
    g_object_unref(bus);
  }
  g_object_unref(cancellable);
  g_dbus_node_info_unref(nodes);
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

void Core::end_first_look() {
  if (!first_look_done) {
    first_look_done = true;
    first_look.set_value();
  }
}

void Core::connect() {
  GError* error = nullptr;
  gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SYSTEM, nullptr, &error);
  if (address == nullptr) {
    g_error_free(error);
    end_first_look();
    schedule_reconnect();
    return;
  }
  connecting = g_cancellable_new();
  connect_limit = g_timeout_source_new(kConnectLimitMs);
  g_source_set_callback(
      connect_limit,
      [](gpointer data) -> gboolean {
        g_cancellable_cancel(static_cast<Core*>(data)->connecting);
        return G_SOURCE_REMOVE;
      },
      this, nullptr);
  g_source_attach(connect_limit, loop->context());
  ++pending;
  // A connection of our own, so its calls are dispatched on our loop only.
  g_dbus_connection_new_for_address(
      address,
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, connecting,
      [](GObject*, GAsyncResult* result, gpointer data) {
        auto* core = static_cast<Core*>(data);
        --core->pending;
        core->connected(g_dbus_connection_new_for_address_finish(result, nullptr));
      },
      this);
  g_free(address);
}

void Core::connected(GDBusConnection* connection) {
  destroy_source(connect_limit);
  g_object_unref(connecting);
  connecting = nullptr;
  if (g_cancellable_is_cancelled(cancellable)) {
    if (connection != nullptr) {
      g_object_unref(connection);
    }
    return;
  }
  if (connection == nullptr) {
    end_first_look();
    schedule_reconnect();
    return;
  }
  bus = connection;
  g_dbus_connection_set_exit_on_close(bus, FALSE);
  closed_handler = g_signal_connect(
      bus, "closed", G_CALLBACK(+[](GDBusConnection*, gboolean, GError*, gpointer data) {
        static_cast<Core*>(data)->bus_closed();
      }),
      this);
  watch_bluez();
  ++generation;
  for (const auto& manager : live_managers()) {
    manager->bus_found();
  }
  look_for_adapters();
}

void Core::bus_closed() {
  for (const guint watch : watches) {
    g_dbus_connection_signal_unsubscribe(bus, watch);
  }
  watches.clear();
  g_signal_handler_disconnect(bus, closed_handler);
  // Nothing of the old bus holds: no adapter, no refusal, no object published.
  adapters.clear();
  refused = false;
  choose_adapter();
  for (const auto& manager : live_managers()) {
    manager->bus_lost();
  }
  g_object_unref(bus);
  bus = nullptr;
  schedule_reconnect();
}

void Core::schedule_reconnect() {
  reconnect = g_timeout_source_new(kReconnectPauseMs);
  g_source_set_callback(
      reconnect,
      [](gpointer data) -> gboolean {
        auto* core = static_cast<Core*>(data);
        g_source_unref(core->reconnect);
        core->reconnect = nullptr;
        core->connect();
        return G_SOURCE_REMOVE;
      },
      this, nullptr);
  g_source_attach(reconnect, loop->context());
}

void Core::update_state() {
  ManagerState next = ManagerState::Unsupported;
  if (refused) {
    next = ManagerState::Unauthorized;
  } else if (!adapter.empty()) {
    next = adapters[adapter] ? ManagerState::PoweredOn : ManagerState::PoweredOff;
  }
  if (state.exchange(next) == next) {
    return;
  }
  for (const auto& manager : live_managers()) {
    manager->post([](PeripheralManagerDelegate& delegate, PeripheralManager& self) {
      delegate.did_update_state(self);
    });
  }
}

void Core::choose_adapter() {
  std::string chosen;
  const auto in_use = adapters.find(adapter);
  if (in_use != adapters.end() && in_use->second) {
    chosen = adapter;
  } else {
    const auto powered =
        std::find_if(adapters.begin(), adapters.end(), [](const auto& a) { return a.second; });
    if (powered != adapters.end()) {
      chosen = powered->first;
    } else if (in_use != adapters.end()) {
      chosen = adapter;
    } else if (!adapters.empty()) {
      chosen = adapters.begin()->first;
    }
  }
  if (chosen != adapter) {
    const std::string old = adapter;
    ++generation;
    for (const auto& manager : live_managers()) {
      manager->forget_registrations(old);
    }
    adapter = chosen;
    if (!adapter.empty()) {
      for (const auto& manager : live_managers()) {
        manager->register_again();
      }
    }
  }
  update_state();
}

void Core::look_for_adapters() {
  ++pending;
  g_dbus_connection_call(
      bus, kBluez, "/", kObjectManager, "GetManagedObjects", nullptr,
      G_VARIANT_TYPE("(a{oa{sa{sv}}})"), G_DBUS_CALL_FLAGS_NO_AUTO_START, kCallLimitMs, cancellable,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        auto* core = static_cast<Core*>(data);
        --core->pending;
        GError* error = nullptr;
        GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
        // An answer from a bus that has gone since is about nothing.
        if (g_cancellable_is_cancelled(core->cancellable) ||
            G_DBUS_CONNECTION(source) != core->bus) {
          g_clear_error(&error);
          if (reply != nullptr) {
            g_variant_unref(reply);
          }
          return;
        }
        if (reply == nullptr) {
          core->note_refusal(error);
          g_error_free(error);
          core->end_first_look();
          return;
        }
        GVariant* objects = g_variant_get_child_value(reply, 0);
        core->adapters = find_adapters(objects);
        g_variant_unref(objects);
        g_variant_unref(reply);
        core->choose_adapter();
        core->end_first_look();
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
      // The adapters' power, and centrals disconnecting.
      {kBluez, "org.freedesktop.DBus.Properties", "PropertiesChanged", nullptr, nullptr,
       [](Core& core, const gchar* path, GVariant* parameters) {
         const char* interface = nullptr;
         GVariant* changed = nullptr;
         g_variant_get(parameters, "(&s@a{sv}@as)", &interface, &changed, nullptr);
         gboolean value = FALSE;
         if (std::strcmp(interface, kAdapterInterface) == 0 && core.adapters.contains(path) &&
             g_variant_lookup(changed, "Powered", "b", &value)) {
           core.adapters[path] = value;
           core.choose_adapter();
         } else if (std::strcmp(interface, kDeviceInterface) == 0 &&
                    g_variant_lookup(changed, "Connected", "b", &value) && !value) {
           core.central_left(address_of_device(path));
         }
         g_variant_unref(changed);
       }},
      // An adapter appearing: BlueZ is asked for all of them.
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
         if (adapter_interface) {
           core.look_for_adapters();
         }
       }},
      // An adapter, or a central's device, going away.
      {kBluez, kObjectManager, "InterfacesRemoved", nullptr, nullptr,
       [](Core& core, const gchar*, GVariant* parameters) {
         const char* path = nullptr;
         GVariant* names = nullptr;
         g_variant_get(parameters, "(&o@as)", &path, &names);
         if (core.adapters.contains(path) && names_adapter_interface(names)) {
           core.adapters.erase(path);
           core.choose_adapter();
         } else if (names_interface(names, kDeviceInterface)) {
           core.central_left(address_of_device(path));
         }
         g_variant_unref(names);
       }},
      // BlueZ leaving the bus forgets everything; a new BlueZ is asked for its adapters, and
      // may let this process in where the old one did not.
      {"org.freedesktop.DBus", "org.freedesktop.DBus", "NameOwnerChanged", "/org/freedesktop/DBus",
       kBluez,
       [](Core& core, const gchar*, GVariant* parameters) {
         const char* old_owner = nullptr;
         const char* new_owner = nullptr;
         g_variant_get(parameters, "(&s&s&s)", nullptr, &old_owner, &new_owner);
         if (*old_owner != '\0') {
           core.adapters.clear();
           core.refused = false;
           core.choose_adapter();
         }
         if (*new_owner != '\0') {
           core.look_for_adapters();
         }
       }},
  };
  // The core outlives its watches: it ends them on the loop before it goes. Each watch carries
  // only the core, and its signal's interface and member name its handler: GDBus frees a
  // watch's own data in a later job of the loop, which a loop that ends at once never runs.
  for (const Watch& watch : kWatches) {
    watches.push_back(g_dbus_connection_signal_subscribe(
        bus, watch.sender, watch.interface, watch.member, watch.path, watch.arg0,
        G_DBUS_SIGNAL_FLAGS_NONE,
        [](GDBusConnection*, const gchar*, const gchar* path, const gchar* interface,
           const gchar* member, GVariant* parameters, gpointer data) {
          for (const Watch& known : kWatches) {
            if (std::string_view(known.interface) == interface &&
                std::string_view(known.member) == member) {
              known.handler(*static_cast<Core*>(data), path, parameters);
              return;
            }
          }
        },
        this, nullptr));
  }
}

class BluezBluetooth : public BluetoothSystem {
 public:
  explicit BluezBluetooth(std::shared_ptr<Core> core) : core_(std::move(core)) {}

  // The app may use Bluetooth unless BlueZ refused it; that is a permission not granted, which
  // the user can change in the system's settings.
  Authorization authorization() const override {
    return core_->refused ? Authorization::NotDetermined : Authorization::AllowedAlways;
  }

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

std::shared_ptr<BluetoothSystem> connect_bluez() {
  auto core = std::make_shared<Core>();
  core->loop = std::make_unique<Loop>();
  auto looked = core->first_look.get_future();
  core->loop->invoke([core = core.get()] { core->connect(); });
  looked.wait();
  return std::make_shared<BluezBluetooth>(std::move(core));
}

}  // namespace tavrinel::platform::cb
