#!/usr/bin/env python3
"""The stand-in central server's side of support reports and mesh certificates: steps that follow a
system information collection by its SYSINFORC reports, fetch the report through the agent's file
service (SFTP packets carried by SFTP commands), and shape the answers to the certificate request
and to the request for the network section. central_standin.py adds the steps to its STEPS.

Steps:
  ('await_sysinfo', status...)      read until a SYSINFORC with one of those statuses (START,
                                    PROGRESS, OK, FAIL, STOP), serving the ready session meanwhile
                                    (SYSINFORC is answered ACCEPTED); records 'sysinfo' with
                                    status, name and value (percentage, digest or reason)
  ('sftp_fetch', backend, destination)
                                    INIT for the back-end, the listing of "/" (records 'sftp_list'
                                    with the names), the report the last SYSINFORC named read
                                    whole into the file destination (records 'sftp_fetched' with
                                    name and size), then a creating write open, a rename and a
                                    mkdir (records 'sftp_refused' with each one's STATUS code)
  ('sftp_list', backend, path)      INIT for the back-end, then OPENDIR, READDIR until the end and
                                    CLOSE of path; records 'sftp_listed' with the names in the
                                    order they came, their long names and the type of each reply
                                    in order
  ('sftp_raw', backend, hex, filler, reply)
                                    one SFTP command for the back-end whose body is the packet
                                    bytes given in hexadecimal followed by filler bytes 'x'; with
                                    reply true, reads the SFTP reply and records 'sftp_reply' with
                                    its type, and the code and message of a STATUS
  ('sign_days', days)               later SIGNCERT answers of the session are certificates valid
                                    for that many days
  ('serve_network', certificate)    answers the next GETCONFIG 145 with the network section whose
                                    ServerCert is the PEM text of that PKI certificate (NAME.crt)
"""

import json
import os
import struct

from central_roads import receive_until

SYSINFO_STATUSES = ('START', 'PROGRESS', 'OK', 'FAIL', 'STOP')
NETWORK_SECTION = 145
TIMEOUT = 30

# SFTP version 3 packet types and the open flags.
FXP_INIT, FXP_VERSION, FXP_OPEN, FXP_CLOSE, FXP_READ = 1, 2, 3, 4, 5
FXP_OPENDIR, FXP_READDIR, FXP_MKDIR, FXP_RENAME = 11, 12, 14, 18
FXP_STATUS, FXP_HANDLE, FXP_DATA, FXP_NAME = 101, 102, 103, 104
FX_EOF = 1
FXF_READ, FXF_WRITE, FXF_CREAT, FXF_TRUNC = 0x01, 0x02, 0x08, 0x10
READ_CHUNK = 32768

# The stand-in's error for what the scenario did not expect (central_standin.py sets its own).
Unexpected = ValueError


def step_await_sysinfo(session, *statuses):
    while True:
        command = receive_until(session, 'SYSINFORC', TIMEOUT)
        session.serve_ready(command)
        params = command.texts()
        status = params[0] if params else ''
        if status not in SYSINFO_STATUSES:
            raise Unexpected('SYSINFORC with status %r' % status)
        name = params[1] if len(params) > 1 else ''
        session.record('sysinfo', status=status, name=name, value=params[2] if len(params) > 2 else None)
        if status in ('OK', 'FAIL', 'START'):
            session.sysinfo_report = name
        if status in statuses:
            return


# ---- SFTP packets, the server's side

def string(data):
    if isinstance(data, str):
        data = data.encode()
    return struct.pack('>I', len(data)) + data


def packet(kind, payload):
    return struct.pack('>IB', len(payload) + 1, kind) + payload


class Reader:
    def __init__(self, data):
        self.data = data
        self.at = 0

    def u32(self):
        value, = struct.unpack_from('>I', self.data, self.at)
        self.at += 4
        return value

    def u64(self):
        value, = struct.unpack_from('>Q', self.data, self.at)
        self.at += 8
        return value

    def string(self):
        size = self.u32()
        value = self.data[self.at:self.at + size]
        if len(value) != size:
            raise ValueError('string beyond the packet')
        self.at += size
        return value

    def attributes(self):
        flags = self.u32()
        if flags & 0x1:
            self.u64()
        if flags & 0x2:
            self.u32(), self.u32()
        if flags & 0x4:
            self.u32()
        if flags & 0x8:
            self.u32(), self.u32()
        if flags & 0x80000000:
            for _ in range(self.u32()):
                self.string(), self.string()


