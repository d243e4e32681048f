"""The groups of the network: the central server's commands, discovery datagrams and DNS answers."""

import os
import re
import socket
import subprocess
import sys
import time

import shapes
from plan import FLOOD_SECONDS, MiB, SOURCE, TRICKLE_SECONDS, shapes_of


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
