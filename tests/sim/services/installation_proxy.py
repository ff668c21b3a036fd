"""com.apple.mobile.installation_proxy: Browse (paged), Lookup, Install and Uninstall.

Options: "apps" (the installed apps, see apps.py), "page_size" (apps per browse page, default 2),
"pages" (a list of raw browse pages sent instead of the real ones), "uninstall" (a list of
messages sent instead of the real progress), "lookup" (a list of messages sent instead of the real
lookup reply), "hang" (read the request, never answer).

As a real device does, Lookup answers one message: "LookupResult", a dictionary keyed by bundle
identifier holding only the installed apps among "BundleIDs" (all apps without it), and "Status"
"Complete"; Uninstall of an app the device does not have goes through the same progress to
"Complete"."""
from simcore.conn import PeerClosed
from simcore.registry import service
from simcore import wire

from services.apps import apps


def _browse(conn, device, request):
    options = conn.options
    if "pages" in options:
        for page in options["pages"]:
            conn.write_plist(wire.from_json(page))
        return
    kind = (request.get("ClientOptions") or {}).get("ApplicationType", "Any")
    with device.lock:
        listed = [dict(a) for a in apps(device).values()
                  if kind == "Any" or a.get("ApplicationType") == kind]
    size = max(1, int(options.get("page_size", 2)))
    for at in range(0, len(listed), size):
        page = listed[at:at + size]
        conn.write_plist({"CurrentIndex": at, "CurrentAmount": len(page), "CurrentList": page,
                          "Status": "BrowsingApplications"})
    conn.write_plist({"CurrentAmount": 0, "Status": "Complete"})


def _uninstall(conn, device, request):
    if "uninstall" in conn.options:
        for message in conn.options["uninstall"]:
            conn.write_plist(wire.from_json(message))
        return
    bundle = request.get("ApplicationIdentifier")
    with device.lock:
        apps(device).pop(bundle, None)
    conn.write_plist({"PercentComplete": 50, "Status": "RemovingApplication"})
    conn.write_plist({"Status": "Complete"})


def _install(conn, device, request):
    options = request.get("ClientOptions") or {}
    bundle = options.get("CFBundleIdentifier") or request.get("PackagePath", "app")
    with device.lock:
        apps(device)[bundle] = {"CFBundleIdentifier": bundle, "ApplicationType": "User",
                                "Path": f"/private/var/containers/Bundle/Application/{bundle}.app"}
    for percent, status in ((40, "CreatingStagingDirectory"), (90, "GeneratingApplicationMap")):
        conn.write_plist({"PercentComplete": percent, "Status": status})
    conn.write_plist({"Status": "Complete"})


def _lookup(conn, device, request):
    if "lookup" in conn.options:
        for message in conn.options["lookup"]:
            conn.write_plist(wire.from_json(message))
        return
    wanted = (request.get("ClientOptions") or {}).get("BundleIDs")
    with device.lock:
        table = apps(device)
        result = {b: dict(a) for b, a in table.items() if wanted is None or b in wanted}
    conn.write_plist({"LookupResult": result, "Status": "Complete"})


@service("com.apple.mobile.installation_proxy")
def installation_proxy(conn, device):
    while True:
        try:
            request = conn.read_plist()
        except PeerClosed:
            return
        if conn.options.get("hang"):
            conn.wait_closed()
            return
        command = request.get("Command") if isinstance(request, dict) else None
        handler = {"Browse": _browse, "Uninstall": _uninstall, "Install": _install,
                   "Lookup": _lookup}.get(command)
        if handler is None:
            conn.write_plist({"Error": "UnknownCommand", "Command": str(command)})
            continue
        handler(conn, device, request)
