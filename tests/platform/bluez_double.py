#!/usr/bin/python3
"""A test double of BlueZ (org.bluez) on a private bus: adapters (hci0 unless the command line
names others after the bus address, NAME or NAME:off for one switched off, "-" for none) that
take GATT applications and advertisements, and centrals the test drives through /test
(org.tavrinel.test.Radio): they connect and disconnect (org.bluez.Device1 Connected), write,
read and subscribe through the registered objects, and read the notifications. The test also
adds and removes adapters, switches them on and off, and has registrations refused.

It is as unkind as BlueZ where the helper must cope: each adapter holds its own registrations
and forgets them when it is removed (releasing the advertisements); told to, it answers a
registration late, once it has read the object from the helper, so the adapter may go (or come
back under the same name) in between, and the answer is then an error; being a new process, the
daemon forgets everything when it restarts; it asks AcquireNotify once per characteristic, for the first central that subscribes,
hands every notification read from that socket to all subscribed centrals and closes the socket
when the last one leaves; and it reads the socket only when a central takes a notification, so a
socket nobody reads fills up (the helper's send then fails with EAGAIN). Prints "ready" once it
owns its name."""

import array
import collections
import fcntl
import json
import os
import select
import socket
import sys
import termios

import dbus
import dbus.mainloop.glib
import dbus.service
from gi.repository import GLib

ADAPTER = "/org/bluez/hci0"
ADAPTER_ROOT = "/org/bluez/"
PROPERTIES = "org.freedesktop.DBus.Properties"
OBJECT_MANAGER = "org.freedesktop.DBus.ObjectManager"
ADAPTER_INTERFACES = ["org.bluez.Adapter1", "org.bluez.GattManager1",
                      "org.bluez.LEAdvertisingManager1"]
# A notification of a whole 155-byte chunk and its header.
CHUNK = 160


def chunks_that_fill_a_socket():
    """How many whole chunks a notify socket made with the system's defaults takes while its
    sender is told it can write."""
    sender, receiver = socket.socketpair(socket.AF_UNIX, socket.SOCK_SEQPACKET)
    sender.setblocking(False)
    count = 0
    while select.select([], [sender], [], 0)[1]:
        sender.send(b"x" * CHUNK)
        count += 1
    sender.close()
    receiver.close()
    return count


def device_path(device):
    return ADAPTER + "/dev_" + device.replace(":", "_")


def plain(value):
    """A D-Bus value as JSON can hold it."""
    if isinstance(value, (dbus.Array, list)):
        if getattr(value, "signature", None) == "y":
            return [int(b) for b in value]
        return [plain(v) for v in value]
    if isinstance(value, (dbus.Dictionary, dict)):
        return {str(k): plain(v) for k, v in value.items()}
    if isinstance(value, dbus.Boolean):
        return bool(value)
    if isinstance(value, (dbus.Byte, dbus.Int16, dbus.UInt16, dbus.Int32, dbus.UInt32,
                          dbus.Int64, dbus.UInt64)):
        return int(value)
    return str(value)


class Root(dbus.service.Object):
    def __init__(self, bus):
        super().__init__(bus, "/")
        self.adapters = {}  # name -> Adapter
        self.devices = {}  # address -> Device
        self.lookups = 0
        self.unregistered = []
        self.failures = 0  # registrations still to refuse with org.bluez.Error.Failed
        self.late = False  # registrations answered without holding up the double

    @staticmethod
    def adapter_interfaces(adapter):
        return {"org.bluez.Adapter1": adapter.properties(), "org.bluez.GattManager1": {},
                "org.bluez.LEAdvertisingManager1": {}}

    @dbus.service.method(OBJECT_MANAGER, out_signature="a{oa{sa{sv}}}")
    def GetManagedObjects(self):
        self.lookups += 1
        objects = {}
        for adapter in self.adapters.values():
            if adapter.present:
                objects[dbus.ObjectPath(adapter.path)] = self.adapter_interfaces(adapter)
        for device in self.devices.values():
            objects[dbus.ObjectPath(device.path)] = {"org.bluez.Device1": device.properties()}
        return objects

    @dbus.service.signal(OBJECT_MANAGER, signature="oa{sa{sv}}")
    def InterfacesAdded(self, path, interfaces):
        pass

    @dbus.service.signal(OBJECT_MANAGER, signature="oas")
    def InterfacesRemoved(self, path, interfaces):
        pass


