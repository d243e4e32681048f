#!/usr/bin/env python3
"""The stand-in central server's steps for the abuse harness (tests/abuse/): one command of any
shape, the same command at full speed or trickled, and a PING probe timed until a gate file exists.
Every step records what it put on the wire, so that the harness can tell a shape the agent got
from one the stand-in never sent. central_standin.py adds the steps to its STEPS.

Steps (params: a list of texts or bytes; body: bytes, a text, or None for no body slot):
  ('command', keyword, params, body)  one command; records 'shape_sent' (bytes)
  ('repeat', keyword, params, body, seconds)
                                      the command again and again for that long, the agent's
                                      answers read and counted, not recorded one by one; records
                                      'shape_sent' (bytes, commands)
  ('drip_command', keyword, params, body, interval, seconds)
                                      the command a byte every interval seconds, at most that long;
                                      records 'shape_sent' (bytes)
  ('ping_until', gate, interval, seconds)
                                      PING p<n> every interval seconds, each PONG awaited (other
                                      commands served as the ready session does), until the gate
                                      file exists or the seconds are over (or the agent says
                                      STOP, and the stand-in closes); records 'probe' (the PING's
                                      monotonic time and the seconds to its PONG) for each
"""

import os
import select
import ssl
import time

import c2s_wire
from central_bounds import take_unread, wire

# The stand-in's errors (central_standin.py sets its own).
Closed = EOFError
Unexpected = ValueError


def _params(params):
    return list(params)


def _body(body):
    return body.encode() if isinstance(body, str) else body


def _drain(session, counts):
    """Reads what the agent sent so far without waiting, counting its commands by keyword."""
    while (hasattr(session.sock, 'pending') and session.sock.pending()) or select.select([session.sock], [], [], 0)[0]:
        if not take_unread(session, counts):
            return


def _send_some(session, pending):
    """Sends what the socket takes now of pending; returns what is left and the bytes sent."""
    try:
        n = session.sock.send(pending[:1 << 16])
    except (ssl.SSLWantWriteError, ssl.SSLWantReadError, BlockingIOError):
        return pending, 0
    except OSError as e:
        raise Closed(str(e))
    return pending[n:], n


def step_command(session, keyword, params, body):
    data = c2s_wire.build(keyword, _params(params), sequence=session.sent, body=_body(body))
    session._write(data)
    session.sent += 1
    session.record('shape_sent', keyword=keyword, bytes=len(data))


def step_repeat(session, keyword, params, body, seconds):
    params, body = _params(params), _body(body)
    counts = {}
    sent = commands = 0
    deadline = time.monotonic() + seconds
    session.sock.setblocking(False)
    try:
        pending = memoryview(b'')
        while time.monotonic() < deadline:
            if not pending:
                batch = []
                for _ in range(256):
                    batch.append(c2s_wire.build(keyword, params, sequence=session.sent, body=body))
                    session.sent += 1
                    commands += 1
                pending = memoryview(wire(session, b''.join(batch)))
            _, writable, _ = select.select([], [session.sock], [], 0.05)
            _drain(session, counts)
            if writable:
                pending, n = _send_some(session, pending)
                sent += n
        while pending:
            _, writable, _ = select.select([], [session.sock], [], 1)
            _drain(session, counts)
            if writable:
                pending, n = _send_some(session, pending)
                sent += n
    finally:
        session.sock.setblocking(True)
        # Also when the agent ended the session part way: what went out before.
        session.record('shape_sent', keyword=keyword, bytes=sent, commands=commands, answers=counts)


def step_drip_command(session, keyword, params, body, interval, seconds):
    data = wire(session, c2s_wire.build(keyword, _params(params), sequence=session.sent, body=_body(body)))
    session.sent += 1
    deadline = time.monotonic() + seconds
    at = 0
    for at in range(len(data)):
        if time.monotonic() > deadline:
            break
        try:
            session.sock.sendall(data[at:at + 1])
        except OSError as e:
            raise Closed(str(e))
        time.sleep(interval)
    else:
        at = len(data)
    if at < len(data):
        session.sock.sendall(data[at:])
    session.record('shape_sent', keyword=keyword, bytes=len(data), dripped=at)


def step_ping_until(session, gate, interval, seconds):
    deadline = time.monotonic() + seconds
    number = 0
    while not os.path.exists(gate) and time.monotonic() < deadline:
        number += 1
        text = 'p%d' % number
        sent = time.monotonic()
        session.send('PING', text)
        while True:
            try:
                command = session.receive(max(0.1, deadline - time.monotonic()))
            except TimeoutError:
                session.record('probe', mono=sent, seconds=None)
                return
            if command.name == 'STOP':
                raise Closed('STOP received')
            if command.name == 'PONG' and command.texts()[:1] == [text]:
                session.record('probe', mono=sent, seconds=round(time.monotonic() - sent, 4))
                break
            session.serve_ready(command)
        end = time.monotonic() + interval
        while time.monotonic() < end and not os.path.exists(gate):
            try:
                session.serve_ready(session.receive(min(0.05, max(0.001, end - time.monotonic()))))
            except TimeoutError:
                pass
    session.record('probe_over')


STEPS = {'command': step_command, 'repeat': step_repeat, 'drip_command': step_drip_command,
         'ping_until': step_ping_until}
