"""The stand-in central server of the soak run, inside the soak's own process.

It uses the sessions and steps of tests/peers/central_standin.py, but decides what each connection
plays when it arrives: the soak's planner (a function of the connection's index) returns the
steps, so a run of any length needs no scenario files. It keeps counts instead of a record file:
the commands received by keyword, the steps that went wrong, and for every queued report the
times it came and the times it was accepted (report_acceptance.py: which came again after an
ACCEPTED the agent had read, and which after one it may not have read).

Import this module before anything else loads OpenSSL (central_standin configures the GOST
engine for this process).

Steps added to the stand-in's own:
  ('barrier',)                        PING and its PONG: the agent has handled everything before
  ('offer_update', product, revision, tag, files, path, chunk, cut)
                                      SNF_UPDATE; the file at path is the offer's own (read and
                                      removed now, kept by product and revision); the agent's
                                      ARQ_UPDATE of that revision, in this session or a later one,
                                      gets it in pieces of chunk bytes; cut: the connection drops
                                      inside the body of the second piece (or of the first when
                                      there is one)
  ('sftp_read', path, size)           INIT, OPEN, READs of size bytes until the end, CLOSE through
                                      the REAL back-end; records 'sftp_read' with the bytes read
  ('sysinfo', [seconds])              SYSINFO START, then read until its result (OK, FAIL, STOP)
                                      or for at most that long; once the session withheld a
                                      report's ACCEPTED the order counts as held back at once
                                      (the agent writes nothing more of its commands on that
                                      channel until the answer), one without a result otherwise
                                      as without a result
  ('cut_command', keyword, size, params)
                                      a command with those parameters whose body of size bytes
                                      stops half-way, then the connection drops (for SFTP a
                                      back-end the agent serves, so the body is what is cut)
  ('await_scan_end', seconds)         serve until an ISCANSTATE DONE or FAILED comes (at most
                                      that long)
  ('settle_scan',)                    order scans until one ends DONE (a busy refusal or a failure
                                      is ordered again 3 s later)
  ('drain_reports', quiet)            serve until no report came for quiet seconds
  ('mark', event)                     records the event (the soak counts them)
"""

import errno
import os
import random
import socket
import struct
import sys
import threading
import time
import traceback
from collections import Counter

PEERS = os.path.join(os.environ['AGENT_SOURCE_DIR'], 'tests', 'peers')
sys.path.insert(0, PEERS)
import central_standin as cs  # noqa: E402  (first: the GOST engine's configuration)
import c2s_wire  # noqa: E402
import central_hostwatch  # noqa: E402
import central_updates  # noqa: E402
from central_roads import receive_until  # noqa: E402
from report_acceptance import Acceptances  # noqa: E402
import soak_checks  # noqa: E402

SESSION_ERRORS = (cs.Unexpected, TimeoutError, c2s_wire.WireError, ValueError, OSError)
READ_FLAGS = central_hostwatch.FXF_READ
OFFERS_KEPT = 32   # update offers kept for a download request that comes in a later session


def bind_outside_ephemeral(sock, attempts=100):
    """Binds to a loopback port outside the range the system hands out to connecting sockets and
    to port 0: while the server is gone its port stays free for it, neither taken by another
    program's listener nor by the agent's own connection attempt (a connection to itself)."""
    with open('/proc/sys/net/ipv4/ip_local_port_range') as f:
        low, high = (int(x) for x in f.read().split())
    first, last = (max(1024, low - 12000), low - 1) if low > 11024 else (high + 1, 65535)
    rng = random.Random()
    for _ in range(attempts):
        try:
            sock.bind(('127.0.0.1', rng.randint(first, last)))
            return
        except OSError as e:
            if e.errno != errno.EADDRINUSE:
                raise
    raise OSError(errno.EADDRINUSE, 'no free port outside the ephemeral range')


