#!/usr/bin/python3
"""Owns a well-known name on the session bus and serves org.freedesktop.Application at a path.

    name_holder.py <name> <path> [--ignore-quit]

Prints "ready" once it owns the name and one line per call ("Activate", "ActivateAction quit").
ActivateAction("quit") makes it leave unless --ignore-quit; SIGTERM ends it (printing "SIGTERM").
"""
import signal
import sys

import dbus
import dbus.mainloop.glib
import dbus.service
from gi.repository import GLib

IFACE = "org.freedesktop.Application"


class App(dbus.service.Object):
    def __init__(self, bus, path, loop, ignore_quit):
        super().__init__(bus, path)
        self.loop = loop
        self.ignore_quit = ignore_quit

    @dbus.service.method(IFACE, in_signature="a{sv}", out_signature="")
    def Activate(self, platform_data):
        print("Activate", flush=True)

    @dbus.service.method(IFACE, in_signature="sava{sv}", out_signature="")
    def ActivateAction(self, action, parameter, platform_data):
        print("ActivateAction " + str(action), flush=True)
        if action == "quit" and not self.ignore_quit:
            GLib.idle_add(self.loop.quit)

    @dbus.service.method(IFACE, in_signature="asa{sv}", out_signature="")
    def Open(self, uris, platform_data):
        print("Open", flush=True)


def main():
    name, path = sys.argv[1], sys.argv[2]
    dbus.mainloop.glib.DBusGMainLoop(set_as_default=True)
    loop = GLib.MainLoop()

    def on_term(*_):
        print("SIGTERM", flush=True)
        loop.quit()

    GLib.unix_signal_add(GLib.PRIORITY_DEFAULT, signal.SIGTERM, on_term)
    bus = dbus.SessionBus()
    app = App(bus, path, loop, "--ignore-quit" in sys.argv)
    owned = dbus.service.BusName(name, bus, do_not_queue=True)
    print("ready", flush=True)
    loop.run()
    del owned, app


if __name__ == "__main__":
    main()
