#!/usr/bin/env python3
"""The stand-in central server's answers to the agent's requests as a scenario says: configuration,
clock samples and downloads, each step answering one request (the canned answers of
central_requests.py answer every request of its kind the same way), and malformed server commands
in a ready session. central_standin.py adds the steps to its STEPS and the scenarios to its
SCENARIOS.

Steps:
  ('serve_config', [spelling])        answer one GETCONFIG with CONFIG_SETTINGS: the request's
                                      sequence number as the reference, both numbers written with
                                      spelling ('%d' by default); from 3.50 a JSON body, below on
                                      the line
  ('serve_time', skew, lag)           answer three GETTIME: the echoed time made lag seconds older
                                      (a longer round trip as the agent measures it) and the
                                      stand-in's clock skew seconds ahead of the host's
  ('serve_download', chunk, [fail_after])
                                      answer one ARQ_UPDATE with the file its request names (the
                                      body after the two numbers), in SRS_UPDATE chunks of that
                                      size, each sent after the agent's ACK_RANGE of the one before;
                                      from 3.1 a chunk's flag is I, the last one's L; from 2.9 it
                                      carries R<start>:<end> and T<total>; with fail_after,
                                      SNF_ERROR follows that many chunks instead of the rest
"""

import json
import time

import c2s_wire
import central_requests
import central_updates
from central_roads import login_road, ready_and_stop, receive_until

# The configuration the stand-in hands out for every component: one section, a key with two values.
CONFIG_SETTINGS = {'ProxyHost': ['proxy.example'], 'Port': ['8080'], 'Exclude': ['/tmp', '/var/cache x']}
# Below 3.50 these components take one key-value pair per value, the others comma lists.
PAIR_PER_VALUE = {9, 10, 12, 39, 40, 43, 44, 49, 50, 51, 105, 108, 110, 111, 112}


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
    request = receive_until(session, 'GETCONFIG')
    component = int(request.texts()[0])
    numbers = (spelling % request.sequence, spelling % component)
    if session.negotiated() >= (3, 50):
        tree = {'mstr': [''], 'slav': {'': {'attr': CONFIG_SETTINGS, 'chld': []}}}
        session.send_body('CONFIG', json.dumps(tree).encode(), *numbers)
    else:
        session.send_line(b'CONFIG ' + ' '.join(numbers).encode() + b' ' + plain_config(CONFIG_SETTINGS, component))


def step_serve_time(session, skew, lag):
    for _ in range(3):
        sent = int(receive_until(session, 'GETTIME').texts()[0])
        ticks = central_requests.TICKS_PER_SECOND
        server = central_requests.EPOCH_TICKS + time.time_ns() // 10 + int(skew * ticks)
        session.send('TIME', str(sent - int(lag * ticks)), str(server))


def step_serve_download(session, chunk, fail_after=None):
    request = receive_until(session, 'ARQ_UPDATE')
    path = request.body.split(b' ', 2)[2].decode()
    with open(path, 'rb') as f:
        data = f.read()
    central_updates.send_pieces(session, request.texts()[0], data, chunk, fail_after)


STEPS = {'serve_config': step_serve_config, 'serve_time': step_serve_time, 'serve_download': step_serve_download}


def scenarios(handshake):
    """The answering scenarios; handshake(major, minor, words) is the opening exchange up to the
    started channel."""
    def answering(version, words, *steps):
        """A login at that version, the steps answering the agent's requests, then PING and STOP."""
        return ready_and_stop(handshake(*version, words) + login_road() + list(steps))

    table = {
        'config-3.49': answering((3, 49), 'AGENT,COMP,CRYPT', ('serve_config', '0x%x')),
        'config-3.50': answering((3, 50), 'AGENT,COMP,CRYPT', ('serve_config', '0%o')),
        'time-same': answering((3, 63), 'AGENT,COMP,CRYPT', ('serve_time', 0, 0)),
        'time-ahead': answering((3, 63), 'AGENT,COMP,CRYPT', ('serve_time', 5, 0)),
        'time-slow-trip': answering((3, 63), 'AGENT,COMP,CRYPT', ('serve_time', -2, 6)),
        'download-2.40': answering((2, 40), 'AGENT,COMP,CRYPT', ('serve_download', 65536)),
        'download-3.1': answering((3, 1), 'AGENT,COMP,CRYPT', ('serve_download', 65536)),
        'download-failed': answering((3, 63), 'AGENT,COMP,CRYPT', ('serve_download', 65536, 3)),
    }
    # Malformed commands in a ready session: the agent answers VIOLATION with its reason and closes.
    for name, step in (('bad-breakscan', ('line', 'BREAKSCAN x')), ('bad-time', ('send', 'TIME', '1')),
                       ('bad-config', ('line', 'CONFIG 7 12 A 1')),
                       ('bad-transfer', ('body', 'SRS_UPDATE', b'ab', 'E')),
                       ('bad-offer', ('body', 'SNF_UPDATE', b'x 1', 'p')),
                       ('bad-sftp', ('body', 'SFTP', b'abc', 'NOPE')), ('bad-rategroup', ('send', 'RATEGROUP', 'g'))):
        table[name] = handshake(3, 63, 'AGENT,COMP,CRYPT') + login_road() + [step, ('await', 'VIOLATION')]
    # A chunk whose range ends before it starts, while a download is pending.
    table['bad-range'] = handshake(2, 40, 'AGENT,COMP,CRYPT') + login_road() + [
        ('await', 'ARQ_UPDATE'), ('body', 'SRS_UPDATE', b'abcd', 'x', 'R8:4', 'T8', 'y'), ('await', 'VIOLATION')]
    return table
