#!/usr/bin/env python3
"""Judges access lists with Python's ipaddress module, for the access-list tests.

Reads one JSON object per line: {"deny_first": bool, "allow4": [...], "deny4": [...],
"allow6": [...], "deny6": [...], "probes": [...]}, where the lists hold network texts
("10.0.0.0/8", "2001:db8::/32") and the probes network or host texts.  Writes one line per
object: "1" or "0" for each probe, admitted or refused.

Rules: allow-first admits what an allow entry contains, else refuses what a deny entry
contains, else admits; deny-first refuses what a deny entry contains, else admits what an
allow entry contains, else refuses.  An IPv4-mapped IPv6 host (::ffff:a.b.c.d) is judged as
the IPv4 host.
"""
import ipaddress
import json
import sys


def networks(texts):
    return [ipaddress.ip_network(t, strict=False) for t in texts]


def judge(acl, probe):
    candidate = ipaddress.ip_network(probe, strict=False)
    if candidate.version == 6 and candidate.prefixlen == 128:
        mapped = candidate.network_address.ipv4_mapped
        if mapped is not None:
            candidate = ipaddress.ip_network(mapped)
    suffix = "4" if candidate.version == 4 else "6"
    allowed = networks(acl["allow" + suffix])
    denied = networks(acl["deny" + suffix])

    def inside(entries):
        return any(candidate.subnet_of(e) for e in entries)

    if acl["deny_first"]:
        return not inside(denied) and inside(allowed)
    return inside(allowed) or not inside(denied)


for line in sys.stdin:
    if not line.strip():
        continue
    acl = json.loads(line)
    print("".join("1" if judge(acl, p) else "0" for p in acl["probes"]), flush=True)
