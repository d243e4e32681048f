#!/usr/bin/env python3
"""The text command wire form of the agent protocol, as the central server's side speaks it:
quoting of parameters, building numbered command lines and an incremental parser of the
agent's commands. Used by central_standin.py and by the stand-ins that later extend it.

One command, both directions:
  [number blank] KEYWORD [blank (T<length> | N)] {blank parameter} CR LF [body CR LF]

As a program (the cross-check with the agent's own builder and parser):
  c2s_wire.py parse [--unnumbered] FILE     prints each command of FILE as one JSON line
                                            {"sequence", "keyword", "params", "body", "line"}
                                            (body as hex; "body" is null without a T length;
                                            "line" the command line as it came, one character
                                            per byte); commands named in --body KEYWORD read a
                                            data descriptor
  c2s_wire.py build                         reads JSON lines {"sequence", "keyword", "params",
                                            "raw", "body"} from standard input and writes the
                                            commands to standard output
"""

import json
import sys

# Keywords of the agent's commands that carry a data descriptor. Later protocol issues add theirs.
BODY_KEYWORDS = set()
# The quarantine file and the device-control lists.
BODY_KEYWORDS.update({'QFILE', 'OSDEVICES', 'OSDEVGROUPS'})
# The agent's requests with a body: the proxy login exchange, the certificate request, the update
# download request and, from 3.50, saved configuration (below 3.50 its first parameter is a number,
# never a data descriptor).
BODY_KEYWORDS.update({'GETPROXYLOGIN', 'SIGNCERT', 'ARQ_UPDATE', 'SAVECONFIG', 'SAVECONFIGDIFF'})
# The file service's replies: one SFTP packet each.
BODY_KEYWORDS.add('SFTP')

MAX_HEADER = 4 << 20


class WireError(ValueError):
    """A malformed line or parameter."""


def quote(data):
    """The quoted form of bytes (or text, taken as UTF-8)."""
    if isinstance(data, str):
        data = data.encode('utf-8')
    if not data:
        return b'%Z'
    out = bytearray()
    i = 0
    while i < len(data):
        b = data[i]
        pair = data[i:i + 2]
        if pair == b'\r\n':
            out += b'%L'
            i += 2
            continue
        if pair == b', ':
            out += b'%M'
            i += 2
            continue
        if b == 0x20:
            out += b'%S'
        elif b == 0x25:
            out += b'%P'
        elif b < 0x20 or b >= 0x7f:
            out += b'%%%02X' % b
        else:
            out.append(b)
        i += 1
    return bytes(out)


def quote_raw(data):
    """The raw form: bytes 0x20..0x7E as they are, each other byte quoted by itself."""
    if isinstance(data, str):
        data = data.encode('utf-8')
    out = bytearray()
    for b in data:
        if 0x20 <= b <= 0x7e:
            out.append(b)
        else:
            out += quote(bytes([b]))
    return bytes(out)


_ESCAPES = {ord('S'): b' ', ord('P'): b'%', ord('L'): b'\r\n', ord('M'): b', ', ord('R'): b'\r',
            ord('N'): b'\n', ord('T'): b'\t'}
_HEX = b'0123456789abcdefABCDEF'


def unquote(data):
    """The bytes of one quoted parameter; WireError when malformed."""
    if data == b'%Z':
        return b''
    out = bytearray()
    i = 0
    while i < len(data):
        b = data[i]
        if b != 0x25:
            out.append(b)
            i += 1
            continue
        if i + 1 >= len(data):
            raise WireError('quoted text ends after %')
        code = data[i + 1]
        if code in _ESCAPES:
            out += _ESCAPES[code]
            i += 2
        elif i + 2 < len(data) and code in _HEX and data[i + 2] in _HEX:
            out.append(int(data[i + 1:i + 3], 16))
            i += 3
        else:
            raise WireError('bad quoting at %d' % i)
    return bytes(out)


def split_params(text):
    """The parameters of a parameter text: cut at runs of blanks, each unquoted."""
    return [unquote(word) for word in text.split(b' ') if word]


def build(keyword, params=(), sequence=None, body=None, raw=()):
    """The bytes of one command. params are quoted, raw parameters (by index in raw) written
    raw; body None means no body slot, b'' the N marker."""
    if isinstance(keyword, str):
        keyword = keyword.encode()
    line = bytearray()
    if sequence is not None:
        line += b'%d ' % sequence
    line += keyword
    if body is not None:
        line += b' T%d' % len(body) if body else b' N'
    for index, param in enumerate(params):
        line += b' '
        line += quote_raw(param) if index in raw else quote(param)
    line += b'\r\n'
    if body:
        line += body + b'\r\n'
    return bytes(line)


