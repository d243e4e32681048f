#!/usr/bin/env python3
"""A stand-in for the suite's central server, for tests of the agent's protocol client.

It listens on loopback, takes one connection per scenario given, and plays that scenario: a list
of steps from the table SCENARIOS (name -> steps). The opening exchange is the server's side of
the base client layer: PROTOCOL with a chosen version and capability words, the agent's PROTOCOL
answer and (from 2.30) its SIGNMESSAGE challenge, SIGNATURE over the challenge made by the signing
helper (central_sign_tool, the agent's own GOST keys), then the channel: from 3.1 zlib and TLS on
the same socket right after SIGNATURE, below 3.1 zlib and the GOST stream cipher after
AUTHORIZE. Every command it sends and receives, and what happens to the channel, is recorded as
one JSON object per line in the record file, for the test to read afterwards.

Steps (tuples; later protocol issues add step kinds to STEPS and scenarios to SCENARIOS):
  ('protocol', major, minor, words)   send PROTOCOL major minor words
  ('answer',)                         read the agent's PROTOCOL (and, from 2.30, SIGNMESSAGE)
  ('signature', mode)                 send SIGNATURE: 'good', 'tampered' (one bit of S flipped),
                                      'replayed' (an earlier connection's signature),
                                      'words24' (message, R, S chosen by the server),
                                      'untrusted' (made with a key the agent does not trust)
  ('channel', certificate)            from 3.1: start what the answer chose (zlib, TLS serving the
                                      named certificate of the PKI directory)
  ('authorize', iv0, iv1)             read START, answer AUTHORIZE OK iv0 iv1 and, below 3.1,
                                      start zlib and the GOST stream keyed by --password
  ('send', keyword, param...)         a command with quoted parameters
  ('body', keyword, body, param...)   the same with a body
  ('line', text)                      a numbered line, its text as given
  ('bytes', data)                     raw bytes through the channel
  ('expect', keyword)                 the next command must be this keyword
  ('close',)                          close the connection
After the last step the stand-in reads and records until the agent closes (or sends STOP, which
the stand-in answers by closing), at most --linger seconds.

Application commands of a ready session: READY_HANDLERS maps a keyword to a function
(session, command) that answers it (session.send(...), session.send_body(...)); every received
command is recorded whether or not a handler exists. Later issues add the agent's application
commands there (READY_HANDLERS['KEYWORD'] = handler) and their scenarios to SCENARIOS; the 'await'
step and the tail after the last step use the table.

More steps and scenarios, each subject in a module of its own:
  central_roads.py       the session's roads (login, registration, placement by group) and their
                         failures; 'await', 'trickle' and 'pause' in a ready session
  central_client.py      the protocol client's opening lines, sends from a second thread, the
                         smart disconnect ('await_count', 'hold')
  central_requests.py    canned answers to the agent's requests (the requests-* scenarios here)
  central_answers.py     one request answered as the scenario says ('serve_config', 'serve_time',
                         'serve_download') and malformed server commands
  central_reports.py     the agent's queued reports, accepted or withheld ('accept_reports', 'reports')
  central_hostwatch.py   support reports and mesh certificates
  central_updates.py     update offers and the answers to the agent's download requests
  central_inventory.py   inventory reports (FLATENV recorded as 'flatenv', FLATENVRC answers)
  central_bounds.py      a hostile server: floods sent without reading, a zero-padded sequence
                         number, data after the end of the zlib stream, a trickled opening line
  central_probe.py       the abuse harness: a command of any shape, repeated or dripped, a timed
                         PING probe
  central_whole_agent.py the JSON scenario files of the whole-agent tests ('wait_file', 'answer_with')

As a program:
  central_standin.py pki DIR --sign-tool PATH
      makes the keys and certificates (NAME.key runtime key, NAME.pem PEM key, NAME.crt):
      central (the server's private purpose), mesh (another purpose), stranger (not trusted)
  central_standin.py serve --pki DIR --sign-tool PATH --record FILE --scenario NAME...
                           [--password TEXT] [--linger SECONDS] [--accept-timeout SECONDS]
                           [--listen ADDRESS]
      prints "PORT <n>" and serves one connection per --scenario, in order

A --scenario that ends in ".json" names a file of steps instead of a table entry
(central_whole_agent.py); tests of the whole agent write such files
(tests/integration/server_support.py).
"""

