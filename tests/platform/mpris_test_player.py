#!/usr/bin/env python3
"""A music player for tests: owns org.mpris.MediaPlayer2.NAME on the session bus and serves the
MPRIS Player properties. Commands on standard input, one per line; each is answered "ok" once
the new state is in place:
  play TITLE<TAB>ARTIST (a backslash and "n" in the title stand for a line break)
  pause   stop   quit
Prints "ready" once the name is owned."""

import sys

import dbus
import dbus.service
from dbus.mainloop.glib import DBusGMainLoop
from gi.repository import GLib

PLAYER = "org.mpris.MediaPlayer2.Player"
ROOT = "org.mpris.MediaPlayer2"
PROPERTIES = "org.freedesktop.DBus.Properties"


class Player(dbus.service.Object):
    def __init__(self, bus, name):
        super().__init__(bus, "/org/mpris/MediaPlayer2")
        self.status = "Stopped"
        self.metadata = dbus.Dictionary({}, signature="sv")
        self.identity = name

    def player_properties(self):
        return dbus.Dictionary(
            {
                "PlaybackStatus": dbus.String(self.status),
                "Metadata": self.metadata,
                "CanPlay": dbus.Boolean(True),
                "CanPause": dbus.Boolean(True),
            },
            signature="sv",
        )

    @dbus.service.method(PROPERTIES, in_signature="ss", out_signature="v")
    def Get(self, interface, name):
        if interface == PLAYER:
            return self.player_properties()[name]
        if interface == ROOT and name == "Identity":
            return dbus.String(self.identity)
        raise dbus.exceptions.DBusException("no such property")

    @dbus.service.method(PROPERTIES, in_signature="s", out_signature="a{sv}")
    def GetAll(self, interface):
        if interface == PLAYER:
            return self.player_properties()
        if interface == ROOT:
            return dbus.Dictionary({"Identity": dbus.String(self.identity)}, signature="sv")
        return dbus.Dictionary({}, signature="sv")


def main():
    name = sys.argv[1]
    DBusGMainLoop(set_as_default=True)
    bus = dbus.SessionBus()
    player = Player(bus, name)
    owned = dbus.service.BusName("org.mpris.MediaPlayer2." + name, bus)
    loop = GLib.MainLoop()

    def on_line(source, condition):
        line = sys.stdin.readline()
        if not line:
            loop.quit()
            return False
        command, _, rest = line.rstrip("\n").partition(" ")
        if command == "play":
            title, _, artist = rest.partition("\t")
            title = title.replace("\\n", "\n")
            player.metadata = dbus.Dictionary(
                {
                    "xesam:title": dbus.String(title),
                    "xesam:artist": dbus.Array([dbus.String(artist)], signature="s"),
                },
                signature="sv",
            )
            player.status = "Playing"
        elif command == "pause":
            player.status = "Paused"
        elif command == "stop":
            player.status = "Stopped"
            player.metadata = dbus.Dictionary({}, signature="sv")
        elif command == "quit":
            loop.quit()
            return False
        print("ok", flush=True)
        return True

    GLib.io_add_watch(sys.stdin, GLib.IO_IN | GLib.IO_HUP, on_line)
    print("ready", flush=True)
    loop.run()
    del owned


if __name__ == "__main__":
    main()
