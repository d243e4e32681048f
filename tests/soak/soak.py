#!/usr/bin/env python3
"""Soak run: the real agent program through compressed weeks of work under the stand-in
configuration daemon, central server (soak_central.py) and file-check daemon (soak_peers.py), then
compared with itself after the first stretch of the run.

Per hour of run (the counts scale with the run's length):
- about 1,000 server connections played one after the other, each of one kind: a ready session
  that ends with STOP, with a violation, with a plain close or with the link dropped inside a
  command's body; a refused login; a goaway; the server gone for a while (refused connections).
  Every disconnection is followed by the daemon's connect request, which starts the next session
  at once; the server accepts all, some or none of the queued reports of a session;
- about 10,000 orders, 13 on average per ready session (more while the run is behind):
  configuration and schedule changes, instant jobs, scans and breaks, update offers (each with a
  file of its own) and their transfers (some cut inside a piece), server and administrator
  messages, station control, file-service listings and big reads, support reports (a stand-in
  script at the agent's path, which succeeds), pings; the link dropped inside the body of a
  MESSAGE, CONFIG or SFTP command (to a back-end the agent serves) the agent took at its header;
- about 200 scans that reach the file-check stand-in (a scan is ordered while they are behind and
  none is running there), some answered late, cut, or never answered;
- about 500 local client sessions on a fixed timetable (up to 8 at once to make up for pauses),
  a fifth of which ask for pages of every notification and never read the answers;
- threats from the daemon all along (queued VIRUS reports, each with an object of its own), a
  schedule that runs two jobs every minute, SIGHUP now and then, and the state folder on a small
  file system of its own that fills up and empties again;
- once, after 20 % of the run, SIGTERM while reports are queued (the server gone, threats just
  sent), and a new agent over the same state folders.
The state folder's file system, the file service's var root and the support script live in a
mount namespace of the soak's own, held by a process of its own so that they outlive an agent
that ends (without one, those parts are skipped).

It prints the agent's figures (resident size, descriptors, threads, zombies, live children,
stored queue, state file, reports the server received, accepted, still queued and dropped by the
queue's bound) at the start and at two quiet points (no server session, no local client, no scan
running, the file-check link up): after the first 30 % of the run and at the end. It fails unless
(soak_checks.py):
- the resident size grew by at most soak_checks.SLOPE_BOUND KiB an hour over the second half of
  the run (least squares over the 15-second samples; the slope is printed; a second half of less
  than half an hour is not judged);
- descriptors and threads are the same at the end as at 30 %; the agent has no child at the end,
  live or zombie; the state file is below STATE_FILE_BOUND;
- at the restart the agent exited with the status of SIGTERM, every report queued then was in
  the stored queue and came exactly once after it, accepted;
- no start or end record, job result or threat report came again after an ACCEPTED the agent had
  read, nor again on the connection of its ACCEPTED (one whose ACCEPTED was lost with a session
  cut before the agent showed it had read it comes again, as it should: report_acceptance.py),
  and every threat report not accepted is still queued or counted as dropped;
- every support report order had its result within its wait, unless its session had withheld a
  report's ACCEPTED before it, and some order had its OK;
- the agent's log shows none of the signs that the run did not play what it says;
- the agent answers a PING and a daemon request.
The summary gives what the run reached against the counts above, and how long each kind of
connection took in its phases (connect, play, release).

  soak.py --minutes M | --hours H [--seed N] [--keep DIR]

Environment (as the integration tests): AGENT_BINARY, AGENT_SOURCE_DIR, AGENT_SCHEMA_PYTHON_DIR,
CENTRAL_SIGN_TOOL.
"""

import os
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import soak_central  # noqa: E402  (first: it configures OpenSSL's GOST engine for this process)

sys.path.insert(0, os.environ['AGENT_SCHEMA_PYTHON_DIR'])
sys.path.insert(0, os.path.join(os.environ['AGENT_SOURCE_DIR'], 'tests', 'integration'))
import argparse  # noqa: E402
import hashlib  # noqa: E402
import random  # noqa: E402
import re  # noqa: E402
import shutil  # noqa: E402
import signal  # noqa: E402
import subprocess  # noqa: E402
import tempfile  # noqa: E402
import threading  # noqa: E402
import time  # noqa: E402
import traceback  # noqa: E402
from collections import Counter  # noqa: E402

import cache_decode  # noqa: E402
import cache_pb2  # noqa: E402
from google.protobuf import text_format  # noqa: E402
import schema_pb  # noqa: E402
from central_requests import EPOCH_TICKS, TICKS_PER_SECOND  # noqa: E402
from server_support import OWN_SECTIONS_EMPTY, PASSWORD, STATION, config_body, pki  # noqa: E402
from scheduler_integration_test import schedule  # noqa: E402
from setrond_standin import Standin, make_settings  # noqa: E402
from soak_peers import Clients, SoakQuarrox  # noqa: E402
import soak_checks  # noqa: E402
from tools import REQUIRED_NOTE, tools_required  # noqa: E402