import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import c2s_channel  # noqa: E402

# Before anything loads OpenSSL (hashlib through secrets, ssl): the GOST engine must be configured.
c2s_channel.engine_config()

import argparse  # noqa: E402
import json  # noqa: E402
import secrets  # noqa: E402
import select  # noqa: E402
import socket  # noqa: E402
import subprocess  # noqa: E402
import time  # noqa: E402

import c2s_wire  # noqa: E402
import central_roads  # noqa: E402
from central_roads import login_road  # noqa: E402

SERVER_PURPOSE = '1.3.6.1.4.1.99999.3.3.1'
MESH_PURPOSE = '1.3.6.1.4.1.99999.3.3.2'
# The extension that names the private key's identifier in the agent's certificates.
KEY_UUID_EXTENSION = '1.3.6.1.4.1.99999.3.1.2'
CERTIFICATES = {'central': SERVER_PURPOSE, 'mesh': MESH_PURPOSE, 'stranger': SERVER_PURPOSE}
TLS_CIPHERS = 'GOST2001-GOST89-GOST89'


def tool_environment():
    """The environment of the signing helper: the agent's runtime loads the GOST engine itself and
    refuses a configuration that already loaded it."""
    env = dict(os.environ)
    env.pop('OPENSSL_CONF', None)
    return env


def make_pki(directory, sign_tool):
    os.makedirs(directory, exist_ok=True)
    for name, purpose in CERTIFICATES.items():
        key, pem, crt = (os.path.join(directory, name + ext) for ext in ('.key', '.pem', '.crt'))
        identifier = subprocess.run([sign_tool, 'keygen', key, pem], check=True, capture_output=True, text=True,
                                    env=tool_environment()).stdout.strip()
        subprocess.run(['openssl', 'req', '-x509', '-engine', 'gost', '-key', pem, '-out', crt, '-days', '2',
                        '-subj', '/CN=%s/O=Zelvor' % name, '-addext', 'extendedKeyUsage=' + purpose,
                        '-addext', '%s=DER:%s' % (KEY_UUID_EXTENSION, identifier.encode().hex())],
                       check=True, capture_output=True, env=tool_environment())


def handshake(major, minor, words, signature='good', certificate='central'):
    """The opening exchange up to the started channel."""
    return [('protocol', major, minor, words), ('answer',), ('signature', signature), ('channel', certificate)]


def session_start(major, minor, words, signature='good', certificate='central'):
    """The opening exchange, the session's START answered with AUTHORIZE (which starts the channel
    below 3.1), and one PING through the channel."""
    return handshake(major, minor, words, signature, certificate) + [
        ('authorize', 0x01234567, 0x89abcdef), ('send', 'PING', '7'), ('expect', 'PONG')]


def and_stop(steps):
    """The steps, then STOP answered by the agent's STOP, and the stand-in closes."""
    return steps + [('send', 'STOP'), ('expect', 'STOP'), ('close',)]


# The scenarios: one connection each. Tests name them on the command line.
SCENARIOS = {}
for _version in ((3, 0), (3, 1), (3, 63)):
    for _suffix, _words in (('', ''), ('-comp', ',COMP'), ('-crypt', ',CRYPT'), ('-both', ',COMP,CRYPT')):
        SCENARIOS['start-%d.%d%s' % (_version + (_suffix,))] = and_stop(
            session_start(*_version, 'AGENT,FL:OVSUITE' + _words))