class Central:
    """One listening address; one session at a time, played from the planner's steps."""

    def __init__(self, pki, sign_tool, password, planner):
        self.pki = pki
        self.sign_tool = sign_tool
        self.password = password
        self.planner = planner
        self.recorded = None          # the last good signature (the stand-in's replay mode)
        self.linger = 1.0
        self.cond = threading.Condition()
        self.connections = 0          # sessions accepted
        self.ended = 0                # sessions over
        self.received = Counter()     # keyword -> commands the agent sent
        self.events = Counter()       # record event -> count
        self.problems = []            # the last texts of steps that went wrong
        self.acceptances = Acceptances()
        self.reports = self.acceptances.reports  # report text -> [times received, times accepted]
        self.scan_states = Counter()  # ISCANSTATE state -> count
        # SYSINFORC OK, FAIL or STOP, or HELD_BACK or NO_RESULT -> count
        self.sysinfo_results = Counter()
        self.cuts = Counter()         # keyword of the command whose body a cut broke off -> count
        self.scan_reasons = Counter()  # ISCANSTATE FAILED reason -> count
        self.offers = {}              # (product, revision) -> file, piece size, cut (the last OFFERS_KEPT)
        self.unknown_downloads = 0    # ARQ_UPDATE of a revision not offered (or no longer kept)
        self.step_seconds = Counter()  # step (with the keyword of a command it sends) -> seconds in all
        self.step_counts = Counter()
        self.listener = None
        self.port = 0
        self._stopping = False
        self.open()
        self._thread = threading.Thread(target=self._serve, daemon=True)
        self._thread.start()

    @property
    def address(self):
        return '127.0.0.1:%d' % self.port

    def certificate(self):
        with open(os.path.join(self.pki, 'central.crt'), 'rb') as f:
            return f.read()

    # ---- the listening socket: closed, the server is gone and connections are refused

    def open(self):
        listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        if self.port:
            # The port comes back once the sessions of the last listener have let go of it: a
            # session still ending (its socket in close-wait or closing) can hold it a while.
            deadline = time.monotonic() + 60
            while True:
                try:
                    listener.bind(('127.0.0.1', self.port))
                    break
                except OSError as e:
                    if e.errno != errno.EADDRINUSE or time.monotonic() > deadline:
                        listener.close()
                        raise
                    time.sleep(0.5)
        else:
            bind_outside_ephemeral(listener)
        listener.listen(8)
        listener.settimeout(0.2)
        self.port = listener.getsockname()[1]
        with self.cond:
            self.listener = listener

    def close(self):
        with self.cond:
            listener, self.listener = self.listener, None
        if listener is not None:
            listener.close()

    def stop(self):
        self._stopping = True
        self.close()
        self._thread.join(timeout=30)

    # ---- waiting

    def wait(self, predicate, timeout):
        deadline = time.monotonic() + timeout
        with self.cond:
            while not predicate():
                left = deadline - time.monotonic()
                if left <= 0:
                    return False
                self.cond.wait(min(left, 0.2))
            return True

    # ---- the record the sessions write

    def write_record(self, fields):
        event = fields.get('event')
        with self.cond:
            self.events[event] += 1
            self.acceptances.record(fields)
            if event == 'received':
                keyword = fields.get('keyword')
                self.received[keyword] += 1
                if keyword == 'ISCANSTATE' and fields.get('params'):
                    state = fields['params'][0]
                    self.scan_states[state] += 1
                    if state == 'FAILED' and len(fields['params']) > 2:
                        self.scan_reasons[fields['params'][2]] += 1
            elif event == 'cut':
                self.cuts[fields.get('keyword')] += 1
            elif event in ('unexpected', 'tls_failed'):
                self.problems = (self.problems + ['%s: %s' % (event, fields.get('text'))])[-20:]
            self.cond.notify_all()

    # ---- serving

    def _serve(self):
        while not self._stopping:
            with self.cond:
                listener = self.listener
            if listener is None:
                time.sleep(0.1)
                continue
            try:
                sock, _ = listener.accept()
            except (socket.timeout, OSError):
                continue
            sock.settimeout(None)
            with self.cond:
                index = self.connections
                self.connections += 1
                self.cond.notify_all()
            try:
                self._play(cs.Session(self, sock, index), self.planner(index))
            except Exception as e:  # noqa: BLE001 - a fault of the soak itself ends this session only
                traceback.print_exc()
                self.write_record({'event': 'unexpected', 'text': 'soak fault: %r' % e})
                sock.close()
            finally:
                with self.cond:
                    self.ended += 1
                    self.cond.notify_all()

    def _play(self, session, steps):
        try:
            for step in steps:
                began = time.monotonic()
                try:
                    STEPS[step[0]](session, *step[1:])
                finally:
                    name = step[0] if step[0] not in ('send', 'line', 'body') else '%s %s' % (
                        step[0], str(step[1]).split(' ')[0])
                    with self.cond:
                        self.step_seconds[name] += time.monotonic() - began
                        self.step_counts[name] += 1
        except cs.Closed as e:
            session.record('closed', text=str(e))
        except SESSION_ERRORS as e:
            session.record('unexpected', text='%s: %s' % (type(e).__name__, e))
        finally:
            try:
                session.sock.close()
            except OSError:
                pass


