"""The harness's side of a stream socket: sending for a time without blocking, waiting until the
peer has read, trickling, and a connection made as another user."""

import fcntl
import os
import socket
import time

TIOCOUTQ = 0x5411


def unread_bytes(sock):
    """Bytes written on the socket that its peer has not read yet."""
    import array
    buf = array.array('i', [0])
    fcntl.ioctl(sock.fileno(), TIOCOUTQ, buf)
    return buf[0]


def send_for(sock, data, seconds, repeat=False):
    """Sends data (again and again with repeat) until done or the seconds are over, never blocking
    longer; the bytes sent and whether the peer closed."""
    import select
    sock.setblocking(False)
    sent, at, view = 0, 0, memoryview(data)
    deadline = time.monotonic() + seconds
    try:
        while time.monotonic() < deadline:
            if at == len(view):
                if not repeat:
                    break
                at = 0
            _, writable, _ = select.select([], [sock], [], 0.05)
            if writable:
                try:
                    n = sock.send(view[at:at + (1 << 20)])
                except BlockingIOError:
                    continue
                except OSError:
                    return sent, True
                sent += n
                at += n
    finally:
        sock.setblocking(True)
    return sent, False


def wait_read(sock, seconds):
    """Waits until the peer has read every byte written (True), or closed the link (True), or the
    seconds are over (False)."""
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        try:
            if unread_bytes(sock) == 0:
                return True
        except OSError:
            return True
        if peer_closed(sock):
            return True
        time.sleep(0.02)
    return False


def peer_closed(sock):
    import select
    try:
        readable, _, _ = select.select([sock], [], [], 0)
        if not readable:
            return False
        return sock.recv(1, socket.MSG_PEEK | socket.MSG_DONTWAIT) == b''
    except BlockingIOError:
        return False
    except OSError:
        return True


def trickle(sock, data, seconds):
    """data a byte a second for at most the seconds, then the rest at once."""
    sent = 0
    deadline = time.monotonic() + seconds
    try:
        while sent < len(data) and time.monotonic() < deadline:
            sock.sendall(data[sent:sent + 1])
            sent += 1
            time.sleep(1)
        sock.sendall(data[sent:])
        return len(data), False
    except OSError:
        return sent, True


def connect_as(path, uid):
    """A stream socket connected to path by a child running as uid (the agent reads that uid from
    the connection), handed to this process."""
    parent, child = socket.socketpair(socket.AF_UNIX, socket.SOCK_DGRAM)
    pid = os.fork()
    if pid == 0:
        try:
            parent.close()
            os.setgroups([])
            os.setgid(uid)
            os.setuid(uid)
            s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
            s.connect(path)
            socket.send_fds(child, [b'x'], [s.fileno()])
            os._exit(0)
        except BaseException:
            os._exit(1)
    child.close()
    try:
        _, fds, _, _ = socket.recv_fds(parent, 1, 1)
    finally:
        parent.close()
        os.waitpid(pid, 0)
    if not fds:
        raise OSError('no connection as uid %d' % uid)
    return socket.socket(fileno=fds[0])
