#!/usr/bin/env python3
"""The stand-in central server as a hostile or broken server, for the tests of what one connection
may cost the agent: floods of commands sent without reading the answers, a sequence number padded
with zeros, data after the end of the server's zlib stream and an opening line trickled a byte at
a time. central_standin.py adds the steps to its STEPS.

Steps:
  ('flood', kind, count, gate)        sends count commands at once without reading, then reads the
                                      answers once the gate file exists (the test looks at the agent
                                      meanwhile); records 'flood_stalled' (bytes sent) when the agent
                                      stops taking them for a second and 'flood_answered' (answers,
                                      data bytes, other keywords) when every command is answered.
                                      kind 'ping': PING f<n>, answered by PONG; kind 'sftp_read':
                                      SFTP READs of 255 KiB at offset 0 of the handle 'sftp_open'
                                      opened, answered by SFTP DATA
  ('sftp_open', backend, path)        INIT and OPEN for reading on that back-end; keeps the handle
  ('padded_line', zeros, text, valid) a command line whose sequence number has that many leading
                                      zeros: the right number (in octal, as zeros make it) when
                                      valid, else the digit 9
  ('zlib_end', text, more)            the numbered line text as the end of the server's zlib
                                      stream, then the line more compressed as a new stream
  ('drip', text, interval, seconds)   the text a byte every interval seconds until the agent closes
                                      or the seconds are over; records 'drip_closed' or 'drip_over'
  ('deaf', gate, [seconds])           reads nothing until the gate file exists (at most 60 s by
                                      default), so what the agent sends waits; records 'deaf_over'
"""

import os
import select
import ssl
import struct
import time
import zlib

import c2s_channel
import c2s_wire
from central_hostwatch import FXP_DATA, FXP_HANDLE, FXP_OPEN, FXF_READ, SftpPeer, packet, string

# The stand-in's errors (central_standin.py sets its own).
Closed = EOFError
Unexpected = ValueError

READ_LENGTH = 255 * 1024
FXP_READ = 5


def wire(session, data):
    """The bytes of data as they go on the socket (the transforms before TLS applied)."""
    for transform in session.outgoing:
        data = transform(data)
    return data


def take_unread(session, counts):
    """Reads what the agent has sent so far without waiting; counts the commands by keyword
    (the SFTP data bytes under 'data'). False when nothing was there."""
    try:
        data = session.sock.recv(1 << 20)
    except (ssl.SSLWantReadError, BlockingIOError):
        return False
    except OSError as e:
        raise Closed(str(e))
    if not data:
        raise Closed('end of stream')
    for transform in session.incoming:
        data = transform(data)
    for command in session.parser.feed(data):
        counts[command.name] = counts.get(command.name, 0) + 1
        if command.name == 'SFTP' and command.body and command.body[4] == FXP_DATA:
            counts['data'] = counts.get('data', 0) + len(command.body) - 13
    return True


