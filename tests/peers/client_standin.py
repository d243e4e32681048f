#!/usr/bin/env python3
"""A stand-in for the suite's local client programs (a user's notification display), for tests
and for trying the agent's client socket by hand.

It connects to the agent's client socket and talks the client's side of the local client
protocol: 4-byte host-order length frames carrying ov.ClientMessage (client to agent) and
ov.ServerMessage (agent to client). Every message the agent sends is recorded by a reader
thread; waits are for a message with a tag (or the end of the connection), with a time-out.

As a program:
  client_standin.py SOCKET [--for SECONDS]
subscribes to notifications and administrator messages, loads the first page (newest first)
and prints every message the agent sends, one line each, until the time is up.
  client_standin.py SOCKET --hold N
opens N connections one after the other and subscribes on each, prints "served S refused R"
(refused: the agent closed it instead of answering) and keeps the served ones open until its
standard input closes.
  client_standin.py SOCKET --flood N
sends N GET_SERVERS_REQUEST on one connection and never reads; prints "sent BYTES" once all are
sent or the agent has taken nothing for two seconds, then "closed" if the agent closes the connection
before the standard input closes.
  client_standin.py SOCKET --load-all N
opens N connections, sends one LOAD_NOTIFICATIONS without a limit on each and never reads; prints
"sent" and keeps them until its standard input closes.
  client_standin.py SOCKET --deaf N
opens N connections subscribed to the notifications that never read; prints "subscribed" and
keeps them until its standard input closes.
  client_standin.py SOCKET --remove-loop SECONDS
sends REMOVE_NOTIFICATIONS of 4,000 made-up 256-byte uuids on one connection, one after the other,
for that long; prints "sent BYTES".
  client_standin.py SOCKET --keep-loading N
opens N connections and keeps 8 LOAD_NOTIFICATIONS in flight on each (limit 1, sorted by all nine
fields), sending one more for each answer; prints "loading" once all are sent, and at the end of
its standard input "answers COUNT".
  client_standin.py SOCKET --keep-filling N
opens N connections and keeps 2 LOAD_NOTIFICATIONS in flight on each whose filter names 256
made-up servers of 3,900 bytes (about 1 MB a request, what a session may hold); a load answered
with an error is sent again once another is answered without one, so that what waits stays at
what the agent takes without a busy loop; prints "loading" once all are sent, and at the end of
its standard input "answers COUNT refused COUNT".
"""

import os
import select
import socket
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import schema_pb  # noqa: E402
from local_link import frame, read_frame, wait_for  # noqa: E402,F401


def client_class():
    return schema_pb.message_class('ov.ClientMessage')


def server_class():
    return schema_pb.message_class('ov.ServerMessage')