# Per hour of run: server connections, server orders, scans through the file-check daemon, local
# client sessions. A fifth of the connections end before the ready session (refused, goaway):
# the others carry ORDERS / (0.8 * SESSIONS) orders on average, more while the run is behind.
SESSIONS, ORDERS, SCANS, CLIENTS = 1000, 10000, 200, 500
ORDERS_PER_SESSION = 13
STATE_FILE_BOUND = 8 << 20
WARM_UP = 0.3   # the part of the run after which the first figures are taken
RSS_SAMPLE = 15  # seconds between two samples of the resident size
STATE_FS_SIZE = '16m'
RESTART_AT = 0.2   # the part of the run after which the agent is ended with SIGTERM and started again
RESTART_THREATS = 12  # threats queued while the server is gone, just before the SIGTERM
# The support report script at the agent's path (in the soak's mount namespace): a progress line,
# a small archive at the path it is given, success.
SUPPORT_SCRIPT_PATH = '/opt/zelvor/bin/support-report.sh'
SUPPORT_SCRIPT = '''#!/bin/sh
echo 50 >&$COM_ZELVOR_PROGRESS_FD
tar czf "$1" -C /opt/zelvor/bin support-report.sh
'''
TIMEOUT = 90
BASES, WORDS = '10-zlvbases', 'AGENT,FL:OVSUITE,COMP,CRYPT'
APP_VORREL, APP_LINUX_SKARN, SKARN_PID = 2, 201, 4242
THREAT_PREFIX = soak_checks.THREAT_PREFIX
DROPPED = re.compile(rb'Report queue is full, reports dropped: [0-9]+ \(since start: ([0-9]+)\)')
THREAT_NAME = re.compile(re.escape(THREAT_PREFIX) + '[0-9]{6}')
RUN_ID = re.compile(rb' 36 [0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12} ')
STATION_ATTRIBUTES = b'GEN.StationID=st-1\nGEN.StationName=soak\nGEN.StationAddress=198.51.100.7\n'
EVERY_MINUTE = schedule([
    ('501', 1, {'Class': 'log_job_t', 'Name': 'Minute log', 'Log': 'soak minute'}, 'every_N_mins_job_t',
     {'Every': 1}),
    ('502', 1, {'Class': 'run_job_t', 'Name': 'Minute run', 'Path': '/bin/true', 'Args': '', 'Synchronous': True},
     'every_N_mins_job_t', {'Every': 1}),
])
SESSION_KINDS = ('stop', 'violation', 'close', 'cut', 'refused', 'goaway', 'gone')
SESSION_WEIGHTS = (40, 10, 10, 10, 10, 10, 10)
GOAWAY_REASONS = (('Expired',), ('Blocked', 'from', '198.51.100.0/24'), ('Server', 'overloaded'),
                  ('Already', 'logged', 'in'))


def message(name, **fields):
    m = schema_pb.message_class(name)()
    for key, value in fields.items():
        setattr(m, key, value)
    return m


