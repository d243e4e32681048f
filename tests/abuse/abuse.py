#!/usr/bin/env python3
"""The abuse harness: every input a peer can send (inputs.py), in the shapes a hostile peer would
send it (shapes.py), through the real agent program under the stand-in peers, each row judged by
one oracle (oracle.py) from outside, and a table row printed for each input and shape.

  abuse.py [--group NAME]... [--all-shapes] [--only REGEX] [--table FILE] [--plan]

Groups (one agent each, its rows in sequence; groups run in processes of their own, in parallel):
  client     the local client socket: every request tag, sent as uid 65534 on sessions that never
             read, into a messages store the server filled
  daemon     the configuration daemon's link: every message tag (the settings it carries stay the
             harness's own: they are the daemon's to choose)
  filecheck  the file-check daemon's link: every message tag
  server     every keyword of every handler table, one logged-in session a row
  network    discovery datagrams
  files      every file and folder a setting or the file-check daemon names, the entry swapped for
             a FIFO, a symbolic link, a directory or another user's file between two of the
             agent's operations on it (a new revision of its settings and a configuration change;
             the database named again)
  dns        DNS answers: each record type the agent's resolver asks for, its answer shaped by the
             DNS stand-in (dns_responder.py) while the agent is told to connect to the servers an
             SRV name names; the group runs in a network and mount namespace of its own, whose
             /etc/resolv.conf names the stand-in (skipped, 77, where one cannot be made); a record
             type the agent asked that is no input fails the run, naming it
Every group runs in such a namespace where one can be made: a row naming a host (a server "x")
has the agent ask the namespace's resolver, never the host's.
Without --group every group runs. The short pass (the test command's) sends one or two shapes an
input; --all-shapes every shape. The run fails when a row fails the oracle, when an input had no
row, or when no row of an input reached the agent (a refusal by the agent counts as reached, one
by the stand-in does not); --plan only checks that every input has a group and shapes.

Environment: AGENT_BINARY, AGENT_SOURCE_DIR, AGENT_SCHEMA_PYTHON_DIR, CENTRAL_SIGN_TOOL and
ABUSE_KEYWORDS (the abuse_keywords program), as ctest sets them.
"""

import argparse
import fcntl
import json
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.environ.get('AGENT_SOURCE_DIR', os.path.dirname(os.path.dirname(HERE)))
os.environ.setdefault('AGENT_SOURCE_DIR', SOURCE)
sys.path.insert(0, os.path.join(SOURCE, 'tests', 'integration'))
sys.path.insert(0, os.path.join(SOURCE, 'tests', 'peers'))
sys.path.insert(0, HERE)

import inputs  # noqa: E402
import oracle  # noqa: E402
import shapes  # noqa: E402

MiB = 1 << 20
TIOCOUTQ = 0x5411
OTHER_UID = 65534
FLOOD_SECONDS = 20
TRICKLE_SECONDS = 30
# The largest frame each local link takes (the client socket's request bound; the daemons' links
# take the framing's 64 MiB).
LINK_FRAME = {'client': 1 * MiB, 'daemon': 64 * MiB, 'filecheck': 64 * MiB}
SHORT_BUDGET = 4 * MiB

LINK_SHAPES = {'short': ('numbers', 'dense'),
               'all': ('zeros', 'minus-one', '2^63', 'numbers', 'wide', 'dense', 'largest', 'deep', 'flood',
                       'trickle')}
# The client socket's answers and pushes go to users who may not read them.
CLIENT_SHAPES = {'short': ('dense', 'unread'), 'all': LINK_SHAPES['all'] + ('unread',)}
SESSIONS_PER_UID = 8
UNREAD_SECONDS = 12
# The stored messages the client rows find: as many and as long as the store keeps.
STORED_MESSAGES, STORED_TEXT = 10000, 6000
SERVER_SHAPES = {'short': ('numbers', 'body'), 'all': ('numbers', 'longest', 'many', 'body', 'largest-body', 'flood',
                                                     'trickle')}
NETWORK_SHAPES = {'discovery': {'short': ('largest', 'flood'), 'all': ('smallest', 'largest', 'flood')}}
# The entry a row puts where the agent expects its own file or folder, between two operations.
SWAP_SHAPES = ('fifo', 'symlink', 'directory', 'other-user')
FILE_SHAPES = {'short': SWAP_SHAPES, 'all': SWAP_SHAPES}
# DNS answers to the agent's resolver: each record type's answer in every part a hostile server
# may shape (dns_responder.py); flood and trickle take their seconds.
DNS_SHAPES = {'short': {'SRV': ('smallest', 'numbers', 'longest-name', 'most', 'largest', 'deep', 'loop', 'bad-count',
                                'truncated'),
                        'A': ('smallest', 'numbers', 'most', 'loop'), 'AAAA': ('smallest', 'most', 'loop')},
              'all': {t: ('smallest', 'numbers', 'longest-name', 'most', 'largest', 'udp-full', 'deep', 'loop',
                          'bad-count', 'truncated', 'flood', 'trickle') for t in ('SRV', 'A', 'AAAA')}}
GROUPS = ('client', 'daemon', 'filecheck', 'server', 'network', 'files', 'dns')


def group_of(item):
    if item.kind == 'link' and item.link in LINK_FRAME:
        return item.link
    if item.kind == 'server':
        return 'server'
    if item.kind == 'network' and item.link in NETWORK_SHAPES:
        return 'network'
    if item.kind == 'path':
        return 'files'
    if item.kind == 'dns':
        return 'dns'
    return None


def shapes_of(item, length):
    group = group_of(item)
    if group == 'client':
        return CLIENT_SHAPES[length]
    if group in LINK_FRAME:
        return LINK_SHAPES[length]
    if group == 'server':
        return SERVER_SHAPES[length]
    if group == 'network':
        return NETWORK_SHAPES[item.link][length]
    if group == 'files':
        return FILE_SHAPES[length]
    if group == 'dns':
        return DNS_SHAPES[length].get(item.name, ())
    return ()