class LocalClient:
    """One connection to the agent's client socket."""

    def __init__(self, path, timeout=30):
        self.path = path
        self.received = []      # every ov.ServerMessage, in order
        self.closed = False     # the agent ended the connection
        self.bad_frame = None   # why the last frame could not be read, if so
        self._serial = 0
        self._cond = threading.Condition()
        self._sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self._sock.settimeout(timeout)
        self._sock.connect(path)
        self._sock.settimeout(None)
        self._thread = threading.Thread(target=self._read, daemon=True)
        self._thread.start()

    def close(self):
        try:
            self._sock.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
        self._sock.close()
        self._thread.join(timeout=10)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    # Sending.

    def send_raw(self, data):
        self._sock.sendall(data)

    def message(self, tag_name, **fields):
        m = client_class()()
        m.tag = client_class().ClientMessageTag.Value(tag_name)
        for key, value in fields.items():
            if isinstance(value, (list, tuple)):
                for item in value:
                    if hasattr(item, 'SerializeToString'):
                        getattr(m, key).add().CopyFrom(item)
                    else:
                        getattr(m, key).append(item)
            elif hasattr(value, 'SerializeToString'):
                getattr(m, key).CopyFrom(value)
            else:
                setattr(m, key, value)
        return m

    def send(self, tag_name, **fields):
        self.send_raw(frame(self.message(tag_name, **fields).SerializeToString()))

    def request(self, tag_name, answer_name, timeout=30, **fields):
        """Sends a request with the next serial and waits for the answer that carries it."""
        self._serial += 1
        serial = self._serial
        self.send(tag_name, serial=serial, **fields)
        tag = server_class().ServerMessageTag.Value(answer_name)
        return self._wait_for(lambda: next((m for m in self.received if m.tag == tag and m.serial == serial), None),
                              timeout, f'{answer_name} #{serial}')

    def load_page(self, limit=50, after=None, sorting=(('SORT_TIMESTAMP', 'SORT_DESCENDING'),), **filter_fields):
        """One page of LOAD_NOTIFICATIONS: the answer message."""
        keys = []
        for field, order in sorting:
            k = schema_pb.message_class('ov.NotificationSorting')()
            k.field = k.Field.Value(field)
            k.order = k.Order.Value(order)
            keys.append(k)
        filt = schema_pb.message_class('ov.NotificationFilter')()
        for key, value in filter_fields.items():
            if isinstance(value, (list, tuple)):
                getattr(filt, key).extend(value)
            else:
                setattr(filt, key, value)
        fields = dict(filter=filt, limit=limit, sorting=keys)
        if after is not None:
            fields['notification_gt'] = after
        return self.request('LOAD_NOTIFICATIONS', 'NOTIFICATIONS_LOADED', **fields)

    # Waiting.

    def count(self, tag_name):
        tag = server_class().ServerMessageTag.Value(tag_name)
        with self._cond:
            return sum(1 for m in self.received if m.tag == tag)

    def expect(self, tag_name, timeout=30, count=1):
        """Waits until count messages with the tag have come; returns the last of them."""
        tag = server_class().ServerMessageTag.Value(tag_name)

        def found():
            hits = [m for m in self.received if m.tag == tag]
            return hits[count - 1] if len(hits) >= count else None
        return self._wait_for(found, timeout, f'{tag_name} #{count}')

    def expect_added(self, count, timeout=30):
        """Waits until the NOTIFICATIONS_ADDED pushes carry count notifications in all (the agent
        may announce several in one push); returns them in order."""
        tag = server_class().ServerMessageTag.Value('NOTIFICATIONS_ADDED')

        def found():
            added = [n for m in self.received if m.tag == tag for n in m.notifications]
            return added if len(added) >= count else None
        return self._wait_for(found, timeout, f'{count} added notifications')

    def expect_removed(self, uuids, timeout=30):
        """Waits until the NOTIFICATIONS_REMOVED pushes have carried every one of the uuids (the
        agent may remove them in several); returns the set of all they carried."""
        tag = server_class().ServerMessageTag.Value('NOTIFICATIONS_REMOVED')
        wanted = set(uuids)

        def found():
            removed = {u for m in self.received if m.tag == tag for u in m.uuids}
            return removed if wanted <= removed else None
        return self._wait_for(found, timeout, f'{len(wanted)} removed notifications')

    def expect_closed(self, timeout=30):
        return self._wait_for(lambda: self.closed, timeout, 'the end of the connection')

    def _wait_for(self, predicate, timeout, what):
        def timed_out():
            tags = [server_class().ServerMessageTag.Name(m.tag) for m in self.received]
            return f'timed out waiting for {what}; received so far: {tags}'
        return wait_for(self._cond, predicate, timeout, timed_out)

    # Reading.

    def _read(self):
        while True:
            body, self.bad_frame = read_frame(self._sock)
            if body is None:
                break
            try:
                message = schema_pb.parse('ov.ServerMessage', body)
            except Exception as e:  # noqa: BLE001 - any parse failure ends the reading
                self.bad_frame = str(e)
                break
            with self._cond:
                self.received.append(message)
                self._cond.notify_all()
        with self._cond:
            self.closed = True
            self._cond.notify_all()


