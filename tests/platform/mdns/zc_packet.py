#!/usr/bin/python3
"""Prints, as hex, a DNS-SD response that python3-zeroconf builds (with its name compression):
a PTR for _remoted._tcp.local., its SRV and an AAAA in the additional section."""
import ipaddress

from zeroconf import DNSAddress, DNSOutgoing, DNSPointer, DNSService, const

out = DNSOutgoing(const._FLAGS_QR_RESPONSE | const._FLAGS_AA, multicast=False, id_=0x5101)
inst = "Quay iPhone._remoted._tcp.local."
out.add_answer_at_time(DNSPointer("_remoted._tcp.local.", const._TYPE_PTR, const._CLASS_IN, 120, inst), 0)
out.add_additional_answer(DNSService(inst, const._TYPE_SRV, const._CLASS_IN | const._CLASS_UNIQUE, 120, 0, 0, 58783,
                                     "quaysim-device.local."))
out.add_additional_answer(DNSAddress("quaysim-device.local.", const._TYPE_AAAA, const._CLASS_IN | const._CLASS_UNIQUE,
                                     120, ipaddress.IPv6Address("fe80::2").packed))
print(out.packets()[0].hex(), flush=True)