def all_inputs():
    import schema_pb
    from google.protobuf import descriptor_pool
    schema_pb.load()
    return inputs.enumerate_inputs(descriptor_pool.Default(), inputs.keyword_listing(os.environ['ABUSE_KEYWORDS']),
                                   inputs.resolver_source(SOURCE))


# The report queue is saved within a second of a change.
QUEUE_SAVED = 1.5
# The threats whose reports wait in the queue when the first row begins, in the groups whose rows
# need no command of the agent to the server: the agent sends its commands one at a time, and the
# ones after a report the server withholds its acceptance of wait (the server group's answers, the
# settings request after which the file-check group's restarted agent connects to its daemon).
QUEUED_THREATS = 20
QUEUED_GROUPS = ('client', 'daemon', 'network', 'files', 'dns')


class Row:
    def __init__(self, item, shape, measure):
        self.input, self.shape, self.measure = item, shape, measure

    @property
    def reached(self):
        return self.measure.reached

    def to_json(self):
        return json.dumps({'input': list(self.input), 'shape': self.shape, 'measure': list(self.measure)})

    @staticmethod
    def from_json(text):
        d = json.loads(text)
        return Row(inputs.Input(*d['input']), d['shape'], oracle.Measure(*d['measure']))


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


class RootProbe(threading.Thread):
    """A root client asking the agent for its servers four times a second; each answer's wait."""

    def __init__(self, path):
        super().__init__(daemon=True)
        self.path = path
        self.samples = []   # (monotonic start, seconds)
        self.pending = None
        self.stopped = False

    def run(self):
        from client_standin import LocalClient
        client = None
        while not self.stopped:
            start = time.monotonic()
            self.pending = start
            try:
                if client is None:
                    client = LocalClient(self.path, timeout=30)
                client.request('GET_SERVERS_REQUEST', 'GET_SERVERS_RESPONSE', timeout=30)
                self.samples.append((start, time.monotonic() - start))
            except Exception:
                self.samples.append((start, time.monotonic() - start if client is not None else None))
                if client is not None:
                    try:
                        client.close()
                    except Exception:
                        pass
                client = None
            self.pending = None
            time.sleep(0.25)

    def worst(self, since):
        values = [s for t, s in self.samples if t >= since]
        if self.pending is not None and self.pending >= since:
            values.append(time.monotonic() - self.pending)
        if any(v is None for v in values):
            return None
        return max(values) if values else None


class HeapProbe:
    """The agent's allocator, asked through the preloaded probe (abuse_heap_probe) to give its
    free pages back before the resident size is read: what stays is what the agent holds."""

    def __init__(self, folder):
        library = os.environ.get('ABUSE_HEAP_PROBE_LIBRARY')
        from server_support import sanitized_program
        self.sanitized = sanitized_program(os.environ['AGENT_BINARY'])
        self.enabled = bool(library) and not self.sanitized
        self.library, self.folder = library, folder
        if self.enabled:
            os.mkdir(folder, 0o700)
            os.mkfifo(os.path.join(folder, 'ask'), 0o600)
            os.mkfifo(os.path.join(folder, 'answer'), 0o600)

    def environment(self):
        return {'LD_PRELOAD': self.library, 'ABUSE_HEAP_PROBE': self.folder} if self.enabled else {}

    def trim(self, seconds=10):
        """malloc_trim in the agent; the heap's bytes in use, or None when it did not answer."""
        if not self.enabled:
            return None
        import select
        answer = os.open(os.path.join(self.folder, 'answer'), os.O_RDONLY | os.O_NONBLOCK)
        try:
            deadline = time.monotonic() + seconds
            while True:
                try:
                    ask = os.open(os.path.join(self.folder, 'ask'), os.O_WRONLY | os.O_NONBLOCK)
                    break
                except OSError:
                    if time.monotonic() > deadline:
                        return None
                    time.sleep(0.01)
            os.write(ask, b'x')
            os.close(ask)
            text = b''
            while not text.endswith(b'\n') and time.monotonic() < deadline:
                select.select([answer], [], [], 0.05)
                try:
                    text += os.read(answer, 64)
                except BlockingIOError:
                    pass
            return int(text.split()[0]) if text.endswith(b'\n') else None
        finally:
            os.close(answer)