class Command:
    """One parsed command."""

    def __init__(self, sequence, keyword, params_text, body, line=None):
        self.sequence = sequence
        self.keyword = keyword
        self.params_text = params_text
        self.body = body
        self.line = line  # the command line as it came, its number included, without CR LF

    @property
    def name(self):
        return self.keyword.decode('utf-8', 'replace')

    def params(self):
        return split_params(self.params_text)

    def texts(self):
        return [p.decode('utf-8', 'replace') for p in self.params()]

    def record(self):
        """A JSON-friendly form."""
        try:
            params = self.texts()
        except WireError:
            params = None
        record = {'sequence': self.sequence, 'keyword': self.name,
                  'params_text': self.params_text.decode('utf-8', 'replace'), 'params': params,
                  'body': None if self.body is None else self.body.hex()}
        if self.line is not None:
            # One character per byte: the bytes as they came are line.encode('latin-1').
            record['line'] = self.line.decode('latin-1')
        return record

    def __repr__(self):
        return 'Command(%r, %r, %r)' % (self.sequence, self.keyword, self.params_text)


class Parser:
    """Incremental parser: feed() bytes in any pieces, take commands from the list it returns.
    With numbered set every command must carry the next number, starting at 0. WireError on a
    broken form; the parser is then unusable."""

    def __init__(self, numbered=True, body_keywords=None):
        self.numbered = numbered
        self.body_keywords = BODY_KEYWORDS if body_keywords is None else body_keywords
        self.expected = 0
        self._buffer = b''
        self._pending = None  # (sequence, keyword, params_text, length, line) waiting for a body

    def feed(self, data):
        self._buffer += data
        commands = []
        while True:
            command = self._next()
            if command is None:
                return commands
            commands.append(command)

    def leftover(self):
        return self._buffer

    def _next(self):
        if self._pending is not None:
            sequence, keyword, params_text, length, raw = self._pending
            if len(self._buffer) < length + 2:
                return None
            if self._buffer[length:length + 2] != b'\r\n':
                raise WireError('no CR LF after the body of %r' % keyword)
            body = self._buffer[:length]
            self._buffer = self._buffer[length + 2:]
            self._pending = None
            return Command(sequence, keyword, params_text, body, raw)
        end = self._buffer.find(b'\r')
        if end < 0:
            if len(self._buffer) > MAX_HEADER:
                raise WireError('command header too long')
            return None
        if end + 1 >= len(self._buffer):
            return None
        if self._buffer[end + 1] != 0x0a:
            raise WireError('CR without LF')
        line = raw = self._buffer[:end]
        self._buffer = self._buffer[end + 2:]
        sequence = None
        if self.numbered:
            number, _, line = line.partition(b' ')
            if not number.isdigit() or int(number) != self.expected:
                raise WireError('sequence number %r, expected %d' % (number, self.expected))
            sequence = self.expected
            self.expected += 1
        line = line.strip(b' \t')
        keyword, _, rest = line.partition(b' ')
        if not keyword:
            raise WireError('command name not found')
        rest = rest.lstrip(b' ')
        if keyword.decode('utf-8', 'replace') in self.body_keywords:
            marker, _, after = rest.partition(b' ')
            if marker[:1] in (b'T', b't') and marker[1:].isdigit():
                length = int(marker[1:])
                self._pending = (sequence, keyword, after.lstrip(b' '), length, raw)
                return self._next()
            if marker in (b'N', b'n'):
                return Command(sequence, keyword, after.lstrip(b' '), b'', raw)
        return Command(sequence, keyword, rest, None, raw)


def _main(argv):
    if len(argv) >= 1 and argv[0] == 'parse':
        numbered = '--unnumbered' not in argv
        keywords = {argv[i + 1] for i, a in enumerate(argv) if a == '--body' and i + 1 < len(argv)}
        path = [a for a in argv[1:] if not a.startswith('--') and a not in keywords][-1]
        with open(path, 'rb') as f:
            data = f.read()
        parser = Parser(numbered, keywords)
        for command in parser.feed(data):
            print(json.dumps(command.record()))
        return 0 if not parser.leftover() else 1
    if argv == ['build']:
        out = bytearray()
        for line in sys.stdin:
            if not line.strip():
                continue
            item = json.loads(line)
            body = item.get('body')
            out += build(item['keyword'], [bytes.fromhex(p) for p in item.get('params', [])],
                         sequence=item.get('sequence'),
                         body=None if body is None else bytes.fromhex(body), raw=set(item.get('raw', [])))
        sys.stdout.buffer.write(bytes(out))
        return 0
    print(__doc__, file=sys.stderr)
    return 2


if __name__ == '__main__':
    sys.exit(_main(sys.argv[1:]))
