#!/usr/bin/python3
"""What a user does in a keyring manager, against the Secret Service of the session bus.

Usage:
  keyring_manager.py delete SERVICE ACCOUNT   deletes the items of that service and account
  keyring_manager.py unlock PASSWORD          unlocks the login keyring with its password
                                              without a prompt, as the keyring manager's own
                                              unlock does
  keyring_manager.py prompt                   asks for the login keyring's unlock prompt, as
                                              any program may, prints "prompted" once it was
                                              shown and waits until it ends
Prints "done" once the keyring has answered; exits 1 with the keyring's error otherwise.
"""
import sys

from gi.repository import Gio, GLib

NAME = "org.freedesktop.secrets"
PATH = "/org/freedesktop/secrets"
SERVICE = "org.freedesktop.Secret.Service"
LOGIN = "/org/freedesktop/secrets/collection/login"
INTERNAL = "org.gnome.keyring.InternalUnsupportedGuiltRiddenInterface"

bus = Gio.bus_get_sync(Gio.BusType.SESSION, None)


def call(path, interface, method, parameters, reply):
    return bus.call_sync(NAME, path, interface, method, parameters, GLib.VariantType(reply),
                         Gio.DBusCallFlags.NONE, 10000, None)


def delete(service, account):
    attributes = {"service": service, "account": account}
    unlocked, locked = call(PATH, SERVICE, "SearchItems", GLib.Variant("(a{ss})", (attributes,)),
                            "(aoao)").unpack()
    if locked or not unlocked:
        raise RuntimeError("no unlocked item to delete")
    for item in unlocked:
        call(item, "org.freedesktop.Secret.Item", "Delete", None, "(o)")


def unlock(password):
    _, session = call(PATH, SERVICE, "OpenSession", GLib.Variant("(sv)", ("plain",
                                                                          GLib.Variant("s", ""))),
                      "(vo)").unpack()
    master = (session, b"", password.encode(), "text/plain")
    call(PATH, INTERNAL, "UnlockWithMasterPassword",
         GLib.Variant("(o(oayays))", (LOGIN, master)), "()")


def prompt():
    _, path = call(PATH, SERVICE, "Unlock", GLib.Variant("(ao)", ([LOGIN],)), "(aoo)").unpack()
    loop = GLib.MainLoop()
    bus.signal_subscribe(NAME, "org.freedesktop.Secret.Prompt", "Completed", path, None,
                         Gio.DBusSignalFlags.NONE, lambda *args: loop.quit())
    call(path, "org.freedesktop.Secret.Prompt", "Prompt", GLib.Variant("(s)", ("",)), "()")
    print("prompted", flush=True)
    loop.run()


try:
    if sys.argv[1] == "delete":
        delete(sys.argv[2], sys.argv[3])
    elif sys.argv[1] == "unlock":
        unlock(sys.argv[2])
    elif sys.argv[1] == "prompt":
        prompt()
    else:
        raise RuntimeError("unknown command " + sys.argv[1])
except (GLib.Error, RuntimeError) as error:
    print(error, file=sys.stderr)
    sys.exit(1)
print("done", flush=True)