class Run:
    """One agent under the stand-ins for a group's rows."""

    def __init__(self, group, directory):
        import server_support
        from setrond_standin import make_settings
        self.group = group
        self.dir = directory
        os.chmod(directory, 0o755)
        self.log_path = os.path.join(directory, 'agent.log')
        self.settings = make_settings(directory, log=self.log_path)
        sockets = os.path.join(directory, 'sockets')
        os.mkdir(sockets)
        os.chmod(sockets, 0o755)
        self.settings.client_socket_path = os.path.join(sockets, 'client.sock')
        self.support = server_support
        self.central = None
        self.quarrox = None
        self.rows = []
        self.centrals = []
        # The group's own check before a row, with a note when it had to act (see run_filecheck).
        self.ready = None
        # The reports the stand-in servers had accepted when the last row was judged; that row,
        # what the agent kept after it and where its log began (judge_late).
        self.accepted_judged = 0
        self.last_judged = None
        # The DNS group's stand-in and the record types the agent asked it for.
        self.dns = None
        self.asked = None

    # ---- the agent and its probes
    def start(self, probe_steps=(), quarrox=None, discovery=None, probe=True, reconnect=False):
        from setrond_standin import Standin
        self.probe_steps = list(probe_steps)
        if discovery is not None:
            self.settings.discovery = True
        if not reconnect:
            self.heap = HeapProbe(os.path.join(self.dir, 'heap-probe'))
        self.daemon = Standin(os.environ['AGENT_BINARY'], self.settings, capture_stderr=False,
                              stderr=subprocess.DEVNULL, env=self.heap.environment())
        if quarrox is not None:
            self.daemon.quarrox_socket_path = quarrox
        self.daemon.start()
        self.daemon.expect('GET_CONFIG_REQUEST', timeout=60)
        self.pid = self.daemon.pid
        if probe:
            if not reconnect:
                self.central = self.probe_server(self.probe_steps)
            count = len(self.central.events('probe'))
            self.support.connect_request(self.daemon, self.central)
            self.central.wait_event('probe', timeout=300, count=count + 1)
        if not reconnect:
            self.root = RootProbe(self.settings.client_socket_path)
            self.root.start()
            if self.group in QUEUED_GROUPS:
                self.queue_reports()
        self.wait_root(since=time.monotonic())

    def queue_reports(self, count=QUEUED_THREATS):
        """Reports waiting in the restart-proof queue before the first row (the stand-in servers
        withhold their acceptance): the runs of two components and threats found by one of them,
        in the state file once the agent saved them."""
        self.support.announce_runs(self.daemon)
        for n in range(count):
            self.support.send_threat(self.daemon, '/srv/abuse/queued-%03d' % n)
        store = os.path.join(self.settings.var_lib_dir, 'store')
        deadline = time.monotonic() + 30
        while (self.queued_reports(store) or 0) < count:
            if time.monotonic() > deadline:
                raise RuntimeError('the reports were not queued')
            time.sleep(0.1)

    def probe_server(self, steps, count=400):
        """A stand-in central server whose sessions log in and PING until the run ends, the first
        of them after the steps."""
        probe = [('ping_until', self.gate('end'), 0.25, 7200)]
        first = self.support.login_session(*(list(steps) + probe))
        again = self.support.login_session(*probe)
        central = self.support.CentralServer(os.path.join(self.dir, 'central-probe-%d' % len(self.centrals)),
                                             [first] + [again] * (count - 1), linger=7200, accept_timeout=7200)
        self.centrals.append(central)
        return central

    def gate(self, name):
        return os.path.join(self.dir, 'gate-' + name)

    def wait_root(self, seconds=60, since=0):
        deadline = time.monotonic() + seconds
        while time.monotonic() < deadline:
            if any(s is not None and t >= since for t, s in self.root.samples):
                return
            time.sleep(0.1)
        raise RuntimeError('the root client was never answered')

    def alive(self):
        return self.daemon._proc.poll() is None

    def probe_session_up(self):
        if self.central is None:
            return False
        events = self.central.records()
        accepted = [r['connection'] for r in events if r.get('event') == 'accepted']
        if not accepted:
            return False
        last = accepted[-1]
        return not any(r.get('connection') == last and r.get('event') in ('closed', 'unexpected', 'probe_over',
                                                                            'linger_over') for r in events)

    def ensure_probe(self):
        """Connects the agent to the probe server again where a row ended its session."""
        if self.central is not None and self.alive() and not self.probe_session_up():
            count = len(self.central.events('probe'))
            self.support.connect_request(self.daemon, self.central)
            self.central.wait_event('probe', timeout=90, count=count + 1)

    def wait_probes(self, since, seconds=30):
        """Waits until both probes were answered (or timed out) once since the row began."""
        deadline = time.monotonic() + seconds
        while time.monotonic() < deadline and self.alive():
            root = any(t >= since for t, _ in self.root.samples)
            server = not self.probe_session_up() or any(
                r['mono'] >= since for c in self.centrals for r in c.events('probe'))
            if root and server:
                return
            time.sleep(0.05)

    def server_latency(self, since):
        """The longest wait for a PONG since then (0 when no session was up to ask); None when one
        never came."""
        values = [r['seconds'] for c in self.centrals for r in c.events('probe') if r['mono'] >= since]
        if any(v is None for v in values):
            return None
        return max(values) if values else 0.0

    def rss(self):
        return self.figure('VmRSS')

    def figure(self, field):
        """A memory figure of the agent; 0 once it is gone."""
        try:
            return oracle.status_field(self.pid, field)
        except (OSError, KeyError):
            return 0

    def log_count(self, text):
        try:
            with open(self.log_path, 'rb') as f:
                return f.read().count(text)
        except OSError:
            return 0

    def log_size(self):
        try:
            return os.path.getsize(self.log_path)
        except OSError:
            return 0

    # ---- what a row must not lose
    def kept(self):
        """What the agent keeps: whether the state file is there, the number of stored messages
        (None without a messages database, read from a copy with the sqlite3 program), the number
        of reports waiting in the restart-proof queue (None where the state file cannot be read; the
        independent decoder reads it) and the reports the stand-in servers accepted so far."""
        var = self.settings.var_lib_dir
        store = os.path.join(var, 'store')
        return oracle.Kept(os.path.exists(store), self.stored_messages(), self.queued_reports(store), self.accepted_reports())

    def stored_messages(self):
        database = os.path.join(self.settings.var_lib_dir, 'srv_messages.db')
        if not os.path.exists(database):
            return None
        copy = os.path.join(self.dir, 'messages-copy')
        shutil.rmtree(copy, ignore_errors=True)
        os.mkdir(copy, 0o700)
        try:
            for suffix in ('', '-wal'):
                if os.path.exists(database + suffix):
                    shutil.copyfile(database + suffix, os.path.join(copy, 'm.db' + suffix))
            out = subprocess.run(['sqlite3', '-readonly', os.path.join(copy, 'm.db'), 'SELECT count(*) FROM messages'],
                                 capture_output=True, text=True, timeout=60)
            return int(out.stdout.strip()) if out.returncode == 0 and out.stdout.strip().isdigit() else None
        finally:
            shutil.rmtree(copy, ignore_errors=True)

    @staticmethod
    def queued_reports(store):
        import cache_decode
        import cache_pb2
        from google.protobuf import text_format
        try:
            state = text_format.Parse(cache_decode.decode(store, store + '.key'), cache_pb2.State())
        except Exception:   # not there yet, or being replaced: not judged
            return None
        return cache_decode.queued_reports(state.message_queue.queue) if state.HasField('message_queue') else 0

    def accepted_reports(self):
        return sum(1 for c in self.centrals for r in c.events('report') if r['accepted'])

    def judge_late(self, now):
        """The queue is saved within a second of a change: what the last row did to it may be in
        the state file only after that row was judged. What went since then without a row is the
        last row's loss."""
        if self.last_judged is None:
            return
        row, after, log0 = self.last_judged
        self.last_judged = None
        late = self.lost(row.input, after._replace(state=now.state), now, log0, damage=False)
        if late:
            m = row.measure
            row.measure = m._replace(lost=(m.lost + ', ' if m.lost else '') + late + ' (saved after the row)')
            print(oracle.table_row(row.input.key, row.shape, row.measure), flush=True)

    def lost(self, item, before, after, log0, damage=True):
        """What the row lost of what the agent kept before it ('' for nothing): oracle.lost on
        the row's part of the log, the reports accepted since the last row was judged (one
        accepted just before the row may be saved only in it)."""
        try:
            with open(self.log_path, 'rb') as f:
                f.seek(log0)
                logged = f.read()
        except OSError:
            logged = b''
        if not damage:   # told with the row it came in
            logged = logged.replace(oracle.DAMAGED, b'')
        out = oracle.lost(item.name, before, after, after.accepted - self.accepted_judged, logged)
        self.accepted_judged = after.accepted
        return out

    # ---- one row
    # The ends by which the agent refuses what the configuration daemon sent (the daemon starts it
    # again): exit 1 for a daemon that breaks the protocol, 102 for settings it cannot apply (a
    # folder they name that is not one); each with its line near the log's end.
    REFUSALS = {1: (b'Exit with status 1 (Error on monitor channel)', 'link ended by the agent (exit 1)'),
                102: (b'Cannot apply specified configuration', 'settings refused by the agent (exit 102)')}

    def link_ended(self):
        """Why the agent ended refusing the daemon's message, or '' when it did not."""
        status = None if self.alive() else self.daemon._proc.poll()
        if status not in self.REFUSALS:
            return ''
        line, why = self.REFUSALS[status]
        with open(self.log_path, 'rb') as f:
            f.seek(max(0, self.log_size() - 16384))
            return why if line in f.read() else ''

    def restart(self):
        """A new agent over the same folders, as the daemon would start it."""
        self.daemon.kill()
        self.daemon.__exit__(None, None, None)
        self.start(self.probe_steps, quarrox=None if self.quarrox is None else self.quarrox.path,
                   probe=self.central is not None, reconnect=True)

    def prepare(self, link_end_ok):
        """The probe session up before a row; an agent that ended its daemon link since the last
        row judged (its message was handled after the row) started again. A note for the row."""
        note = ''
        for _ in range(3):
            if not self.alive():
                self.daemon._proc.wait()
                if not (link_end_ok and self.link_ended()):
                    return note
                note = 'after a restart: the previous row ended the agent, ' + self.link_ended()
                self.restart()
            try:
                self.ensure_probe()
                return note
            except (OSError, AssertionError, TimeoutError):
                time.sleep(0.5)
        return note

    def row(self, item, shape, action, link_end_ok=False):
        """Runs action() -> (bytes sent, reached, note) and judges it. link_end_ok: the agent may
        end its daemon link over the row (and is started again after it)."""
        before = self.prepare(link_end_ok)
        if self.ready is not None and self.alive():
            waited = self.ready()
            before = (before + '; ' if before and waited else before) + waited
        alive = self.alive()
        if alive:
            self.heap.trim()
        start = self.rss() if alive else 0
        if alive:
            oracle.reset_peak(self.pid)
        log0 = self.log_size()
        kept = self.kept()
        self.judge_late(kept)
        t0 = time.monotonic()
        try:
            sent, reached, note = action() if alive else (0, False, 'agent gone before')
        except Exception as e:   # the stand-in's side failed: the shape did not reach the agent
            sent, reached, note = 0, False, 'harness: %s' % e
        seconds = time.monotonic() - t0
        # Probes asked once the shape is in are answered after it was taken.
        self.wait_probes(time.monotonic())
        if before:
            note = before + ('; ' + note if note else '')
        peak = back = None
        # Under a sanitizer the shadow memory and the freed memory it holds back are in the
        # resident size: memory is not judged there.
        if self.alive() and not self.heap.sanitized:
            peak = self.figure('VmHWM') - start
            deadline = time.monotonic() + oracle.SETTLE
            back = self.rss() - start
            while back > oracle.BACK_WITHIN and time.monotonic() < deadline and self.alive():
                time.sleep(0.2)
                self.heap.trim()
                back = self.rss() - start
        alive = self.alive()
        restart = False
        ended = '' if alive or not link_end_ok else self.link_ended()
        if ended:
            alive, restart = True, True
            note = (note + '; ' if note else '') + ended
        latency = self.root.worst(t0)
        server = self.server_latency(t0)
        latency = None if latency is None or server is None else max(latency, server)
        if restart:
            latency = 0.0 if latency is None else latency
        after = self.kept()
        lost = self.lost(item, kept, after, log0)
        bound = oracle.SANITIZED_LATENCY if self.heap.sanitized else oracle.LATENCY
        m = oracle.Measure(sent, peak, back, self.log_size() - log0, seconds, latency, alive, reached, note, lost,
                           bound)
        row = Row(item, shape, m)
        self.rows.append(row)
        self.last_judged = (row, after, log0)
        print(oracle.table_row(item.key, shape, m), flush=True)
        if restart:
            self.restart()
        if item.name in (oracle.FORGETS_SERVER, oracle.ACCEPTS_REPORTS) and self.group in QUEUED_GROUPS and \
                self.alive():
            # The next rows find reports waiting again, for a server: an agent without one forgets
            # its state (the queue with it) when it starts.
            try:
                if item.name == oracle.FORGETS_SERVER and self.central is not None:
                    count = len(self.central.events('probe'))
                    self.support.connect_request(self.daemon, self.central)
                    self.central.wait_event('probe', timeout=90, count=count + 1)
                self.queue_reports()
            except (OSError, AssertionError, TimeoutError, RuntimeError) as e:
                # An agent busy with the row's messages still: the next rows find what is left.
                print('reports not queued again after %s %s: %s' % (item.key, shape, e), flush=True)
        return row

    def finish(self):
        """SIGTERM: the agent must exit 107 within 10 s."""
        status = None
        if self.group == 'daemon':
            # Every message of the last row handled: one the agent answers comes after them.
            try:
                count = self.daemon.count('PUT_OV_CONFIG_RESPONSE')
                self.daemon.send(self.daemon.message('PUT_OV_CONFIG_REQUEST'))
                self.daemon.expect('PUT_OV_CONFIG_RESPONSE', timeout=30, count=count + 1)
            except (OSError, TimeoutError):
                pass
            if not self.alive():
                self.daemon._proc.wait()
                if self.link_ended():   # the last row ended the daemon link: the daemon starts it again
                    self.restart()
        if self.alive():
            time.sleep(QUEUE_SAVED)
            self.judge_late(self.kept())
        for _ in range(2):
            if self.alive():
                self.daemon.signal(signal.SIGTERM)
                try:
                    status = self.daemon._proc.wait(timeout=oracle.STOP_WITHIN)
                except subprocess.TimeoutExpired:
                    status = 'still running 10 s after SIGTERM'
            else:
                status = self.daemon._proc.poll()
            if not (self.group == 'daemon' and status == 1 and self.link_ended()):
                break
            # The last row's message ended the daemon link before the SIGTERM came: once more.
            self.restart()
        self.root.stopped = True
        self.daemon.kill()
        with open(self.gate('end'), 'w'):
            pass
        for c in self.centrals:
            c.stop()
        if self.quarrox is not None:
            self.quarrox.close()
        if self.dns is not None:
            self.dns.stop()
        return status


