#!/usr/bin/env python3
"""A misbehaving DNS server for the resolver's tests.

Listens on UDP port 53 (or --port) of every --listen address and answers
by the first label of the asked name:

  refused*    REFUSED
  servfail*   SERVFAIL
  notfound*   NXDOMAIN
  late*       an A record 10.9.9.9, sent --late seconds after the question
  truncated*  an empty reply with the TC bit (no TCP listener behind it)
  garbage*    a reply whose header and question are right but whose answer
              record is cut short
  noise*      random bytes that are not a reply to anything
  ok*         an A record 192.0.2.44 (AAAA 2001:db8::4:4 when asked)
  anything else: NXDOMAIN

Every question is logged to --log as "<listen address> <name> <type>" and
"ready" is written there once every socket is bound.
"""

import argparse
import os
import select
import socket
import struct
import threading


def parse_question(packet):
    """(id, flags, name, qtype, question bytes) of a query, or None."""
    if len(packet) < 12:
        return None
    ident, flags, qdcount = struct.unpack("!HHH", packet[:6])
    if qdcount < 1:
        return None
    labels = []
    pos = 12
    while pos < len(packet):
        length = packet[pos]
        pos += 1
        if length == 0:
            break
        labels.append(packet[pos:pos + length].decode("ascii", "replace"))
        pos += length
    if pos + 4 > len(packet):
        return None
    qtype = struct.unpack("!H", packet[pos:pos + 2])[0]
    question = packet[12:pos + 4]
    return ident, flags, ".".join(labels), qtype, question


def reply(ident, query_flags, question, rcode=0, answers=b"", ancount=0, truncated=False):
    flags = 0x8000 | (query_flags & 0x0100) | 0x0080 | rcode  # QR, RD copied, RA
    if truncated:
        flags |= 0x0200
    return struct.pack("!HHHHHH", ident, flags, 1, ancount, 0, 0) + question + answers


def address_record(qtype):
    if qtype == 28:
        data = socket.inet_pton(socket.AF_INET6, "2001:db8::4:4")
    else:
        data = socket.inet_pton(socket.AF_INET, "192.0.2.44")
        qtype = 1
    # Name: a pointer to the question's name at offset 12.
    return struct.pack("!HHHIH", 0xC00C, qtype, 1, 60, len(data)) + data


def answer(sock, packet, peer, listen, log, late_seconds):
    parsed = parse_question(packet)
    if parsed is None:
        return
    ident, flags, name, qtype, question = parsed
    log.write("%s %s %d\n" % (listen, name, qtype))
    log.flush()
    first = name.split(".")[0].lower()
    if first.startswith("refused"):
        sock.sendto(reply(ident, flags, question, rcode=5), peer)
    elif first.startswith("servfail"):
        sock.sendto(reply(ident, flags, question, rcode=2), peer)
    elif first.startswith("late"):
        late = reply(ident, flags, question, answers=address_record(1), ancount=1)
        timer = threading.Timer(late_seconds, lambda: sock.sendto(late, peer))
        timer.daemon = True
        timer.start()
    elif first.startswith("truncated"):
        sock.sendto(reply(ident, flags, question, truncated=True), peer)
    elif first.startswith("garbage"):
        broken = struct.pack("!HHH", 0xC00C, 1, 1) + b"\x00\x00"  # cut inside the record
        sock.sendto(reply(ident, flags, question, answers=broken, ancount=1), peer)
    elif first.startswith("noise"):
        sock.sendto(os.urandom(7), peer)
    elif first.startswith("ok"):
        sock.sendto(reply(ident, flags, question, answers=address_record(qtype), ancount=1), peer)
    else:
        sock.sendto(reply(ident, flags, question, rcode=3), peer)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--listen", action="append", required=True)
    parser.add_argument("--port", type=int, default=53)
    parser.add_argument("--log", required=True)
    parser.add_argument("--late", type=float, default=1.5)
    args = parser.parse_args()
    sockets = {}
    for address in args.listen:
        sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        sock.bind((address, args.port))
        sockets[sock] = address
    with open(args.log, "a", buffering=1) as log:
        log.write("ready\n")
        while True:
            readable, _, _ = select.select(list(sockets), [], [])
            for sock in readable:
                packet, peer = sock.recvfrom(4096)
                answer(sock, packet, peer, sockets[sock], log, args.late)


if __name__ == "__main__":
    main()
