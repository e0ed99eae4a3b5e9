#!/usr/bin/python3
"""A test tray host: a StatusNotifierWatcher on the session bus named by the environment.

It prints one line per thing it sees, for the test that started it:
  ready                               the watcher's name is owned
  registered <service>                an item registered; then its properties:
  title <Title> / tooltip <title> / pixmap <w> <h> <bytes> <first ARGB pixel in hex>
  activated                           after it called Activate(x, y) on the item
Usage: tray_host.py X Y   (the click position it reports to the item)
"""

import sys

import dbus
import dbus.service
from dbus.mainloop.glib import DBusGMainLoop
from gi.repository import GLib

WATCHER = "org.kde.StatusNotifierWatcher"
ITEM = "org.kde.StatusNotifierItem"


def say(line):
    print(line, flush=True)


class Watcher(dbus.service.Object):
    def __init__(self, bus, x, y):
        super().__init__(bus, "/StatusNotifierWatcher")
        self.bus = bus
        self.x = x
        self.y = y

    @dbus.service.method(WATCHER, in_signature="s", out_signature="", sender_keyword="sender")
    def RegisterStatusNotifierItem(self, service, sender=None):
        say("registered " + str(service))
        # Reply first, then read the item, as a tray host does.
        GLib.idle_add(self.read_item, str(service))

    def read_item(self, service):
        item = self.bus.get_object(service, "/StatusNotifierItem")
        props = dbus.Interface(item, "org.freedesktop.DBus.Properties")
        say("title " + str(props.Get(ITEM, "Title")))
        tooltip = props.Get(ITEM, "ToolTip")
        say("tooltip " + str(tooltip[2]))
        for width, height, data in props.Get(ITEM, "IconPixmap"):
            first = bytes(data[0:4]).hex()
            say("pixmap %d %d %d %s" % (width, height, len(data), first))
        dbus.Interface(item, ITEM).Activate(dbus.Int32(self.x), dbus.Int32(self.y))
        say("activated")
        return False


def main():
    DBusGMainLoop(set_as_default=True)
    bus = dbus.SessionBus()
    name = dbus.service.BusName(WATCHER, bus, do_not_queue=True)
    watcher = Watcher(bus, int(sys.argv[1]), int(sys.argv[2]))
    say("ready")
    GLib.MainLoop().run()
    del name, watcher


if __name__ == "__main__":
    main()