class Device(dbus.service.Object):
    """A central's device object; Connected turns false when it leaves."""

    def __init__(self, bus, address):
        self.path = device_path(address)
        super().__init__(bus, self.path)
        self.address = address
        self.connected = True

    def properties(self):
        return {"Address": self.address, "Connected": dbus.Boolean(self.connected)}

    @dbus.service.signal(PROPERTIES, signature="sa{sv}as")
    def PropertiesChanged(self, interface, changed, invalidated):
        pass


class Adapter(dbus.service.Object):
    def __init__(self, bus, root, name, powered):
        self.path = ADAPTER_ROOT + name
        super().__init__(bus, self.path)
        self.bus = bus
        self.root = root
        self.name = name
        self.powered = powered
        self.applications = []  # {"owner", "path", "objects"}
        self.advertisements = []  # {"owner", "path", "properties"}
        self.refuse = False
        self.present = True

    def check_allowed(self):
        if not self.present:
            raise dbus.exceptions.DBusException(
                "No such adapter", name="org.freedesktop.DBus.Error.UnknownObject")
        if self.refuse:
            raise dbus.exceptions.DBusException(
                "Rejected send message", name="org.freedesktop.DBus.Error.AccessDenied")

    def check_registration(self):
        self.check_allowed()
        if self.root.failures > 0:
            self.root.failures -= 1
            raise dbus.exceptions.DBusException("Failed to register", name="org.bluez.Error.Failed")

    def release_advertisements(self):
        """Drops every advertisement as BlueZ does, telling each owner through Release."""
        for advertisement in self.advertisements:
            proxy = self.bus.get_object(advertisement["owner"], advertisement["path"],
                                        introspect=False)
            proxy.Release(dbus_interface="org.bluez.LEAdvertisement1",
                          reply_handler=lambda: None, error_handler=lambda error: None)
        self.advertisements = []

    def properties(self):
        return {"Powered": dbus.Boolean(self.powered), "Address": "00:11:22:33:44:55"}

    @dbus.service.method(PROPERTIES, in_signature="ss", out_signature="v")
    def Get(self, interface, name):
        return self.properties()[name]

    @dbus.service.method(PROPERTIES, in_signature="s", out_signature="a{sv}")
    def GetAll(self, interface):
        return self.properties()

    @dbus.service.signal(PROPERTIES, signature="sa{sv}as")
    def PropertiesChanged(self, interface, changed, invalidated):
        pass

    def set_powered(self, powered):
        self.powered = powered
        self.PropertiesChanged("org.bluez.Adapter1", {"Powered": dbus.Boolean(powered)}, [])

    def registered(self, kind, sender, path):
        return any(a["owner"] == sender and a["path"] == str(path) for a in getattr(self, kind))

    def register(self, kind, sender, path, read, keep, reply, error):
        """Takes a registration as BlueZ does: it holds the object at once (a second one is
        refused with AlreadyExists) and reads the object from its owner, with `read`, before it
        answers. Told to answer late, it reads without waiting, so the adapter may go (or come
        back under the same name), or the object be unregistered, before the answer, which is
        then an error."""
        self.check_registration()
        if self.registered(kind, sender, path):
            raise dbus.exceptions.DBusException("Already Exists",
                                                name="org.bluez.Error.AlreadyExists")
        item = {"owner": sender, "path": str(path), "adapter": self.name, "pending": True}
        getattr(self, kind).append(item)

        def done(value):
            if not self.present or item not in getattr(self, kind):
                error(dbus.exceptions.DBusException("Failed to register",
                                                    name="org.bluez.Error.Failed"))
                return
            item.update(keep(value))
            del item["pending"]
            reply()

        def unreadable(failure):
            if item in getattr(self, kind):
                getattr(self, kind).remove(item)
            error(failure)

        owner = self.bus.get_object(sender, path, introspect=False)
        if self.root.late:
            read(owner, reply_handler=done, error_handler=unreadable)
            return
        try:
            value = read(owner)
        except dbus.exceptions.DBusException as failure:
            unreadable(failure)
            return
        done(value)

    @dbus.service.method("org.bluez.GattManager1", in_signature="oa{sv}", sender_keyword="sender",
                         async_callbacks=("reply", "error"))
    def RegisterApplication(self, path, options, sender=None, reply=None, error=None):
        self.register(
            "applications", sender, path,
            lambda app, **handlers: app.GetManagedObjects(dbus_interface=OBJECT_MANAGER,
                                                          **handlers),
            lambda objects: {"objects": plain(objects)}, reply, error)

    @dbus.service.method("org.bluez.GattManager1", in_signature="o")
    def UnregisterApplication(self, path):
        self.check_allowed()
        self.root.unregistered.append(str(path))
        self.applications = [a for a in self.applications if a["path"] != str(path)]
        self.root.radio.close_notifiers(self.name)

    @dbus.service.method("org.bluez.LEAdvertisingManager1", in_signature="oa{sv}",
                         sender_keyword="sender", async_callbacks=("reply", "error"))
    def RegisterAdvertisement(self, path, options, sender=None, reply=None, error=None):
        self.register(
            "advertisements", sender, path,
            lambda advertisement, **handlers: advertisement.GetAll(
                "org.bluez.LEAdvertisement1", dbus_interface=PROPERTIES, **handlers),
            lambda properties: {"properties": plain(properties)}, reply, error)

    @dbus.service.method("org.bluez.LEAdvertisingManager1", in_signature="o")
    def UnregisterAdvertisement(self, path):
        self.check_allowed()
        self.root.unregistered.append(str(path))
        self.advertisements = [a for a in self.advertisements if a["path"] != str(path)]


