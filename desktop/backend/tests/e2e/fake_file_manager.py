#!/usr/bin/python3
"""A file manager for the tests: owns org.freedesktop.FileManager1 on the
session bus, writes the items of each ShowItems call as one JSON line to the
file named by its argument, and prints "ready" once it holds the name."""
import json
import sys

import dbus
import dbus.mainloop.glib
import dbus.service
from gi.repository import GLib

NAME = "org.freedesktop.FileManager1"
PATH = "/org/freedesktop/FileManager1"


class FileManager(dbus.service.Object):
    def __init__(self, bus, log):
        super().__init__(bus, PATH)
        self.log = log

    @dbus.service.method(NAME, in_signature="ass")
    def ShowItems(self, uris, startup_id):
        with open(self.log, "a", encoding="utf-8") as f:
            f.write(json.dumps([str(u) for u in uris]) + "\n")


def main():
    dbus.mainloop.glib.DBusGMainLoop(set_as_default=True)
    bus = dbus.SessionBus()
    name = dbus.service.BusName(NAME, bus, do_not_queue=True)
    service = FileManager(bus, sys.argv[1])
    print("ready", flush=True)
    GLib.MainLoop().run()
    del name, service


if __name__ == "__main__":
    main()
