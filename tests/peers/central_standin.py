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
  ('emplaced', station, password, final)  EMPLACED OK below 3.1 (password enciphered)
  ('line', text)                      a numbered line, its text as given
  ('bytes', data)                     raw bytes through the channel
  ('expect', keyword)                 the next command must be this keyword
  ('close',)                          close the connection
The session's roads (login, registration, placement by group):
  ('challenge', [text])               send CHALLENGE (a fresh random text when none is given)
  ('login',)                          read LOGIN; records 'login' with whether its response is the
                                      HMAC-MD5 of the challenge under the password the stand-in
                                      knows for the station
  ('authorized', [iv0, iv1])          AUTHORIZE OK iv0 iv1 (below 3.1 the channel starts, keyed by
                                      the station's password); the session is ready from here
  ('goaway', reason...)               AUTHORIZE goaway with the reason words
  ('authorize_word', word...)         AUTHORIZE with any words (bad input)
  ('newbie',)                         read NEWBIE (from 3.1 with the key-exchange body)
  ('gotit', word)                     GOTIT with one word (wait, goaway or anything)
  ('gotit_ok', station, password)     GOTIT OK: from 3.1 the password sealed as the body (by the
                                      helper's seal, HMAC keyed by the newbie ID from 3.62), below
                                      3.1 enciphered as the third parameter
  ('gotit_body', body, param...)      GOTIT with that body as it is (bad input)
  ('emplace',)                        read EMPLACE (from 3.1 with its body); records 'emplace'
  ('emplaced_ok', station, password, final)
                                      EMPLACED OK in the form of the negotiated version; the
                                      station's LOGIN then answers the final value
  ('await', keyword)                  read until the keyword, handing every other command of the
                                      ready session to READY_HANDLERS
  ('trickle', keyword, size, pieces, pause)
                                      a command with a body of size bytes sent in that many pieces,
                                      pause seconds apart (records 'trickle_end' after the last)
  ('pause', seconds)                  read and record what the agent sends meanwhile
After the last step the stand-in reads and records until the agent closes (or sends STOP, which
the stand-in answers by closing), at most --linger seconds.

Application commands of a ready session: READY_HANDLERS maps a keyword to a function
(session, command) that answers it (session.send(...), session.send_body(...)); every received
command is recorded whether or not a handler exists. Later issues add the agent's application
commands there (READY_HANDLERS['KEYWORD'] = handler) and their scenarios to SCENARIOS; the 'await'
step and the tail after the last step use the table.

The agent's queued reports (BEGIN, END, VIRUS, STATISTICS, JOBEXECUTED) are recorded in order as
'report' events (keyword, parameters, accepted) and answered with ACCEPTED while the session's
allowance lasts; by default ACCEPTED is withheld:
  ('accept_reports', [count])         accept the next count reports (every one without a count)
  ('reports', count)                  read until that many reports have come on this connection
                                      (with ('close',) after it: the connection drops after them)

As a program:
  central_standin.py pki DIR --sign-tool PATH
      makes the keys and certificates (NAME.key runtime key, NAME.pem PEM key, NAME.crt):
      central (the server's private purpose), mesh (another purpose), stranger (not trusted)
  central_standin.py serve --pki DIR --sign-tool PATH --record FILE --scenario NAME...
                           [--password TEXT] [--linger SECONDS] [--accept-timeout SECONDS]
                           [--listen ADDRESS]
      prints "PORT <n>" and serves one connection per --scenario, in order

A --scenario that ends in ".json" names a file of steps instead of a table entry: a JSON list of
step lists, in which an object {"hex": "..."} stands for bytes, and the step
["road", ROAD, MAJOR, MINOR, WORDS] stands for the opening exchange at that version followed by
one of the session's roads (ROADS: login, register, emplace). Tests of the whole agent write such
files (tests/integration/server_support.py). Steps for them:
  ('wait_file', path, [seconds])      serve the ready session until the file exists (the test
                                      creates it when the stand-in may go on); at most 60 s by
                                      default, then the connection ends as unexpected
  ('answer_with', keyword, first, steps)
                                      from now on this session answers the agent's command of that
                                      keyword (and that first parameter, any when null) by running
                                      the steps (('send', ...), ('body', ...)) instead of the
                                      canned answer; a later rule for the same command wins
Update offers and the answers to the agent's download requests: central_updates.py.
Inventory reports (FLATENV recorded as 'flatenv', FLATENVRC answers): steps in central_inventory.py.
"""

import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import c2s_channel  # noqa: E402

# Before anything loads OpenSSL (hashlib through secrets, ssl): the GOST engine must be configured.
c2s_channel.engine_config()

import argparse  # noqa: E402
import hmac  # noqa: E402
import json  # noqa: E402
import secrets  # noqa: E402
import select  # noqa: E402
import socket  # noqa: E402
import subprocess  # noqa: E402
import time  # noqa: E402

import c2s_wire  # noqa: E402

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


# ---- the session's roads to the ready session, and their failures
STATION, ASSIGNED, FINAL = 'station-7', 'assigned pass word', 'final-value'


def login_road():
    return [('expect', 'START'), ('challenge',), ('login',), ('authorized',)]


def register_road(station=STATION, password=ASSIGNED):
    return [('newbie',), ('gotit', 'wait'), ('gotit_ok', station, password)] + login_road()


def emplace_road(station=STATION, password=ASSIGNED, final=FINAL):
    return [('expect', 'START'), ('challenge',), ('emplace',), ('emplaced_ok', station, password, final),
            ('login',), ('authorized',)]


def ready_and_stop(steps):
    """The road, one PING through the ready channel, then STOP (application commands of the
    ready session are answered from READY_HANDLERS meanwhile)."""
    return steps + [('send', 'PING', '7'), ('await', 'PONG'), ('send', 'STOP'), ('await', 'STOP'), ('close',)]


ROADS = {'login': login_road, 'register': register_road, 'emplace': emplace_road}
for _road, _steps in ROADS.items():
    for _version in ((3, 0), (3, 1), (3, 63)):
        for _suffix, _words in (('', ''), ('-comp', ',COMP'), ('-crypt', ',CRYPT'), ('-both', ',COMP,CRYPT')):
            SCENARIOS['%s-%d.%d%s' % ((_road,) + _version + (_suffix,))] = ready_and_stop(
                handshake(*_version, 'AGENT,FL:OVSUITE' + _words) + _steps())
# LOGIN's parameters at older versions (below 2.30 the signature is the 24-word form).
for _version in ((2, 32), (2, 33), (3, 60), (3, 62)):
    SCENARIOS['login-%d.%d' % _version] = ready_and_stop(handshake(*_version, 'AGENT') + login_road())
SCENARIOS.update({
    # AUTHORIZE goaway: the stand-in closes; the reason picks the code.
    'goaway-expired': handshake(3, 63, 'AGENT') + login_road()[:3] + [('goaway', 'Expired'), ('close',)],
    'goaway-blocked': handshake(3, 63, 'AGENT') + login_road()[:3] + [
        ('goaway', 'Blocked', 'from', '10.0.0.0/8'), ('close',)],
    'goaway-already': handshake(3, 63, 'AGENT') + login_road()[:3] + [('goaway', 'Already logged in'), ('close',)],
    'goaway-failed': handshake(3, 63, 'AGENT') + login_road()[:3] + [('goaway', 'Authorization failed'), ('close',)],
    'goaway-overload': handshake(3, 63, 'AGENT') + login_road()[:3] + [('goaway', 'Server', 'overloaded'),
                                                                        ('close',)],
    'goaway-other': handshake(3, 63, 'AGENT') + login_road()[:3] + [('goaway', 'Expired', 'now'), ('close',)],
    'goaway-bare': handshake(3, 63, 'AGENT') + login_road()[:3] + [('authorize_word', 'goaway')],
    'later': handshake(3, 63, 'AGENT') + login_road()[:3] + [('line', 'VIOLATION Please try later')],
    # Registration refused, before and after the wait; a second wait.
    'gotit-goaway': handshake(3, 63, 'AGENT') + [('newbie',), ('gotit', 'goaway')],
    'gotit-wait-goaway': handshake(3, 63, 'AGENT') + [('newbie',), ('gotit', 'wait'), ('gotit', 'goaway')],
    'gotit-wait-twice': handshake(3, 63, 'AGENT') + [('newbie',), ('gotit', 'wait'), ('gotit', 'wait')],
    'emplace-nowhere': handshake(3, 63, 'AGENT') + [('expect', 'START'), ('challenge',), ('emplace',),
                                                    ('body', 'EMPLACED', b'', 'nowhere',
                                                     'Group authorization failed')],
    # Bad input at each step.
    'challenge-two': handshake(3, 63, 'AGENT') + [('expect', 'START'), ('send', 'CHALLENGE', 'a', 'b')],
    'challenge-bytes': handshake(3, 63, 'AGENT') + [('expect', 'START'), ('bytes', bytes(range(256)) * 4)],
    'authorize-one': handshake(3, 63, 'AGENT') + login_road()[:3] + [('authorize_word', 'OK', '1')],
    'authorize-hex-3.0': handshake(3, 0, 'AGENT') + login_road()[:3] + [('authorize_word', 'OK', 'x1', '2')],
    'authorize-word': handshake(3, 63, 'AGENT') + login_road()[:3] + [('authorize_word', 'ok', '1', '2')],
    'gotit-word': handshake(3, 63, 'AGENT') + [('newbie',), ('gotit', 'maybe')],
    'gotit-no-body': handshake(3, 63, 'AGENT') + [('newbie',), ('gotit_body', b'', 'OK', STATION)],
    'gotit-bad-body': handshake(3, 63, 'AGENT') + [('newbie',), ('gotit_body', bytes(range(64)), 'OK', STATION)],
    'early-command': handshake(3, 63, 'AGENT') + login_road()[:3] + [('send', 'CONFIG', '1')],
    # The protocol client over the session: its opening lines, then an application command it does
    # not know.
    'client-3.63': handshake(3, 63, 'AGENT,FL:OVSUITE,COMP,CRYPT') + login_road() + [
        ('await', 'NETADDRESS'), ('send', 'PING', '7'), ('await', 'PONG'), ('send', 'HELLO', 'there'),
        ('await', 'VIOLATION')],
    'tampered-session': handshake(3, 63, 'AGENT,COMP,CRYPT', 'tampered'),
    # A command whose body trickles in over the ready session; the agent keeps it alive.
    'trickle': ready_and_stop(handshake(3, 63, 'AGENT,COMP,CRYPT') + login_road() + [
        ('trickle', 'TRICKLE', 6000, 6, 0.2), ('pause', 0.6)]),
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
        session.parser.body_keywords = session.parser.body_keywords | SESSION_BODY_KEYWORDS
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
    step_authorized(session, iv0, iv1)


# ---- the session's roads

# Agent commands that carry a data descriptor from 3.1.
SESSION_BODY_KEYWORDS = {'NEWBIE', 'EMPLACE'}


def step_authorized(session, iv0=0x01234567, iv1=0x89abcdef):
    session.send('AUTHORIZE', 'OK', '%x' % iv0, '%x' % iv1)
    session.ready = True
    if session.negotiated() >= (3, 1):
        return
    if 'COMP' in session.agent_words:
        session.start_zlib()
    if 'CRYPT' in session.agent_words:
        session.start_gost(iv0, iv1)


def step_challenge(session, text=None):
    session.challenge_text = text or secrets.token_hex(16)
    session.send('CHALLENGE', session.challenge_text)


def response_to(key, message):
    return hmac.new(key.encode(), message.encode(), 'md5').hexdigest()


def step_login(session):
    params = session.expect('LOGIN').texts()
    good = len(params) > 2 and params[2] == response_to(session.password, session.challenge_text)
    session.record('login', count=len(params), station=params[1] if len(params) > 1 else None, response_ok=good)


def step_goaway(session, *reason):
    session.send('AUTHORIZE', 'goaway', *reason)


def step_authorize_word(session, *words):
    session.send('AUTHORIZE', *words)


def step_newbie(session):
    command = session.expect('NEWBIE')
    params = command.texts()
    session.envelope = command.body
    session.newbie_id = params[2] if len(params) > 2 else ''
    session.record('newbie', count=len(params), newbie_id=session.newbie_id,
                   body=None if command.body is None else len(command.body))


def step_gotit(session, word):
    session.send('GOTIT', word)


def step_gotit_ok(session, station, password):
    if session.negotiated() >= (3, 1):
        mac_key = session.newbie_id if session.negotiated() >= (3, 62) else None
        session.send_body('GOTIT', session.seal(mac_key, password), 'OK', station)
    else:
        sealed = c2s_channel.GostStream(station, 0, 0, True, turned=False).transform(password.encode())
        session.send('GOTIT', 'OK', station, sealed)
    session.password = password


def step_gotit_body(session, body, *params):
    session.send_body('GOTIT', body, *params)


def step_emplace(session):
    command = session.expect('EMPLACE')
    params = command.texts()
    session.envelope = command.body
    good = len(params) > 2 and params[2] == response_to(session.password, session.challenge_text)
    session.record('emplace', count=len(params), group=params[0] if params else None, response_ok=good,
                   body=None if command.body is None else len(command.body))


def step_emplaced_ok(session, station, password, final):
    if session.negotiated() >= (3, 1):
        mac_key = session.password if session.negotiated() >= (3, 62) else None
        session.send_body('EMPLACED', session.seal(mac_key, password), 'OK', station, final)
    else:
        step_emplaced(session, station, password, final)
    session.password = password
    session.challenge_text = final


def step_await(session, keyword):
    while True:
        command = session.receive(10)
        if command.name == keyword:
            return
        session.serve_ready(command)


def step_trickle(session, keyword, size, pieces, pause):
    data = c2s_wire.build(keyword, (), sequence=session.sent, body=b'x' * size)
    header = data.index(b'\r\n') + 2
    session._write(data[:header])
    session.record('sent', keyword=keyword, params=[], body=size)
    session.sent += 1
    body = data[header:]
    step = max(1, len(body) // pieces)
    for at in range(0, len(body), step):
        step_pause(session, pause)
        session._write(body[at:at + step])
    session.record('trickle_end')


def step_pause(session, seconds):
    deadline = time.monotonic() + seconds
    while True:
        left = deadline - time.monotonic()
        if left <= 0:
            return
        try:
            session.serve_ready(session.receive(left))
        except TimeoutError:
            return


def step_emplaced(session, station, password, final):
    """EMPLACED OK with the password enciphered below 3.1: the GOST stream keyed by the station
    id, started from two zero words as they are."""
    sealed = c2s_channel.GostStream(station, 0, 0, True, turned=False).transform(password.encode())
    session.send('EMPLACED', 'OK', station, sealed, final)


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
         'expect': step_expect, 'close': step_close, 'emplaced': step_emplaced, 'body': step_body,
         'challenge': step_challenge, 'login': step_login, 'authorized': step_authorized, 'goaway': step_goaway,
         'authorize_word': step_authorize_word, 'newbie': step_newbie, 'gotit': step_gotit,
         'gotit_ok': step_gotit_ok, 'gotit_body': step_gotit_body, 'emplace': step_emplace,
         'emplaced_ok': step_emplaced_ok, 'await': step_await, 'trickle': step_trickle, 'pause': step_pause}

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


# ---- the agent's side of the smart disconnect

def step_hold(session, seconds):
    """Reads and records what the agent sends (its STOP included) and never closes: the agent has to
    close by itself. Records 'hold_over' when it has not within the given seconds."""
    deadline = time.monotonic() + seconds
    while True:
        left = deadline - time.monotonic()
        try:
            if left <= 0:
                raise TimeoutError()
            session.receive(left)
        except TimeoutError:
            session.record('hold_over')
            raise Closed('held for %g s' % seconds)


STEPS['hold'] = step_hold


# ---- support reports and mesh certificates: the collection's reports, the report fetched over
# SFTP, the certificate's validity and the network section's CA text (central_hostwatch.py)
import central_hostwatch  # noqa: E402

central_hostwatch.Unexpected = Unexpected
STEPS.update(central_hostwatch.STEPS)
import central_updates  # noqa: E402  (update offers and download answers)
STEPS.update(central_updates.STEPS)
import central_inventory  # noqa: E402  (inventory reports: FLATENV recorded, FLATENVRC answered)
STEPS.update(central_inventory.STEPS), READY_HANDLERS.update(central_inventory.ANSWERS)


# ---- the protocol client's opening lines at each version and flavour

def opening(major, minor, words):
    """A logged-in session at that version: the client's opening lines come right after
    AUTHORIZE OK, then one PING and STOP."""
    return ready_and_stop(handshake(major, minor, words) + login_road())


SCENARIOS.update({
    # Below 2.18 the agent refuses the server: no session, no opening lines.
    'opening-2.3': [('protocol', 2, 3, 'AGENT,FL:OVSUITE')],
    'opening-2.32': opening(2, 32, 'AGENT,FL:OVSUITE'),
    'opening-3.11-fl1': opening(3, 11, 'AGENT,FL:VENNIX'),
    'opening-3.11-fl2': opening(3, 11, 'AGENT,FL:OVSUITE'),
    'opening-3.12': opening(3, 12, 'AGENT,FL:OVSUITE,COMP'),
    'opening-3.62': opening(3, 62, 'AGENT,FL:OVSUITE,COMP,CRYPT'),
})


def step_await_count(session, keyword, count):
    """Reads until the agent has sent that many commands of the keyword on this connection,
    handing every other command of the ready session to READY_HANDLERS."""
    seen = 0
    while seen < count:
        command = session.receive(20)
        if command.name == keyword:
            seen += 1
        else:
            session.serve_ready(command)
    session.record('counted', keyword=keyword, count=count)


STEPS['await_count'] = step_await_count
# Sends from a second thread of the agent while its loop answers the stand-in's PINGs: the opening
# OFFLINEDONE and 200 more, then STOP.
SCENARIOS['threads'] = ready_and_stop(
    handshake(3, 63, 'AGENT,FL:OVSUITE,COMP,CRYPT') + login_road() +
    [('send', 'PING', str(n)) for n in range(50)] + [('await_count', 'OFFLINEDONE', 201)])
SCENARIOS.update({
    # The server's STOP answered, then the server keeps the socket open.
    'stop-held': session_start(3, 63, 'AGENT') + [('send', 'STOP'), ('hold', 8)],
    # An unknown first command: VIOLATION and STOP, and again the server keeps the socket open.
    'violation-held': [('send', 'HELLO', 'there'), ('hold', 8)],
})


# ---- the server's answers to the agent's requests: configuration, clock samples, downloads
# Scenario steps that answer one request as the scenario says (the canned answers of
# central_requests.py answer every request of its kind the same way).

# The configuration the stand-in hands out for every component: one section, a key with two values.
CONFIG_SETTINGS = {'ProxyHost': ['proxy.example'], 'Port': ['8080'], 'Exclude': ['/tmp', '/var/cache x']}
# Below 3.50 these components take one key-value pair per value, the others comma lists.
PAIR_PER_VALUE = {9, 10, 12, 39, 40, 43, 44, 49, 50, 51, 105, 108, 110, 111, 112}


def receive_until(session, keyword, timeout=10):
    """The next command of that keyword; the ready session's other commands are served meanwhile."""
    while True:
        command = session.receive(timeout)
        if command.name == keyword:
            return command
        session.serve_ready(command)


def plain_config(settings, component):
    """The configuration as the rest of the CONFIG line below 3.50: quoted key, blank, quoted value."""
    pairs = []
    for key, values in settings.items():
        if component in PAIR_PER_VALUE:
            pairs += [(key, value) for value in values]
        else:
            pairs.append((key, ','.join('"%s"' % value for value in values)))
    return b' '.join(c2s_wire.quote(key) + b' ' + c2s_wire.quote(value) for key, value in pairs)


def step_serve_config(session, spelling='%d'):
    """Answers one GETCONFIG with CONFIG_SETTINGS: the request's sequence number as the reference,
    both numbers written with spelling; from 3.50 a JSON body, below on the line."""
    request = receive_until(session, 'GETCONFIG')
    component = int(request.texts()[0])
    numbers = (spelling % request.sequence, spelling % component)
    if session.negotiated() >= (3, 50):
        tree = {'mstr': [''], 'slav': {'': {'attr': CONFIG_SETTINGS, 'chld': []}}}
        session.send_body('CONFIG', json.dumps(tree).encode(), *numbers)
    else:
        session.send_line(b'CONFIG ' + ' '.join(numbers).encode() + b' ' + plain_config(CONFIG_SETTINGS, component))


def step_serve_time(session, skew, lag):
    """Answers three GETTIME: the echoed time made lag seconds older (a longer round trip as the
    agent measures it) and the stand-in's clock skew seconds ahead of the host's."""
    for _ in range(3):
        sent = int(receive_until(session, 'GETTIME').texts()[0])
        ticks = central_requests.TICKS_PER_SECOND
        server = central_requests.EPOCH_TICKS + time.time_ns() // 10 + int(skew * ticks)
        session.send('TIME', str(sent - int(lag * ticks)), str(server))


def step_serve_download(session, chunk, fail_after=None):
    """Answers one ARQ_UPDATE with the file its request names (the body after the two numbers), in
    SRS_UPDATE chunks of that size, each sent after the agent's ACK_RANGE of the one before. From
    3.1 a chunk's flag is I, the last one's L; from 2.9 it carries R<start>:<end> and T<total>.
    With fail_after, SNF_ERROR follows that many chunks instead of the rest."""
    request = receive_until(session, 'ARQ_UPDATE')
    path = request.body.split(b' ', 2)[2].decode()
    with open(path, 'rb') as f:
        data = f.read()
    central_updates.send_pieces(session, request.texts()[0], data, chunk, fail_after)


STEPS.update({'serve_config': step_serve_config, 'serve_time': step_serve_time,
              'serve_download': step_serve_download})


def answering(version, words, *steps):
    """A login at that version, the steps answering the agent's requests, then PING and STOP."""
    return ready_and_stop(handshake(*version, words) + login_road() + list(steps))


SCENARIOS.update({
    'config-3.49': answering((3, 49), 'AGENT,COMP,CRYPT', ('serve_config', '0x%x')),
    'config-3.50': answering((3, 50), 'AGENT,COMP,CRYPT', ('serve_config', '0%o')),
    'time-same': answering((3, 63), 'AGENT,COMP,CRYPT', ('serve_time', 0, 0)),
    'time-ahead': answering((3, 63), 'AGENT,COMP,CRYPT', ('serve_time', 5, 0)),
    'time-slow-trip': answering((3, 63), 'AGENT,COMP,CRYPT', ('serve_time', -2, 6)),
    'download-2.40': answering((2, 40), 'AGENT,COMP,CRYPT', ('serve_download', 65536)),
    'download-3.1': answering((3, 1), 'AGENT,COMP,CRYPT', ('serve_download', 65536)),
    'download-failed': answering((3, 63), 'AGENT,COMP,CRYPT', ('serve_download', 65536, 3)),
})

# Malformed commands in a ready session: the agent answers VIOLATION with its reason and closes.
for _name, _step in (('bad-breakscan', ('line', 'BREAKSCAN x')), ('bad-time', ('send', 'TIME', '1')),
                     ('bad-config', ('line', 'CONFIG 7 12 A 1')), ('bad-transfer', ('body', 'SRS_UPDATE', b'ab', 'E')),
                     ('bad-offer', ('body', 'SNF_UPDATE', b'x 1', 'p')), ('bad-sftp', ('body', 'SFTP', b'abc', 'NOPE')),
                     ('bad-rategroup', ('send', 'RATEGROUP', 'g'))):
    SCENARIOS[_name] = handshake(3, 63, 'AGENT,COMP,CRYPT') + login_road() + [_step, ('await', 'VIOLATION')]
# A chunk whose range ends before it starts, while a download is pending.
SCENARIOS['bad-range'] = handshake(2, 40, 'AGENT,COMP,CRYPT') + login_road() + [
    ('await', 'ARQ_UPDATE'), ('body', 'SRS_UPDATE', b'abcd', 'x', 'R8:4', 'T8', 'y'), ('await', 'VIOLATION')]


# ---- the agent's report queue: reports accepted or withheld, recorded in order

REPORT_KEYWORDS = ('BEGIN', 'END', 'VIRUS', 'STATISTICS', 'JOBEXECUTED')


def answer_report(session, command):
    """Records the report ('report': keyword, parameters, whether accepted) and answers ACCEPTED
    while the session's allowance lasts; ACCEPTED is withheld by default."""
    allowance = session.accept_reports
    accepted = allowance is None or allowance > 0
    if accepted and allowance is not None:
        session.accept_reports = allowance - 1
    session.reports += 1
    session.record('report', keyword=command.name, params=command.texts(), accepted=accepted)
    if accepted:
        session.send('ACCEPTED')


def step_accept_reports(session, count=None):
    """From here the next count reports are accepted (None: every one; 0 withholds ACCEPTED)."""
    session.accept_reports = count


def step_reports(session, count, timeout=20):
    """Reads until that many reports have come on this connection, serving the other commands."""
    while session.reports < count:
        session.serve_ready(session.receive(timeout))


READY_HANDLERS.update({keyword: answer_report for keyword in REPORT_KEYWORDS})
STEPS.update({'accept_reports': step_accept_reports, 'reports': step_reports})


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


# ---- the whole agent's sessions, paced by its test

def step_wait_file(session, path, seconds=60):
    deadline = time.monotonic() + seconds
    while not os.path.exists(path):
        if time.monotonic() > deadline:
            raise Unexpected('no %s within %g s' % (path, seconds))
        try:
            session.serve_ready(session.receive(0.1))
        except TimeoutError:
            pass
    session.record('file_seen', path=path)


def step_answer_with(session, keyword, first, steps):
    if not hasattr(session, 'answers'):
        session.answers = []
    session.answers.append((keyword, first, [tuple(step) for step in steps]))


STEPS.update({'wait_file': step_wait_file, 'answer_with': step_answer_with})


def load_steps(path):
    """The steps of a JSON scenario file (see the module's comment)."""
    def value(item):
        if isinstance(item, dict) and set(item) == {'hex'}:
            return bytes.fromhex(item['hex'])
        if isinstance(item, list):
            return [value(x) for x in item]
        return item
    with open(path, encoding='utf-8') as f:
        listed = json.load(f)
    steps = []
    for step in listed:
        if step and step[0] == 'road':
            _, road, major, minor, words = step
            steps += handshake(major, minor, words) + ROADS[road]()
        else:
            steps.append(tuple(value(item) for item in step))
    return steps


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
            SCENARIOS[name] = load_steps(name)
        if name not in SCENARIOS:
            print('unknown scenario ' + name, file=sys.stderr)
            return 2
    server = Server(args.pki, args.sign_tool, args.record, args.password, args.linger, args.listen)
    print('PORT %d' % server.port, flush=True)
    server.serve(args.scenario, args.accept_timeout)
    return 0


if __name__ == '__main__':
    sys.exit(main(sys.argv[1:]))