class Soak:
    def __init__(self, seconds, seed, work):
        self.seconds = seconds
        self.hours = seconds / 3600.0
        self.rng = random.Random(seed)
        self.work = work
        self.sent_threats = []
        self.orders = 0
        self.order_kinds = {}
        self.kinds = {}
        self.sighups = 0
        self.fills = 0
        self.revision = 1
        self.last_scan = 0.0
        self.began = None             # the monotonic time the run's pacing counts from
        self.next_kind = None
        self.notes = []
        self.refused_connects = []    # the texts of connect requests answered with an error
        self.durations = {}           # session kind -> seconds spent in all
        self.phases = {}              # session kind -> seconds in all to connect, to play, to let go
        self.rss_samples = []  # (seconds since the start, process id, KiB), every RSS_SAMPLE seconds
        self.filling = threading.Event()   # set once the file system is no longer filled
        os.makedirs(os.path.join(work, 'bases'))
        self.settings = make_settings(work, log=os.path.join(work, 'agent.log'), log_level='Info')
        self.settings.virus_base_dir = os.path.join(work, 'bases')
        self.state_dir = self.settings.var_lib_dir
        self.quarrox = SoakQuarrox(os.path.join(work, 'quarrox.sock'), os.path.join(work, 'threats.db'), seed)
        subprocess.run(['sqlite3', os.path.join(work, 'threats.db'),
                        'CREATE TABLE threat (threat_id INTEGER PRIMARY KEY, moment, sha1, owner_uid, owner_user, '
                        'remote_ip, remote_user, remote_domain, sha256); CREATE TABLE history (history_id INTEGER '
                        'PRIMARY KEY, threat_id INTEGER, moment, origin, origin_pid, event, scanreport, '
                        'neutralized, error_code, error_what);'], check=True)
        self.central = soak_central.Central(pki(), os.environ['CENTRAL_SIGN_TOOL'], PASSWORD, self.plan)
        # The reports whose texts name one report only: their repeats are judged.
        self.central.acceptances.unique = soak_checks.judged
        self.daemon = None
        self.clients = None
        self.queue_text = b''
        self.start_figures = None
        self.mount_namespace = False
        self.holder = None            # the process that holds the soak's mount namespace
        self.stopping = False
        self.restart_failures = []
        self.restart_notes = []
        self.slope = None             # (KiB an hour, bound, failure) once checked

    # ---- the agent

    def start(self):
        self.make_namespace()
        self.start_agent()
        self.start_figures = self.settled_figures()
        print('start figures: %s' % figures_text(self.start_figures), flush=True)
        self.clients = Clients(self.settings.client_socket_path, CLIENTS, self.rng.random())

    def make_namespace(self):
        """A mount namespace of the soak's own, held by a process that only sleeps, so that its
        file systems outlive an agent that ends: the state folder on a small file system, the file
        service's var root with a big file and a big folder, and the support script at the
        agent's path, all seen by no one else."""
        probe = subprocess.run(['unshare', '-m', '--propagation', 'private', '--', 'true'], capture_output=True)
        if probe.returncode != 0:
            if tools_required():
                raise RuntimeError('no mount namespace can be made here' + REQUIRED_NOTE)
            self.notes.append('no mount namespace: the full-disk part, the file service\'s var root and '
                              'the support script are skipped')
            return
        script = os.path.join(self.work, 'support-report.sh')
        with open(script, 'w') as f:
            f.write(SUPPORT_SCRIPT)
        ready = os.path.join(self.work, 'namespace-ready')
        self.holder = subprocess.Popen(
            ['unshare', '-m', '--propagation', 'private', '--', '/bin/sh', '-c',
             'set -e; mount -t tmpfs -o size=%s,mode=0700 soak-state "$1"; mkdir -p /var/opt; '
             'mount -t tmpfs -o size=64m soak-var /var/opt; mkdir -p /var/opt/zelvor/soak/many; '
             'head -c 4M /dev/urandom > /var/opt/zelvor/soak/big.bin; cd /var/opt/zelvor/soak/many; '
             'i=0; while [ $i -lt 2000 ]; do : > entry-$i; i=$((i + 1)); done; cd /; '
             'mount -t tmpfs -o mode=0755 soak-opt /opt; mkdir -p %s; cp "$2" %s; chmod 0755 %s; '
             ': > "$3"; exec sleep 1000000' % (STATE_FS_SIZE, os.path.dirname(SUPPORT_SCRIPT_PATH),
                                               SUPPORT_SCRIPT_PATH, SUPPORT_SCRIPT_PATH),
             'sh', self.state_dir, script, ready], stdin=subprocess.DEVNULL)
        deadline = time.monotonic() + TIMEOUT
        while not os.path.exists(ready):
            if self.holder.poll() is not None or time.monotonic() > deadline:
                raise AssertionError('the soak\'s mount namespace could not be made')
            time.sleep(0.1)
        self.mount_namespace = True

    def start_agent(self):
        """The agent (in the soak's mount namespace when there is one) up to its first daemon
        round trip."""
        d = Standin(os.environ['AGENT_BINARY'], self.settings, capture_stderr=False, stderr=subprocess.DEVNULL)
        d.quarrox_socket_path = self.quarrox.path
        d.install_place = True
        argv = None
        if self.holder is not None:
            d.agent = 'nsenter'
            argv = ['-t', str(self.holder.pid), '-m', '--', os.environ['AGENT_BINARY']]
        # The agent loads the GOST engine itself: this process's configuration stays here.
        conf = os.environ.pop('OPENSSL_CONF', None)
        try:
            d.start(argv=argv)
        finally:
            if conf is not None:
                os.environ['OPENSSL_CONF'] = conf
        self.daemon = d
        d.expect('GET_CONFIG_REQUEST', timeout=TIMEOUT)
        info = message('zl.UpdateInfo', use_global_system=False)
        d.send(d.message('UPDATE_NOTIFICATION', update_info=info))
        skarn = message('zl.AppInfo', app=APP_LINUX_SKARN, pid=SKARN_PID)
        generic = skarn.Extensions[schema_pb.extension('zl.generic_info')]
        generic.exe_path, generic.uid = '/opt/zelvor/bin/skarn', 0
        engine = message('zl.AppInfo', app=APP_VORREL, pid=77)
        vr = engine.Extensions[schema_pb.extension('zl.vr_info')]
        vr.core_engine_version, vr.core_fingerprint = '11.21', b'fp'
        d.send(d.message('APPINFO_NOTIFICATION', appinfo=[skarn, engine]))
        self.daemon_round_trip()

    def namespace_pid(self):
        """A process in the namespace the agent's files are seen in."""
        return self.holder.pid if self.holder is not None else self.daemon.pid

    def daemon_round_trip(self):
        """A daemon request answered: the agent has handled every message sent before."""
        count = self.daemon.count('PUT_OV_CONFIG_RESPONSE') + 1
        self.daemon.send(self.daemon.message('PUT_OV_CONFIG_REQUEST'))
        self.daemon.expect('PUT_OV_CONFIG_RESPONSE', timeout=TIMEOUT, count=count)

    def in_namespace(self, script):
        return subprocess.run(['nsenter', '-t', str(self.namespace_pid()), '-m', '--', '/bin/sh', '-c', script],
                              capture_output=True, timeout=TIMEOUT)

    def connect_request(self):
        c = message('zl.OVConnection', server=self.central.address, certificate=self.central.certificate(),
                    login=STATION, password=PASSWORD)
        count = self.daemon.count('CONNECT_TO_OV_RESPONSE') + 1
        self.daemon.send(self.daemon.message('CONNECT_TO_OV_REQUEST', ov_data=c))
        answer = self.daemon.expect('CONNECT_TO_OV_RESPONSE', timeout=TIMEOUT, count=count)
        if answer.HasField('error'):
            self.refused_connects.append(answer.error.what)
            return False
        return True

    def threat(self):
        """One threat from the file monitor: a VIRUS report with an object of its own."""
        name = '%s%06d' % (THREAT_PREFIX, len(self.sent_threats))
        self.sent_threats.append(name)
        threat = message('zl.FileThreat', detection_time=1, uid=0)
        event = threat.history.add()
        event.event, event.event_time, event.origin, event.origin_pid = 1, 1, APP_LINUX_SKARN, SKARN_PID
        event.report.object = name.encode()
        virus = event.report.virus.add()
        virus.type, virus.name = 1, 'EICAR Test File (NOT a Virus!)'
        self.daemon.send(self.daemon.message('THREATS_NOTIFICATION', threat=[threat]))

    # ---- what each connection plays

    def preamble(self, accept):
        return [('road', 'login', 3, 63, WORDS)] + OWN_SECTIONS_EMPTY + [
            ('answer_with', 'GETCONFIG', '30',
             [('body', 'CONFIG', config_body(showSrvMessages=['1']), '41', '30')]),
            ('answer_with', 'GETMYSCHEDULE', None, [('line', 'SCHEDULE ' + EVERY_MINUTE)]),
            ('accept_reports', accept)]

    def plan(self, index):
        kind, self.next_kind = self.next_kind or 'short', None
        handshake = soak_central.cs.handshake
        if kind == 'refused':
            return handshake(3, 63, WORDS) + [('expect', 'START'), ('challenge',), ('login',),
                                              ('goaway', 'Authorization', 'failed'), ('close',)]
        if kind == 'goaway':
            return handshake(3, 63, WORDS) + [('expect', 'START'), ('challenge',), ('login',),
                                              ('goaway',) + self.rng.choice(GOAWAY_REASONS), ('close',)]
        accept = self.rng.choice((None, None, None, 0, 1, 3))
        if kind == 'settle':
            body = [('accept_reports', None), ('settle_scan',), ('drain_reports', 3)]
        elif kind == 'drain':
            body = [('accept_reports', None), ('drain_reports', 3)]
        elif kind == 'short':
            body = [('accept_reports', None)]
        else:
            body = []
            for _ in range(self.orders_for_session()):
                body += self.order()
        body.append(('barrier',))
        if kind == 'settle':
            body.append(('mark', 'settled'))
        ending = {
            'violation': [('line', 'VIOLATION Please try later')],
            'close': [('close',)],
            'cut': [self.cut_command()],
        }.get(kind, [('send', 'STOP'), ('await', 'STOP'), ('close',)])
        return self._load(self.preamble(accept) + body + ending)

    def cut_command(self):
        """A command the agent takes at its header and whose body the link drops half-way."""
        n = self.orders
        keyword, params = self.rng.choice((
            ('MESSAGE', ('soak-cut-%d' % n, 'Subject', 'Text', '35', str(EPOCH_TICKS + 1700000000 * TICKS_PER_SECOND))),
            ('SFTP', ('REAL',)),
            ('CONFIG', ('41', '30'))))
        return ('cut_command', keyword, 65536, params)

    @staticmethod
    def _load(listed):
        steps = []
        for step in listed:
            if step[0] == 'road':
                steps += soak_central.cs.handshake(*step[2:]) + soak_central.cs.central_roads.ROADS[step[1]]()
            else:
                steps.append(step)
        return steps

    def orders_for_session(self):
        count = self.rng.randint(ORDERS_PER_SESSION // 2, ORDERS_PER_SESSION * 3 // 2)
        if self.began is not None:
            behind = int(ORDERS * (time.monotonic() - self.began) / 3600.0) - self.orders
            count += max(0, min(behind, ORDERS_PER_SESSION))
        return count

    def order(self):
        """The steps of one server order, by weight."""
        now = time.monotonic()
        if self.scan_due(now):
            self.last_scan = now
            return self.count_order('scan', [('send', 'OVSCAN', 'OvScanPaths /srv/soak ScanInteractive 1', '0')])
        kinds = {'config': 8, 'schedule': 5, 'job': 8, 'break': 3, 'update': 5, 'message': 12, 'admin': 6,
                 'control': 8, 'listing': 8, 'read': 4, 'sysinfo': 3, 'ping': 10, 'rights': 3}
        kind = self.rng.choices(list(kinds), list(kinds.values()))[0]
        n = self.orders
        if kind == 'config':
            steps = [('send', 'CONFIGCHANGED', self.rng.choice(('30', '39', '145')))]
        elif kind == 'schedule':
            steps = [('send', 'SCHEDULECHANGED')]
        elif kind == 'job':
            steps = [('line', 'EXECUTEJOB ' + schedule([('9%05d' % (n % 100000), 1, {
                'Class': 'log_job_t', 'Name': 'Soak job', 'Log': 'soak job %d' % n}, 'at_start_job_t', {})]))]
        elif kind == 'break':
            steps = [('send', 'BREAKSCAN', '1')]
        elif kind == 'update':
            steps = [self.update_offer()]
        elif kind == 'message':
            steps = [('body', 'MESSAGE', STATION_ATTRIBUTES, 'soak-%d' % n, 'Subject %d' % n, 'Text of %d' % n, '35',
                      str(EPOCH_TICKS + (1700000000 + n) * TICKS_PER_SECOND))]
        elif kind == 'admin':
            steps = [('line', 'ADMINMESSAGE 1 %%Z %%Z - 0 http://x %%Z Soak%%S%d %d' % (n, 1700000000 + n))]
        elif kind == 'control':
            steps = [self.rng.choice([('send', 'RESETPWD'), ('send', 'REBOOTSYSTEM', 'soak', '0'),
                                      ('send', 'CCONTROL', '1', '1'), ('send', 'RATEGROUP', 'g', '1'),
                                      ('send', 'NETINSTIDRESYNC')])]
        elif kind == 'listing' or (kind == 'read' and not self.mount_namespace):
            folders = ('/', '/var/soak', '/var/soak/many') if self.mount_namespace else ('/',)
            steps = [('sftp_list', 'REAL', self.rng.choice(folders))]
        elif kind == 'read':
            steps = [('sftp_read', '/var/soak/big.bin', 32 << 10)]
        elif kind == 'sysinfo' and self.mount_namespace:
            steps = [('sysinfo', 12)]
        elif kind == 'rights':
            steps = [('send', 'RIGHTSCHANGED')]
        else:
            steps = [('send', 'PING', str(n)), ('await', 'PONG')]
        return self.count_order(kind, steps)

    def scan_due(self, now):
        """Whether the next session orders a scan: the scans that reached the file-check daemon
        are behind the run's pace, none is being played there, and the last order is a few
        seconds old (a scan ordered while one runs is refused as busy and counts for nothing)."""
        if self.began is None or now - self.last_scan < 5 or self.quarrox.active:
            return False
        return self.daemon_scans() < SCANS * (now - self.began) / 3600.0 + 1

    def daemon_scans(self):
        return sum(self.quarrox.modes.values())

    def count_order(self, kind, steps):
        self.orders += 1
        self.order_kinds[kind] = self.order_kinds.get(kind, 0) + 1
        return steps

    def update_offer(self):
        """The next revision of the bases product: one file of its own, sometimes cut in transfer."""
        self.revision += 1
        # A file of its own: the offers of one session are all planned before the first is played.
        path = os.path.join(self.work, 'offer-%d.bin' % self.revision)
        data = os.urandom(self.rng.randint(64, 512) << 10)
        with open(path, 'wb') as f:
            f.write(data)
        files = [['soak.vdb', len(data), hashlib.md5(data).hexdigest()]]
        cut = self.rng.random() < 0.3
        return ('offer_update', BASES, self.revision, 1, files, path, 64 << 10, cut)

    # ---- one connection after the other

    def session(self, kind):
        self.kinds[kind] = self.kinds.get(kind, 0) + 1
        began = time.monotonic()
        try:
            self.play_session(kind)
        finally:
            self.durations[kind] = self.durations.get(kind, 0.0) + time.monotonic() - began

    def play_session(self, kind):
        before = self.central.connections
        self.next_kind = 'stop' if kind == 'gone' else kind
        if kind == 'gone':
            self.central.close()
            self.connect_request()
            time.sleep(self.rng.uniform(1, 3))
            self.central.open()
        # A request the agent takes while it still sees its last session, or answers with an
        # error (a full disk), is made again.
        t0 = time.monotonic()
        deadline = time.monotonic() + 180
        while True:
            wait = 20 if self.connect_request() else 2
            if self.central.wait(lambda: self.central.connections > before, wait):
                break
            if time.monotonic() > deadline:
                raise AssertionError('the agent made no connection for 3 minutes of connect requests')
        t1 = time.monotonic()
        if not self.central.wait(lambda: self.central.ended >= self.central.connections, 300):
            raise AssertionError('a session did not end; problems: %s' % self.central.problems[-5:])
        t2 = time.monotonic()
        # The agent may hold its end a while (its smart disconnect): a connect request before it
        # let go would only schedule the next connection minutes later.
        deadline = time.monotonic() + 30
        while self.linked() and time.monotonic() < deadline:
            time.sleep(0.1)
        t3 = time.monotonic()
        phases = self.phases.setdefault(kind, [0.0, 0.0, 0.0])
        for at, seconds in enumerate((t1 - t0, t2 - t1, t3 - t2)):
            phases[at] += seconds

    def sample_rss(self):
        """The resident size every RSS_SAMPLE seconds, of whichever agent process runs."""
        while not self.stopping:
            try:
                pid = self.daemon.pid
                with open('/proc/%d/status' % pid) as f:
                    rss = next(int(line.split()[1]) for line in f if line.startswith('VmRSS:'))
                self.rss_samples.append((time.monotonic() - self.began, pid, rss))
            except (OSError, StopIteration):
                pass  # between two agents, or at the end
            time.sleep(RSS_SAMPLE)

    def fill_and_empty(self, start):
        """The state folder's file system fills up twice and empties again (at most two minutes
        each), away from the quiet points."""
        try:
            for begin, end in ((0.35, 0.45), (0.65, 0.75)):
                time.sleep(max(0.0, start + self.seconds * begin - time.monotonic()))
                self.in_namespace('head -c 1G /dev/zero > "%s/soak-fill"' % self.state_dir)
                self.fills += 1
                time.sleep(min(120.0, self.seconds * (end - begin)))
                self.in_namespace('rm -f "%s/soak-fill"' % self.state_dir)
        finally:
            self.filling.set()

    def linked(self):
        """Whether the agent holds a TCP socket to the stand-in central server's port."""
        pid = self.daemon.pid
        inodes = set()
        try:
            for fd in os.listdir('/proc/%d/fd' % pid):
                target = os.readlink('/proc/%d/fd/%s' % (pid, fd))
                if target.startswith('socket:['):
                    inodes.add(target[8:-1])
            with open('/proc/%d/net/tcp' % pid) as f:
                rows = [line.split() for line in f.readlines()[1:]]
        except OSError:
            return False
        port = '%04X' % self.central.port
        return any(row[9] in inodes and row[2].endswith(':' + port) for row in rows)

    def quiet_point(self):
        """The same state each time: no local client, the server gone, no scan, the file-check
        link up after a scan that ended; then the figures."""
        if not self.clients.pause():
            raise AssertionError('local client sessions did not end')
        self.quarrox.forced_mode = 'normal'
        self.quarrox.wait(lambda: self.quarrox.active == 0, TIMEOUT, 'the end of the scans')
        self.session('settle')
        self.quarrox.forced_mode = None
        self.central.close()
        figures = self.settled_figures()
        seen = soak_checks.children(self.daemon.pid)
        time.sleep(2)
        figures['children'] = soak_checks.live_children(seen, soak_checks.children(self.daemon.pid))
        self.central.open()
        self.clients.resume()
        return figures

    def settled_figures(self):
        """The figures once descriptors and threads have stayed the same for 3 s."""
        last, same, deadline = None, 0, time.monotonic() + 60
        while time.monotonic() < deadline:
            time.sleep(0.5)
            f = self.figures()
            key = (f['descriptors'], f['threads'])
            same = same + 1 if key == last else 0
            last = key
            if same >= 6:
                return f
        return self.figures()

    def store_path(self):
        return '/proc/%d/root%s/store' % (self.namespace_pid(), self.state_dir)

    def threat_counts(self):
        """Threat name -> [times its report came, times it was accepted]."""
        counts = {}
        with self.central.cond:
            for text, (came, accepted) in self.central.reports.items():
                if text.startswith('VIRUS '):
                    for name in set(THREAT_NAME.findall(text)):
                        c = counts.setdefault(name, [0, 0])
                        c[0] += came
                        c[1] += accepted
        return counts

    def restart(self):
        """SIGTERM while reports are queued (the server gone, threats just sent), then a new agent
        over the same state folders, whose first sessions must deliver each of those reports once."""
        if not self.clients.pause():
            raise AssertionError('local client sessions did not end')
        self.quarrox.forced_mode = 'normal'
        self.quarrox.wait(lambda: self.quarrox.active == 0, TIMEOUT, 'the end of the scans')
        self.central.close()
        for _ in range(RESTART_THREATS):
            self.threat()
        self.daemon_round_trip()
        before = self.threat_counts()
        pending = [name for name in self.sent_threats if not before.get(name, [0, 0])[1]]
        status = self.daemon.stop(TIMEOUT)
        self.daemon.__exit__(None, None, None)
        stored = b''
        try:
            store = self.store_path()
            state = text_format.Parse(cache_decode.decode(store, store + '.key'), cache_pb2.State())
            stored = state.message_queue.queue
        except Exception as e:  # noqa: BLE001 - a store that cannot be read holds no report
            self.restart_notes.append('stored queue not read: %s' % e)
        self.start_agent()
        self.central.open()
        self.session('drain')
        self.quarrox.forced_mode = None
        self.clients.resume()
        self.restart_failures += soak_checks.restart_delivery(status, pending, stored, before, self.threat_counts())
        self.restart_notes.append('restart with %d threat reports queued (%d stored), exit status %s' % (
            len(pending), sum(1 for name in pending if name.encode() in stored), status))

    def figures(self):
        pid = self.daemon.pid
        status = {}
        with open('/proc/%d/status' % pid) as f:
            for line in f:
                key, _, value = line.partition(':')
                status[key] = value.strip()
        store = self.store_path()
        queue = 0
        self.queue_text = b''
        try:
            state = text_format.Parse(cache_decode.decode(store, store + '.key'), cache_pb2.State())
            self.queue_text = state.message_queue.queue
            queue = len(RUN_ID.findall(self.queue_text))
        except Exception:  # noqa: BLE001 - a store that cannot be read counts no queue
            queue = -1
        reports = self.central.reports
        threats = [t for t in reports if t.startswith('VIRUS ') and THREAT_PREFIX in t]
        return {
            'rss': int(status['VmRSS'].split()[0]) << 10,
            'descriptors': len(os.listdir('/proc/%d/fd' % pid)),
            'threads': int(status['Threads']),
            'zombies': self.zombies(pid),
            'state_file': os.path.getsize(store) if os.path.exists(store) else 0,
            'queue': queue,
            'reports_sent': sum(c[0] for c in reports.values()),
            'accepted': sum(c[1] for c in reports.values()),
            'threats_made': len(self.sent_threats),
            'threats_accepted': sum(1 for t in threats if reports[t][1]),
            'dropped': self.dropped_reports(),
        }

    def dropped_reports(self):
        """The reports the agent's queue dropped to keep within its bound, as its last warning
        about them counts them since its start."""
        last = 0
        try:
            with open(os.path.join(self.work, 'agent.log'), 'rb') as f:
                for line in f:
                    found = DROPPED.search(line)
                    if found:
                        last = int(found.group(1))
        except OSError:
            pass
        return last

    @staticmethod
    def zombies(pid):
        found = []
        for entry in os.listdir('/proc'):
            if not entry.isdigit():
                continue
            try:
                with open('/proc/%s/stat' % entry) as f:
                    fields = f.read().rsplit(')', 1)[1].split()
            except OSError:
                continue
            if fields[0] == 'Z' and int(fields[1]) == pid:
                with open('/proc/%s/comm' % entry) as f:
                    found.append('%s (%s)' % (entry, f.read().strip()))
        return found

    # ---- the run

    def run(self):
        self.start()
        start = self.began = time.monotonic()
        warm = start + self.seconds * WARM_UP
        restart_at = start + self.seconds * RESTART_AT
        end = start + self.seconds
        first = None
        restarted = False
        self.sampler = threading.Thread(target=self.sample_rss, daemon=True)
        self.sampler.start()
        if self.mount_namespace:
            threading.Thread(target=self.fill_and_empty, args=(start,), daemon=True).start()
        else:
            self.filling.set()
        sessions = max(1, int(SESSIONS * self.hours))
        pace = self.seconds / sessions
        while True:
            now = time.monotonic()
            if not restarted and now >= restart_at:
                self.restart()
                restarted = True
            if first is None and now >= warm:
                first = self.quiet_point()
                print('warm figures:  %s' % figures_text(first), flush=True)
            if now >= end:
                break
            for _ in range(self.rng.randint(0, 3)):
                self.threat()
            if self.rng.random() < 0.03 or (not self.sighups and now >= start + self.seconds / 2):
                self.daemon.signal(signal.SIGHUP)
                self.sighups += 1
            began = time.monotonic()
            self.session(self.rng.choices(SESSION_KINDS, SESSION_WEIGHTS)[0])
            time.sleep(max(0.0, pace - (time.monotonic() - began)))
        self.filling.wait(TIMEOUT)
        last = self.quiet_point()
        print('end figures:   %s' % figures_text(last), flush=True)
        return first, last

    def check(self, first, last):
        failures = []
        self.slope = soak_checks.rss_slope(self.rss_samples, self.seconds)
        if self.slope[2]:
            failures.append(self.slope[2])
        for key in ('descriptors', 'threads'):
            if last[key] != first[key]:
                failures.append('%s: %d at first, %d at the end' % (key, first[key], last[key]))
        if last['children']:
            failures.append('children of the agent at the end: %s' % last['children'][:5])
        if last['zombies']:
            failures.append('zombie children: %s' % last['zombies'])
        if last['state_file'] > STATE_FILE_BOUND:
            failures.append('state file of %d bytes' % last['state_file'])
        if self.central.events['settled'] != 2:
            failures.append('%d of the 2 quiet points had their session played out (a scan that ended, '
                            'every report drained, a PING answered)' % self.central.events['settled'])
        # A report that came again after an ACCEPTED the agent may never have read (its session
        # was cut before the agent showed it had read it) is a resend its queue owes, not a fault.
        failures += self.restart_failures
        failures += soak_checks.support_reports(self.central.sysinfo_results)
        signs = {k: n for k, n in self.not_played().items() if n}
        if signs:
            failures.append('the run did not play what it says, the agent log shows %s' % signs)
        if self.central.acceptances.after_acceptance:
            failures.append('reports that came again after the agent had read their ACCEPTED: %s' %
                            self.central.acceptances.after_acceptance[:5])
        # Every threat report the server did not accept is still stored in the queue or was
        # dropped by its bound.
        accepted = {text for text, c in self.central.reports.items() if c[1] and text.startswith('VIRUS ')}
        accepted_names = {m.group(0) for text in accepted for m in THREAT_NAME.finditer(text)}
        missing = [t for t in self.sent_threats if t not in accepted_names]
        lost = [t for t in missing if t.encode() not in self.queue_text]
        if len(lost) > last['dropped']:
            failures.append('%d threat reports neither accepted nor queued, %d dropped by the bound, e.g. %s' % (
                len(lost), last['dropped'], lost[:3]))
        try:
            self.daemon_round_trip()
        except AssertionError as e:
            failures.append('no answer to a daemon request: %s' % e)
        if self.daemon._proc.poll() is not None:
            failures.append('the agent exited with status %s' % self.daemon._proc.returncode)
        return failures

    def not_played(self):
        try:
            with open(os.path.join(self.work, 'agent.log'), 'rb') as f:
                return soak_checks.not_played(f)
        except OSError:
            return {}

    def summary(self):
        c = self.central
        hours = self.hours
        clients = self.clients.counts if self.clients else {}
        slope = self.slope or soak_checks.rss_slope(self.rss_samples, self.seconds)
        lines = [
            'reached (wanted for %.2f h): connections %d (%d), orders %d (%d), scans through the file-check '
            'daemon %d (%d), local client sessions %d (%d)' % (
                hours, c.connections, SESSIONS * hours, self.orders, ORDERS * hours, self.daemon_scans(),
                SCANS * hours, clients.get('reading', 0) + clients.get('never_read', 0), CLIENTS * hours),
            'connections %d (%s)' % (c.connections, ', '.join('%s %d, %.1f s each' % (
                k, n, self.durations.get(k, 0) / n) for k, n in sorted(self.kinds.items()))),
            'seconds per connection to connect, play, let go: %s' % ', '.join('%s %s' % (
                k, '/'.join('%.1f' % (x / self.kinds[k]) for x in v)) for k, v in sorted(self.phases.items())),
            'slowest steps (seconds in all / count): %s' % ', '.join('%s %.1f/%d' % (
                k, c.step_seconds[k], c.step_counts[k]) for k, _ in c.step_seconds.most_common(12)),
            'orders %d (%s)' % (self.orders, ', '.join('%s %d' % kv for kv in sorted(self.order_kinds.items()))),
            'scans: daemon modes %s; ISCANSTATE %s; failure reasons %s' % (
                dict(self.quarrox.modes), dict(c.scan_states), dict(c.scan_reasons)),
            'local clients %s' % (dict(self.clients.counts) if self.clients else {}),
            'threats %d; SIGHUP %d; disk filled %d times; job results %d' % (
                len(self.sent_threats), self.sighups, self.fills, c.received['JOBEXECUTED']),
            'reports that came again after an ACCEPTED lost with its session %d (%s)%s' % (
                len(c.acceptances.resent_unread), ', '.join('%s %d' % kv for kv in sorted(Counter(
                    t.split(' ', 1)[0] for t in c.acceptances.resent_unread).items())), (
                    ', e.g. ' + c.acceptances.resent_unread[0]) if c.acceptances.resent_unread else ''),
            'reports that came more than once: %s' % ', '.join('%s %d' % kv for kv in sorted(Counter(
                t.split(' ', 1)[0] for t, n in c.reports.items() if n[0] > 1).items())),
            'server side: %s' % ', '.join('%s %d' % (k, c.events[k]) for k in (
                'update_request', 'cut', 'sftp_read', 'sftp_listed', 'sysinfo',
                'sysinfo_held_back', 'sysinfo_no_result', 'closed')),
            'connect requests refused %d%s' % (len(self.refused_connects), (
                ', last: ' + self.refused_connects[-1]) if self.refused_connects else ''),
            'session problems %d, last: %s' % (c.events['unexpected'] + c.events['tls_failed'], c.problems[-3:]),
            'update downloads of a revision not offered or no longer kept %d' % c.unknown_downloads,
            'support reports: %s' % ', '.join('%s %d' % kv for kv in sorted(c.sysinfo_results.items())),
            'cuts inside a command body: %s' % ', '.join('%s %d' % kv for kv in sorted(c.cuts.items())),
            'signs that the run did not play what it says: %s' % ', '.join(
                '%s %d' % kv for kv in self.not_played().items()),
            'resident size every %d s (KiB): %s' % (RSS_SAMPLE, ' '.join(str(k) for _, _, k in self.rss_samples)),
            'resident size in the second half: %s KiB an hour (least squares; %s)' % (
                'no slope' if slope[0] is None else '%.0f' % slope[0],
                'bound %.0f' % slope[1] if slope[1] is not None else
                'not judged: a second half under %d minutes' % (soak_checks.SLOPE_SHORTEST // 60)),
        ] + self.restart_notes + self.notes
        return '\n'.join(lines)

    def close(self):
        self.stopping = True
        if self.clients:
            self.clients.stop()
        if self.daemon:
            self.daemon.__exit__(None, None, None)
        if self.holder is not None:
            self.holder.kill()
            self.holder.wait()
        self.central.stop()
        self.quarrox.close()


def figures_text(f):
    return ('RSS %d KiB, descriptors %d, threads %d, zombies %d, children %s, queue %d, state file %d bytes, '
            'reports sent %d, accepted %d, queued %d, dropped %d, threats made %d, accepted %d' % (
                f['rss'] >> 10, f['descriptors'], f['threads'], len(f['zombies']),
                len(f['children']) if 'children' in f else '-', f['queue'], f['state_file'],
                f['reports_sent'], f['accepted'], f['queue'], f['dropped'], f['threats_made'],
                f['threats_accepted']))


def main(argv):
    parser = argparse.ArgumentParser(description=__doc__.split('\n')[0])
    length = parser.add_mutually_exclusive_group(required=True)
    length.add_argument('--minutes', type=float)
    length.add_argument('--hours', type=float)
    parser.add_argument('--seed', type=int, default=1)
    parser.add_argument('--keep', help='folder for the run (kept); a temporary one otherwise')
    args = parser.parse_args(argv)
    seconds = args.minutes * 60 if args.minutes is not None else args.hours * 3600
    work = args.keep or tempfile.mkdtemp(prefix='ovagent-soak-')
    if args.keep:
        os.makedirs(work, exist_ok=True)
    soak = Soak(seconds, args.seed, work)
    failures = []
    try:
        first, last = soak.run()
        failures = soak.check(first, last)
    except (AssertionError, TimeoutError, OSError, subprocess.SubprocessError) as e:
        traceback.print_exc()
        failures = ['run broken off: %s' % e]
    finally:
        print(soak.summary(), flush=True)
        soak.close()
        if failures:
            log = os.path.join(work, 'agent.log')
            if os.path.exists(log):
                with open(log, errors='replace') as f:
                    print('--- the agent log\'s last lines ---\n' + ''.join(f.readlines()[-60:]))
        if not args.keep:
            shutil.rmtree(work, ignore_errors=True)
    for failure in failures:
        print('FAILED: ' + failure)
    print('soak %s' % ('failed' if failures else 'passed'))
    return 1 if failures else 0


if __name__ == '__main__':
    sys.exit(main(sys.argv[1:]))
