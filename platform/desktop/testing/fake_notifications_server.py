#!/usr/bin/python3
"""A small org.freedesktop.Notifications server on the session bus, for tests.

Prints one JSON line per call it receives ({"call": "Notify", ...}) and "ready" once it owns the
name. --markup lists body-markup among its capabilities. The test plays a click through
org.vesk.test.Notifications.Click(u id) on the same path, which emits ActionInvoked(id, "default");
--silent-capabilities makes GetCapabilities never answer (a hung server).
"""
import json
import sys

import dbus
import dbus.mainloop.glib
import dbus.service
from gi.repository import GLib

PATH = "/org/freedesktop/Notifications"
IFACE = "org.freedesktop.Notifications"


def say(obj):
    print(json.dumps(obj), flush=True)


class Server(dbus.service.Object):
    def __init__(self, bus, markup):
        super().__init__(bus, PATH)
        self.markup = markup
        self.next_id = 1

    @dbus.service.method(IFACE, in_signature="", out_signature="as")
    def GetCapabilities(self):
        say({"call": "GetCapabilities"})
        return ["actions", "body"] + (["body-markup"] if self.markup else [])

    @dbus.service.method(IFACE, in_signature="susssasa{sv}i", out_signature="u")
    def Notify(self, app_name, replaces_id, app_icon, summary, body, actions, hints, expire_timeout):
        if replaces_id:
            nid = int(replaces_id)
        else:
            nid = self.next_id
            self.next_id += 1
        say({"call": "Notify", "app_name": str(app_name), "replaces_id": int(replaces_id),
             "app_icon": str(app_icon), "summary": str(summary), "body": str(body),
             "actions": [str(a) for a in actions], "hints": len(hints),
             "expire_timeout": int(expire_timeout), "id": nid})
        return dbus.UInt32(nid)

    @dbus.service.method(IFACE, in_signature="u", out_signature="")
    def CloseNotification(self, nid):
        say({"call": "CloseNotification", "id": int(nid)})
        self.NotificationClosed(nid, dbus.UInt32(3))

    @dbus.service.method(IFACE, in_signature="", out_signature="ssss")
    def GetServerInformation(self):
        return ("fake", "vesk", "1", "1.2")

    @dbus.service.signal(IFACE, signature="us")
    def ActionInvoked(self, nid, action):
        pass

    @dbus.service.signal(IFACE, signature="uu")
    def NotificationClosed(self, nid, reason):
        pass

    @dbus.service.method("org.vesk.test.Notifications", in_signature="us", out_signature="")
    def Click(self, nid, action):
        self.ActionInvoked(nid, action)


def main():
    dbus.mainloop.glib.DBusGMainLoop(set_as_default=True)
    bus = dbus.SessionBus()
    server = Server(bus, "--markup" in sys.argv)
    name = dbus.service.BusName("org.freedesktop.Notifications", bus, do_not_queue=True)
    say("ready")
    GLib.MainLoop().run()
    del name, server


if __name__ == "__main__":
    main()