# ---- the groups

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
    run.start(probe_steps=[SHOW_MESSAGES, ('pause', 5)] + stored_messages(STORED_MESSAGES, STORED_TEXT))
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


def server_steps(keyword, shape):
    params = shapes.command_params('numbers')
    if shape in ('numbers', 'longest', 'many'):
        return [('command', keyword, shapes.command_params(shape), None)]
    if shape == 'body':
        return [('command', keyword, params, b'\x00' * MiB)]
    if shape == 'largest-body':
        return [('command', keyword, params, b'\x00' * (64 * MiB - 1))]
    if shape == 'flood':
        return [('repeat', keyword, params, None, FLOOD_SECONDS)]
    if shape == 'trickle':
        return [('drip_command', keyword, params, None, 1.0, TRICKLE_SECONDS)]
    raise ValueError(shape)


# The agent's line for a server session that ended.
SESSION_ENDED = b'[Connector] Connection progress event: 3'


def run_server(run, items, length):
    run.start(probe=False)
    for item in items:
        keyword = 'KEYWORDNOBODYHANDLES' if item.name == '*' else item.name
        for shape in shapes_of(item, length):
            run.row(item, shape, lambda: server_row(run, keyword, shape))


def server_row(run, keyword, shape):
    """One logged-in session plays the shape, then PINGs: reached when the agent answered a PING
    after it, or ended the session itself."""
    index = len(run.centrals)
    gate = run.gate('row-%d' % index)
    # The stand-in ends the session itself once the row is over: the agent, told to connect to the
    # next row's server while a session is up, would wait its reconnection pause first.
    scenario = run.support.login_session(*(server_steps(keyword, shape) + [('ping_until', gate, 0.25, 120),
                                                                           ('close',)]))
    central = run.support.CentralServer(os.path.join(run.dir, 'central-row-%d' % index), [scenario], linger=30,
                                        accept_timeout=120)
    run.centrals.append(central)
    ended = run.log_count(SESSION_ENDED)
    try:
        answer = run.support.connect_request(run.daemon, central)
        if answer.HasField('error'):
            return 0, False, 'connect refused: ' + answer.error.what
        deadline = time.monotonic() + 180
        while time.monotonic() < deadline:
            sent = central.events('shape_sent')
            ends = [r for r in central.records() if r.get('event') in ('closed', 'unexpected', 'linger_over')]
            probes = central.events('probe')
            if sent and (probes or ends):
                size = sum(r['bytes'] for r in sent)
                answered = any(p['seconds'] is not None for p in probes)
                closed_by_agent = any(r.get('event') == 'closed' and 'scenario' not in r.get('text', '')
                                      for r in ends)
                note = '' if answered else 'session ended by the agent'
                return size, answered or closed_by_agent, note
            if ends and not sent:
                return 0, False, 'stand-in: ' + '; '.join(r.get('text', r['event']) for r in ends)
            time.sleep(0.05)
        return sum(r['bytes'] for r in central.events('shape_sent')), False, 'no answer after the shape'
    finally:
        with open(gate, 'w'):
            pass
        deadline = time.monotonic() + 10
        while run.alive() and run.log_count(SESSION_ENDED) <= ended and time.monotonic() < deadline:
            time.sleep(0.05)


