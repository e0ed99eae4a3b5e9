#!/usr/bin/python3
"""Peers that accept and never answer, for start-up tests.

Usage: silent_bus_peers.py secrets       owns org.freedesktop.secrets on the session bus and
                                         never answers a call to it
       silent_bus_peers.py socket PATH   listens on the unix socket PATH, accepts every
                                         connection and never writes a byte (a system bus that
                                         stalls)
Prints "ready" on standard output once the name is owned or the socket listens, then "held PID"
for each call it keeps unanswered and "accepted PID" for each connection it holds, PID being the
caller's process; runs until ended.
"""
import socket
import struct
import sys

from gi.repository import Gio, GLib


def silent_secrets():
    held = []
    bus = Gio.bus_get_sync(Gio.BusType.SESSION, None)

    def report(sender):
        # A caller that has already gone is not reported, nor anything once nobody reads.
        try:
            reply = bus.call_sync("org.freedesktop.DBus", "/org/freedesktop/DBus",
                                  "org.freedesktop.DBus", "GetConnectionUnixProcessID",
                                  GLib.Variant("(s)", (sender,)), GLib.VariantType("(u)"),
                                  Gio.DBusCallFlags.NONE, -1, None)
            print("held", reply.unpack()[0], flush=True)
        except (GLib.Error, OSError):
            pass
        return GLib.SOURCE_REMOVE

    def drop_calls(connection, message, incoming):
        # Calls to the owned name are kept unanswered (held so none is answered on release);
        # the bus's own messages pass. The filter runs on the bus's worker thread, so the caller
        # is looked up from the main loop.
        if incoming and message.get_message_type() == Gio.DBusMessageType.METHOD_CALL:
            held.append(message)
            GLib.idle_add(report, message.get_sender())
            return None
        return message

    bus.add_filter(drop_calls)
    Gio.bus_own_name_on_connection(bus, "org.freedesktop.secrets", Gio.BusNameOwnerFlags.NONE,
                                   lambda conn, name: print("ready", flush=True),
                                   lambda conn, name: sys.exit(3))
    GLib.MainLoop().run()


def silent_socket(path):
    server = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    server.bind(path)
    server.listen(64)
    print("ready", flush=True)
    accepted = []
    while True:
        connection, _ = server.accept()
        accepted.append(connection)
        credentials = connection.getsockopt(socket.SOL_SOCKET, socket.SO_PEERCRED,
                                            struct.calcsize("3i"))
        print("accepted", struct.unpack("3i", credentials)[0], flush=True)


if __name__ == "__main__":
    if sys.argv[1] == "secrets":
        silent_secrets()
    else:
        silent_socket(sys.argv[2])