SCENARIOS.update({
    'start-2.20': and_stop([('protocol', 2, 20, 'AGENT'), ('answer',), ('signature', 'words24'),
                            ('authorize', 1, 2), ('send', 'PING', '7'), ('expect', 'PONG')]),
    'tampered': handshake(3, 63, 'AGENT,COMP,CRYPT', 'tampered'),
    'replayed': handshake(3, 63, 'AGENT,COMP,CRYPT', 'replayed'),
    'words24': handshake(3, 63, 'AGENT,COMP,CRYPT', 'words24'),
    'words24-2.20': [('protocol', 2, 20, 'AGENT'), ('answer',), ('signature', 'words24')],
    'words24-2.30': [('protocol', 2, 30, 'AGENT'), ('answer',), ('signature', 'words24')],
    'untrusted': handshake(3, 63, 'AGENT', 'untrusted'),
    'wrong-purpose': handshake(3, 63, 'AGENT,CRYPT', 'good', 'mesh'),
    'ping': and_stop(session_start(3, 63, 'AGENT,COMP,CRYPT') + [
        ('send', 'NOOP', 'any', 'thing'), ('send', 'PING', 'a', 'b'), ('expect', 'PONG')]),
    'stop': and_stop(session_start(3, 63, 'AGENT,COMP')),
    'violation': session_start(3, 63, 'AGENT') + [('line', 'VIOLATION Please try later')],
    'emplaced-nowhere': session_start(3, 63, 'AGENT') + [
        ('body', 'EMPLACED', b'', 'nowhere', 'Group authorization failed')],
    'emplaced-3.0': and_stop(session_start(3, 0, 'AGENT,CRYPT') + [
        ('emplaced', 'station-7', 'pass word', 'final'), ('send', 'PING', '8'), ('expect', 'PONG')]),
    'emplaced-no-exchange': session_start(3, 63, 'AGENT') + [
        ('body', 'EMPLACED', b'sealed', 'OK', 'station-7', 'final')],
    'emplaced-count': session_start(3, 0, 'AGENT') + [('send', 'EMPLACED', 'OK', 'station-7', 'final')],
    'too-ancient': [('protocol', 2, 16, 'AGENT'), ('answer',)],
    'no-agent': [('protocol', 3, 63, 'COMP,CRYPT')],
    'bad-version': [('line', 'PROTOCOL 3x 63 AGENT')],
    'unknown-first': [('send', 'HELLO', 'there')],
    'random-bytes': [('bytes', bytes(range(256)) * 4)],
    'bad-hex': [('protocol', 3, 63, 'AGENT'), ('answer',),
                ('line', 'SIGNATURE ' + ' '.join(['0000000g'] + ['00000000'] * 15))],
    'short-signature': [('protocol', 3, 63, 'AGENT'), ('answer',), ('line', 'SIGNATURE ' + ' '.join(['1'] * 8))],
    'refuse': [('close',)],
})


class Closed(Exception):
    """The agent closed the connection."""


class Unexpected(Exception):
    """The agent sent something the scenario did not expect."""