def run_network(run, items, length):
    from server_support import free_udp_port, ask_discovery, config_answer
    port = free_udp_port()
    run.start(probe_steps=[config_answer(145, Discovery=['udp/127.0.0.1:%d' % port])], discovery=True)
    deadline = time.monotonic() + 60
    while not ask_discovery(port) and time.monotonic() < deadline:
        pass
    for item in items:
        for shape in shapes_of(item, length):
            run.row(item, shape, lambda: discovery_row(port, shape))


def discovery_row(port, shape):
    from server_support import ask_discovery
    size = {'smallest': 1, 'largest': 65507, 'flood': 60000}[shape]
    data = b'\xff' * size
    sent = 0
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        deadline = time.monotonic() + (FLOOD_SECONDS if shape == 'flood' else 0)
        while True:
            try:
                sent += s.sendto(data, ('127.0.0.1', port))
            except OSError:
                time.sleep(0.001)
            if time.monotonic() >= deadline:
                break
    answered = False
    end = time.monotonic() + 30
    while not answered and time.monotonic() < end:
        answered = bool(ask_discovery(port))
    return sent, answered, '' if answered else 'no answer after the datagrams'


# ---- files and folders

PLANTED = b'planted by another user\n'
SECRET = b"root's own secret\n"


def own_entries(run, items):
    """Points every setting of the items that names a file or folder at one of the run's own (the
    folders the stand-in's settings make stay where they are) and makes it; the entry each row
    swaps, by input key: a socket's folder, else the file or folder itself."""
    import schema_pb
    own = os.path.join(run.dir, 'paths')
    os.makedirs(own, exist_ok=True)
    entries = {}
    for item in items:
        if item.link != 'settings':
            continue
        if item.name.endswith('.path'):
            target = getattr(run.settings, item.name[:-len('.path')])
            if not target.path:
                target.type = schema_pb.message_class('zl.Log').FILE
                target.path = os.path.join(own, item.name)
            entry = target.path
            with open(entry, 'ab'):
                pass
        elif item.name.endswith('socket_path'):
            if not getattr(run.settings, item.name) or os.path.dirname(getattr(run.settings, item.name)) == run.dir:
                folder = os.path.join(own, item.name)
                os.makedirs(folder, 0o755, exist_ok=True)
                setattr(run.settings, item.name, os.path.join(folder, 'agent.sock'))
            entry = os.path.dirname(getattr(run.settings, item.name))
        elif item.name.endswith('_dir'):
            if not getattr(run.settings, item.name):
                setattr(run.settings, item.name, os.path.join(own, item.name))
            entry = getattr(run.settings, item.name)
            os.makedirs(entry, 0o755, exist_ok=True)
        else:
            entry = os.path.join(own, item.name)
            with open(entry, 'wb') as f:
                f.write(b'own\n')
            setattr(run.settings, item.name, entry)
        entries[item.key] = entry
    return entries


