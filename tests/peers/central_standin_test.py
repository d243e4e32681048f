#!/usr/bin/env python3
"""Self-test of the stand-in central server's pieces: quoting, the incremental parser, the
channel transforms against the openssl command line (GOST stream, raw block) and zlib, and the
steps that accept or withhold the agent's reports."""

import json
import os
import socket
import subprocess
import sys
import tempfile
import unittest
import zlib

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import c2s_channel  # noqa: E402

c2s_channel.engine_config()
import c2s_wire  # noqa: E402


def openssl_enc(args, data):
    env = dict(os.environ)
    env.pop('OPENSSL_CONF', None)
    return subprocess.run(['openssl', 'enc', '-engine', 'gost'] + args, input=data, capture_output=True,
                          check=True, env=env).stdout


class QuotingTest(unittest.TestCase):
    TABLE = [(b'', b'%Z'), (b'a b%', b'a%Sb%P'), (b'x\r\ny', b'x%Ly'), (b'a, b', b'a%Mb'), (b'\r', b'%0D'),
             (b'\x7f\xff\x00', b'%7F%FF%00'), (b'AGENT,COMP', b'AGENT,COMP')]

    def test_table_both_ways(self):
        for plain, quoted in self.TABLE:
            self.assertEqual(c2s_wire.quote(plain), quoted)
            self.assertEqual(c2s_wire.unquote(quoted), plain)

    def test_every_byte_alone_and_raw_form(self):
        for b in range(256):
            one = bytes([b])
            self.assertEqual(c2s_wire.unquote(c2s_wire.quote(one)), one)
            self.assertNotIn(b' ', c2s_wire.quote(one))
        self.assertEqual(c2s_wire.quote_raw(b'a b%\n'), b'a b%%0A')
        self.assertEqual(c2s_wire.unquote(b'%0d%R%N%T'), b'\r\r\n\t')

    def test_malformed(self):
        for bad in (b'%', b'%Q', b'%4', b'a%G0'):
            with self.assertRaises(c2s_wire.WireError):
                c2s_wire.unquote(bad)


class ParserTest(unittest.TestCase):
    def test_pieces_and_numbering(self):
        data = (c2s_wire.build('PROTOCOL', ['3', '63', 'AGENT,COMP'], sequence=0) +
                c2s_wire.build('DATA', ['x'], sequence=1, body=b'ab\r\ncd') +
                c2s_wire.build('DATA', [], sequence=2, body=b'') + b'3 PONG  42   7\r\n')
        whole = [c.record() for c in c2s_wire.Parser(True, {'DATA'}).feed(data)]
        parser = c2s_wire.Parser(True, {'DATA'})
        piecewise = []
        for i in range(len(data)):
            piecewise += [c.record() for c in parser.feed(data[i:i + 1])]
        self.assertEqual(whole, piecewise)
        self.assertEqual([(r['keyword'], r['params'], r['body']) for r in whole],
                         [('PROTOCOL', ['3', '63', 'AGENT,COMP'], None), ('DATA', ['x'], b'ab\r\ncd'.hex()),
                          ('DATA', [], ''), ('PONG', ['42', '7'], None)])

    def test_agent_reports_with_bodies(self):
        data = b'0 QFILE T4 name x\r\nab\r\n\r\n1 OSDEVICES N\r\n2 OSDEVGROUPS T5\r\n\x02 a b\r\n'
        records = [(c.name, c.texts(), c.body) for c in c2s_wire.Parser().feed(data)]
        self.assertEqual(records, [('QFILE', ['name', 'x'], b'ab\r\n'), ('OSDEVICES', [], b''),
                                   ('OSDEVGROUPS', [], b'\x02 a b')])

    def test_broken_forms(self):
        for data in (b'1 PING\r\n', b'0 PING\rx', b'0 \r\n', b'x PING\r\n'):
            with self.assertRaises(c2s_wire.WireError, msg=data):
                c2s_wire.Parser().feed(data)