class Session:
    """One connection and its channel state."""

    def __init__(self, server, sock, index):
        self.server = server
        self.sock = sock
        self.index = index
        self.parser = c2s_wire.Parser(numbered=True)
        self.sent = 0
        self.pending = []
        self.outgoing = []  # transforms, applied in order
        self.incoming = []
        self.server_version = (0, 0)
        self.agent_version = (0, 0)
        self.agent_words = []
        self.challenge = None
        self.started = time.monotonic()
        # The session: the station's password as the stand-in knows it (the assigned one after
        # GOTIT or EMPLACED), the last challenge, the agent's key-exchange envelope and newbie ID.
        self.password = server.password
        self.challenge_text = None
        self.envelope = None
        self.newbie_id = None
        self.ready = False
        # The report queue's reports: how many more to accept (None: every one), how many came.
        self.accept_reports = 0
        self.reports = 0

    # ---- recording
    def record(self, event, **fields):
        fields.update(connection=self.index, event=event, at=round(time.monotonic() - self.started, 3))
        self.server.write_record(fields)

    # ---- sending
    def _write(self, data):
        for transform in self.outgoing:
            data = transform(data)
        if data:
            try:
                self.sock.sendall(data)
            except OSError as e:
                # The agent went away (killed) while the stand-in was sending.
                raise Closed(str(e))

    def send(self, keyword, *params, raw=()):
        self._write(c2s_wire.build(keyword, params, sequence=self.sent, raw=raw))
        self.record('sent', keyword=keyword, params=[p if isinstance(p, str) else p.hex() for p in params])
        self.sent += 1

    def send_line(self, text):
        if isinstance(text, str):
            text = text.encode()
        self._write(b'%d ' % self.sent + text + b'\r\n')
        self.record('sent', line=text.decode('utf-8', 'replace'))
        self.sent += 1

    def send_bytes(self, data):
        self._write(data)
        self.record('sent', bytes=len(data))

    # ---- receiving
    def receive(self, timeout):
        deadline = time.monotonic() + timeout
        while not self.pending:
            left = deadline - time.monotonic()
            if left <= 0:
                raise TimeoutError('nothing from the agent in %.1f s' % timeout)
            if not (hasattr(self.sock, 'pending') and self.sock.pending()):
                ready, _, _ = select.select([self.sock], [], [], left)
                if not ready:
                    continue
            try:
                data = self.sock.recv(65536)
            except (ConnectionError, OSError) as e:
                raise Closed(str(e))
            if not data:
                raise Closed('end of stream')
            for transform in self.incoming:
                data = transform(data)
            for command in self.parser.feed(data):
                self.record('received', **command.record())
                self.pending.append(command)
        return self.pending.pop(0)

    def expect(self, keyword, timeout=10):
        command = self.receive(timeout)
        if command.name != keyword:
            raise Unexpected('%s instead of %s' % (command.name, keyword))
        return command

    # ---- channel
    def negotiated(self):
        return min(self.server_version, self.agent_version)

    def start_zlib(self):
        stream = c2s_channel.Zlib(8)
        self.outgoing.append(stream.compress)
        self.incoming.insert(0, stream.decompress)
        self.record('channel', zlib=True)

    def start_gost(self, iv0, iv1):
        out = c2s_channel.GostStream(self.password, iv0, iv1, True)
        into = c2s_channel.GostStream(self.password, iv0, iv1, False)
        self.outgoing.append(out.transform)
        self.incoming.insert(0, into.transform)
        self.record('channel', gost=True)

    def start_tls(self, certificate):
        import ssl
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.minimum_version = ssl.TLSVersion.TLSv1_2
        context.maximum_version = ssl.TLSVersion.TLSv1_2
        context.set_ciphers(TLS_CIPHERS)
        pki = self.server.pki
        context.load_cert_chain(os.path.join(pki, certificate + '.crt'), os.path.join(pki, certificate + '.pem'))
        if self.parser.leftover():
            self.record('error', text='plain bytes before the TLS handshake')
        self.sock.settimeout(10)
        try:
            self.sock = context.wrap_socket(self.sock, server_side=True)
        except (ssl.SSLError, OSError) as e:
            self.record('tls_failed', text=str(e))
            raise Closed('TLS handshake failed')
        self.sock.settimeout(None)
        cipher = self.sock.cipher()
        if cipher is None:  # the agent was gone before the handshake: the socket was not connected
            self.record('tls_failed', text='no handshake')
            raise Closed('TLS handshake failed')
        self.record('tls', cipher=cipher[0], version=self.sock.version(), certificate=certificate)

    # ---- the signature
    def sign(self, words, key='central'):
        tool = self.server.sign_tool
        out = subprocess.run([tool, 'sign', os.path.join(self.server.pki, key + '.key')] +
                             ['%08x' % w for w in words], check=True, capture_output=True, text=True,
                             env=tool_environment()).stdout
        return out.split()

    def seal(self, mac_key, plain):
        """The server's sealed message of the plain text for the agent's last key-exchange
        envelope (the helper's seal, the project's own exchange::server and encrypt); mac_key None
        for none."""
        if self.envelope is None:
            raise Unexpected('no key-exchange envelope from the agent')
        mac = '-' if mac_key is None else mac_key.encode().hex()
        out = subprocess.run([self.server.sign_tool, 'seal', os.path.join(self.server.pki, 'central.key'),
                              self.envelope.hex(), mac, plain.encode().hex()], check=True, capture_output=True,
                             text=True, env=tool_environment()).stdout
        return bytes.fromhex(out.strip())

    def send_body(self, keyword, body, *params):
        self._write(c2s_wire.build(keyword, params, sequence=self.sent, body=body))
        self.record('sent', keyword=keyword, params=[p if isinstance(p, str) else p.hex() for p in params],
                    body=len(body))
        self.sent += 1

    def serve_ready(self, command):
        """A command of the ready session: the scenario's own answer to it ('answer_with'), else its
        handler in READY_HANDLERS answers it."""
        params = command.texts()
        for keyword, first, steps in reversed(getattr(self, 'answers', [])):
            if keyword == command.name and (first is None or (params and params[0] == first)):
                for step in steps:
                    STEPS[step[0]](self, *step[1:])
                return
        handler = READY_HANDLERS.get(command.name)
        if handler is not None:
            handler(self, command)


def step_protocol(session, major, minor, words):
    session.server_version = (major, minor)
    session.send('PROTOCOL', str(major), str(minor), words)