class Notifier:
    """BlueZ's side of one characteristic's notifications: the socket AcquireNotify handed
    out, the subscribed centrals, and what each has not taken yet."""

    def __init__(self, fd, device, adapter):
        self.fd = fd
        self.adapter = adapter
        self.subscribers = [device]
        self.inbox = {device: collections.deque()}

    def join(self, device):
        if device not in self.subscribers:
            self.subscribers.append(device)
            self.inbox[device] = collections.deque()

    def leave(self, device):
        """False once nobody is subscribed: the socket is then closed."""
        if device in self.subscribers:
            self.subscribers.remove(device)
            del self.inbox[device]
        if not self.subscribers:
            self.close()
        return bool(self.subscribers)

    def close(self):
        if self.fd is not None:
            os.close(self.fd)
            self.fd = None

    def shut(self):
        """BlueZ is done with the socket but has not closed it yet: sending to it fails."""
        if self.fd is not None:
            socket.socket(fileno=os.dup(self.fd)).shutdown(socket.SHUT_RD)

    def take(self, device, timeout_ms):
        """The next notification for `device`, reading the socket as needed."""
        inbox = self.inbox[device]
        while not inbox and self.fd is not None:
            ready, _, _ = select.select([self.fd], [], [], timeout_ms / 1000)
            if not ready:
                break
            value = os.read(self.fd, 1024)
            if not value:
                self.close()
                break
            for queue in self.inbox.values():
                queue.append(value)
        return inbox.popleft() if inbox else None

    def backlog(self):
        """Bytes waiting in the socket."""
        if self.fd is None:
            return 0
        count = array.array("i", [0])
        fcntl.ioctl(self.fd, termios.FIONREAD, count)
        return count[0]