def hold(path, count):
    served, refused = [], 0
    for _ in range(count):
        c = LocalClient(path)
        try:
            c.send('SUBSCRIBE_TO_SHOW_NOTIFICATIONS')
        except OSError:     # refused and closed before the request went out
            pass
        c._wait_for(lambda: c.closed or c.count('SHOW_NOTIFICATIONS_INFO'), 30, 'an answer or the end')
        if c.count('SHOW_NOTIFICATIONS_INFO'):
            served.append(c)
        else:
            refused += 1
            c.close()
    print(f'served {len(served)} refused {refused}', flush=True)
    sys.stdin.read()
    for c in served:
        c.close()


def flood(path, count):
    request = client_class()()
    request.tag = request.GET_SERVERS_REQUEST
    data = bytearray()
    for serial in range(1, count + 1):
        request.serial = serial
        data += frame(request.SerializeToString())
    sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    sock.connect(path)
    sock.setblocking(False)
    sent = 0
    while sent < len(data):
        if not select.select([], [sock], [], 2)[1]:
            break
        try:
            sent += sock.send(data[sent:sent + 65536])
        except BlockingIOError:
            continue
    print(f'sent {sent}', flush=True)
    poller = select.poll()
    poller.register(sock, select.POLLRDHUP)
    poller.register(sys.stdin, select.POLLIN | select.POLLHUP)
    while True:
        events = dict(poller.poll())
        if events.get(sock.fileno(), 0) & (select.POLLRDHUP | select.POLLHUP):
            print('closed', flush=True)
            break
        if sys.stdin.fileno() in events:
            break
    sock.close()


def sorted_load(serial, limit=1):
    """LOAD_NOTIFICATIONS with an empty filter, sorted by all nine fields."""
    m = client_class()()
    m.tag = m.LOAD_NOTIFICATIONS
    m.serial = serial
    m.filter.SetInParent()
    m.limit = limit
    for field in range(1, 10):
        key = m.sorting.add()
        key.field = field
        key.order = key.SORT_DESCENDING if field % 2 else key.SORT_ASCENDING
    return m


def connect_all(path, count):
    socks = []
    for _ in range(count):
        sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        sock.connect(path)
        socks.append(sock)
    return socks


def load_all(path, count):
    socks = connect_all(path, count)
    request = sorted_load(1, limit=0)
    del request.sorting[:]
    for sock in socks:
        sock.sendall(frame(request.SerializeToString()))
    print('sent', flush=True)
    sys.stdin.read()
    for sock in socks:
        sock.close()


def deaf(path, count):
    socks = connect_all(path, count)
    m = client_class()()
    m.tag = m.SUBSCRIBE_TO_SHOW_NOTIFICATIONS
    for sock in socks:
        sock.sendall(frame(m.SerializeToString()))
        read_frame(sock)
    print('subscribed', flush=True)
    sys.stdin.read()
    for sock in socks:
        sock.close()


def remove_loop(path, seconds):
    m = client_class()()
    m.tag = m.REMOVE_NOTIFICATIONS
    for i in range(4000):
        m.uuids.append('%0256x' % i)
    data = frame(m.SerializeToString())
    sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    sock.connect(path)
    sock.settimeout(1)
    sent = 0
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        try:
            sock.sendall(data)
        except (socket.timeout, OSError):
            break
        sent += len(data)
    print(f'sent {sent}', flush=True)
    sock.close()