# ---- the soak's steps

def step_barrier(session):
    session.send('PING', 'soak')
    receive_until(session, 'PONG')


def step_offer_update(session, product, revision, tag, files, path, chunk, cut):
    """The offer; the agent's download request is answered whenever it comes (answer_download)."""
    with open(path, 'rb') as f:
        data = f.read()
    os.unlink(path)
    offers = session.server.offers
    with session.server.cond:
        offers[(product, revision)] = (data, chunk, cut)
        while len(offers) > OFFERS_KEPT:
            del offers[next(iter(offers))]
    central_updates.step_update_offer(session, product, revision, tag, files)


def answer_download(session, command):
    """ARQ_UPDATE: the last offer's file in pieces, each after the agent's ACK_RANGE of the one
    before (answer_ack_range), or the connection drops inside the body of its second piece (the
    first when there is one only) when the offer is to be cut. No reading here: a handler that
    read on its own would take the commands that the step it was called from waits for."""
    session.record('update_request')
    params = command.texts()
    try:
        revision = int((command.body or b'').split(b' ', 1)[0])
    except ValueError:
        revision = None
    with session.server.cond:
        offer = session.server.offers.get((params[0] if params else '', revision))
        if offer is None:
            session.server.unknown_downloads += 1
            return
    data, chunk, cut = offer
    pieces = [data[at:at + chunk] for at in range(0, len(data), chunk)] or [b'']
    session.download = (pieces, 0, min(1, len(pieces) - 1) if cut else None)
    send_piece(session)


def answer_ack_range(session, command):
    if getattr(session, 'download', None) is not None:
        send_piece(session)


def send_piece(session):
    pieces, index, cut_at = session.download
    session.download = None if index + 1 == len(pieces) else (pieces, index + 1, cut_at)
    if index == cut_at:
        session.download = None
        cut_body(session, 'SRS_UPDATE', pieces[index], 'I')
    session.send_body('SRS_UPDATE', pieces[index], 'L' if index + 1 == len(pieces) else 'I')