def step_answer(session):
    answer = session.expect('PROTOCOL')
    params = answer.texts()
    if len(params) != 3:
        raise Unexpected('PROTOCOL answer with %d parameters' % len(params))
    session.agent_version = (int(params[0]), int(params[1]))
    session.agent_words = params[2].split(',')
    if session.negotiated() >= (3, 1):
        session.parser.body_keywords = session.parser.body_keywords | central_roads.SESSION_BODY_KEYWORDS
    if session.negotiated() >= (2, 30):
        challenge = session.expect('SIGNMESSAGE').texts()
        if len(challenge) != 8:
            raise Unexpected('SIGNMESSAGE with %d words' % len(challenge))
        session.challenge = [int(w, 16) for w in challenge]


def step_signature(session, mode):
    challenge, session.challenge = session.challenge, None
    if mode == 'words24':
        message = [secrets.randbits(32) for _ in range(8)]
        session.send('SIGNATURE', *(['%08x' % w for w in message] + session.sign(message)))
        return
    if challenge is None:
        challenge = [secrets.randbits(32) for _ in range(8)]
    if mode == 'replayed':
        signature = session.server.recorded or session.sign([secrets.randbits(32) for _ in range(8)])
    elif mode == 'untrusted':
        signature = session.sign(challenge, 'stranger')
    else:
        signature = session.sign(challenge)
    if mode == 'good':
        session.server.recorded = signature
    if mode == 'tampered':
        signature = signature[:15] + ['%08x' % (int(signature[15], 16) ^ 1)]
    session.send('SIGNATURE', *signature)


def step_channel(session, certificate):
    if session.negotiated() < (3, 1):
        return
    if 'COMP' in session.agent_words:
        session.start_zlib()
    if 'CRYPT' in session.agent_words:
        session.start_tls(certificate)


def step_authorize(session, iv0, iv1):
    session.expect('START')
    central_roads.step_authorized(session, iv0, iv1)


def step_body(session, keyword, body, *params):
    session._write(c2s_wire.build(keyword, params, sequence=session.sent, body=body))
    session.record('sent', keyword=keyword, params=[str(p) for p in params], body=len(body))
    session.sent += 1


def step_send(session, keyword, *params):
    session.send(keyword, *params)


def step_line(session, text):
    session.send_line(text)


def step_bytes(session, data):
    session.send_bytes(data)


def step_expect(session, keyword):
    session.expect(keyword)


def step_close(session):
    raise Closed('closed by the scenario')


STEPS = {'protocol': step_protocol, 'answer': step_answer, 'signature': step_signature, 'channel': step_channel,
         'authorize': step_authorize, 'send': step_send, 'line': step_line, 'bytes': step_bytes,
         'expect': step_expect, 'close': step_close, 'body': step_body}

# The ready session's application commands: keyword -> function(session, command). Later issues
# add the agent's application commands here.
READY_HANDLERS = {}

# The agent's requests of a ready session and their canned answers (central_requests.py). The
# requests scenarios send SYSINFO START and STOP, then answer whatever the agent asks until it closes.
import central_requests  # noqa: E402

central_requests.TOOL_ENVIRONMENT = tool_environment()
READY_HANDLERS.update(central_requests.ANSWERS)
for _version in ((3, 0), (3, 61), (3, 63)):
    SCENARIOS['requests-%d.%d' % _version] = handshake(*_version, 'AGENT,FL:OVSUITE,COMP,CRYPT') + login_road() + [
        ('send', 'SYSINFO', 'START'), ('send', 'SYSINFO', 'STOP'), ('pause', 20)]


# ---- the subjects' steps, answers and scenarios (their modules' comments list them)
import central_client  # noqa: E402
import central_answers  # noqa: E402
import central_reports  # noqa: E402
import central_whole_agent  # noqa: E402

central_client.Closed = Closed
central_whole_agent.Unexpected = Unexpected
for _module in (central_roads, central_client, central_answers, central_reports, central_whole_agent):
    STEPS.update(_module.STEPS)
SCENARIOS.update(central_roads.scenarios(handshake))
SCENARIOS.update(central_client.scenarios(handshake, session_start))
SCENARIOS.update(central_answers.scenarios(handshake))
READY_HANDLERS.update(central_reports.ANSWERS)


