# A stand-in for BlueZ on a private bus: owns org.bluez and answers GetManagedObjects on "/"
# with AccessDenied (argv[2] == "deny") or an empty object list. Prints "ready" once it owns
# the name. argv[1]: the bus address.
import sys

import dbus
import dbus.service
from dbus.mainloop.glib import DBusGMainLoop
from gi.repository import GLib


class AccessDenied(dbus.exceptions.DBusException):
    _dbus_error_name = "org.freedesktop.DBus.Error.AccessDenied"


class Root(dbus.service.Object):
    def __init__(self, bus, deny):
        super().__init__(bus, "/")
        self.deny = deny

    @dbus.service.method("org.freedesktop.DBus.ObjectManager", out_signature="a{oa{sa{sv}}}")
    def GetManagedObjects(self):
        if self.deny:
            raise AccessDenied("Rejected send message")
        return dbus.Dictionary({}, signature="oa{sa{sv}}")


DBusGMainLoop(set_as_default=True)
bus = dbus.bus.BusConnection(sys.argv[1])
name = dbus.service.BusName("org.bluez", bus)
root = Root(bus, len(sys.argv) > 2 and sys.argv[2] == "deny")
print("ready", flush=True)
GLib.MainLoop().run()