def cut_body(session, keyword, body, *params):
    data = c2s_wire.build(keyword, params, sequence=session.sent, body=body)
    session._write(data[:len(data) - len(body) // 2])
    session.record('cut', keyword=keyword)
    raise cs.Closed('cut inside ' + keyword)


def step_cut_command(session, keyword, size, params=('cut',)):
    if keyword == 'SFTP':
        # The start of an SFTP OPEN of a long path: the agent takes the header and waits for the body.
        body = struct.pack('>IBII', size - 4, central_hostwatch.FXP_OPEN, 1, size - 13) + b'a' * (size - 13)
    else:
        body = os.urandom(size)
    cut_body(session, keyword, body, *params)


def step_sftp_read(session, path, size):
    peer = central_hostwatch.SftpPeer(session, 'REAL')
    peer.init()
    string = central_hostwatch.string
    handle = peer.expect(central_hostwatch.FXP_OPEN, string(path) + struct.pack('>II', READ_FLAGS, 0),
                         central_hostwatch.FXP_HANDLE).string()
    done = 0
    while True:
        kind, reader = peer.exchange(central_hostwatch.FXP_READ,
                                     string(handle) + struct.pack('>QI', done, size))
        if kind != central_hostwatch.FXP_DATA:
            break
        done += len(reader.string())
    peer.expect(central_hostwatch.FXP_CLOSE, string(handle), central_hostwatch.FXP_STATUS)
    session.record('sftp_read', size=done)


def step_sysinfo(session, seconds=10):
    """SYSINFO START, then serve until its result (OK, FAIL or STOP) or for at most that long; no
    longer than until a report is withheld, as no result can come after it."""
    session.send('SYSINFO', 'START')
    deadline = time.monotonic() + seconds
    while True:
        left = deadline - time.monotonic()
        held = getattr(session, 'report_held', False)
        if held or left <= 0:
            session.record('sysinfo_held_back' if held else 'sysinfo_no_result')
            with session.server.cond:
                session.server.sysinfo_results[soak_checks.HELD_BACK if held else soak_checks.NO_RESULT] += 1
            return
        try:
            command = session.receive(left)
        except TimeoutError:
            continue
        session.serve_ready(command)
        params = command.texts()
        if command.name == 'SYSINFORC' and params and params[0] in ('OK', 'FAIL', 'STOP'):
            session.record('sysinfo', status=params[0])
            with session.server.cond:
                session.server.sysinfo_results[params[0]] += 1
            return


def step_await_scan_end(session, seconds):
    deadline = time.monotonic() + seconds
    while True:
        left = deadline - time.monotonic()
        if left <= 0:
            raise TimeoutError('no end of the scan in %g s' % seconds)
        command = session.receive(left)
        session.serve_ready(command)
        params = command.texts()
        if command.name == 'ISCANSTATE' and params and params[0] in ('DONE', 'FAILED') and \
                (len(params) < 3 or params[2] != 'busy'):
            return


def step_mark(session, event):
    session.record(event)


def step_settle_scan(session, seconds=150):
    """Orders scans until one ends DONE: after a refusal as busy or a failure, again 3 s later."""
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        session.send('OVSCAN', 'OvScanPaths /srv/soak ScanInteractive 1', '0')
        while True:
            command = session.receive(max(0.1, deadline - time.monotonic()))
            session.serve_ready(command)
            params = command.texts()
            if command.name == 'ISCANSTATE' and params and params[0] == 'DONE':
                return
            if command.name == 'ISCANSTATE' and params and params[0] == 'FAILED':
                break
        cs.central_roads.step_pause(session, 3)
    raise TimeoutError('no scan ended DONE in %g s' % seconds)


def step_drain_reports(session, quiet):
    last = (time.monotonic(), session.reports)
    while True:
        if session.reports != last[1]:
            last = (time.monotonic(), session.reports)
        left = last[0] + quiet - time.monotonic()
        if left <= 0:
            return
        try:
            session.serve_ready(session.receive(left))
        except TimeoutError:
            return


def marking_held(answer):
    """The report handler, noting in the session when it withholds the ACCEPTED: the agent's
    commands of that channel (all but the update transfer) then wait behind the report until the
    session ends."""
    def serve(session, command):
        if session.accept_reports is not None and session.accept_reports <= 0:
            session.report_held = True
        answer(session, command)
    return serve


for _keyword in cs.central_reports.REPORT_KEYWORDS:
    cs.READY_HANDLERS[_keyword] = marking_held(cs.READY_HANDLERS[_keyword])
cs.READY_HANDLERS['ARQ_UPDATE'] = answer_download
cs.READY_HANDLERS['ACK_RANGE'] = answer_ack_range
STEPS = dict(cs.STEPS)
STEPS.update({'barrier': step_barrier, 'offer_update': step_offer_update, 'sftp_read': step_sftp_read,
              'sysinfo': step_sysinfo, 'cut_command': step_cut_command, 'await_scan_end': step_await_scan_end,
              'drain_reports': step_drain_reports, 'settle_scan': step_settle_scan,
              'mark': step_mark})
