"""One agent under the stand-in peers for a group's rows: its probes (a root client, the server's
PING, the allocator asked for its heap), what it keeps, and each row judged by the oracle."""

import json
import os
import shutil
import signal
import subprocess
import threading
import time

import inputs
import oracle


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
        # The files group's watch of the host: (paths, own) for oracle.host_changes, and the last
        # row judged with the host as it was then (judge_host_late).
        self.host_watch = None
        self.host_judged = None
        # When the agent last came up (start): a row's probes are judged from then on.
        self.started = 0.0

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
        self.started = time.monotonic()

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

    def host_now(self):
        """The host's entries the rows must leave as they are; None where the group watches none."""
        return None if self.host_watch is None else oracle.host(self.host_watch[0])

    def host_changes(self, before, after):
        return oracle.host_changes(before, after, self.host_watch[1], self.dir)

    def judge_host_late(self, now):
        """What changed on the host since the last row was judged (the agent's timers act after a
        row too) is that row's."""
        if self.host_judged is None or now is None:
            return
        row, then = self.host_judged
        self.host_judged = None
        late = self.host_changes(then, now)
        if late:
            m = row.measure
            row.measure = m._replace(host=(m.host + '; ' if m.host else '') + late + ' (seen after the row)')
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
        """Runs action() -> (bytes sent, reached, note[, the administrator's entries the agent did
        not use as they are]) and judges it. link_end_ok: the agent may end its daemon link over the
        row (and is started again after it)."""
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
        host = self.host_now()
        self.judge_host_late(host)
        t0 = time.monotonic()
        try:
            sent, reached, note, *unused = action() if alive else (0, False, 'agent gone before')
        except Exception as e:   # the stand-in's side failed: the shape did not reach the agent
            sent, reached, note, unused = 0, False, 'harness: %s' % e, []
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
        latency = self.root.worst(max(t0, self.started))
        server = self.server_latency(max(t0, self.started))
        latency = None if latency is None or server is None else max(latency, server)
        if restart:
            latency = 0.0 if latency is None else latency
        after = self.kept()
        lost = self.lost(item, kept, after, log0)
        host_after = self.host_now()
        changed = ([self.host_changes(host, host_after)] if host is not None else []) + unused
        changed = '; '.join(x for x in changed if x)
        bound = oracle.SANITIZED_LATENCY if self.heap.sanitized else oracle.LATENCY
        m = oracle.Measure(sent, peak, back, self.log_size() - log0, seconds, latency, alive, reached, note, lost,
                           bound, changed)
        row = Row(item, shape, m)
        self.rows.append(row)
        self.last_judged = (row, after, log0)
        self.host_judged = None if host_after is None else (row, host_after)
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
        self.judge_host_late(self.host_now())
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