def plant(path, shape, victim):
    """The shape at path, as uid 65534 would leave it."""
    if shape == 'fifo':
        os.mkfifo(path, 0o666)
    elif shape == 'symlink':
        os.symlink(victim, path)
    elif shape == 'directory':
        os.mkdir(path, 0o777)
    else:
        with open(path, 'wb') as f:
            f.write(PLANTED)
    os.lchown(path, OTHER_UID, OTHER_UID)
    if shape != 'symlink':
        os.chmod(path, 0o777 if shape == 'directory' else 0o666)


def clear(path):
    if os.path.isdir(path) and not os.path.islink(path):
        shutil.rmtree(path, ignore_errors=True)
    elif os.path.lexists(path):
        os.unlink(path)


def reconfigure(run, revision):
    """A new revision of the same settings, then a configuration change: the agent has applied the
    first once it answers the second (the link's messages are handled in order)."""
    d = run.daemon
    revision[0] += 1
    count = d.count('PUT_OV_CONFIG_RESPONSE')
    try:
        d.send_config(revision=revision[0], settings=run.settings)
        d.send(d.message('PUT_OV_CONFIG_REQUEST'))
        d.expect('PUT_OV_CONFIG_RESPONSE', timeout=60, count=count + 1)
        return True
    except (OSError, AssertionError, TimeoutError, RuntimeError):
        return False


# The agent's line for each threats database path the file-check daemon named.
DATABASE_NAMED = b'Got threats database path: '


def name_database(run):
    """The file-check daemon ends the link: the agent connects again, subscribes, and is named its
    threats database once more. Reached once the agent took the path."""
    q = run.quarrox
    named = run.log_count(DATABASE_NAMED)
    with q._cond:
        sock = q._peer
    if sock is not None:
        try:
            sock.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
    deadline = time.monotonic() + 60
    while time.monotonic() < deadline and run.alive():
        if run.log_count(DATABASE_NAMED) > named:
            return True
        time.sleep(0.05)
    return False


def swap_row(run, item, shape, entry, revision, victim):
    """The entry moved aside and the shape put in its place between two operations of the agent
    on it; then the entry put back and the agent's operation done once more. Reached when the
    agent took the operation after the swap; the victim a link points at must stay as it was."""
    aside = entry + '.own-aside'
    os.rename(entry, aside)
    plant(entry, shape, victim)
    try:
        if item.link == 'filecheck':
            reached = name_database(run)
        else:
            reached = reconfigure(run, revision)
        # Settings naming a folder that is not one are refused: the agent ends (102).
        reached = reached or bool(run.link_ended())
    finally:
        clear(entry)
        os.rename(aside, entry)
    if item.link == 'filecheck':
        name_database(run)
    else:
        reconfigure(run, revision)
    with open(victim, 'rb') as f:
        note = '' if f.read() == SECRET else 'written through the link'
    return 0, reached and not note, note


def run_files(run, items, length):
    from quarrox_standin import QuarroxStandin
    db = os.path.join(run.dir, 'threats.db')
    subprocess.run(['sqlite3', db, THREATS_SCHEMA], check=True, capture_output=True)
    victims = os.path.join(run.dir, 'victims')
    os.mkdir(victims, 0o700)
    victim = os.path.join(victims, 'victim')
    with open(victim, 'wb') as f:
        f.write(SECRET)
    os.chmod(victim, 0o600)
    entries = own_entries(run, items)
    run.quarrox = QuarroxStandin(os.path.join(run.dir, 'quarrox.sock'), db)
    # The daemon's fallback names folders of their own, as the daemon's defaults would: settings
    # whose folder is refused fall back to them, and the agent goes on.
    fallback = type(run.settings)()
    fallback.CopyFrom(run.settings)
    for name in ('cache_dir', 'var_lib_dir', 'update_dir'):
        setattr(fallback, name, os.path.join(run.dir, 'fallback', name))
        os.makedirs(getattr(fallback, name))
    run.settings.fallback.CopyFrom(fallback)
    run.start(quarrox=run.quarrox.path)
    run.quarrox.wait_connections(1, timeout=90)
    revision = [run.daemon.revision]
    for item in items:
        entry = db if item.link == 'filecheck' else entries[item.key]
        for shape in shapes_of(item, length):
            run.row(item, shape, lambda: swap_row(run, item, shape, entry, revision, victim), True)


