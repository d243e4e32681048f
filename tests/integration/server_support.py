"""The whole agent between the stand-in configuration daemon (tests/peers/setrond_standin.py) and
the stand-in central server (tests/peers/central_standin.py), for the integration tests here.

    class MyTest(ServerTestCase):
        def test_something(self):
            central = self.central(login_session(('wait_file', self.gate('go')), ('send', 'RIGHTS', '1', '50', '1')))
            d = self.start_agent()
            self.connect(d, central)               # CONNECT_TO_OV_REQUEST, answered without error
            central.wait_event('login')            # the agent logged in
            self.open_gate('go')                   # the server sends RIGHTS now
            ...
            central.received('GETRIGHTS')          # what the agent sent, read by the stand-in

A stand-in run serves one connection per scenario, in order; a scenario is a list of steps (tuples,
see central_standin.py), written to a JSON file for the stand-in. login_session(*steps) is the
opening exchange at protocol 3.63 with compression and encryption, the login road of the station
STATION with PASSWORD, the agent's own configuration sections answered empty (OWN_SECTIONS_EMPTY),
then the steps; ('answer_with', KEYWORD, FIRST, [steps]) changes how the stand-in answers one of the
agent's requests (config_body() makes a CONFIG body, config_answer() the step that answers a
section's GETCONFIG with one). After its last step the stand-in keeps serving the ready
session (canned answers to the agent's requests) until the agent closes or stops, at most `linger`
seconds. A ('wait_file', self.gate('name')) step holds the stand-in until the test calls
self.open_gate('name'): the test decides when the server's next command goes out. Where a test
lets several commands out one after another, self.held([steps], [steps], ...) holds each group
behind a gate of its own and self.release() lets the next group go.

The keys and certificates (central_standin.py pki) are made once per test program. The agent
trusts the stand-in through the certificate of its connect request (central.certificate()).

Environment (set by ctest): AGENT_BINARY, AGENT_SOURCE_DIR, AGENT_SCHEMA_PYTHON_DIR and
CENTRAL_SIGN_TOOL.
"""

import json
import os
import socket
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.join(os.environ['AGENT_SOURCE_DIR'], 'tests', 'peers'))
sys.path.insert(0, os.environ['AGENT_SCHEMA_PYTHON_DIR'])
import schema_pb  # noqa: E402
from setrond_standin import StandinTestCase, make_settings  # noqa: E402

TIMEOUT = 90
STATION, PASSWORD = 'station-1', 's3cret'
PEERS = os.path.join(os.environ['AGENT_SOURCE_DIR'], 'tests', 'peers')
_PKI = None


def memory_bytes(pid, field='VmRSS'):
    """A memory figure of a process from /proc/<pid>/status (VmRSS, VmHWM, ...), in bytes."""
    with open(f'/proc/{pid}/status') as f:
        for line in f:
            if line.startswith(field + ':'):
                return int(line.split()[1]) * 1024
    raise AssertionError('no ' + field)


def under_sanitizer(pid):
    """Whether the process runs under AddressSanitizer or ThreadSanitizer: their shadow memory, and
    the freed memory they hold back (AddressSanitizer's quarantine, ThreadSanitizer's allocator),
    are in its memory figures, so a bound on them says nothing about the program."""
    with open(f'/proc/{pid}/maps') as f:
        maps = f.read()
    return 'libasan' in maps or 'libtsan' in maps


def sanitized_program(path):
    """Whether the program file is built with AddressSanitizer or ThreadSanitizer (their runtime
    is among the libraries it names)."""
    with open(path, 'rb') as f:
        data = f.read()
    return b'libasan.so' in data or b'libtsan.so' in data


def pki():
    """The stand-in's keys and certificates, made on first use and kept for the test program."""
    global _PKI
    if _PKI is None:
        _PKI = tempfile.TemporaryDirectory(prefix='central-pki-')
        subprocess.run([sys.executable, os.path.join(PEERS, 'central_standin.py'), 'pki', _PKI.name,
                        '--sign-tool', os.environ['CENTRAL_SIGN_TOOL']], check=True, capture_output=True,
                       timeout=TIMEOUT)
    return _PKI.name


# The stand-in's canned configuration names a server ("central:2193"); the agent's own sections
# (enterprise agent 30, unix agent 39, enterprise network 145) are answered empty instead, so that
# the agent stays with the stand-in it was sent to.
EMPTY_CONFIG = b'{"mstr":[],"slav":{}}'
OWN_SECTIONS_EMPTY = [('answer_with', 'GETCONFIG', str(code), [('body', 'CONFIG', EMPTY_CONFIG, '41', str(code))])
                      for code in (30, 39, 145)]


def config_body(**attributes):
    """A CONFIG body (JSON, from 3.50) of one section with the attributes (key -> list of values)."""
    return json.dumps({'mstr': ['s'], 'slav': {'s': {'attr': attributes, 'chld': []}}}).encode()