def step_flood(session, kind, count, gate):
    if kind == 'ping':
        answer = 'PONG'
        lines = []
        for n in range(count):
            lines.append(b'%d PING f%d\r\n' % (session.sent, n))
            session.sent += 1
        data = b''.join(lines)
    elif kind == 'sftp_read':
        answer = 'SFTP'
        backend, handle = session.sftp_backend, session.sftp_handle
        commands = []
        for n in range(count):
            payload = struct.pack('>I', 1000 + n) + string(handle) + struct.pack('>QI', 0, READ_LENGTH)
            commands.append(c2s_wire.build('SFTP', (backend,), sequence=session.sent, body=packet(FXP_READ, payload)))
            session.sent += 1
        data = b''.join(commands)
    else:
        raise Unexpected('no flood of ' + kind)
    session.record('flood', kind=kind, count=count, bytes=len(data))
    out = memoryview(wire(session, data))
    counts = {}
    at = 0
    progress = time.monotonic()
    stalled = False
    reading = False
    deadline = time.monotonic() + 300
    session.sock.setblocking(False)
    try:
        while at < len(out) or counts.get(answer, 0) < count:
            if time.monotonic() > deadline:
                raise Unexpected('flood not answered: %d of %d bytes sent, %r' % (at, len(out), counts))
            if not reading and os.path.exists(gate):
                reading = True
                session.record('file_seen', path=gate)
            wants_write = at < len(out)
            readable, writable, _ = select.select([session.sock] if reading else [],
                                                  [session.sock] if wants_write else [], [], 0.05)
            if reading and (readable or (hasattr(session.sock, 'pending') and session.sock.pending())):
                while take_unread(session, counts):
                    pass
            if writable:
                try:
                    at += session.sock.send(out[at:at + 65536])
                    progress = time.monotonic()
                except (ssl.SSLWantWriteError, ssl.SSLWantReadError, BlockingIOError):
                    pass
                except OSError as e:
                    raise Closed(str(e))
            if wants_write and not stalled and time.monotonic() - progress > 1:
                stalled = True
                session.record('flood_stalled', sent=at, bytes=len(out))
    finally:
        session.sock.setblocking(True)
    session.record('flood_answered', answers=counts.get(answer, 0), data=counts.get('data', 0),
                   others={k: v for k, v in counts.items() if k not in (answer, 'data')}, stalled=stalled)


def step_sftp_open(session, backend, path):
    peer = SftpPeer(session, backend)
    peer.init()
    reader = peer.expect(FXP_OPEN, string(path) + struct.pack('>II', FXF_READ, 0), FXP_HANDLE)
    session.sftp_backend = backend
    session.sftp_handle = reader.string()
    session.record('sftp_opened', backend=backend, path=path)


def step_padded_line(session, zeros, text, valid):
    number = format(session.sent, 'o').encode() if valid else b'9'
    session._write(b'0' * zeros + number + b' ' + text.encode() + b'\r\n')
    session.record('sent', line=text, zeros=zeros)
    session.sent += 1


def step_zlib_end(session, text, more):
    streams = [t.__self__ for t in session.outgoing if isinstance(getattr(t, '__self__', None), c2s_channel.Zlib)]
    if len(session.outgoing) != len(streams) or len(streams) != 1:
        raise Unexpected('zlib_end needs a channel of zlib (and TLS) alone')
    stream = streams[0]._out
    ended = stream.compress(b'%d %s\r\n' % (session.sent, text.encode())) + stream.flush(zlib.Z_FINISH)
    session.sent += 1
    after = zlib.compress(b'%d %s\r\n' % (session.sent, more.encode()))
    session.sent += 1
    session.sock.sendall(ended + after)
    # The server's stream has ended: nothing more can go through it.
    session.outgoing = [lambda data: b'']
    session.record('sent', line=text, ended=True)
    session.record('sent', line=more, after_end=True)


def step_drip(session, text, interval, seconds):
    data = wire(session, text.encode())
    deadline = time.monotonic() + seconds
    for byte in data:
        if time.monotonic() > deadline:
            break
        try:
            session.sock.sendall(bytes([byte]))
        except OSError as e:
            session.record('drip_closed', text=str(e))
            raise Closed(str(e))
        ready, _, _ = select.select([session.sock], [], [], interval)
        if ready:
            try:
                got = session.sock.recv(65536)
            except OSError:
                got = b''
            if not got:
                session.record('drip_closed', text='end of stream')
                raise Closed('closed while dripping')
    session.record('drip_over')


def step_deaf(session, gate, seconds=60):
    deadline = time.monotonic() + seconds
    while not os.path.exists(gate):
        if time.monotonic() > deadline:
            raise Unexpected('no %s within %g s' % (gate, seconds))
        time.sleep(0.05)
    session.record('deaf_over', path=gate)


STEPS = {'flood': step_flood, 'sftp_open': step_sftp_open, 'padded_line': step_padded_line,
         'zlib_end': step_zlib_end, 'drip': step_drip, 'deaf': step_deaf}
