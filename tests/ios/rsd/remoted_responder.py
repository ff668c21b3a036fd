#!/usr/bin/python3
"""Announces a device's remote service discovery on one interface with python3-zeroconf, IPv6
only, as a device on the other end of a USB tunnel link does:

    remoted_responder.py PORT INTERFACE ADDRESS INSTANCE

Prints "ready" once registered and serves until stdin ends."""
import ipaddress
import socket
import sys

from zeroconf import IPVersion, ServiceInfo, Zeroconf


def main():
    port, ifname, address, instance = int(sys.argv[1]), sys.argv[2], sys.argv[3], sys.argv[4]
    index = socket.if_nametoindex(ifname)
    zc = Zeroconf(interfaces=[index], ip_version=IPVersion.V6Only)
    info = ServiceInfo("_remoted._tcp.local.", f"{instance}._remoted._tcp.local.",
                       addresses=[ipaddress.IPv6Address(address).packed], port=port,
                       server="quaysim-device.local.", properties={})
    zc.register_service(info, allow_name_change=False)
    print("ready", flush=True)
    sys.stdin.read()
    zc.unregister_service(info)
    zc.close()


if __name__ == "__main__":
    main()
