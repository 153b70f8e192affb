#!/usr/bin/python3
"""The tray on a session bus with a tray host: a StatusNotifierWatcher of our own, the tray program.

Run under xvfb-session --dbus with the program's path. The watcher owns
org.kde.StatusNotifierWatcher and says a host is registered, so Qt offers its tray over the bus.
When the program's item registers, the test reads the item's tooltip and its menu
(com.canonical.dbusmenu GetLayout), checks them, then calls the item's Activate and waits for the
program to say that its hidden window is shown. Exits 0 when all of that holds.
"""

import subprocess
import sys

import dbus
import dbus.service
from dbus.mainloop.glib import DBusGMainLoop
from gi.repository import GLib

WATCHER = "org.kde.StatusNotifierWatcher"
ITEM = "org.kde.StatusNotifierItem"
MENU = "com.canonical.dbusmenu"
PROPS = "org.freedesktop.DBus.Properties"

INTROSPECTION = """<!DOCTYPE node PUBLIC "-//freedesktop//DTD D-BUS Object Introspection 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/introspect.dtd">
<node>
  <interface name="org.kde.StatusNotifierWatcher">
    <method name="RegisterStatusNotifierItem"><arg name="service" type="s" direction="in"/></method>
    <method name="RegisterStatusNotifierHost"><arg name="service" type="s" direction="in"/></method>
    <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
    <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
    <property name="ProtocolVersion" type="i" access="read"/>
    <signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
    <signal name="StatusNotifierItemUnregistered"><arg type="s"/></signal>
    <signal name="StatusNotifierHostRegistered"/>
  </interface>
  <interface name="org.freedesktop.DBus.Properties">
    <method name="Get"><arg type="s" direction="in"/><arg type="s" direction="in"/>
      <arg type="v" direction="out"/></method>
    <method name="GetAll"><arg type="s" direction="in"/><arg type="a{sv}" direction="out"/></method>
  </interface>
  <interface name="org.freedesktop.DBus.Introspectable">
    <method name="Introspect"><arg type="s" direction="out"/></method>
  </interface>
</node>
"""

EXPECTED_TOOLTIP = "QuarnVPN \u2014 Tap to connect"
EXPECTED_MENU = [
    ("Connect", []),
    ("Service mode", ["Proxy service only", "Set system proxy", "VPN (Windows beta)"]),
    ("-", []),
    ("Quit", []),
]


class Watcher(dbus.service.Object):
    def __init__(self, bus, on_item):
        super().__init__(bus, "/StatusNotifierWatcher")
        self.items = []
        self.on_item = on_item

    @dbus.service.method(WATCHER, in_signature="s", out_signature="", sender_keyword="sender")
    def RegisterStatusNotifierItem(self, service, sender=None):
        # The service is a bus name, or an object path on the caller's connection.
        if service.startswith("/"):
            name, path = sender, service
        else:
            name, path = service, "/StatusNotifierItem"
        self.items.append(name + path)
        self.StatusNotifierItemRegistered(name + path)
        GLib.idle_add(lambda: self.on_item(name, path) and False)

    @dbus.service.method(WATCHER, in_signature="s", out_signature="")
    def RegisterStatusNotifierHost(self, service):
        pass

    @dbus.service.signal(WATCHER, signature="s")
    def StatusNotifierItemRegistered(self, service):
        pass

    @dbus.service.signal(WATCHER, signature="s")
    def StatusNotifierItemUnregistered(self, service):
        pass

    @dbus.service.signal(WATCHER, signature="")
    def StatusNotifierHostRegistered(self):
        pass

    def _props(self):
        return {
            "RegisteredStatusNotifierItems": dbus.Array(self.items, signature="s"),
            "IsStatusNotifierHostRegistered": dbus.Boolean(True),
            "ProtocolVersion": dbus.Int32(0),
        }

    @dbus.service.method(PROPS, in_signature="ss", out_signature="v")
    def Get(self, interface, name):
        return self._props()[name]

    @dbus.service.method(PROPS, in_signature="s", out_signature="a{sv}")
    def GetAll(self, interface):
        return self._props()

    @dbus.service.method("org.freedesktop.DBus.Introspectable", in_signature="", out_signature="s")
    def Introspect(self):
        return INTROSPECTION


def labels(layout):
    """The menu's items as (label, [submenu labels]), "-" for a separator, hidden ones left out."""
    out = []
    for child in layout[2]:
        props = child[1]
        if not props.get("visible", True):
            continue
        if props.get("type") == "separator":
            out.append(("-", []))
            continue
        label = str(props.get("label", "")).replace("_", "")
        out.append((label, [entry[0] for entry in labels(child)]))
    return out


def main():
    program = sys.argv[1]
    DBusGMainLoop(set_as_default=True)
    bus = dbus.SessionBus()
    loop = GLib.MainLoop()
    result = {"failure": "the tray's item never registered with the watcher", "shown": False}

    def fail(text):
        result["failure"] = text
        loop.quit()

    def check_item(name, path):
        item = bus.get_object(name, path)
        props = dbus.Interface(item, PROPS)
        # The item's first tooltip and menu may follow its registration; look until they are in.
        attempts = {"left": 100}

        def look():
            tooltip = props.Get(ITEM, "ToolTip")
            menu_path = props.Get(ITEM, "Menu")
            menu = dbus.Interface(bus.get_object(name, menu_path), MENU)
            _, layout = menu.GetLayout(0, -1, dbus.Array([], signature="s"))
            got = labels(layout)
            if str(tooltip[2]) == EXPECTED_TOOLTIP and got == EXPECTED_MENU:
                result["failure"] = "Activate did not show the hidden window"
                dbus.Interface(item, ITEM).Activate(dbus.Int32(0), dbus.Int32(0))
                return False
            attempts["left"] -= 1
            if attempts["left"] == 0:
                fail("tooltip %r, menu %r" % (str(tooltip[2]), got))
                return False
            return True

        GLib.timeout_add(100, look)

    watcher = Watcher(bus, check_item)
    name = dbus.service.BusName(WATCHER, bus)
    child = subprocess.Popen([program], stdout=subprocess.PIPE, text=True)

    def on_output(source, condition):
        line = child.stdout.readline()
        if not line:
            fail(result["failure"] + " (the program ended)")
            return False
        if line.strip() == "window shown":
            result["shown"] = True
            result["failure"] = None
            loop.quit()
            return False
        return True

    GLib.io_add_watch(child.stdout, GLib.IO_IN | GLib.IO_HUP, on_output)
    GLib.timeout_add_seconds(120, lambda: fail(result["failure"] + " (gave up)") or False)
    loop.run()
    child.terminate()
    child.wait(timeout=30)
    del name, watcher
    if result["failure"]:
        print("FAIL:", result["failure"], file=sys.stderr)
        return 1
    print("tray item, tooltip and menu seen; Activate showed the window")
    return 0


if __name__ == "__main__":
    sys.exit(main())
