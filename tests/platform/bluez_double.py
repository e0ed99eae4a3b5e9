#!/usr/bin/python3
"""A test double of BlueZ (org.bluez) on a private bus: one adapter, hci0, that takes GATT
applications and advertisements, and a central the test drives through /test
(org.tavrinel.test.Radio): it writes, reads and subscribes through the registered objects, reads
the notifications from the socket AcquireNotify hands out, and powers the adapter off and on.
Prints "ready" once it owns its name."""

import json
import os
import select
import sys

import dbus
import dbus.mainloop.glib
import dbus.service
from gi.repository import GLib

ADAPTER = "/org/bluez/hci0"
PROPERTIES = "org.freedesktop.DBus.Properties"
OBJECT_MANAGER = "org.freedesktop.DBus.ObjectManager"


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
    @dbus.service.method(OBJECT_MANAGER, out_signature="a{oa{sa{sv}}}")
    def GetManagedObjects(self):
        return {
            dbus.ObjectPath(ADAPTER): {
                "org.bluez.Adapter1": self.adapter.properties(),
                "org.bluez.GattManager1": {},
                "org.bluez.LEAdvertisingManager1": {},
            }
        }


class Adapter(dbus.service.Object):
    def __init__(self, bus):
        super().__init__(bus, ADAPTER)
        self.bus = bus
        self.powered = True
        self.applications = []  # {"owner", "path", "objects"}
        self.advertisements = []  # {"owner", "path", "properties"}
        self.unregistered = []
        self.refuse = False

    def check_allowed(self):
        if self.refuse:
            raise dbus.exceptions.DBusException(
                "Rejected send message", name="org.freedesktop.DBus.Error.AccessDenied")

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

    @dbus.service.method("org.bluez.GattManager1", in_signature="oa{sv}", sender_keyword="sender")
    def RegisterApplication(self, path, options, sender=None):
        self.check_allowed()
        app = self.bus.get_object(sender, path, introspect=False)
        objects = app.GetManagedObjects(dbus_interface=OBJECT_MANAGER)
        self.applications.append({"owner": sender, "path": str(path), "objects": plain(objects)})

    @dbus.service.method("org.bluez.GattManager1", in_signature="o")
    def UnregisterApplication(self, path):
        self.unregistered.append(str(path))

    @dbus.service.method("org.bluez.LEAdvertisingManager1", in_signature="oa{sv}",
                         sender_keyword="sender")
    def RegisterAdvertisement(self, path, options, sender=None):
        self.check_allowed()
        advertisement = self.bus.get_object(sender, path, introspect=False)
        properties = advertisement.GetAll("org.bluez.LEAdvertisement1", dbus_interface=PROPERTIES)
        self.advertisements.append(
            {"owner": sender, "path": str(path), "properties": plain(properties)})

    @dbus.service.method("org.bluez.LEAdvertisingManager1", in_signature="o")
    def UnregisterAdvertisement(self, path):
        self.unregistered.append(str(path))


class Radio(dbus.service.Object):
    """What the test asks of the adapter and of the central."""

    def __init__(self, bus, adapter):
        super().__init__(bus, "/test")
        self.bus = bus
        self.adapter = adapter
        self.notify_fd = None

    def find(self, uuid):
        for application in reversed(self.adapter.applications):
            for path, interfaces in application["objects"].items():
                for interface in ("org.bluez.GattCharacteristic1", "org.bluez.GattDescriptor1"):
                    if interfaces.get(interface, {}).get("UUID") == uuid:
                        proxy = self.bus.get_object(application["owner"], path, introspect=False)
                        return dbus.Interface(proxy, interface)
        raise dbus.exceptions.DBusException("no object with UUID " + uuid,
                                            name="org.tavrinel.test.NotFound")

    @staticmethod
    def options(device, offset):
        return dbus.Dictionary(
            {"device": dbus.ObjectPath(ADAPTER + "/dev_" + device.replace(":", "_")),
             "offset": dbus.UInt16(offset), "mtu": dbus.UInt16(185), "link": "LE",
             "type": "request"}, signature="sv")

    @dbus.service.method("org.tavrinel.test.Radio", out_signature="s")
    def Registrations(self):
        return json.dumps({"applications": self.adapter.applications,
                           "advertisements": self.adapter.advertisements,
                           "unregistered": self.adapter.unregistered})

    @dbus.service.method("org.tavrinel.test.Radio", in_signature="b")
    def SetPowered(self, powered):
        self.adapter.set_powered(bool(powered))

    @dbus.service.method("org.tavrinel.test.Radio", in_signature="b")
    def Refuse(self, refuse):
        self.adapter.refuse = bool(refuse)

    @dbus.service.method("org.tavrinel.test.Radio", in_signature="sayqs", out_signature="s")
    def Write(self, uuid, value, offset, device):
        try:
            self.find(uuid).WriteValue(dbus.Array(value, signature="y"),
                                       self.options(device, offset), timeout=30)
            return "ok"
        except dbus.exceptions.DBusException as error:
            return error.get_dbus_name()

    @dbus.service.method("org.tavrinel.test.Radio", in_signature="sqs", out_signature="say")
    def Read(self, uuid, offset, device):
        try:
            value = self.find(uuid).ReadValue(self.options(device, offset), timeout=30)
            return "ok", value
        except dbus.exceptions.DBusException as error:
            return error.get_dbus_name(), []

    @dbus.service.method("org.tavrinel.test.Radio", in_signature="ss", out_signature="q")
    def Subscribe(self, uuid, device):
        fd, mtu = self.find(uuid).AcquireNotify(self.options(device, 0))
        self.notify_fd = fd.take()
        return mtu

    @dbus.service.method("org.tavrinel.test.Radio", in_signature="i", out_signature="ay")
    def Notification(self, timeout_ms):
        ready, _, _ = select.select([self.notify_fd], [], [], timeout_ms / 1000)
        if not ready:
            raise dbus.exceptions.DBusException("no notification",
                                                name="org.tavrinel.test.Timeout")
        return dbus.Array(os.read(self.notify_fd, 1024), signature="y")

    @dbus.service.method("org.tavrinel.test.Radio")
    def Unsubscribe(self):
        os.close(self.notify_fd)
        self.notify_fd = None


def main():
    dbus.mainloop.glib.DBusGMainLoop(set_as_default=True)
    bus = dbus.bus.BusConnection(sys.argv[1])
    root = Root(bus, "/")
    root.adapter = Adapter(bus)
    Radio(bus, root.adapter)
    name = dbus.service.BusName("org.bluez", bus)
    print("ready", flush=True)
    GLib.MainLoop().run()
    del name


if __name__ == "__main__":
    main()
