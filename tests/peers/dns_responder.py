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
  abuse-*     a hostile answer of the abuse harness's shapes (below)
  anything else: NXDOMAIN

A leading "_" of the first label is not looked at (SRV names: "_service._tcp.").

The abuse shapes: the first label "abuse-<kind>-<shape>[-<port>]"; kind "srv"
shapes the SRV answer (records of target abuse-host.test, that port),
"a"/"aaaa" the A/AAAA answer of a name of that label (its SRV answer, for
the label with its port, is one record naming it), "host" is the target:
127.0.0.1, ::1. Shapes: smallest (no record), numbers (priority, weight,
port and TTL at 0 and their largest), longest-name (a 255-octet target),
most (as many records as a 64 KiB answer holds, compressed, each SRV target
a name of its own), largest (the
longest records up to 64 KiB), udp-full (one 65,507-byte datagram without the
TC bit), deep (names of pointers to pointers, past the longest name), loop
(names whose pointers loop), bad-count (an answer count of 65,535 over one
record), truncated (the TC bit over UDP, the answer over TCP), flood (the
answer sent again and again for --flood seconds) and trickle (the TC bit over
UDP, the answer over TCP a byte a second for --trickle seconds). Answers
over 512 bytes go over TCP (the TC bit over UDP) unless the shape says.

Every question is logged to --log as "<listen address> <name> <type>", each
answer of an abuse shape as "answered <name> <type> <bytes> <udp|tcp>", and
"ready" is written there once every socket is bound. With --tcp the
addresses are served on TCP too.
"""

import argparse
import os
import select
import socket
import struct
import threading
import time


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


# ---- the abuse harness's shapes

T_A, T_AAAA, T_SRV = 1, 28, 33
TCP_LIMIT = 65535
UDP_LIMIT = 512
HOST = "abuse-host.test"


def encode_name(name):
    out = b""
    for label in name.strip(".").split("."):
        if label:
            out += bytes([len(label)]) + label.encode("ascii")
    return out + b"\0"


def pointer(offset):
    return struct.pack("!H", 0xC000 | offset)


class Answer:
    """An answer built record by record: offsets are known as it grows, so names may point at
    earlier ones."""

    def __init__(self, ident, flags, question):
        self.head = (ident, flags)
        self.body = bytearray(question)   # the question, at offset 12
        self.count = 0

    def offset(self):
        return 12 + len(self.body)

    def add(self, qtype, ttl, rdata_parts, owner=None):
        """One record; rdata_parts: bytes, or callables of the rdata's own offset."""
        self.body += owner if owner is not None else pointer(12)
        rdata_at = self.offset() + 10
        rdata = b""
        for part in rdata_parts:
            rdata += part(rdata_at + len(rdata)) if callable(part) else part
        self.body += struct.pack("!HHIH", qtype, 1, ttl, len(rdata)) + rdata
        self.count += 1

    def packet(self, count=None, truncated=False):
        ident, flags = self.head
        return reply(ident, flags, b"", answers=bytes(self.body),
                     ancount=self.count if count is None else count, truncated=truncated)


def srv_rdata(priority, weight, port, target):
    return [struct.pack("!HHH", priority, weight, port), target]