# ---- support reports and mesh certificates: the collection's reports, the report fetched over
# SFTP, the certificate's validity and the network section's CA text (central_hostwatch.py)
import central_hostwatch  # noqa: E402

central_hostwatch.Unexpected = Unexpected
STEPS.update(central_hostwatch.STEPS)
import central_updates  # noqa: E402  (update offers and download answers)
STEPS.update(central_updates.STEPS)
import central_inventory  # noqa: E402  (inventory reports: FLATENV recorded, FLATENVRC answered)
STEPS.update(central_inventory.STEPS), READY_HANDLERS.update(central_inventory.ANSWERS)
import central_bounds  # noqa: E402  (a hostile server: floods not read, padded numbers, zlib ended, trickles)
central_bounds.Closed, central_bounds.Unexpected = Closed, Unexpected
STEPS.update(central_bounds.STEPS)
import central_probe  # noqa: E402  (the abuse harness: commands of any shape, repeated, dripped; a timed PING probe)
central_probe.Closed, central_probe.Unexpected = Closed, Unexpected
STEPS.update(central_probe.STEPS)


class Server:
    def __init__(self, pki, sign_tool, record_path, password='', linger=10.0, listen='127.0.0.1'):
        self.pki = pki
        self.sign_tool = sign_tool
        self.password = password
        self.linger = linger
        self.recorded = None  # the last good signature, for replays
        self.record_file = open(record_path, 'a', buffering=1)
        self.listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.listener.bind((listen, 0))
        self.listener.listen(8)
        self.port = self.listener.getsockname()[1]

    def write_record(self, fields):
        self.record_file.write(json.dumps(fields) + '\n')

    def serve(self, scenarios, accept_timeout=30):
        for index, name in enumerate(scenarios):
            self.listener.settimeout(accept_timeout)
            try:
                sock, _ = self.listener.accept()
            except socket.timeout:
                self.write_record({'connection': index, 'event': 'no_connection', 'scenario': name})
                return
            sock.settimeout(None)
            session = Session(self, sock, index)
            session.record('accepted', scenario=name)
            self.play(session, SCENARIOS[name])

    def play(self, session, steps):
        try:
            for step in steps:
                STEPS[step[0]](session, *step[1:])
            self.drain(session)
        except Closed as e:
            session.record('closed', text=str(e))
        except (Unexpected, TimeoutError, c2s_wire.WireError) as e:
            session.record('unexpected', text=str(e))
            try:
                self.drain(session)
            except Closed as closed:
                session.record('closed', text=str(closed))
        finally:
            try:
                session.sock.close()
            except OSError:
                pass

    def drain(self, session):
        """Reads until the agent closes or says STOP, at most the linger time."""
        deadline = time.monotonic() + self.linger
        while True:
            left = deadline - time.monotonic()
            if left <= 0:
                session.record('linger_over')
                return
            try:
                command = session.receive(left)
            except TimeoutError:
                session.record('linger_over')
                return
            except c2s_wire.WireError as e:
                session.record('unexpected', text=str(e))
                continue
            if command.name == 'STOP':
                raise Closed('STOP received')
            session.serve_ready(command)


def main(argv):
    parser = argparse.ArgumentParser(description='stand-in central server')
    parser.add_argument('command', choices=['pki', 'serve'])
    parser.add_argument('directory', nargs='?')
    parser.add_argument('--pki')
    parser.add_argument('--sign-tool', required=True)
    parser.add_argument('--record')
    parser.add_argument('--scenario', action='append', default=[])
    parser.add_argument('--password', default='')
    parser.add_argument('--linger', type=float, default=10.0)
    parser.add_argument('--accept-timeout', type=float, default=30.0)
    parser.add_argument('--listen', default='127.0.0.1')
    args = parser.parse_args(argv)
    if args.command == 'pki':
        make_pki(args.directory, args.sign_tool)
        return 0
    for name in args.scenario:
        if name.endswith('.json'):
            SCENARIOS[name] = central_whole_agent.load_steps(name, handshake)
        if name not in SCENARIOS:
            print('unknown scenario ' + name, file=sys.stderr)
            return 2
    server = Server(args.pki, args.sign_tool, args.record, args.password, args.linger, args.listen)
    print('PORT %d' % server.port, flush=True)
    server.serve(args.scenario, args.accept_timeout)
    return 0


if __name__ == '__main__':
    sys.exit(main(sys.argv[1:]))
