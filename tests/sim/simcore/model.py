"""The scenario: simulated devices, their pairing material, values, services and faults."""
import os
import secrets
import ssl
import threading
import uuid

from . import registry, wire
from .certs import HostPki, make_keys
from .faults import FaultSet, ScenarioError
from .values import default_domains, default_values

LOCKDOWN_PORT = 62078
FIRST_SERVICE_PORT = 49152
IMAGE_MOUNTER = "com.apple.mobile.mobile_image_mounter"

DEVICE_KEYS = {"udid", "device_id", "product_version", "product_type", "device_name",
               "serial_number", "unique_chip_id", "values", "domains", "paired",
               "pair_record_format", "session_ssl", "sha1_cert", "tls_max", "client_cert",
               "lockdown_format", "services", "properties", "faults", "rsd"}
SCENARIO_KEYS = {"devices", "faults", "shared_device_key"}
DEVICE_FLAGS = ("other_cert",)
SERVICE_KEYS = {"ssl", "tls", "port", "handler", "listening"}  # anything else goes to the handler as conn.options


def _check(cond, text):
    if not cond:
        raise ScenarioError(text)


class StartedService:
    def __init__(self, name, port, tls_mode, options, conf):
        self.name = name
        self.port = port
        self.tls_mode = tls_mode  # None, "full" or "handshake_only"
        self.options = options
        self.conf = conf


