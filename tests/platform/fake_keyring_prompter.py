#!/usr/bin/python3
"""A keyring prompter for tests: what gnome-keyring-daemon asks to show a password prompt.

Usage: fake_keyring_prompter.py FOLDER BUS_NAME
Owns BUS_NAME on the session bus (the daemon finds it through GNOME_KEYRING_TEST_PROMPTER).
Every call is appended to FOLDER/calls, one method name a line; every prompt is refused, as a
user's Cancel ends it.
FOLDER/ready appears once the name is owned.
"""
import os
import sys

from gi.repository import Gio, GLib

XML = """<node><interface name="org.gnome.keyring.internal.Prompter">
<method name="BeginPrompting"><arg type="o" direction="in"/></method>
<method name="PerformPrompt"><arg type="o" direction="in"/><arg type="s" direction="in"/>
<arg type="a{sv}" direction="in"/><arg type="s" direction="in"/></method>
<method name="StopPrompting"><arg type="o" direction="in"/></method>
</interface></node>"""

folder, name = sys.argv[1], sys.argv[2]


def on_call(conn, sender, object_path, interface, method, params, invocation):
    with open(os.path.join(folder, "calls"), "a") as out:
        out.write(method + "\n")
    if method == "StopPrompting":
        invocation.return_value(None)
    else:
        invocation.return_dbus_error("org.freedesktop.DBus.Error.AccessDenied", "refused")


def on_bus(conn, bus_name):
    info = Gio.DBusNodeInfo.new_for_xml(XML).interfaces[0]
    conn.register_object("/org/gnome/keyring/Prompter", info, on_call, None, None)


def on_name(conn, bus_name):
    open(os.path.join(folder, "ready"), "w").close()


Gio.bus_own_name(Gio.BusType.SESSION, name, Gio.BusNameOwnerFlags.NONE, on_bus, on_name,
                 lambda conn, bus_name: sys.exit(3))
GLib.MainLoop().run()