class SftpPeer:
    """The server's SFTP client of one back-end, over the session's SFTP commands."""

    def __init__(self, session, backend):
        self.session = session
        self.backend = backend
        self.next_id = 1

    def exchange(self, kind, payload, with_id=True):
        """Sends one request; the reply's type and a reader past its request id."""
        request_id = self.next_id
        self.next_id += 1
        if with_id:
            payload = struct.pack('>I', request_id) + payload
        self.session.send_body('SFTP', packet(kind, payload), self.backend)
        while True:
            reply = receive_until(self.session, 'SFTP', TIMEOUT)
            params = reply.texts()
            if params == [self.backend] and reply.body:
                break
            self.session.record('error', text='SFTP reply for %r' % params)
        reader = Reader(reply.body)
        length = reader.u32()
        if length + 4 != len(reply.body):
            raise Unexpected('SFTP reply of %d bytes declares %d' % (len(reply.body), length))
        reply_kind = reply.body[reader.at]
        reader.at += 1
        if with_id and reader.u32() != request_id:
            raise Unexpected('SFTP reply for another request')
        return reply_kind, reader

    def expect(self, kind, payload, wanted):
        reply_kind, reader = self.exchange(kind, payload)
        if reply_kind == wanted:
            return reader
        if reply_kind == FXP_STATUS:
            code = reader.u32()
            raise Unexpected('SFTP status %d: %s' % (code, reader.string().decode('utf-8', 'replace')))
        raise Unexpected('SFTP reply type %d instead of %d' % (reply_kind, wanted))

    def status(self, kind, payload):
        """The STATUS code of a request that should fail; -1 for any other reply."""
        reply_kind, reader = self.exchange(kind, payload)
        return reader.u32() if reply_kind == FXP_STATUS else -1

    def init(self):
        kind, reader = self.exchange(FXP_INIT, struct.pack('>I', 3), with_id=False)
        if kind != FXP_VERSION:
            raise Unexpected('SFTP reply type %d to INIT' % kind)
        return reader.u32()

    def listing(self, path):
        return sorted(self.entries(path))

    def entries(self, path, replies=None, longnames=None):
        """The names of a directory in the order they came; replies (a list) collects the type of
        each reply, longnames (a list) the long name of each entry."""
        replies = [] if replies is None else replies
        longnames = [] if longnames is None else longnames
        reader = self.expect(FXP_OPENDIR, string(path), FXP_HANDLE)
        replies.append(FXP_HANDLE)
        handle = reader.string()
        names = []
        while True:
            kind, reader = self.exchange(FXP_READDIR, string(handle))
            replies.append(kind)
            if kind == FXP_STATUS:
                break
            if kind != FXP_NAME:
                raise Unexpected('SFTP reply type %d to READDIR' % kind)
            for _ in range(reader.u32()):
                names.append(reader.string().decode('utf-8', 'replace'))
                longnames.append(reader.string().decode('utf-8', 'replace'))
                reader.attributes()
        self.expect(FXP_CLOSE, string(handle), FXP_STATUS)
        replies.append(FXP_STATUS)
        return names

    def fetch(self, path):
        handle = self.expect(FXP_OPEN, string(path) + struct.pack('>II', FXF_READ, 0), FXP_HANDLE).string()
        data = bytearray()
        while True:
            kind, reader = self.exchange(FXP_READ, string(handle) + struct.pack('>QI', len(data), READ_CHUNK))
            if kind == FXP_STATUS:
                code = reader.u32()
                if code != FX_EOF:
                    raise Unexpected('SFTP status %d while reading' % code)
                break
            if kind != FXP_DATA:
                raise Unexpected('SFTP reply type %d to READ' % kind)
            data += reader.string()
        self.expect(FXP_CLOSE, string(handle), FXP_STATUS)
        return bytes(data)


def step_sftp_fetch(session, backend, destination):
    peer = SftpPeer(session, backend)
    peer.init()
    session.record('sftp_list', names=peer.listing('/'))
    name = getattr(session, 'sysinfo_report', None)
    if not name:
        raise Unexpected('no report named yet')
    data = peer.fetch('/' + name)
    with open(destination, 'wb') as f:
        f.write(data)
    session.record('sftp_fetched', name=name, size=len(data))
    refused = {
        'put': peer.status(FXP_OPEN, string('/put-' + name) + struct.pack('>II', FXF_WRITE | FXF_CREAT | FXF_TRUNC, 0)),
        'rename': peer.status(FXP_RENAME, string('/' + name) + string('/renamed-' + name)),
        'mkdir': peer.status(FXP_MKDIR, string('/made') + struct.pack('>I', 0)),
    }
    session.record('sftp_refused', **refused)


def step_sftp_list(session, backend, path):
    peer = SftpPeer(session, backend)
    version = peer.init()
    replies = [FXP_VERSION]
    longnames = []
    names = peer.entries(path, replies, longnames)
    session.record('sftp_listed', backend=backend, path=path, version=version, names=names, replies=replies,
                   longnames=longnames)


def step_sftp_raw(session, backend, hex_packet, filler, reply):
    session.send_body('SFTP', bytes.fromhex(hex_packet) + b'x' * filler, backend)
    if not reply:
        return
    while True:
        answer = receive_until(session, 'SFTP', TIMEOUT)
        if answer.texts() == [backend] and answer.body:
            break
    reader = Reader(answer.body)
    reader.u32()
    kind = answer.body[reader.at]
    reader.at += 1
    fields = {'type': kind}
    if kind == FXP_STATUS:
        reader.u32()
        fields.update(code=reader.u32(), message=reader.string().decode('utf-8', 'replace'))
    session.record('sftp_reply', backend=backend, **fields)


# ---- the certificate request and the network section

def step_sign_days(session, days):
    session.sign_days = days


def step_serve_network(session, certificate):
    with open(os.path.join(session.server.pki, certificate + '.crt')) as f:
        pem = f.read()
    while True:
        request = receive_until(session, 'GETCONFIG', TIMEOUT)
        params = request.texts()
        if params and params[0] == str(NETWORK_SECTION):
            break
        session.serve_ready(request)
    # The section's ServerCert as a list of one value; the agent drops the commas of the values.
    tree = {'mstr': [''], 'slav': {'': {'attr': {'ServerCert': [pem]}, 'chld': []}}}
    if session.negotiated() < (3, 50):
        raise Unexpected('the network section with a certificate needs 3.50')
    session.send_body('CONFIG', json.dumps(tree).encode(), str(request.sequence), str(NETWORK_SECTION))
    session.record('served_network', certificate=certificate)


STEPS = {'await_sysinfo': step_await_sysinfo, 'sftp_fetch': step_sftp_fetch, 'sftp_list': step_sftp_list,
         'sftp_raw': step_sftp_raw,
         'sign_days': step_sign_days, 'serve_network': step_serve_network}