class Device:
    def __init__(self, index, conf):
        _check(isinstance(conf, dict), f"devices[{index}] is an object")
        unknown = set(conf) - DEVICE_KEYS
        _check(not unknown, f"devices[{index}]: unknown fields {sorted(unknown)}")
        where = f"devices[{index}]"
        self.udid = conf.get("udid", f"00008110-{index + 1:016X}")
        _check(isinstance(self.udid, str) and self.udid, f"{where}: udid is a non-empty text")
        self.device_id = int(conf.get("device_id", index + 1))
        self.product_version = conf.get("product_version", "17.4.1")
        self.paired = bool(conf.get("paired", True))
        self.pair_record_format = conf.get("pair_record_format", "xml")
        _check(self.pair_record_format in ("xml", "binary"), f"{where}: pair_record_format")
        self.session_ssl = bool(conf.get("session_ssl", True))
        self.sha1_cert = bool(conf.get("sha1_cert", False))
        self.tls_max = conf.get("tls_max")
        _check(self.tls_max in (None, "1.2", "1.3"), f"{where}: tls_max is \"1.2\" or \"1.3\"")
        self.client_cert = conf.get("client_cert", "required")
        _check(self.client_cert in ("required", "optional", "none"), f"{where}: client_cert")
        self.lockdown_format = conf.get("lockdown_format", "xml")
        _check(self.lockdown_format in ("xml", "binary"), f"{where}: lockdown_format")
        self.faults = FaultSet(conf.get("faults"), f"{where}.faults", DEVICE_FLAGS)
        self.rsd_conf = conf.get("rsd")  # the tunnel side (simcore/rsd.py), when given

        serial = conf.get("serial_number", f"F{index + 17:02d}QUAYSIM{index:02d}")
        ecid = int(conf.get("unique_chip_id", 0x18A2F3C4D5E6 + index))
        self.values = default_values(self.udid, ecid, self.product_version,
                                     conf.get("product_type", "iPhone14,5"),
                                     conf.get("device_name", f"Quay iPhone {index + 1}"), serial)
        for key, value in (conf.get("values") or {}).items():
            if value is None:
                self.values.pop(key, None)
            else:
                self.values[key] = wire.from_json(value)
        self.domains = default_domains()
        for domain, content in (conf.get("domains") or {}).items():
            self.domains[domain] = wire.from_json(content)

        self.properties = {
            "ConnectionSpeed": 480000000,
            "ConnectionType": "USB",
            "DeviceID": self.device_id,
            "LocationID": 0x01100000 + index,
            "ProductID": 0x12A8,
            "SerialNumber": self.udid,
        }
        self.properties.update(wire.from_json(conf.get("properties") or {}))

        self.services = {}  # name -> (conf or None, scenario options) of the offered services
        for name in registry.names():
            self.services[name] = (registry.lookup(name), {})
        for name, options in (conf.get("services") or {}).items():
            if options is False:
                self.services.pop(name, None)
                continue
            _check(isinstance(options, dict), f"{where}.services.{name} is an object or false")
            tls = options.get("tls")
            _check(tls in (None, "full", "handshake_only"),
                   f"{where}.services.{name}.tls is \"full\" or \"handshake_only\"")
            spec_of = registry.lookup(name)
            if "handler" in options:
                spec_of = registry.lookup(options["handler"])
                _check(spec_of is not None,
                       f"{where}.services.{name}.handler: no service {options['handler']}")
            self.services[name] = (spec_of, dict(options))

        self.lock = threading.Lock()
        self.state = {}  # free for service handlers that keep device state between connections
        self._ports = {}
        self._next_port = FIRST_SERVICE_PORT
        self._contexts = {}
        # A service with "listening": true takes its port at once, as a device app listening on
        # a fixed port does: the daemon connects to it without a service start.
        for name, (_, options) in self.services.items():
            if options.get("listening"):
                _check("port" in options, f"{where}.services.{name}: listening needs a port")
                self.start_service(name)

    @property
    def key_bits(self):
        return 1024 if self.sha1_cert else 2048

    @property
    def keys_needed(self):
        return 2 if self.faults.flags.get("other_cert") else 1

    def make_pairing(self, pki, keys, host_id, system_buid, state_dir):
        """Issues the device's certificates and writes its files; after the scenario is checked,
        since keys take a while to make."""
        # The host side is shared by every device of the run.
        self.identity = pki.issue_device(self.sha1_cert, keys[0])
        self.presented = self.identity
        if self.faults.flags.get("other_cert"):
            self.presented = pki.issue_device(self.sha1_cert, keys[1])
        self.pair_record = {
            "HostID": host_id,
            "SystemBUID": system_buid,
            "HostCertificate": pki.host.cert_pem,
            "HostPrivateKey": pki.host.key_pem,
            "DeviceCertificate": self.identity.cert_pem,
            "EscrowBag": secrets.token_bytes(32),
            "WiFiMACAddress": self.values.get("WiFiAddress", "f0:5c:77:1a:2b:3c"),
            "RootCertificate": pki.root.cert_pem,
            "RootPrivateKey": pki.root.key_pem,
        }
        self.pair_record_bytes = wire.dumps(self.pair_record, self.pair_record_format)
        self.root_pem = pki.root.cert_pem

        safe = f"{self.device_id}-" + "".join(
            c if c.isalnum() or c in "-_" else "_" for c in self.udid)
        self.pair_record_path = os.path.join(state_dir, f"{safe}.plist")
        self.device_cert_path = os.path.join(state_dir, f"{safe}-device.pem")
        self._presented_cert = os.path.join(state_dir, f"{safe}-presented.pem")
        self._presented_key = os.path.join(state_dir, f"{safe}-presented-key.pem")
        _write(self.pair_record_path, self.pair_record_bytes)
        _write(self.device_cert_path, self.identity.cert_pem)
        _write(self._presented_cert, self.presented.cert_pem)
        _write(self._presented_key, self.presented.key_pem)

    def developer_image_mounted(self):
        """Whether an image is mounted: one mounted through the image mounter (its state), or one
        its scenario options say was mounted before."""
        with self.lock:
            images = self.state.get("mounted_images")
        if images is not None:
            return bool(images)
        _, options = self.services.get(IMAGE_MOUNTER, (None, {}))
        return bool(options.get("mounted"))

    # -- services -------------------------------------------------------------------------------
    def start_service(self, name):
        """Registers a started service under a fresh device port; None when not offered."""
        offered = self.services.get(name)
        if offered is None:
            return None
        conf, options = offered
        ssl_on = bool(options.get("ssl", conf.ssl if conf else True))
        mode = None
        if ssl_on:
            mode = options.get("tls") or (
                "handshake_only" if name in registry.HANDSHAKE_ONLY else "full")
        handler_options = {k: v for k, v in options.items() if k not in SERVICE_KEYS}
        with self.lock:
            port = options.get("port")
            if port is None:
                while self._next_port in self._ports or self._next_port == LOCKDOWN_PORT:
                    self._next_port += 1
                port = self._next_port
                self._next_port += 1
            started = StartedService(name, int(port), mode, handler_options, conf)
            self._ports[started.port] = started
        return started

    def port_handler(self, port):
        with self.lock:
            return self._ports.get(port)

    # -- TLS ------------------------------------------------------------------------------------
    def tls_context(self, handshake_only):
        with self.lock:
            ctx = self._contexts.get(handshake_only)
            if ctx is not None:
                return ctx
            ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
            if self.sha1_cert:
                ctx.set_ciphers("DEFAULT:@SECLEVEL=0")  # 1024-bit key, SHA-1 signature
            ctx.load_cert_chain(self._presented_cert, self._presented_key)
            ctx.verify_mode = {"required": ssl.CERT_REQUIRED, "optional": ssl.CERT_OPTIONAL,
                               "none": ssl.CERT_NONE}[self.client_cert]
            if self.client_cert != "none":
                ctx.load_verify_locations(cadata=self.root_pem.decode())
            if self.tls_max == "1.2":
                ctx.maximum_version = ssl.TLSVersion.TLSv1_2
            elif self.tls_max == "1.3":
                ctx.minimum_version = ssl.TLSVersion.TLSv1_3
            if handshake_only:
                # Nothing may follow the handshake in TLS: tickets would land in the plain stream.
                ctx.num_tickets = 0
            self._contexts[handshake_only] = ctx
            return ctx