def address(qtype, n=0):
    if qtype == T_AAAA:
        return socket.inet_pton(socket.AF_INET6, "::1") if n == 0 else struct.pack("!QQ", 0xfe80 << 48, n)
    return socket.inet_pton(socket.AF_INET, "127.0.0.1") if n == 0 else struct.pack("!BBH", 127, 1 + n // 65536, n % 65536)


def record(a, qtype, port, n=0, ttl=60, target=None, priority=1, weight=1):
    if qtype == T_SRV:
        a.add(T_SRV, ttl, srv_rdata(priority, weight, port, target if target is not None else encode_name(HOST)))
    else:
        a.add(qtype, ttl, [address(qtype, n)])


def fill(a, qtype, port, limit, make):
    """Records made by make(a, n) while the answer stays within limit bytes."""
    n = 0
    while True:
        before = (bytes(a.body), a.count)
        make(a, n)
        if a.offset() > limit:
            a.body, a.count = bytearray(before[0]), before[1]
            return
        n += 1


def long_name(n=0):
    """A name of 255 octets (the longest), the first label telling the host and n apart."""
    first = ("abuse-host-%d-" % n).ljust(63, "x")
    return encode_name(".".join([first, "y" * 63, "z" * 63, "w" * 61]))


def shaped(ident, flags, question, qtype, shape, port):
    """(packet, over TCP only) for the shape; None for an answer past the UDP size."""
    a = Answer(ident, flags, question)
    count, truncated = None, False
    if shape == "smallest":
        pass
    elif shape == "numbers":
        if qtype == T_SRV:
            for priority, weight, p, ttl in ((0, 0, port, 0), (0, 65535, 0, 2**31 - 1), (65535, 65535, 65535, 2**32 - 1),
                                             (65535, 0, port, 2**31)):
                record(a, qtype, p, ttl=ttl, priority=priority, weight=weight)
        else:
            for n, ttl in ((0, 0), (0, 2**31 - 1), (1, 2**32 - 1), (2, 2**31)):
                record(a, qtype, port, n, ttl)
    elif shape == "longest-name":
        if qtype == T_SRV:
            record(a, qtype, port, target=long_name())
        else:
            a.add(qtype, 60, [address(qtype)], owner=long_name())
    elif shape in ("most", "truncated", "trickle", "flood"):
        # Most: up to 64 KiB; truncated and trickle: past the UDP size; flood: within it.
        limit = {"most": TCP_LIMIT, "flood": 200}.get(shape, 600)
        if qtype == T_SRV:
            # Targets of their own, each a label and a pointer to the first one's domain.
            record(a, qtype, port)
            domain = pointer(a.offset() - len(encode_name("test")))
            fill(a, qtype, port, limit,
                 lambda a, n: record(a, qtype, port, target=bytes([len("abuse-host-%d" % n)]) + b"abuse-host-%d" % n + domain))
        else:
            fill(a, qtype, port, limit, lambda a, n: record(a, qtype, port, n))
    elif shape == "largest":
        if qtype == T_SRV:
            fill(a, qtype, port, TCP_LIMIT, lambda a, n: record(a, qtype, port, target=long_name(n)))
        else:
            fill(a, qtype, port, TCP_LIMIT, lambda a, n: a.add(qtype, 60, [address(qtype, n)], owner=long_name(n)))
    elif shape == "udp-full":
        fill(a, qtype, port, 65507, lambda a, n: record(a, qtype, port, n))
        return a.packet(), False
    elif shape == "deep":
        # Each name one label and a pointer to the last: past the longest name at the end.
        target = encode_name(HOST)
        for n in range(200):
            record(a, qtype, port, target=target) if qtype == T_SRV else a.add(qtype, 60, [address(qtype)], owner=target)
            at = a.offset() - (len(target) if qtype == T_SRV else 10 + len(address(qtype)) + len(target))
            target = b"\x01a" + pointer(at)
    elif shape == "loop":
        # A name pointing at itself, and two pointing at each other.
        if qtype == T_SRV:
            a.add(T_SRV, 60, srv_rdata(1, 1, port, lambda at: pointer(at)))
            a.add(T_SRV, 60, srv_rdata(1, 1, port, lambda at: pointer(at + 4)) + [lambda at: b"\x01b" + pointer(at - 2)])
        else:
            a.add(qtype, 60, [address(qtype)], owner=pointer(a.offset()))
            a.add(qtype, 60, [address(qtype)], owner=b"\x01b" + pointer(a.offset() + 14 + len(address(qtype))))
            a.add(qtype, 60, [address(qtype)], owner=b"\x01c" + pointer(a.offset() - 14 - len(address(qtype))))
    elif shape == "bad-count":
        record(a, qtype, port)
        count = 65535
    else:
        return None, False
    return a.packet(count, truncated), shape in ("truncated", "trickle")


def abuse_answer(transport, ident, flags, question, name, qtype, first):
    """The abuse answer of the first label (without its "_"), or None; over UDP a TC reply where
    the answer goes over TCP."""
    parts = first.split("-")
    kind = parts[1] if len(parts) > 1 else ""
    port = int(parts[-1]) if parts[-1].isdigit() else 0
    shape = "-".join(parts[2:-1] if parts[-1].isdigit() else parts[2:])
    if kind == "host" or (kind in ("a", "aaaa") and qtype != {"a": T_A, "aaaa": T_AAAA}[kind] and qtype != T_SRV):
        a = Answer(ident, flags, question)
        if qtype in (T_A, T_AAAA):
            record(a, qtype, port)
        return a.packet(), False
    if kind in ("a", "aaaa") and qtype == T_SRV:
        a = Answer(ident, flags, question)
        record(a, T_SRV, port, target=encode_name("abuse-%s-%s.test" % (kind, shape)))
        return a.packet(), False
    if kind == "srv" and qtype != T_SRV:
        return Answer(ident, flags, question).packet(), False
    packet, tcp_only = shaped(ident, flags, question, qtype, shape, port)
    if packet is None:
        return None, False
    if transport == "udp" and (tcp_only or (len(packet) > UDP_LIMIT and shape != "udp-full")):
        return reply(ident, flags, question, truncated=True), False
    return packet, shape


def answer(sock, packet, peer, listen, log, late_seconds, send=None, transport="udp", flood=20.0, trickle=30.0):
    parsed = parse_question(packet)
    if parsed is None:
        return
    ident, flags, name, qtype, question = parsed
    log.write("%s %s %d\n" % (listen, name, qtype))
    log.flush()
    first = name.split(".")[0].lower().lstrip("_")
    if send is None:
        def send(data):
            sock.sendto(data, peer)
    if first.startswith("abuse-"):
        data, shape = abuse_answer(transport, ident, flags, question, name, qtype, first)
        if data is None:
            return
        sent = 0
        if shape == "flood":
            deadline = time.monotonic() + flood
            while time.monotonic() < deadline:
                try:
                    send(data)
                    sent += len(data)
                except OSError:
                    time.sleep(0.001)
        elif shape == "trickle" and transport == "tcp":
            sent = send(data, trickle)
        else:
            send(data)
            sent = len(data)
        log.write("answered %s %d %d %s\n" % (name, qtype, sent, transport))
        log.flush()
    elif first.startswith("refused"):
        send(reply(ident, flags, question, rcode=5))
    elif first.startswith("servfail"):
        send(reply(ident, flags, question, rcode=2))
    elif first.startswith("late"):
        late = reply(ident, flags, question, answers=address_record(1), ancount=1)
        timer = threading.Timer(late_seconds, lambda: send(late))
        timer.daemon = True
        timer.start()
    elif first.startswith("truncated"):
        send(reply(ident, flags, question, truncated=True))
    elif first.startswith("garbage"):
        broken = struct.pack("!HHH", 0xC00C, 1, 1) + b"\x00\x00"  # cut inside the record
        send(reply(ident, flags, question, answers=broken, ancount=1))
    elif first.startswith("noise"):
        send(os.urandom(7))
    elif first.startswith("ok"):
        send(reply(ident, flags, question, answers=address_record(qtype), ancount=1))
    else:
        send(reply(ident, flags, question, rcode=3))


def serve_tcp(listener, address, log, args):
    """The answers over TCP: a connection a thread, each message behind its two-byte length."""
    def read_exactly(conn, n):
        data = b""
        while len(data) < n:
            chunk = conn.recv(n - len(data))
            if not chunk:
                raise OSError("closed")
            data += chunk
        return data

    def session(conn):
        with conn:
            def send(data, seconds=None):
                framed = struct.pack("!H", len(data)) + data
                sent = 0
                if seconds is not None:
                    deadline = time.monotonic() + seconds
                    while sent < len(framed) and time.monotonic() < deadline:
                        conn.sendall(framed[sent:sent + 1])
                        sent += 1
                        time.sleep(1)
                conn.sendall(framed[sent:])
                return len(framed)
            try:
                while True:
                    length = struct.unpack("!H", read_exactly(conn, 2))[0]
                    answer(None, read_exactly(conn, length), None, address, log, args.late, send=send,
                           transport="tcp", flood=args.flood, trickle=args.trickle)
            except OSError:
                pass

    while True:
        conn, _ = listener.accept()
        threading.Thread(target=session, args=(conn,), daemon=True).start()


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--listen", action="append", required=True)
    parser.add_argument("--port", type=int, default=53)
    parser.add_argument("--log", required=True)
    parser.add_argument("--late", type=float, default=1.5)
    parser.add_argument("--tcp", action="store_true")
    parser.add_argument("--flood", type=float, default=20.0)
    parser.add_argument("--trickle", type=float, default=30.0)
    args = parser.parse_args()
    sockets = {}
    listeners = []
    for address in args.listen:
        sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        sock.bind((address, args.port))
        sockets[sock] = address
        if args.tcp:
            listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
            listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
            listener.bind((address, args.port))
            listener.listen(16)
            listeners.append((listener, address))
    log_lock = threading.Lock()
    with open(args.log, "a", buffering=1) as raw:
        class Log:
            def write(self, text):
                with log_lock:
                    raw.write(text)

            def flush(self):
                raw.flush()
        log = Log()
        for listener, address in listeners:
            threading.Thread(target=serve_tcp, args=(listener, address, log, args), daemon=True).start()
        log.write("ready\n")
        while True:
            readable, _, _ = select.select(list(sockets), [], [])
            for sock in readable:
                packet, peer = sock.recvfrom(4096)
                if args.tcp:   # a flood or a slow answer does not hold the other questions
                    threading.Thread(target=answer, args=(sock, packet, peer, sockets[sock], log, args.late),
                                     kwargs={"flood": args.flood, "trickle": args.trickle}, daemon=True).start()
                else:
                    answer(sock, packet, peer, sockets[sock], log, args.late)


if __name__ == "__main__":
    main()
