#!/usr/bin/python3
"""A desktop portal's Settings interface on the session bus, for the theme tests.

Run under dbus-run-session. Prints the bus address on the first line of its output once the
portal's name is owned, then answers Read("org.freedesktop.appearance", "color-scheme") with the
value given on the command line ("none": the setting does not exist). Its control interface
org.quarnvpn.test.PortalControl.Set(u) changes the value and sends SettingChanged.
"""

import os
import sys

import dbus
import dbus.service
from dbus.mainloop.glib import DBusGMainLoop
from gi.repository import GLib

NAMESPACE = "org.freedesktop.appearance"
KEY = "color-scheme"


class Portal(dbus.service.Object):
    def __init__(self, bus, value):
        super().__init__(bus, "/org/freedesktop/portal/desktop")
        self.value = value

    @dbus.service.method("org.freedesktop.portal.Settings", in_signature="ss", out_signature="v")
    def Read(self, name_space, key):
        if name_space != NAMESPACE or key != KEY or self.value is None:
            raise dbus.exceptions.DBusException(
                "Requested setting not found", name="org.freedesktop.portal.Error.NotFound")
        # The portal's Read wraps the value's variant in one more variant.
        return dbus.UInt32(self.value, variant_level=1)

    @dbus.service.signal("org.freedesktop.portal.Settings", signature="ssv")
    def SettingChanged(self, name_space, key, value):
        pass

    @dbus.service.method("org.quarnvpn.test.PortalControl", in_signature="u", out_signature="")
    def Set(self, value):
        self.value = int(value)
        self.SettingChanged(NAMESPACE, KEY, dbus.UInt32(self.value))


def main():
    value = None if sys.argv[1] == "none" else int(sys.argv[1])
    DBusGMainLoop(set_as_default=True)
    bus = dbus.SessionBus()
    name = dbus.service.BusName("org.freedesktop.portal.Desktop", bus)
    portal = Portal(bus, value)
    print(os.environ["DBUS_SESSION_BUS_ADDRESS"], flush=True)
    # Ends when the test closes our standard input.
    GLib.io_add_watch(sys.stdin.fileno(), GLib.IO_IN | GLib.IO_HUP,
                      lambda *args: loop.quit() or False)
    loop = GLib.MainLoop()
    loop.run()
    del name, portal


if __name__ == "__main__":
    main()
