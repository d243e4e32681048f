"""What the stand-ins of the suite's local links share: the 4-byte host-order length frame,
protobuf wire pieces for frames no generated class would write, and a bounded wait on a
condition variable."""

import struct
import time

MAX_MESSAGE_SIZE = 64 * 1024 * 1024


def frame(body):
    return struct.pack('=I', len(body)) + body


def varint(n):
    """n as a protobuf varint."""
    out = bytearray()
    while n >= 0x80:
        out.append(n & 0x7f | 0x80)
        n >>= 7
    out.append(n)
    return bytes(out)


def delimited(number, body):
    """A length-delimited field: its tag, its length and the body."""
    return varint(number << 3 | 2) + varint(len(body)) + body


def recv_exact(sock, count):
    """count bytes from sock, or None at the end of the stream or on a socket error."""
    data = b''
    while len(data) < count:
        try:
            chunk = sock.recv(count - len(data))
        except OSError:
            return None
        if not chunk:
            return None
        data += chunk
    return data


def read_frame(sock, allow_empty=False):
    """(body, None) for one frame; (None, None) at the end of the stream; (None, why) for a bad frame.
    An empty body is a bad frame unless allow_empty."""
    header = recv_exact(sock, 4)
    if header is None:
        return None, None
    (length,) = struct.unpack('=I', header)
    if (length == 0 and not allow_empty) or length > MAX_MESSAGE_SIZE:
        return None, f'length {length}'
    body = recv_exact(sock, length)
    if body is None:
        return None, 'truncated body'
    return body, None


def wait_for(cond, predicate, timeout, timed_out, poll=None):
    """Waits on cond until predicate() is true and returns its value. After timeout seconds raises
    TimeoutError(timed_out()). poll: the longest single wait, for predicates nobody notifies."""
    deadline = time.monotonic() + timeout
    with cond:
        while True:
            value = predicate()
            if value:
                return value
            left = deadline - time.monotonic()
            if left <= 0:
                raise TimeoutError(timed_out())
            cond.wait(left if poll is None else min(left, poll))