def config_answer(code, **attributes):
    """An ('answer_with', ...) step: the agent's GETCONFIG of that section is answered by a CONFIG
    of config_body(**attributes)."""
    return ('answer_with', 'GETCONFIG', str(code), [('body', 'CONFIG', config_body(**attributes), '41', str(code))])


def login_session(*steps, version=(3, 63), words='AGENT,FL:OVSUITE,COMP,CRYPT'):
    """A scenario: the login road at that version, the agent's own sections answered empty, then
    the steps."""
    return [('road', 'login', version[0], version[1], words)] + OWN_SECTIONS_EMPTY + list(steps)


def free_udp_port():
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        s.bind(('127.0.0.1', 0))
        return s.getsockname()[1]


def ask_discovery(port):
    """What comes back to one discovery request sent with socat (b'' when nothing does). The
    request's bytes do not matter; socat sends no datagram at all for empty input."""
    return subprocess.run(['socat', '-t1', '-', f'UDP:127.0.0.1:{port}'], input=b'?', capture_output=True,
                          timeout=30).stdout


def _json_step(step):
    def value(item):
        if isinstance(item, bytes):
            return {'hex': item.hex()}
        if isinstance(item, (list, tuple)):
            return [value(x) for x in item]
        return item
    return [value(item) for item in step]


