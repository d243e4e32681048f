"""The groups of the local links: the client socket (as another user), the configuration daemon's
link and the file-check daemon's, every message tag in the shapes of its descriptor."""

import os
import subprocess
import time

import inputs
import shapes
from plan import FLOOD_SECONDS, LINK_FRAME, OTHER_UID, SHORT_BUDGET, TRICKLE_SECONDS, shapes_of
from wire import connect_as, peer_closed, send_for, trickle, wait_read

SESSIONS_PER_UID = 8
UNREAD_SECONDS = 12
# The stored messages the client rows find: as many and as long as the store keeps.
STORED_MESSAGES, STORED_TEXT = 10000, 6000

ENTERPRISE_AGENT = '30'
UNIX_EPOCH_TICKS = 719162 * 86400 * 10**8
THREATS_SCHEMA = ('CREATE TABLE threat (threat_id INTEGER PRIMARY KEY, moment, sha1, owner_uid, owner_user, remote_ip, '
                  'remote_user, remote_domain, sha256);'
                  'CREATE TABLE history (history_id INTEGER PRIMARY KEY, threat_id INTEGER, moment, origin, '
                  'origin_pid, event, scanreport, neutralized, error_code, error_what);')


def stored_messages(count, size):
    """MESSAGE commands the agent stores for its local clients, each text of that size."""
    now = int(time.time())   # stamped now: older ones would be the retention's to remove
    return [('body', 'MESSAGE', b'GEN.StationID=st-1\r\n', 'm-%d' % n, 'Subject %d' % n, 'x' * size, '35',
             str(UNIX_EPOCH_TICKS + (now - count + n) * 10**8)) for n in range(count)]


def link_rows(run, link, items, length, send, unread=None):
    """Rows of a local link: send(data, seconds, repeat, trickled) -> (sent, reached, note);
    unread(data) -> the same for the shape whose answers and pushes are never read."""
    import schema_pb
    message = dict(inputs.LINKS)[link]
    cls = schema_pb.message_class(message)
    tags = cls.DESCRIPTOR.fields_by_name['tag'].enum_type
    fixed = {'zl.OVAgentConfig': run.settings} if link == 'daemon' else None
    budget = LINK_FRAME[link] - 64 if length == 'all' else min(LINK_FRAME[link] - 64, SHORT_BUDGET)
    for item in items:
        number = tags.values_by_name[item.name].number
        for shape in shapes_of(item, length):
            # A request whose answer is as large as the store makes it: no filter, no limit.
            base = shape if shape in shapes.MESSAGE_SHAPES else 'smallest' if shape == 'unread' else 'numbers'
            data = shapes.frame(shapes.message_bytes(cls, number, base, budget, fixed))
            ends = link == 'daemon'
            if shape == 'unread':
                run.row(item, shape, lambda: unread(data))
            elif shape == 'flood':
                run.row(item, shape, lambda: send(data, FLOOD_SECONDS, True, False), ends)
            elif shape == 'trickle':
                run.row(item, shape, lambda: send(data, TRICKLE_SECONDS, False, True), ends)
            else:
                run.row(item, shape, lambda: send(data, 60, False, False), ends)


def send_on(sock_of):
    """A sender on the link socket sock_of() gives: written, then waited for until read."""
    def send(data, seconds, repeat, trickled):
        sock = sock_of()
        if trickled:
            sent, closed = trickle(sock, data, seconds)
        else:
            sent, closed = send_for(sock, data, seconds, repeat)
        if closed:
            return sent, sent > 0, 'link closed by the agent'
        return sent, wait_read(sock, 60), ''
    return send


def run_client(run, items, length):
    # A store as full as its bounds let the server make it: what an answer of every message holds.
    # (The session first serves the agent's configuration requests, so that the store is on.)
    from server_support import config_answer
    show_messages = config_answer(ENTERPRISE_AGENT, showSrvMessages=['1'])
    run.start(probe_steps=[show_messages, ('pause', 5)] + stored_messages(STORED_MESSAGES, STORED_TEXT))
    path = run.settings.client_socket_path

    def send(data, seconds, repeat, trickled):
        sock = connect_as(path, OTHER_UID)
        try:
            return send_on(lambda: sock)(data, seconds, repeat, trickled)
        finally:
            sock.close()

    def unread(data):
        """The request on each session a user may hold, all subscribed, none ever read, held past
        the stall limit."""
        import client_standin
        subscribe = shapes.frame(client_standin.client_class()(tag=1).SerializeToString())
        sockets = [connect_as(path, OTHER_UID) for _ in range(SESSIONS_PER_UID)]
        try:
            sent, reached = 0, True
            for sock in sockets:
                n, closed = send_for(sock, subscribe + data, 10)
                sent += n
            deadline = time.monotonic() + UNREAD_SECONDS
            while time.monotonic() < deadline:
                time.sleep(0.1)
            for sock in sockets:
                reached = reached and wait_read(sock, 30)
            return sent, reached, ''
        finally:
            for sock in sockets:
                sock.close()
    link_rows(run, 'client', items, length, send, unread)


def run_daemon(run, items, length):
    run.start()
    link_rows(run, 'daemon', items, length, send_on(lambda: run.daemon._sock))


def run_filecheck(run, items, length):
    from quarrox_standin import QuarroxStandin
    db = os.path.join(run.dir, 'threats.db')
    subprocess.run(['sqlite3', db, THREATS_SCHEMA], check=True, capture_output=True)
    run.quarrox = QuarroxStandin(os.path.join(run.dir, 'quarrox.sock'), db)
    run.start(quarrox=run.quarrox.path)
    run.quarrox.wait_connections(1, timeout=90)

    def peer(seconds=60):
        """The agent's connection, a new one where it closed the last."""
        q = run.quarrox
        deadline = time.monotonic() + seconds
        while time.monotonic() < deadline and run.alive():
            with q._cond:
                sock = q._peer
            if sock is not None and not peer_closed(sock):
                return sock
            time.sleep(0.05)
        raise RuntimeError('the agent did not connect to the file-check daemon again')

    def ready():
        """The agent refuses a frame past its bounds by closing the link, and connects again after
        a pause that grows with every link that failed at once (up to minutes): where it has not
        connected again within seconds, a new agent takes the next row, so that the group stays
        short. The pause is the agent's to choose; no row judges it."""
        try:
            peer(5)
            return ''
        except RuntimeError:
            pass
        run.restart()
        peer(90)
        return 'after a restart: the agent waited its retry pause after refusing the last frame'
    run.ready = ready
    link_rows(run, 'filecheck', items, length, send_on(peer))
