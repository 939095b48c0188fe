"""A minimal org.freedesktop.login1 on the system bus, for timekprd in the sandbox (which has no
systemd): a Manager that answers that nobody is logged in (ListUsers, ListSessions and
ListSeats give empty lists) and the Manager properties a reader may ask for, so that timekprd
finds logind and polls as it does on a machine where no user is logged in, instead of
retrying its connection. Runs until it is ended; writes "ready" on standard output once it
owns the name.

    /usr/bin/python3 bench/login1_standin.py
"""

import sys

import dbus
import dbus.mainloop.glib
import dbus.service
from gi.repository import GLib

NAME = "org.freedesktop.login1"
PATH = "/org/freedesktop/login1"
MANAGER = "org.freedesktop.login1.Manager"
PROPERTIES = "org.freedesktop.DBus.Properties"

MANAGER_PROPERTIES = {
    "NAutoVTs": dbus.UInt32(6),
    "IdleHint": dbus.Boolean(True),
    "BlockInhibited": dbus.String(""),
    "DelayInhibited": dbus.String(""),
    "PreparingForShutdown": dbus.Boolean(False),
    "PreparingForSleep": dbus.Boolean(False),
}


class Manager(dbus.service.Object):
    @dbus.service.method(MANAGER, out_signature="a(uso)")
    def ListUsers(self):
        return dbus.Array([], signature="(uso)")

    @dbus.service.method(MANAGER, out_signature="a(susso)")
    def ListSessions(self):
        return dbus.Array([], signature="(susso)")

    @dbus.service.method(MANAGER, out_signature="a(so)")
    def ListSeats(self):
        return dbus.Array([], signature="(so)")

    @dbus.service.method(PROPERTIES, in_signature="ss", out_signature="v")
    def Get(self, interface, name):
        if interface != MANAGER or name not in MANAGER_PROPERTIES:
            raise dbus.exceptions.DBusException(
                f"no property {name}", name="org.freedesktop.DBus.Error.UnknownProperty")
        return MANAGER_PROPERTIES[name]

    @dbus.service.method(PROPERTIES, in_signature="s", out_signature="a{sv}")
    def GetAll(self, interface):
        return MANAGER_PROPERTIES if interface == MANAGER else {}


def main():
    dbus.mainloop.glib.DBusGMainLoop(set_as_default=True)
    bus = dbus.SystemBus()
    name = dbus.service.BusName(NAME, bus, do_not_queue=True)
    Manager(bus, PATH)
    print("ready", flush=True)
    try:
        GLib.MainLoop().run()
    finally:
        del name


if __name__ == "__main__":
    sys.exit(main())
