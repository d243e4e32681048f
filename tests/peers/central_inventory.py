#!/usr/bin/env python3
"""The stand-in central server's side of the agent's inventory reports: FLATENV bodies and
announcements, read and checked on their own (no code of the agent), and FLATENVRC answers.
central_standin.py adds the handler to its READY_HANDLERS and the steps to its STEPS.

FLATENV (handled in every ready session) is recorded as 'flatenv' with kind 'body' or
'announcement' and the running count of FLATENV on the connection:
  body          category, compressed (the body's format byte was 1: an LZMA stream in the
                .lzma "alone" form), digest (the 16 digest bytes the body carries, in hex), hash
                (MD5 computed here over the decoded records, which equals the digest when the
                fields carry no surrounding blanks), strings (the table's size) and records
                (hw: [name, vendor, index, value1, value2, type], sw: [name, version, vendor,
                size], kb: [text])
  announcement  announced: the [name, hash] pairs of the line
A body that does not decode is recorded as 'flatenv_bad' with the reason.

Steps:
  ('confirm_flatenv', on)           from now on (on true) each FLATENV is answered as a server that
                                    keeps the inventory would: FLATENVRC with the category and the
                                    digest of a body, and one FLATENVRC per announced pair
  ('await_flatenv', count, [seconds])
                                    read until count FLATENV have come on this connection, serving
                                    the ready session meanwhile (at most seconds, 150 by default)

The agent's settings that switch its environment reports on, as a section's attributes:
ENVIRONMENT_SETTINGS (the unix agent's section, code 39). The agent runs due passes on a
one-minute tick; a full pass is due 3 s after the sender starts and then once per period. At the
shortest period, one minute, a full pass is due at every tick, and a category the server asks for
again is sent on the next tick all the same.
"""

import hashlib
import lzma
import time

import c2s_wire

# The agent's FLATENV carries a data descriptor: a body, or N for the announcement.
c2s_wire.BODY_KEYWORDS.add('FLATENV')

ENVIRONMENT_SETTINGS = {'EnvironmentEnable': ['1'], 'EnvironmentPeriod': ['1']}
UNIX_AGENT_SECTION = 39
# Fields per record: the indexes of its texts in the string table first, then its numbers.
LAYOUT = {'hw': (2, 4), 'sw': (3, 1), 'kb': (1, 0)}
TIMEOUT = 150


class BadBody(ValueError):
    """A body that does not follow the category encoding."""


class Reader:
    def __init__(self, data):
        self.data = data
        self.at = 0

    def byte(self):
        if self.at >= len(self.data):
            raise BadBody('body ends early at %d' % self.at)
        self.at += 1
        return self.data[self.at - 1]

    def varint(self):
        """Big-endian groups of 7 bits, the high bit set on every byte but the last."""
        value = 0
        for _ in range(10):
            b = self.byte()
            value = (value << 7) | (b & 0x7f)
            if not b & 0x80:
                return value
        raise BadBody('varint longer than 10 bytes at %d' % self.at)

    def take(self, size):
        if self.at + size > len(self.data):
            raise BadBody('body ends early at %d' % self.at)
        self.at += size
        return self.data[self.at - size:self.at]


def decode_body(category, body):
    """The fields of the 'body' record of one FLATENV body."""
    if category not in LAYOUT:
        raise BadBody('unknown category %r' % category)
    if not body:
        raise BadBody('empty body')
    if body[0] == 1:
        try:
            plain = lzma.decompress(body[1:], format=lzma.FORMAT_ALONE)
        except lzma.LZMAError as e:
            raise BadBody('LZMA: %s' % e)
    elif body[0] == 0:
        plain = body[1:]
    else:
        raise BadBody('format byte %d' % body[0])
    r = Reader(plain)
    if r.varint() != 16:
        raise BadBody('digest size is not 16')
    digest = r.take(16).hex()
    strings = [r.take(r.varint()).decode('utf-8') for _ in range(r.varint())]
    texts, numbers = LAYOUT[category]
    records = []
    for _ in range(r.varint()):
        fields = []
        for _ in range(texts):
            index = r.varint()
            if index > len(strings):
                raise BadBody('string %d of %d' % (index, len(strings)))
            fields.append(strings[index - 1] if index else '')
        fields += [r.varint() for _ in range(numbers)]
        records.append(fields)
    if r.at != len(plain):
        raise BadBody('%d bytes after the records' % (len(plain) - r.at))
    # The hash: texts then decimal numbers of every record in order, nothing between them; a
    # hardware record's texts are name and vendor, its numbers index, value1, value2 and type.
    md5 = hashlib.md5()
    for fields in records:
        md5.update(''.join(str(f) for f in fields).encode('utf-8'))
    return {'category': category, 'compressed': body[0] == 1, 'digest': digest, 'hash': md5.hexdigest(),
            'strings': len(strings), 'records': records}


def answer_flatenv(session, command):
    session.flatenv_count = getattr(session, 'flatenv_count', 0) + 1
    params = command.texts()
    if command.body:
        category = params[0] if params else ''
        try:
            fields = decode_body(category, command.body)
        except (BadBody, UnicodeDecodeError) as e:
            session.record('flatenv_bad', category=category, text=str(e), count=session.flatenv_count)
            return
        session.record('flatenv', kind='body', count=session.flatenv_count, **fields)
        confirmations = [(category, fields['digest'])]
    else:
        pairs = [params[i:i + 2] for i in range(0, len(params), 2)]
        session.record('flatenv', kind='announcement', count=session.flatenv_count, announced=pairs)
        confirmations = [tuple(pair) for pair in pairs if len(pair) == 2]
    if getattr(session, 'confirm_flatenv', False):
        for name, digest in confirmations:
            session.send('FLATENVRC', name, digest)


def step_confirm_flatenv(session, on=True):
    session.confirm_flatenv = on


def step_await_flatenv(session, count, seconds=TIMEOUT):
    deadline = time.monotonic() + seconds
    while getattr(session, 'flatenv_count', 0) < count:
        left = deadline - time.monotonic()
        if left <= 0:
            raise TimeoutError('%d FLATENV within %g s' % (getattr(session, 'flatenv_count', 0), seconds))
        try:
            session.serve_ready(session.receive(left))
        except TimeoutError:
            pass


ANSWERS = {'FLATENV': answer_flatenv}
STEPS = {'confirm_flatenv': step_confirm_flatenv, 'await_flatenv': step_await_flatenv}
