#!/usr/bin/python3
"""A notification server for tests (org.freedesktop.Notifications on the session bus).

Usage: fake_notification_server.py FOLDER
Every Notify call is appended to FOLDER/notify.jsonl as one JSON object, and every
CloseNotification call to FOLDER/close.jsonl as {"id": N}; notifications are numbered from 1.
Every GetServerInformation call is appended to FOLDER/asked.jsonl as {"silent": true|false}.
While FOLDER/hold exists, replies to Notify wait. While FOLDER/silent exists, no call is ever answered, as by a server that
hangs while it holds its name. Writing an id to FOLDER/click emits ActionInvoked(id, "default"), as a
click on that notification does. It reads bodies as markup ("body-markup" among its
capabilities), as the desktops' servers do, unless FOLDER/plain exists. FOLDER/ready appears once
the bus name is owned.
"""
import json
import os
import sys

from gi.repository import Gio, GLib

INTERFACE = "org.freedesktop.Notifications"
XML = """<node><interface name="org.freedesktop.Notifications">
<method name="Notify"><arg type="s" direction="in"/><arg type="u" direction="in"/>
<arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="s" direction="in"/>
<arg type="as" direction="in"/><arg type="a{sv}" direction="in"/><arg type="i" direction="in"/>
<arg type="u" direction="out"/></method>
<method name="CloseNotification"><arg type="u" direction="in"/></method>
<method name="GetCapabilities"><arg type="as" direction="out"/></method>
<method name="GetServerInformation"><arg type="s" direction="out"/><arg type="s" direction="out"/>
<arg type="s" direction="out"/><arg type="s" direction="out"/></method>
<signal name="NotificationClosed"><arg type="u"/><arg type="u"/></signal>
<signal name="ActionInvoked"><arg type="u"/><arg type="s"/></signal>
</interface></node>"""

folder = sys.argv[1]
held = []
unanswered = []
next_id = [1]
connection = [None]


def path(name):
    return os.path.join(folder, name)


def on_call(conn, sender, object_path, interface, method, params, invocation):
    if method == "GetServerInformation":
        with open(path("asked.jsonl"), "a") as out:
            out.write(json.dumps({"silent": os.path.exists(path("silent"))}) + "\n")
    if os.path.exists(path("silent")):
        unanswered.append(invocation)
        return
    if method == "Notify":
        # Held or not as FOLDER/hold says when the call came: a test that makes the file once it
        # has seen this call's line holds only the calls after it.
        hold = os.path.exists(path("hold"))
        app, replaces, icon, summary, body, actions, hints, timeout = params.unpack()
        record = {"app": app, "summary": summary, "body": body, "actions": actions,
                  "hints": {k: str(v) for k, v in hints.items()}}
        with open(path("notify.jsonl"), "a") as out:
            out.write(json.dumps(record) + "\n")
        held.append((invocation, next_id[0]))
        next_id[0] += 1
        if not hold:
            answer_held()
    elif method == "GetCapabilities":
        capabilities = ["actions", "body", "sound"]
        if not os.path.exists(path("plain")):
            capabilities.append("body-markup")
        invocation.return_value(GLib.Variant("(as)", (capabilities,)))
    elif method == "GetServerInformation":
        invocation.return_value(GLib.Variant("(ssss)", ("fake", "tests", "1", "1.2")))
    elif method == "CloseNotification":
        (number,) = params.unpack()
        with open(path("close.jsonl"), "a") as out:
            out.write(json.dumps({"id": number}) + "\n")
        invocation.return_value(None)


def release():
    if not os.path.exists(path("hold")):
        answer_held()


def answer_held():
    while held:
        invocation, number = held.pop(0)
        invocation.return_value(GLib.Variant("(u)", (number,)))


def tick():
    release()
    if os.path.exists(path("click")):
        with open(path("click")) as f:
            number = int(f.read().strip() or "0")
        os.remove(path("click"))
        connection[0].emit_signal(None, "/org/freedesktop/Notifications", INTERFACE,
                                  "ActionInvoked", GLib.Variant("(us)", (number, "default")))
    return True


def on_bus(conn, name):
    connection[0] = conn
    info = Gio.DBusNodeInfo.new_for_xml(XML).interfaces[0]
    conn.register_object("/org/freedesktop/Notifications", info, on_call, None, None)


def on_name(conn, name):
    open(path("ready"), "w").close()


Gio.bus_own_name(Gio.BusType.SESSION, INTERFACE, Gio.BusNameOwnerFlags.NONE, on_bus, on_name,
                 lambda conn, name: sys.exit(3))
GLib.timeout_add(10, tick)
GLib.MainLoop().run()