def _write(path, data):
    fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
    with os.fdopen(fd, "wb") as f:
        f.write(data)


class Sim:
    def __init__(self, scenario, state_dir, log):
        _check(isinstance(scenario, dict), "the scenario is a JSON object")
        unknown = set(scenario) - SCENARIO_KEYS
        _check(not unknown, f"scenario: unknown fields {sorted(unknown)}")
        self.log = log
        self.faults = FaultSet(scenario.get("faults"), "faults")
        specs = scenario.get("devices", [{}])
        _check(isinstance(specs, list), "devices is a list")
        self.host_id = str(uuid.uuid4()).upper()
        self.system_buid = str(uuid.uuid4()).upper()
        self.devices = [Device(i, s) for i, s in enumerate(specs)]
        ids = [d.device_id for d in self.devices]
        _check(len(set(ids)) == len(ids), "device_id values must differ")
        shared = scenario.get("shared_device_key", False)
        _check(isinstance(shared, bool), "shared_device_key is true or false")
        sizes = [2048, 2048]
        if shared:
            # Hundreds of devices: one key of each size for all (two for a device that presents
            # another certificate); every device still gets a certificate of its own.
            bits = sorted({d.key_bits for d in self.devices})
            pool_sizes = [b for b in bits for _ in range(2)]
            keys = make_keys(sizes + pool_sizes)
            pool = {b: keys[2 + 2 * i:4 + 2 * i] for i, b in enumerate(bits)}
            device_keys = [pool[d.key_bits][:d.keys_needed] for d in self.devices]
        else:
            for d in self.devices:
                sizes += [d.key_bits] * d.keys_needed
            keys = make_keys(sizes)
            device_keys, at = [], 2
            for d in self.devices:
                device_keys.append(keys[at:at + d.keys_needed])
                at += d.keys_needed
        pki = HostPki(keys[0], keys[1])
        for d, k in zip(self.devices, device_keys):
            d.make_pairing(pki, k, self.host_id, self.system_buid, state_dir)
        self._conn_lock = threading.Lock()
        self._next_conn = 0

    def next_conn_id(self):
        with self._conn_lock:
            self._next_conn += 1
            return self._next_conn

    def by_udid(self, udid):
        for d in self.devices:
            if d.udid == udid:
                return d
        return None

    def by_id(self, device_id):
        for d in self.devices:
            if d.device_id == device_id:
                return d
        return None

    def fault(self, layer, name, request, device=None):
        """A device's own fault first, then the scenario-wide one."""
        if device is not None:
            f = device.faults.match(layer, name, request)
            if f is not None:
                return f
        return self.faults.match(layer, name, request)