class Radio(dbus.service.Object):
    """What the test asks of the adapter and of the centrals."""

    def __init__(self, bus, root):
        super().__init__(bus, "/test")
        self.bus = bus
        self.root = root
        self.notifiers = {}  # characteristic UUID -> Notifier
        self.fill = chunks_that_fill_a_socket()

    def adapter(self, name="hci0"):
        return self.root.adapters[name]

    def close_notifiers(self, adapter):
        """The notify sockets of the applications on this adapter close."""
        for uuid, notifier in list(self.notifiers.items()):
            if notifier.adapter == adapter:
                notifier.close()
                del self.notifiers[uuid]

    def find(self, uuid):
        """The object with this UUID, and the adapter that holds it: centrals reach the
        applications of a present, powered adapter only."""
        for adapter in self.root.adapters.values():
            if not adapter.present or not adapter.powered:
                continue
            for application in reversed(adapter.applications):
                for path, interfaces in application.get("objects", {}).items():
                    for interface in ("org.bluez.GattCharacteristic1",
                                      "org.bluez.GattDescriptor1"):
                        if interfaces.get(interface, {}).get("UUID") == uuid:
                            proxy = self.bus.get_object(application["owner"], path,
                                                        introspect=False)
                            return dbus.Interface(proxy, interface), adapter.name
        raise dbus.exceptions.DBusException("no object with UUID " + uuid,
                                            name="org.tavrinel.test.NotFound")

    @staticmethod
    def options(device, offset):
        return dbus.Dictionary(
            {"device": dbus.ObjectPath(device_path(device)),
             "offset": dbus.UInt16(offset), "mtu": dbus.UInt16(185), "link": "LE",
             "type": "request"}, signature="sv")

    def leave_all(self, device):
        for uuid, notifier in list(self.notifiers.items()):
            if not notifier.leave(device):
                del self.notifiers[uuid]

    @dbus.service.method("org.tavrinel.test.Radio", out_signature="s")
    def Registrations(self):
        adapters = self.root.adapters.values()
        return json.dumps({"applications": [a for x in adapters for a in x.applications],
                           "advertisements": [a for x in adapters for a in x.advertisements],
                           "unregistered": self.root.unregistered,
                           "lookups": self.root.lookups,
                           "failures": self.root.failures})

    @dbus.service.method("org.tavrinel.test.Radio", in_signature="b")
    def SetPowered(self, powered):
        self.SetAdapterPowered("hci0", powered)

    @dbus.service.method("org.tavrinel.test.Radio", in_signature="sb")
    def SetAdapterPowered(self, name, powered):
        self.adapter(name).set_powered(bool(powered))

    @dbus.service.method("org.tavrinel.test.Radio", in_signature="b")
    def Refuse(self, refuse):
        for adapter in self.root.adapters.values():
            adapter.refuse = bool(refuse)

    @dbus.service.method("org.tavrinel.test.Radio", in_signature="u")
    def FailRegistrations(self, count):
        """The next `count` registrations, on any adapter, fail (org.bluez.Error.Failed)."""
        self.root.failures = int(count)

    @dbus.service.method("org.tavrinel.test.Radio")
    def RemoveAdapter(self):
        self.RemoveAdapterNamed("hci0")

    @dbus.service.method("org.tavrinel.test.Radio", in_signature="s")
    def RemoveAdapterNamed(self, name):
        """The adapter goes (unplugged): BlueZ drops its notify sockets, releases its
        advertisements and forgets its applications."""
        adapter = self.adapter(name)
        self.close_notifiers(name)
        adapter.release_advertisements()
        adapter.applications = []
        adapter.present = False
        adapter.remove_from_connection()
        self.root.InterfacesRemoved(dbus.ObjectPath(adapter.path), ADAPTER_INTERFACES)

    @dbus.service.method("org.tavrinel.test.Radio")
    def AddAdapter(self):
        self.AddAdapterNamed("hci0", True)

    @dbus.service.method("org.tavrinel.test.Radio", in_signature="sb")
    def AddAdapterNamed(self, name, powered):
        """An adapter comes (plugged in, or brought up by BlueZ), knowing nothing."""
        old = self.root.adapters.get(name)
        if old is not None and old.present:
            return
        adapter = Adapter(self.bus, self.root, name, bool(powered))
        self.root.adapters[name] = adapter
        self.root.InterfacesAdded(dbus.ObjectPath(adapter.path),
                                  self.root.adapter_interfaces(adapter))

    @dbus.service.method("org.tavrinel.test.Radio", in_signature="b")
    def AnswerLate(self, late):
        """Registrations are answered only once the object is read, while the double goes on
        (on), or at once, the object read before anything else happens (off, the start)."""
        self.root.late = bool(late)

    @dbus.service.method("org.tavrinel.test.Radio", in_signature="s")
    def ReplugAdapter(self, name):
        """The adapter is unplugged and plugged back at once, as BlueZ sees a controller reset:
        it goes as RemoveAdapterNamed says and comes back under the same name, powered as it was
        and knowing nothing, with no pause between."""
        powered = self.adapter(name).powered
        self.RemoveAdapterNamed(name)
        self.AddAdapterNamed(name, powered)

    @dbus.service.method("org.tavrinel.test.Radio")
    def DropAdvertisements(self):
        """BlueZ ends the advertisements by itself."""
        for adapter in self.root.adapters.values():
            adapter.release_advertisements()

    @dbus.service.method("org.tavrinel.test.Radio", in_signature="s")
    def ShutNotify(self, uuid):
        """BlueZ is done with the notify socket of this characteristic but has not closed it."""
        self.notifiers[uuid].shut()

    @dbus.service.method("org.tavrinel.test.Radio", in_signature="s")
    def Connect(self, device):
        known = self.root.devices.get(device)
        if known is None:
            known = Device(self.bus, device)
            self.root.devices[device] = known
            self.root.InterfacesAdded(dbus.ObjectPath(known.path),
                                      {"org.bluez.Device1": known.properties()})
        elif not known.connected:
            known.connected = True
            known.PropertiesChanged("org.bluez.Device1", {"Connected": dbus.Boolean(True)}, [])

    @dbus.service.method("org.tavrinel.test.Radio", in_signature="s")
    def Disconnect(self, device):
        """The central leaves: its subscriptions end with its connection."""
        self.leave_all(device)
        known = self.root.devices[device]
        known.connected = False
        known.PropertiesChanged("org.bluez.Device1", {"Connected": dbus.Boolean(False)}, [])

    @dbus.service.method("org.tavrinel.test.Radio", in_signature="sayqs", out_signature="s")
    def Write(self, uuid, value, offset, device):
        try:
            self.find(uuid)[0].WriteValue(dbus.Array(value, signature="y"),
                                       self.options(device, offset), timeout=30)
            return "ok"
        except dbus.exceptions.DBusException as error:
            return error.get_dbus_name()

    @dbus.service.method("org.tavrinel.test.Radio", in_signature="sqs", out_signature="say")
    def Read(self, uuid, offset, device):
        try:
            value = self.find(uuid)[0].ReadValue(self.options(device, offset), timeout=30)
            return "ok", value
        except dbus.exceptions.DBusException as error:
            return error.get_dbus_name(), []

    @dbus.service.method("org.tavrinel.test.Radio", in_signature="ss")
    def Subscribe(self, uuid, device):
        """The first subscriber makes BlueZ acquire the socket; later ones share it."""
        notifier = self.notifiers.get(uuid)
        if notifier is not None:
            notifier.join(device)
            return
        characteristic, adapter = self.find(uuid)
        fd, _ = characteristic.AcquireNotify(self.options(device, 0))
        self.notifiers[uuid] = Notifier(fd.take(), device, adapter)

    @dbus.service.method("org.tavrinel.test.Radio", in_signature="s")
    def Unsubscribe(self, device):
        self.leave_all(device)

    @dbus.service.method("org.tavrinel.test.Radio", in_signature="si", out_signature="ay")
    def Notification(self, device, timeout_ms):
        value = None
        for notifier in self.notifiers.values():
            if device in notifier.inbox:
                value = notifier.take(device, timeout_ms)
        if value is None:
            raise dbus.exceptions.DBusException("no notification",
                                                name="org.tavrinel.test.Timeout")
        return dbus.Array(value, signature="y")

    @dbus.service.method("org.tavrinel.test.Radio", out_signature="uu")
    def Backlog(self):
        """Bytes waiting in the notify sockets, and the bytes of whole chunks that fill one."""
        return sum(n.backlog() for n in self.notifiers.values()), self.fill * CHUNK


def main():
    dbus.mainloop.glib.DBusGMainLoop(set_as_default=True)
    bus = dbus.bus.BusConnection(sys.argv[1])
    root = Root(bus)
    for item in sys.argv[2:] or ["hci0"]:
        if item != "-":
            name, _, power = item.partition(":")
            root.adapters[name] = Adapter(bus, root, name, power != "off")
    root.radio = Radio(bus, root)
    name = dbus.service.BusName("org.bluez", bus)
    print("ready", flush=True)
    GLib.MainLoop().run()
    del name


if __name__ == "__main__":
    main()
