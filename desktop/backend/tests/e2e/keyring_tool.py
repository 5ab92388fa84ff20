#!/usr/bin/python3
# Looks at the private bus's Secret Service the way the program's credentials
# plugin uses it, to check its entries from outside the program.
#   keyring_tool.py lookup ENTRY     prints the secret as JSON (null when there is none)
#   keyring_tool.py items            prints every item's label and attributes as JSON
#   keyring_tool.py lock             locks every collection
import json
import sys

import gi

gi.require_version("Secret", "1")
from gi.repository import Gio, GLib, Secret  # noqa: E402

APP = "com.nembrosa.daverizezi"
SCHEMA = Secret.Schema.new(
    "com.nembrosa.daverizezi.Credential",
    Secret.SchemaFlags.NONE,
    {"application": Secret.SchemaAttributeType.STRING, "entry": Secret.SchemaAttributeType.STRING},
)


def main(args):
    if args[:1] == ["lookup"] and len(args) == 2:
        print(json.dumps(Secret.password_lookup_sync(SCHEMA, {"application": APP, "entry": args[1]}, None)))
    elif args == ["items"]:
        service = Secret.Service.get_sync(Secret.ServiceFlags.LOAD_COLLECTIONS, None)
        out = []
        for collection in service.get_collections():
            collection.load_items_sync(None)
            for item in collection.get_items():
                out.append({"label": item.get_label(), "attributes": dict(item.get_attributes())})
        print(json.dumps(out))
    elif args == ["lock"]:
        service = Secret.Service.get_sync(Secret.ServiceFlags.LOAD_COLLECTIONS, None)
        paths = [c.get_object_path() for c in service.get_collections()]
        bus = Gio.bus_get_sync(Gio.BusType.SESSION, None)
        bus.call_sync("org.freedesktop.secrets", "/org/freedesktop/secrets", "org.freedesktop.Secret.Service", "Lock",
                      GLib.Variant("(ao)", (paths,)), None, Gio.DBusCallFlags.NONE, 10000, None)
        print(json.dumps(paths))
    else:
        print(__doc__ or "usage: keyring_tool.py lookup ENTRY | items | lock", file=sys.stderr)
        return 2
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