def answer_until_stdin_ends(socks, on_answer):
    """Reads the answers on socks until standard input ends (or hangs up), calling
    on_answer(sock, body) for each; a connection the agent closed is no longer read."""
    poller = select.poll()
    for sock in socks:
        poller.register(sock, select.POLLIN)
    poller.register(sys.stdin, select.POLLIN | select.POLLHUP)
    by_fd = {sock.fileno(): sock for sock in socks}
    while True:
        events = dict(poller.poll())
        if sys.stdin.fileno() in events:
            return
        for fd in events:
            body, _ = read_frame(by_fd[fd])
            if body is None:
                poller.unregister(fd)
                continue
            on_answer(by_fd[fd], body)


def keep_loading(path, count):
    socks = connect_all(path, count)
    serial = 0
    for sock in socks:
        burst = b''
        for _ in range(8):
            serial += 1
            burst += frame(sorted_load(serial).SerializeToString())
        sock.sendall(burst)
    print('loading', flush=True)
    answers = 0

    def on_answer(sock, body):
        nonlocal answers, serial
        answers += 1
        serial += 1
        sock.sendall(frame(sorted_load(serial).SerializeToString()))
    answer_until_stdin_ends(socks, on_answer)
    print(f'answers {answers}', flush=True)
    for sock in socks:
        sock.close()


def wide_load(serial):
    """LOAD_NOTIFICATIONS of about 1 MB: its filter names 256 made-up servers."""
    m = sorted_load(serial)
    m.filter.servers.extend('%03d' % i + 'w' * 3897 for i in range(256))
    return m


def keep_filling(path, count):
    socks = connect_all(path, count)
    serial = 0

    def send(sock):
        nonlocal serial
        serial += 1
        sock.sendall(frame(wide_load(serial).SerializeToString()))
    for sock in socks:
        for _ in range(2):
            send(sock)
    print('loading', flush=True)
    answers = refused = 0
    owed = []       # the connections whose refused load waits to be sent again

    def on_answer(sock, body):
        nonlocal answers, refused
        if schema_pb.parse('ov.ServerMessage', body).HasField('error'):
            refused += 1
            owed.append(sock)
            return
        answers += 1
        send(sock)
        if owed:
            send(owed.pop(0))
    answer_until_stdin_ends(socks, on_answer)
    print(f'answers {answers} refused {refused}', flush=True)
    for sock in socks:
        sock.close()


def main(argv):
    import argparse
    from google.protobuf import text_format
    parser = argparse.ArgumentParser(description="Talks to the agent's client socket as a local client program.")
    parser.add_argument('socket')
    parser.add_argument('--for', dest='seconds', type=float, default=5.0, help='seconds to listen')
    parser.add_argument('--hold', type=int, help='connections to open and keep')
    parser.add_argument('--flood', type=int, help='requests to send without reading')
    parser.add_argument('--load-all', type=int, help='connections that load everything and never read')
    parser.add_argument('--deaf', type=int, help='subscribed connections that never read')
    parser.add_argument('--remove-loop', type=float, help='seconds of removals of made-up uuids')
    parser.add_argument('--keep-loading', type=int, help='connections that keep sorted loads in flight')
    parser.add_argument('--keep-filling', type=int, help='connections that keep loads of 1 MB in flight')
    args = parser.parse_args(argv)
    for mode, run in (('load_all', load_all), ('deaf', deaf), ('remove_loop', remove_loop),
                      ('keep_loading', keep_loading), ('keep_filling', keep_filling)):
        if getattr(args, mode) is not None:
            run(args.socket, getattr(args, mode))
            return 0
    if args.hold is not None:
        hold(args.socket, args.hold)
        return 0
    if args.flood is not None:
        flood(args.socket, args.flood)
        return 0
    with LocalClient(args.socket) as client:
        client.send('SUBSCRIBE_TO_SHOW_NOTIFICATIONS')
        client.send('SUBSCRIBE_TO_ADMIN_MESSAGES')
        client.load_page()
        time.sleep(args.seconds)
        for m in client.received:
            print(text_format.MessageToString(m, as_one_line=True))
    return 0


if __name__ == '__main__':
    sys.exit(main(sys.argv[1:]))
