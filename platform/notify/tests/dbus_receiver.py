# Receives one Post signal for the name in argv[1] and prints it as one JSON line with the D-Bus
# type of every value, so the test can check the exact wire form another program sees.
import json
import sys

import dbus
from dbus.mainloop.glib import DBusGMainLoop
from gi.repository import GLib

TYPES = [
    (dbus.Boolean, "b"), (dbus.Byte, "y"), (dbus.Int16, "n"), (dbus.UInt16, "q"),
    (dbus.Int32, "i"), (dbus.UInt32, "u"), (dbus.Int64, "x"), (dbus.UInt64, "t"),
    (dbus.Double, "d"), (dbus.String, "s"),
]


def typed(value):
    if isinstance(value, dbus.Dictionary):
        return {"a{%s}" % value.signature: {str(k): typed(v) for k, v in value.items()}}
    for cls, code in TYPES:
        if isinstance(value, cls):
            if code == "b":
                return [code, bool(value)]
            if code == "d":
                return [code, float(value)]
            if code == "s":
                return [code, str(value)]
            return [code, int(value)]
    return ["?", repr(value)]


def main():
    DBusGMainLoop(set_as_default=True)
    bus = dbus.SessionBus()
    loop = GLib.MainLoop()

    def on_post(name, info, msg=None):
        print(json.dumps({
            "path": msg.get_path(), "interface": msg.get_interface(), "member": msg.get_member(),
            "signature": msg.get_signature(), "name": str(name), "info": typed(info),
        }, sort_keys=True), flush=True)
        loop.quit()

    bus.add_signal_receiver(on_post, signal_name="Post", dbus_interface="com.vesk.qyx.Event",
                            path="/com/vesk/qyx/event", arg0=sys.argv[1], message_keyword="msg")
    # A round trip to the bus makes sure the match rule is in place before we say so.
    bus.get_object("org.freedesktop.DBus", "/org/freedesktop/DBus").GetId(
        dbus_interface="org.freedesktop.DBus")
    print("ready", flush=True)
    GLib.timeout_add_seconds(10, loop.quit)
    loop.run()


main()