class CentralServer:
    """One run of the stand-in central server, serving the scenarios in order."""

    def __init__(self, directory, scenarios, password=PASSWORD, linger=60, accept_timeout=TIMEOUT):
        self.directory = directory
        os.makedirs(directory, exist_ok=True)
        self.record_path = os.path.join(directory, 'record.jsonl')
        command = [sys.executable, os.path.join(PEERS, 'central_standin.py'), 'serve', '--pki', pki(),
                   '--sign-tool', os.environ['CENTRAL_SIGN_TOOL'], '--record', self.record_path,
                   '--password', password, '--linger', str(linger), '--accept-timeout', str(accept_timeout)]
        for index, steps in enumerate(scenarios):
            if isinstance(steps, str):
                command += ['--scenario', steps]
                continue
            path = os.path.join(directory, 'scenario-%d.json' % index)
            with open(path, 'w', encoding='utf-8') as f:
                json.dump([_json_step(step) for step in steps], f)
            command += ['--scenario', path]
        self.process = subprocess.Popen(command, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        line = self.process.stdout.readline()
        if not line.startswith('PORT '):
            self.process.kill()
            raise RuntimeError('the stand-in central server did not start: ' + self.process.stderr.read())
        self.port = int(line.split()[1])
        self.errors = []
        threading.Thread(target=self._read_errors, daemon=True).start()

    def _read_errors(self):
        for line in self.process.stderr:
            self.errors.append(line.rstrip('\n'))

    @property
    def address(self):
        return '127.0.0.1:%d' % self.port

    def certificate(self):
        with open(os.path.join(pki(), 'central.crt'), 'rb') as f:
            return f.read()

    # ---- the record
    def records(self):
        if not os.path.exists(self.record_path):
            return []
        # One read, whole lines only: the stand-in may be writing the last one, and a line read
        # on after an end of file would start in its middle.
        with open(self.record_path, encoding='utf-8') as f:
            return [json.loads(line) for line in f.read().split('\n')[:-1]]

    def events(self, event, connection=None, **fields):
        return [r for r in self.records()
                if r.get('event') == event and (connection is None or r.get('connection') == connection)
                and all(r.get(k) == v for k, v in fields.items())]

    def received(self, keyword, connection=None):
        """The commands of that keyword the agent sent, in order."""
        return self.events('received', connection, keyword=keyword)

    def wait_event(self, event, timeout=TIMEOUT, count=1, connection=None, **fields):
        """Waits until the record holds count such events; returns the last of them."""
        deadline = time.monotonic() + timeout
        while True:
            hits = self.events(event, connection, **fields)
            if len(hits) >= count:
                return hits[count - 1]
            if time.monotonic() > deadline:
                raise AssertionError('no %r event %r in %g s; record:\n%s; stand-in errors:\n%s' % (
                    event, fields, timeout, '\n'.join(json.dumps(r) for r in self.records()[-30:]),
                    '\n'.join(self.errors[-20:])))
            time.sleep(0.05)

    def wait_received(self, keyword, timeout=TIMEOUT, count=1, connection=None):
        return self.wait_event('received', timeout, count, connection, keyword=keyword)

    def lines(self, keywords, connection=None):
        """The command lines of those keywords the agent sent, in order: the bytes that came, each
        line's number and CR LF cut off."""
        return [r['line'].encode('latin-1').split(b' ', 1)[1] for r in self.events('received', connection)
                if r.get('keyword') in keywords]

    def stop(self):
        if self.process.poll() is None:
            self.process.kill()
        self.process.wait()
        for stream in (self.process.stdout, self.process.stderr):
            stream.close()


class ServerTestCase(StandinTestCase):
    """A test case with the stand-in daemon (self.daemon, from StandinTestCase) and stand-in
    central servers (self.central), all stopped after the test."""

    directory_prefix = 'ovagent-server-'

    def setUp(self):
        super().setUp()
        self.centrals = []
        self.settings = make_settings(self.dir)
        self.held_groups = self.released_groups = 0

    def tearDown(self):
        super().tearDown()
        for c in self.centrals:
            c.stop()

    def central(self, *scenarios, **kwargs):
        """A stand-in central server serving the scenarios, one connection each."""
        c = CentralServer(os.path.join(self.dir, 'central-%d' % len(self.centrals)), scenarios, **kwargs)
        self.centrals.append(c)
        return c

    def start_agent(self, quarrox_socket_path=None, **kwargs):
        """The agent under the stand-in daemon with self.settings, asked for its configuration;
        the daemon names the file-check daemon's socket when given."""
        d = self.daemon(self.settings, **kwargs)
        if quarrox_socket_path is not None:
            d.quarrox_socket_path = quarrox_socket_path
        d.start()
        d.expect('GET_CONFIG_REQUEST', timeout=TIMEOUT)
        return d

    def gate(self, name):
        """The path of a gate file, for a ('wait_file', path) step of a scenario."""
        return os.path.join(self.dir, 'gate-' + name)

    def open_gate(self, name):
        """Lets the stand-in go on past its ('wait_file', self.gate(name)) step."""
        with open(self.gate(name), 'w'):
            pass

    def held(self, *groups):
        """Scenario steps that hold each group of steps (a list) until the test's next release():
        the stand-in serves the session meanwhile, then runs the group."""
        steps = []
        for group in groups:
            steps.append(('wait_file', self.gate('held-%d' % self.held_groups), TIMEOUT))
            steps += group
            self.held_groups += 1
        return steps

    def release(self):
        """Lets the stand-in run the next held group."""
        self.open_gate('held-%d' % self.released_groups)
        self.released_groups += 1

    def state(self):
        """The agent's State as the independent decoder reads it from its store."""
        from google.protobuf import text_format
        import cache_decode
        import cache_pb2
        path = os.path.join(self.settings.var_lib_dir, 'store')
        return text_format.Parse(cache_decode.decode(path, path + '.key'), cache_pb2.State())

    def connect(self, daemon, central, login=STATION, password=PASSWORD, **fields):
        """CONNECT_TO_OV_REQUEST to the stand-in; asserts that it is answered without error."""
        answer = connect_request(daemon, central, login, password, **fields)
        self.assertFalse(answer.HasField('error'), answer.error.what if answer.HasField('error') else '')
        return answer


# The file monitor and the scan engine as the configuration daemon announces them (their runs
# become the agent's BEGIN reports), and the file monitor's process.
APP_VORREL, APP_LINUX_SKARN = 2, 201
SKARN_PID = 4242


def announce_runs(daemon):
    """APPINFO_NOTIFICATION: the file monitor and the scan engine are running (two runs)."""
    skarn = schema_pb.message_class('zl.AppInfo')(app=APP_LINUX_SKARN, pid=SKARN_PID)
    generic = skarn.Extensions[schema_pb.extension('zl.generic_info')]
    generic.exe_path = '/opt/zelvor/bin/skarn'
    generic.uid = 0
    engine = schema_pb.message_class('zl.AppInfo')(app=APP_VORREL, pid=77)
    vr = engine.Extensions[schema_pb.extension('zl.vr_info')]
    vr.core_engine_version = '11.21'
    vr.core_fingerprint = b'fp'
    daemon.send(daemon.message('APPINFO_NOTIFICATION', appinfo=[skarn, engine]))


def send_threat(daemon, path):
    """THREATS_NOTIFICATION: the file monitor detected a threat in path (a VIRUS report of its run)."""
    threat = schema_pb.message_class('zl.FileThreat')(detection_time=1, uid=0)
    event = threat.history.add()
    event.event = 1
    event.event_time = 1
    event.origin = APP_LINUX_SKARN
    event.origin_pid = SKARN_PID
    event.report.object = path.encode()
    virus = event.report.virus.add()
    virus.type = 1
    virus.name = 'EICAR Test File (NOT a Virus!)'
    daemon.send(daemon.message('THREATS_NOTIFICATION', threat=[threat]))


def connect_request(daemon, central, login=STATION, password=PASSWORD, **fields):
    """CONNECT_TO_OV_REQUEST to the stand-in central server; its answer."""
    c = schema_pb.message_class('zl.OVConnection')()
    c.server = central.address
    c.certificate = central.certificate()
    if login is not None:
        c.login = login
    if password is not None:
        c.password = password
    for key, value in fields.items():
        setattr(c, key, value)
    count = daemon.count('CONNECT_TO_OV_RESPONSE') + 1
    daemon.send(daemon.message('CONNECT_TO_OV_REQUEST', ov_data=c))
    return daemon.expect('CONNECT_TO_OV_RESPONSE', timeout=TIMEOUT, count=count)
