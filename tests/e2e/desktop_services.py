#!/usr/bin/python3
"""The desktop services a test needs on its private session bus, played independently of the
helper: a notification server (org.freedesktop.Notifications) and a tray host
(org.kde.StatusNotifierWatcher) that reads the registered item and drives it.

Usage: desktop_services.py [--no-watcher]

Standard output, one JSON object per line:
  {"event": "ready"}
  {"event": "notify", "id": N, "summary": "...", "body": "..."}
  {"event": "close", "id": N}  a CloseNotification call
  {"event": "registered", "service": "..."}
  {"event": "properties", "Id": ..., "Title": ..., "IconPixmap": [[w, h, bytes]], "Menu": ...}
  {"event": "icon", "IconName": "...", "IconThemePath": "...", "IconPixmap": [[w, h, [bytes]]],
   "found": "...", "symbolic": true}  the icon as a GNOME host reads it: the pixmaps' ARGB32
   bytes, and the file that IconName resolves to in the default icon theme with IconThemePath
   added to its search path ("" when none), and whether GTK takes it as symbolic
  {"event": "menu", "labels": [...]}
  {"event": "items", "services": [...]}  the registered items whose owner is still on the bus
  {"event": "done", "cmd": "..."}  after each command, {"event": "error", "message": ...}
Standard input, one JSON object per line:
  {"cmd": "properties"}  {"cmd": "icon"}  {"cmd": "activate", "x": X, "y": Y}
  {"cmd": "menu"}        {"cmd": "click", "label": "..."}
  {"cmd": "items"}
"""

import json
import sys
import threading

import dbus
import dbus.mainloop.glib
import dbus.service
from gi.repository import GLib

ITEM_INTERFACE = "org.kde.StatusNotifierItem"
WATCHER = "org.kde.StatusNotifierWatcher"


def say(**event):
    print(json.dumps(event), flush=True)


class Notifications(dbus.service.Object):
    def __init__(self, bus):
        super().__init__(bus, "/org/freedesktop/Notifications")
        self.next_id = 1

    @dbus.service.method("org.freedesktop.Notifications", in_signature="susssasa{sv}i",
                         out_signature="u")
    def Notify(self, app, replaces, icon, summary, body, actions, hints, timeout):
        self.next_id += 1
        say(event="notify", id=self.next_id, app=str(app), summary=str(summary), body=str(body))
        return self.next_id

    @dbus.service.method("org.freedesktop.Notifications", out_signature="as")
    def GetCapabilities(self):
        return ["body"]

    @dbus.service.method("org.freedesktop.Notifications", out_signature="ssss")
    def GetServerInformation(self):
        return ("test-notifications", "tests", "1", "1.2")

    @dbus.service.method("org.freedesktop.Notifications", in_signature="u")
    def CloseNotification(self, notification_id):
        say(event="close", id=int(notification_id))


class Watcher(dbus.service.Object):
    def __init__(self, bus):
        super().__init__(bus, "/StatusNotifierWatcher")
        self.items = []

    @dbus.service.method(WATCHER, in_signature="s", sender_keyword="sender")
    def RegisterStatusNotifierItem(self, service, sender=None):
        self.items.append((str(service), str(sender)))
        say(event="registered", service=str(service))

    @dbus.service.method(WATCHER, in_signature="s")
    def RegisterStatusNotifierHost(self, service):
        pass


def plain(value):
    if isinstance(value, (dbus.Array, list)):
        return [plain(v) for v in value]
    if isinstance(value, (dbus.Struct, tuple)):
        return [plain(v) for v in value]
    if isinstance(value, dbus.Byte):
        return int(value)
    if isinstance(value, dbus.Boolean):
        return bool(value)
    if isinstance(value, (dbus.Int32, dbus.UInt32, dbus.Int64, dbus.UInt64)):
        return int(value)
    if isinstance(value, dbus.Dictionary):
        return {str(k): plain(v) for k, v in value.items()}
    return str(value)


def main():
    dbus.mainloop.glib.DBusGMainLoop(set_as_default=True)
    bus = dbus.SessionBus()
    names = [dbus.service.BusName("org.freedesktop.Notifications", bus)]
    notifications = Notifications(bus)
    watcher = None
    if "--no-watcher" not in sys.argv:
        names.append(dbus.service.BusName(WATCHER, bus))
        watcher = Watcher(bus)

    def item():
        service, sender = watcher.items[-1]
        return bus.get_object(sender, "/StatusNotifierItem")

    def menu_items():
        menu = bus.get_object(watcher.items[-1][1], "/MenuBar")
        _, layout = menu.GetLayout(0, -1, ["label"], dbus_interface="com.canonical.dbusmenu")
        return menu, [(int(child[0]), str(child[1].get("label", ""))) for child in layout[2]]

    def run(command):
        cmd = command.get("cmd")
        try:
            if cmd == "properties":
                props = item().GetAll(ITEM_INTERFACE, dbus_interface=dbus.PROPERTIES_IFACE)
                pixmaps = [[int(p[0]), int(p[1]), len(p[2])] for p in props["IconPixmap"]]
                say(event="properties", Id=str(props["Id"]), Title=str(props["Title"]),
                    Status=str(props["Status"]), Menu=str(props["Menu"]),
                    ToolTip=plain(props["ToolTip"])[2], IconPixmap=pixmaps)
            elif cmd == "icon":
                props = item().GetAll(ITEM_INTERFACE, dbus_interface=dbus.PROPERTIES_IFACE)
                name = str(props.get("IconName", ""))
                folder = str(props.get("IconThemePath", ""))
                found, symbolic = "", False
                if name:
                    import gi
                    gi.require_version("Gtk", "3.0")
                    from gi.repository import Gtk
                    theme = Gtk.IconTheme.new()
                    if folder:
                        theme.append_search_path(folder)
                    info = theme.lookup_icon(name, 22, 0)
                    if info is not None:
                        found, symbolic = str(info.get_filename()), bool(info.is_symbolic())
                pixmaps = [[int(p[0]), int(p[1]), [int(b) for b in p[2]]]
                           for p in props["IconPixmap"]]
                say(event="icon", IconName=name, IconThemePath=folder, IconPixmap=pixmaps,
                    found=found, symbolic=symbolic)
            elif cmd == "activate":
                item().Activate(command["x"], command["y"], dbus_interface=ITEM_INTERFACE)
            elif cmd == "items":
                say(event="items", services=[service for service, sender in watcher.items
                                             if bus.name_has_owner(sender)])
            elif cmd == "menu":
                say(event="menu", labels=[label for _, label in menu_items()[1]])
            elif cmd == "click":
                menu, items = menu_items()
                for item_id, label in items:
                    if label == command["label"]:
                        menu.Event(item_id, "clicked", dbus.String("", variant_level=1), 0,
                                   dbus_interface="com.canonical.dbusmenu")
            say(event="done", cmd=cmd)
        except Exception as error:  # a failed command is reported, the services go on
            say(event="error", message=str(error))
        return False

    def read_commands():
        for line in sys.stdin:
            line = line.strip()
            if line:
                GLib.idle_add(run, json.loads(line))
        GLib.idle_add(loop.quit)

    loop = GLib.MainLoop()
    threading.Thread(target=read_commands, daemon=True).start()
    say(event="ready")
    loop.run()


if __name__ == "__main__":
    main()