class ChannelTest(unittest.TestCase):
    def test_gost_stream_equals_openssl(self):
        data = bytes(range(256)) * 12 + b'tail'
        out = c2s_channel.GostStream('s3cret', 0x01234567, 0x89abcdef, True)
        pieces = out.transform(data[:1]) + out.transform(data[1:1000]) + out.transform(data[1000:])
        raw_block = openssl_enc(['-gost89-cbc', '-nopad', '-K', out.key.hex(), '-iv', '00' * 8],
                                bytes.fromhex('67452301efcdab89'))
        self.assertEqual(out.iv, raw_block)
        self.assertEqual(pieces, openssl_enc(['-gost89', '-K', out.key.hex(), '-iv', out.iv.hex()], data))
        back = c2s_channel.GostStream('s3cret', 0x01234567, 0x89abcdef, False)
        self.assertEqual(back.transform(pieces), data)
        self.assertEqual(out.key, c2s_channel.gost_key(b's3cret'))

    def test_zlib_batches_end_on_sync_flush(self):
        ours, theirs = c2s_channel.Zlib(), zlib.decompressobj()
        for batch in (b'0 PING 42\r\n', b'x' * 20000, b''):
            wire = ours.compress(batch)
            self.assertTrue(wire.endswith(b'\x00\x00\xff\xff'))
            self.assertEqual(theirs.decompress(wire), batch)
        agent = zlib.compressobj(8, zlib.DEFLATED, 15, 7)
        self.assertEqual(ours.decompress(agent.compress(b'hello') + agent.flush(zlib.Z_SYNC_FLUSH)), b'hello')


class ReportStepsTest(unittest.TestCase):
    """The report steps over a socket pair: the test writes the agent's lines, the stand-in plays."""

    def play(self, steps, lines, hang_up=False):
        """Plays the steps after the lines; with hang_up the agent's end is shut down first."""
        import central_standin
        with tempfile.TemporaryDirectory() as directory:
            record = os.path.join(directory, 'record.jsonl')
            server = central_standin.Server(None, None, record, linger=0.2)
            server.listener.close()
            ours, theirs = socket.socketpair()
            with ours:
                for sequence, (keyword, *params) in enumerate(lines):
                    ours.sendall(c2s_wire.build(keyword, params, sequence=sequence))
                if hang_up:
                    ours.shutdown(socket.SHUT_RDWR)
                server.play(central_standin.Session(server, theirs, 0), steps)
                answers = [] if hang_up else [c.name for c in c2s_wire.Parser(numbered=True).feed(ours.recv(65536))]
            server.record_file.close()
            with open(record) as f:
                events = [json.loads(line) for line in f]
        return answers, events

    def test_allowance_then_drop(self):
        lines = [('BEGIN', 't', 'run', '1001'), ('PING', '1'), ('VIRUS', 't', 'run'), ('STATISTICS', 't x'),
                 ('END', 't', 'run', '0')]
        answers, events = self.play([('accept_reports', 2), ('reports', 3), ('close',)], lines)
        self.assertEqual(answers, ['ACCEPTED', 'ACCEPTED'])
        reports = [(e['keyword'], e['params'], e['accepted']) for e in events if e['event'] == 'report']
        self.assertEqual(reports, [('BEGIN', ['t', 'run', '1001'], True), ('VIRUS', ['t', 'run'], True),
                                   ('STATISTICS', ['t x'], False)])
        self.assertEqual(events[-1]['event'], 'closed')

    def test_every_report_and_withheld_by_default(self):
        lines = [('BEGIN', 'a'), ('JOBEXECUTED', '1', 'task'), ('END', 'b')]
        for steps, expected in (([('accept_reports', None)], [True] * 3), ([], [False] * 3)):
            answers, events = self.play(steps, lines)
            self.assertEqual(answers, ['ACCEPTED'] * expected.count(True))
            self.assertEqual([e['accepted'] for e in events if e['event'] == 'report'], expected)

    def test_answer_to_an_agent_that_is_gone(self):
        # The agent was killed after its report: the answer fails and the connection ends as
        # closed; the stand-in goes on to its next connection.
        _, events = self.play([('accept_reports', None), ('reports', 1)], [('BEGIN', 'a')], hang_up=True)
        self.assertEqual([(e['event'], e.get('accepted')) for e in events], [('received', None), ('report', True),
                                                                             ('closed', None)])


if __name__ == '__main__':
    unittest.main()