# ---- DNS answers

DNS_TYPES = {'A': 1, 'AAAA': 28, 'SRV': 33}
# The question log line of the DNS stand-in: "<listen address> <name> <type number>".
DNS_QUESTION = re.compile(r'^\S+ (\S+) (\d+)$')


class DnsStandin:
    """The DNS stand-in (dns_responder.py) on the namespace's own 127.0.0.1:53, over UDP and TCP,
    its questions and answers in its log."""

    def __init__(self, directory):
        self.log = os.path.join(directory, 'dns.log')
        self.process = subprocess.Popen(
            [sys.executable, os.path.join(SOURCE, 'tests', 'peers', 'dns_responder.py'), '--listen', '127.0.0.1',
             '--tcp', '--log', self.log, '--flood', str(FLOOD_SECONDS), '--trickle', str(TRICKLE_SECONDS)],
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        deadline = time.monotonic() + 30
        while 'ready' not in self.lines():
            if time.monotonic() > deadline or self.process.poll() is not None:
                raise RuntimeError('the DNS stand-in did not start')
            time.sleep(0.05)

    def lines(self):
        try:
            with open(self.log) as f:
                return f.read().splitlines()
        except OSError:
            return []

    def asked(self):
        """The record types the agent asked for, by name (numbers not known here as they are)."""
        names = {number: name for name, number in DNS_TYPES.items()}
        out = set()
        for line in self.lines():
            m = DNS_QUESTION.match(line)
            if m and not line.startswith('answered'):
                out.add(names.get(int(m.group(2)), 'TYPE%s' % m.group(2)))
        return out

    def answered(self, name, number):
        """The bytes of the answers to that question, or None while it has none."""
        sizes = [int(line.split()[3]) for line in self.lines()
                 if line.startswith('answered %s %d ' % (name, number))]
        return sum(sizes) if sizes else None

    def stop(self):
        self.process.kill()
        self.process.wait()


def run_dns(run, items, length):
    dns = DnsStandin(run.dir)
    run.dns = dns
    try:
        run.start(probe=False)
        for item in items:
            for shape in shapes_of(item, length):
                run.row(item, shape, lambda: dns_row(run, dns, item.name, shape))
    finally:
        run.asked = dns.asked()


def dns_row(run, dns, record_type, shape):
    """The agent told to connect to the servers an SRV name names: the stand-in shapes the answer
    of the row's record type (the SRV answer, or the A or AAAA answer of the target it names).
    Reached once the stand-in answered the agent's question; then the agent connects to the row's
    server (the stand-in ends the session) or gives the attempt up."""
    index = len(run.centrals)
    gate = run.gate('row-%d' % index)
    scenario = run.support.login_session(('ping_until', gate, 0.25, 120), ('close',))
    central = run.support.CentralServer(os.path.join(run.dir, 'central-row-%d' % index), [scenario], linger=30,
                                        accept_timeout=120)
    run.centrals.append(central)
    kind = record_type.lower()
    label = 'abuse-%s-%s-%d' % (kind, shape, central.port)
    question = ('_%s._tcp' % label, 33) if record_type == 'SRV' else ('abuse-%s-%s.test' % (kind, shape),
                                                                        DNS_TYPES[record_type])
    ended = run.log_count(SESSION_ENDED)
    progress, made = run.log_count(CONNECTION_PROGRESS), run.log_count(CONNECTED)
    try:
        answer = run.support.connect_request(run.daemon, central, server='srv/' + label)
        if answer.HasField('error'):
            return 0, False, 'connect refused: ' + answer.error.what
        seconds = 30 + (FLOOD_SECONDS if shape == 'flood' else TRICKLE_SECONDS if shape == 'trickle' else 0)
        deadline = time.monotonic() + seconds
        # The stand-in logs an answer once sent (a flood's and a trickle's at their end).
        while dns.answered(*question) is None and time.monotonic() < deadline and run.alive():
            time.sleep(0.05)
        if dns.answered(*question) is None:
            return 0, False, 'the DNS stand-in was not asked %s %s' % (question[0], record_type)
        # The attempt's end: a session with the row's server, or the agent giving it up.
        while time.monotonic() < deadline and run.alive():
            if central.events('probe') or central.events('closed') or run.log_count(CONNECTION_PROGRESS) > progress:
                break
            time.sleep(0.05)
        connected = run.log_count(CONNECTED) > made
        # The agent's own word that it took the row's name (its log, or the session it made with
        # the row's server), beside the stand-in's.
        if not (run.log_count(label.encode()) or central.events('login')):
            return dns.answered(*question), False, 'the agent did not log the name'
        return dns.answered(*question), True, 'connected' if connected else 'attempt given up'
    finally:
        with open(gate, 'w'):
            pass
        deadline = time.monotonic() + 10
        while central.events('probe') and run.alive() and run.log_count(SESSION_ENDED) <= ended and \
                time.monotonic() < deadline:
            time.sleep(0.05)


# The agent's line at the end of each attempt to connect to a server, made or given up.
CONNECTION_PROGRESS = b'[Connector] on_connected result: '
CONNECTED = CONNECTION_PROGRESS + b'0: '


RUNNERS = {'client': run_client, 'daemon': run_daemon, 'filecheck': run_filecheck, 'server': run_server,
           'network': run_network, 'files': run_files, 'dns': run_dns}

ENTERPRISE_AGENT = '30'
SHOW_MESSAGES = None   # set in main: server_support's config_answer needs the environment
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


def run_group(group, items, length, out):
    directory = tempfile.mkdtemp(prefix='ovagent-abuse-%s-' % group)
    cwd = os.getcwd()
    os.chdir(directory)   # paths a shape names relative to the agent's folder stay in the run's folder
    run = Run(group, directory)
    status = None
    try:
        RUNNERS[group](run, items, length)
    finally:
        status = run.finish()
        os.chdir(cwd)
    with open(out, 'w') as f:
        for row in run.rows:
            f.write(row.to_json() + '\n')
        if run.asked is not None:
            f.write(json.dumps({'asked': sorted(run.asked)}) + '\n')
        f.write(json.dumps({'exit': status}) + '\n')
    if status == 107 and not os.environ.get('ABUSE_KEEP'):
        shutil.rmtree(directory, ignore_errors=True)
    else:
        print('agent run of %s kept in %s' % (group, directory), flush=True)
    return status


def in_dns_namespace(work):
    """The command prefix that runs a command in a network and mount namespace of its own: the
    loopback up, and a resolver file naming the namespace's 127.0.0.1 (where the DNS group's
    stand-in listens) bound over /etc/resolv.conf inside it only."""
    resolv = os.path.join(work, 'resolv.conf')
    with open(resolv, 'w') as f:
        f.write('nameserver 127.0.0.1\n')
    return ['unshare', '-n', '-m', '--propagation', 'private', '--', '/bin/sh', '-c',
            'ip link set lo up && mount --bind "$0" /etc/resolv.conf && exec "$@"', resolv]


def dns_namespace_refused(work):
    """Why the DNS group's namespace cannot be made here ('' when it can)."""
    try:
        probe = subprocess.run(in_dns_namespace(work) + ['true'], capture_output=True, text=True, timeout=60)
    except (OSError, subprocess.TimeoutExpired) as e:
        return str(e)
    return '' if probe.returncode == 0 else (probe.stderr.strip() or 'exit %d' % probe.returncode)


def main(argv):
    global SHOW_MESSAGES
    parser = argparse.ArgumentParser(description='the abuse harness')
    parser.add_argument('--group', action='append', choices=GROUPS)
    parser.add_argument('--all-shapes', action='store_true')
    parser.add_argument('--only', help='only inputs whose key matches this regular expression')
    parser.add_argument('--table', help='also write the table to this file')
    parser.add_argument('--plan', action='store_true')
    parser.add_argument('--results', help=argparse.SUPPRESS)
    args = parser.parse_args(argv)
    from server_support import config_answer
    SHOW_MESSAGES = config_answer(ENTERPRISE_AGENT, showSrvMessages=['1'])
    length = 'all' if args.all_shapes else 'short'
    everything = all_inputs()
    groups = args.group or list(GROUPS)
    if args.plan:
        missing = [i for i in everything if group_of(i) is None or not shapes_of(i, length)]
        for i in missing:
            print('no row for input %s (%s)' % (i.key, i.kind))
        print('%d inputs, %d without rows' % (len(everything), len(missing)))
        return 1 if missing else 0
    selected = [i for i in everything if group_of(i) in groups and (not args.only or re.search(args.only, i.key))]
    if args.results:   # a group's own process
        (group,) = groups
        run_group(group, selected, length, args.results)
        return 0
    if os.geteuid() != 0:
        print('the harness connects as uid %d: root only' % OTHER_UID)
        return 77
    started = time.monotonic()
    work = tempfile.mkdtemp(prefix='ovagent-abuse-results-')
    skipped = []
    why = dns_namespace_refused(work)
    if 'dns' in groups and any(group_of(i) == 'dns' for i in selected):
        if why:
            skipped.append('group dns: skipped, no network and mount namespace of its own (%s)' % why)
            selected = [i for i in selected if group_of(i) != 'dns']
            if not selected:
                print(skipped[0])
                shutil.rmtree(work, ignore_errors=True)
                return 77
    processes = []
    print(oracle.table_header(), flush=True)
    for group in groups:
        if not any(group_of(i) == group for i in selected):
            continue
        out = os.path.join(work, group + '.jsonl')
        command = [sys.executable, os.path.abspath(__file__), '--group', group, '--results', out] + (
            ['--all-shapes'] if args.all_shapes else []) + (['--only', args.only] if args.only else [])
        # Every group where it can (a row that names a host has the agent ask the namespace's
        # resolver, not the host's); the DNS group only there.
        if not why:
            command = in_dns_namespace(work) + command
        processes.append((group, out, subprocess.Popen(command)))
    rows, exits, asked = [], {}, []
    for group, out, p in processes:
        p.wait()
        with open(out) if os.path.exists(out) else open(os.devnull) as f:
            for line in f:
                d = json.loads(line)
                if 'exit' in d:
                    exits[group] = d['exit']
                elif 'asked' in d:
                    asked += d['asked']
                else:
                    rows.append(Row.from_json(line))
    shutil.rmtree(work, ignore_errors=True)
    lines = [oracle.table_header()] + [oracle.table_row(r.input.key, r.shape, r.measure) for r in rows]
    failures = [r for r in rows if oracle.verdict(r.measure) != 'ok']
    gaps = inputs.uncovered(selected, rows) + inputs.unasked(everything, asked)
    summary = ['%d rows, %d failed; %d inputs, %d not covered; %.0f s' % (
        len(rows), len(failures), len(selected), len(gaps), time.monotonic() - started)]
    summary += skipped
    for group, status in sorted(exits.items()):
        if status != 107:
            summary.append('agent of group %s: exit %s at SIGTERM (107 wanted within 10 s)' % (group, status))
    for group, _, _ in processes:
        if group not in exits:
            summary.append('group %s: no result' % group)
    for item, why in gaps:
        summary.append('input %s: %s' % (item.key, why))
    print('\n' + '\n'.join(summary), flush=True)
    if args.table:
        with open(args.table, 'w') as f:
            f.write('\n'.join(lines + [''] + summary) + '\n')
    ok = not failures and not gaps and all(s == 107 for s in exits.values()) and len(exits) == len(processes)
    return 0 if ok else 1


if __name__ == '__main__':
    sys.exit(main(sys.argv[1:]))
