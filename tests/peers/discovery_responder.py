#!/usr/bin/env python3
"""The discovery responder of a central server, for the discovery tests.

Listens on UDP port 2193 (or --port) of every address, IPv4 and IPv6, with
address reuse, joins each --group on the interface --interface (by name), and
answers a request whose payload is empty or names this server (--name, letter
case ignored) with the server's name, from the listening port to the
request's source address and port.  Other requests get no answer.

Every request is logged to standard output as "<source> <payload hex>
answer|skip"; "ready" is written once the sockets are bound and the groups
joined.  Runs until it is terminated.
"""

import argparse
import ipaddress
import select
import socket
import struct
import sys


def interface_index(name):
    return socket.if_nametoindex(name) if name else 0


def open_socket(family, port, groups, index):
    sock = socket.socket(family, socket.SOCK_DGRAM)
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    if family == socket.AF_INET6:
        sock.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 1)
        sock.bind(("::", port))
    else:
        sock.bind(("0.0.0.0", port))
    for group in groups:
        address = ipaddress.ip_address(group)
        if address.version == 4 and family == socket.AF_INET:
            # struct ip_mreqn: group, local address (any), interface index.
            request = address.packed + socket.inet_aton("0.0.0.0") + struct.pack("@i", index)
            sock.setsockopt(socket.IPPROTO_IP, socket.IP_ADD_MEMBERSHIP, request)
        elif address.version == 6 and family == socket.AF_INET6:
            request = address.packed + struct.pack("@I", index)
            sock.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_JOIN_GROUP, request)
    return sock


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--name", required=True)
    parser.add_argument("--port", type=int, default=2193)
    parser.add_argument("--group", action="append", default=[])
    parser.add_argument("--interface", default="")
    args = parser.parse_args()

    index = interface_index(args.interface)
    sockets = [
        open_socket(socket.AF_INET, args.port, args.group, index),
        open_socket(socket.AF_INET6, args.port, args.group, index),
    ]
    name = args.name.encode("utf-8")
    print("ready", flush=True)
    while True:
        readable, _, _ = select.select(sockets, [], [])
        for sock in readable:
            payload, source = sock.recvfrom(65535)
            wanted = not payload or payload.decode("utf-8", "replace").casefold() == args.name.casefold()
            print(source[0], payload.hex(), "answer" if wanted else "skip", flush=True)
            if wanted:
                sock.sendto(name, source)


if __name__ == "__main__":
    try:
        main()
    except KeyboardInterrupt:
        sys.exit(0)
