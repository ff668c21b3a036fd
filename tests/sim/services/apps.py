"""The apps installed on a simulated device, shared by the installation proxy, house arrest and
the zip conduit: device.state["apps"] maps a bundle identifier to its app dictionary, and
device.state["containers"] a bundle identifier to its container ({path: bytes, or None for an
empty directory})."""
import copy

from simcore import wire

PROXY = "com.apple.mobile.installation_proxy"
HOUSE_ARREST = "com.apple.mobile.house_arrest"

DEFAULT_APPS = [
    {"CFBundleIdentifier": "com.quay.sample", "CFBundleName": "Sample",
     "CFBundleExecutable": "Sample", "CFBundleShortVersionString": "1.0",
     "ApplicationType": "User", "UIFileSharingEnabled": True,
     "Path": "/private/var/containers/Bundle/Application/5E1F0C3A/Sample.app",
     "EnvironmentVariables": {"HOME": "/private/var/mobile/Containers/Data/Application/77AA",
                              "TMPDIR": "/private/var/mobile/Containers/Data/Application/77AA/tmp"}},
    {"CFBundleIdentifier": "com.facebook.WebDriverAgentRunner.xctrunner",
     "CFBundleName": "WebDriverAgentRunner-Runner", "CFBundleExecutable": "WebDriverAgentRunner-Runner",
     "ApplicationType": "User",
     "Path": "/private/var/containers/Bundle/Application/9B2D/WebDriverAgentRunner-Runner.app",
     "EnvironmentVariables": {"HOME": "/private/var/mobile/Containers/Data/Application/C0DE"}},
    {"CFBundleIdentifier": "com.apple.Preferences", "CFBundleName": "Settings",
     "ApplicationType": "System", "Path": "/Applications/Preferences.app"},
]


def _options(device, name):
    offered = device.services.get(name)
    return offered[1] if offered else {}


def apps(device):
    """The app table, made on first use from the installation proxy's scenario option "apps"
    (a list of app dictionaries) or the defaults. Call with device.lock held."""
    table = device.state.get("apps")
    if table is None:
        listed = _options(device, PROXY).get("apps")
        listed = DEFAULT_APPS if listed is None else wire.from_json(listed)
        table = {a["CFBundleIdentifier"]: copy.deepcopy(a) for a in listed}
        device.state["apps"] = table
    return table


def containers(device):
    """Containers per bundle id, from house arrest's option "containers"
    ({"bundle": {"path": text or {"$bytes": ..} or null for an empty directory}}). Call with
    device.lock held."""
    table = device.state.get("containers")
    if table is None:
        table = {}
        for bundle, files in (_options(device, HOUSE_ARREST).get("containers") or {}).items():
            tree = {}
            for path, content in files.items():
                content = wire.from_json(content)
                if content is None:  # an empty directory
                    tree[path] = None
                else:
                    tree[path] = content.encode() if isinstance(content, str) else bytes(content)
            table[bundle] = tree
        device.state["containers"] = table
    return table
