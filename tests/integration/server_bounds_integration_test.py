#!/usr/bin/env python3
"""What a hostile or broken central server costs the whole agent: the stand-in central server
(server_support.py) sends, over a logged-in session, commands that used to take memory without
end or forge log lines, and the test reads the agent's resident size, its log and its answers.

- 100,000 offline wrappers around a command that waits for a body: no memory stays behind, and
  the next PING is answered.
- An offline wrapper nested 1200 deep: refused at once as a violation that names it.
- An unknown keyword with a bare line feed: the log shows it escaped, no forged line.
- 200,000 PINGs the server does not read the answers of: the agent stops reading once 4 MiB of
  output wait (and says so), holds little meanwhile, answers every PING once the server reads and
  gives the memory back.
- The file service's bounds are tested in file_service_bounds_integration_test.py.
- A configuration section of 8 MiB of '[': refused as nested past 64 levels, with little memory.
- A configuration of 64 MiB of 1.6 million small sections: refused once past a million entries,
  with a bounded peak, the memory given back, and the PING after it answered at once.
- A configuration of 60 MiB taken at Debug, whose payload is logged masked: less than 9.5 times
  its size at the peak, little kept once it is applied.
- A sequence number of 4 MiB of leading zeros: read at once, the right number accepted, a wrong
  one refused with a violation that quotes it cut, with its length.
- Data after the end of the server's zlib stream: a violation that says so, sent to the server,
  the connection closed.
- An opening line trickled a byte every five seconds: the connection is given up 60 s after it was
  made, with an error line.
- A server that sends nothing: the connection is given up once nothing came for 60 s, and the
  error line says so.
- A failed TLS handshake: the error line of the failed connection gives the reason.
After each, the agent answers a PING (in a new session where the first one ended), and its
resident size stays far below what the input used to cost.
"""

import os
import re
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from server_support import TIMEOUT, ServerTestCase, login_session, memory_bytes, under_sanitizer  # noqa: E402
import c2s_wire  # noqa: E402

MiB = 1 << 20
# A session without compression: the answers reach the socket as they are, so a server that does
# not read them stalls the agent's output after little.
WITHOUT_COMPRESSION = 'AGENT,FL:OVSUITE,CRYPT'
# The second session of the tests whose first one ends: the agent answers a PING there.
PING_AGAIN = login_session(('send', 'PING', 'again'), ('await', 'PONG'))


class BoundsTestCase(ServerTestCase):
    directory_prefix = 'ovagent-bounds-'

    def logged_in(self, *steps, words=None, more=(), quiet=False):
        if quiet:
            # Info: the Debug lines of every command would cost more than the flood does.
            self.settings.log_level = 2
        kwargs = {} if words is None else {'words': words}
        central = self.central(login_session(('wait_file', self.gate('go')), *steps, **kwargs), *more)
        d = self.start_agent()
        self.connect(d, central)
        central.wait_event('login')
        central.wait_received('NETADDRESS')
        return central, d

    def assert_bounded(self, d, grown, limit, text):
        """The agent's growth stays below the limit; not checked under a sanitizer, whose shadow
        and allocator keep what the agent touched and freed."""
        if not under_sanitizer(d.pid):
            self.assertLess(grown, limit, text)

    def log_match(self, d, pattern, timeout=TIMEOUT):
        """Waits until a line of the agent's log matches the pattern; returns the line."""
        deadline = time.monotonic() + timeout
        while True:
            for line in d.log_text().split('\n'):
                if re.search(pattern, line):
                    return line
            if time.monotonic() > deadline:
                raise AssertionError('no log line matches %r' % pattern)
            time.sleep(0.1)

    def session_ended(self, d):
        """Waits until the agent has let go of its ready session that ended. A connect request
        before that reaches the session it still holds: the agent ends that one and connects only
        after its reconnection delay of two to three minutes."""
        self.log_match(d, r'\[TextProto/Client/A2S/Session\] "[^"]*" disconnected$')

    def answers_again(self, central, d, connection=1):
        """A new connect request: the agent logs in to the next session and answers its PING."""
        self.connect(d, central)
        try:
            pong = central.wait_received('PONG', connection=connection)
        except AssertionError as e:
            raise AssertionError('%s\nagent log:\n%s' % (e, '\n'.join(d.log_text().split('\n')[-60:])))
        self.assertEqual(pong['params'][0], 'again')

    def flooded(self, central, d, count, data=0):
        """Lets the flood of the scenario go, checks that the agent stops reading from the server
        while the answers wait, reads them and checks that all came and the PING after them is
        answered. Returns the growth of the resident size: at its peak, and after."""
        before = memory_bytes(d.pid)
        self.open_gate('go')
        d.expect_log('reading paused until they are sent', timeout=TIMEOUT)
        central.wait_event('flood')
        # The server does not read for a while: what the agent holds meanwhile stays bounded.
        time.sleep(2)
        self.open_gate('read')
        answered = central.wait_event('flood_answered', timeout=300)
        self.assertEqual(answered['answers'], count)
        self.assertEqual(answered['data'], data)
        pong = central.wait_received('PONG', timeout=TIMEOUT)
        self.assertEqual(pong['params'][0], 'after')
        d.expect_log('output drained, reading again')
        return memory_bytes(d.pid, 'VmHWM') - before, memory_bytes(d.pid) - before


class ServerBounds(BoundsTestCase):

    def test_wrapped_commands_waiting_for_a_body_leave_nothing_behind(self):
        count = 100000
        lines = [('line', 'OFFLINE %d SNF_UPDATE%%ST5%%Sp' % n) for n in range(count)]
        central, d = self.logged_in(*lines, ('send', 'PING', 'after'), ('await', 'PONG'))
        before = memory_bytes(d.pid)
        self.open_gate('go')
        pong = central.wait_received('PONG', timeout=TIMEOUT)
        self.assertEqual(pong['params'][0], 'after')
        # The answers wait behind the session's own requests; every wrapper gets its own.
        central.wait_received('OFFLINEDONE', timeout=TIMEOUT, count=count)
        grown = memory_bytes(d.pid) - before
        # A sanitizer keeps the shadow of what was freed, and its allocator keeps the memory.
        if not under_sanitizer(d.pid):
            self.assertLess(grown, 16 * MiB, 'the agent grew by %d bytes' % grown)
        d.expect_log('injected command SNF_UPDATE waits for a body that cannot come: dropped')

    def test_deeply_nested_wrappers_are_one_violation(self):
        line = 'PING x'
        for depth in range(1200):
            line = 'OFFLINE %d %s' % (depth, c2s_wire.quote(line).decode())
        central, d = self.logged_in(('line', line))
        before = memory_bytes(d.pid)
        self.open_gate('go')
        d.expect_log('Will disconnect due to violation injected command "OFFLINE" wraps another command',
                     timeout=TIMEOUT)
        grown = memory_bytes(d.pid) - before
        self.assert_bounded(d, grown, 64 * MiB, 'the agent grew by %d bytes' % grown)
        central.wait_received('VIOLATION')

    def test_peer_text_is_escaped_in_the_log(self):
        central, d = self.logged_in(('line', 'FORGED\nError:\tFORGED-KEYWORD \xff'))
        self.open_gate('go')
        d.expect_log('unknown command FORGED\\x0AError:\\x09FORGED-KEYWORD', timeout=TIMEOUT)
        for line in d.log_text().split('\n'):
            if 'FORGED-KEYWORD' in line:
                self.assertIn('\\x0AError:\\x09FORGED-KEYWORD', line)
        central.wait_received('VIOLATION')


    def test_an_unknown_inventory_category_is_logged_as_an_excerpt(self):
        central, d = self.logged_in(('send', 'FLATENVRC', 'c' * MiB), ('send', 'PING', '2'), ('await', 'PONG'))
        size = len(d.log_text())
        self.open_gate('go')
        d.expect_log('Invalid category "' + 'c' * 256 + '... (%d bytes)" in FLATENVRC command' % MiB, timeout=TIMEOUT)
        central.wait_received('PONG')
        self.assertLess(len(d.log_text()) - size, 256 * 1024)

    def test_configuration_nested_past_any_real_one_is_refused(self):
        deep = b'[' * (8 << 20)
        central = self.central(login_session(('answer_with', 'GETCONFIG', '39', [('body', 'CONFIG', deep, '41', '39')]),
                                             ('send', 'PING', 'after'), ('await', 'PONG')), PING_AGAIN)
        d = self.start_agent()
        before = memory_bytes(d.pid)
        self.connect(d, central)
        d.expect_log('nesting deeper than 64 levels', timeout=TIMEOUT)
        grown = memory_bytes(d.pid, 'VmHWM') - before
        self.assert_bounded(d, grown, 64 * MiB, 'the agent grew by %d bytes' % grown)
        pong = central.wait_received('PONG', timeout=TIMEOUT)
        self.assertEqual(pong['params'][0], 'after')

    def test_configuration_of_more_entries_than_any_real_one_is_refused(self):
        names = ['"s%d"' % i for i in range(1600000)]
        body = ('{"mstr":[%s],"slav":{%s}}' % (','.join(names), ','.join(
            name + ':{"attr":{"k":["v"]}}' for name in names))).encode()
        del names
        self.assertGreater(len(body), 60 * MiB)
        central = self.central(login_session(('answer_with', 'GETCONFIG', '39', [('body', 'CONFIG', body, '41', '39')]),
                                             ('send', 'PING', 'after'), ('await', 'PONG')), PING_AGAIN)
        d = self.start_agent()
        before = memory_bytes(d.pid)
        self.connect(d, central)
        d.expect_log('Invalid JSON because of more than 1048576 sections, attributes, values and links',
                     timeout=TIMEOUT)
        refused = time.monotonic()
        pong = central.wait_received('PONG', timeout=TIMEOUT)
        self.assertEqual(pong['params'][0], 'after')
        self.assertLess(time.monotonic() - refused, 5)
        peak = memory_bytes(d.pid, 'VmHWM') - before
        self.assert_bounded(d, peak, 512 * MiB, 'the agent grew by %d bytes at its peak' % peak)
        # What is kept is the session's input buffer that held the body (it goes with the
        # session), not a decoded tree many times its size.
        after = memory_bytes(d.pid) - before
        self.assert_bounded(d, after, 96 * MiB, 'the agent kept %d bytes' % after)

    def test_configuration_of_60_mib_taken_at_debug_costs_a_bounded_multiple(self):
        # 300,000 keys of 200-byte values and one secret: taken, and at Debug the received payload
        # is logged (masked) once, without copies of the tree or the line beyond a few.
        body = ('{"mstr":["s"],"slav":{"s":{"attr":{"Password":["hunter2"],%s}}}}' % ','.join(
            '"k%d":["%s"]' % (i, 'v' * 200) for i in range(300000))).encode()
        self.assertGreater(len(body), 60 * MiB)
        central = self.central(login_session(('answer_with', 'GETCONFIG', '39', [('body', 'CONFIG', body, '41', '39')]),
                                             ('wait_file', self.gate('ping')), ('send', 'PING', 'after'),
                                             ('await', 'PONG')))
        d = self.start_agent()
        before = memory_bytes(d.pid)
        self.connect(d, central)
        central.wait_received('GETRIGHTS', timeout=TIMEOUT)
        d.expect_log('New unix agent configuration', timeout=TIMEOUT)
        self.open_gate('ping')
        pong = central.wait_received('PONG', timeout=TIMEOUT)
        self.assertEqual(pong['params'][0], 'after')
        peak = memory_bytes(d.pid, 'VmHWM') - before
        self.assert_bounded(d, peak, 9.5 * len(body), 'the agent grew by %d bytes at its peak' % peak)
        after = memory_bytes(d.pid) - before
        self.assert_bounded(d, after, 16 * MiB, 'the agent kept %d bytes' % after)
        traced = [line for line in d.stderr_lines if ': CONFIG 39 -> {' in line]
        self.assertEqual(len(traced), 1)
        self.assertIn('"Password":["***"]', traced[0])
        self.assertNotIn('hunter2', d.log_text())
        # The trace shows the masked payload's beginning, cut with the length of the whole.
        self.assertIn('... (%d bytes)' % (len(body) - len('hunter2') + 3), traced[0])
        self.assertLess(len(traced[0]), len(traced[0].split(' -> ', 1)[0]) + 4 + 4096 + 64)

    def test_pings_whose_answers_are_not_read_stop_the_reading(self):
        count = 200000
        central, d = self.logged_in(('flood', 'ping', count, self.gate('read')), ('send', 'PING', 'after'),
                                    ('await', 'PONG'), words=WITHOUT_COMPRESSION,
                                    quiet=True)
        peak, after = self.flooded(central, d, count)
        self.assert_bounded(d, peak, 48 * MiB, 'the agent grew by %d bytes at its peak' % peak)
        self.assert_bounded(d, after, 24 * MiB, 'the agent kept %d bytes' % after)

    def test_a_sequence_number_of_four_mebibytes_of_zeros(self):
        zeros = (4 << 20) - 16
        central, d = self.logged_in(('padded_line', zeros, 'PING padded', True), ('await', 'PONG'),
                                    ('padded_line', zeros, 'PING refused', False), ('await', 'VIOLATION'),
                                    more=[PING_AGAIN])
        before = memory_bytes(d.pid)
        self.open_gate('go')
        # Read once: the answer comes in seconds, not the half minute of a run read again per block.
        pong = central.wait_received('PONG', timeout=15)
        self.assertEqual(pong['params'][0], 'padded')
        violation = central.wait_received('VIOLATION', timeout=15)
        quoted = '0' * 256 + '... (%d bytes)' % (zeros + 1)
        self.assertIn('sequence number "%s"' % quoted, ' '.join(violation['params']))
        d.expect_log('sequence number "%s"' % quoted)
        self.assertLess(max(len(line) for line in d.log_text().split('\n')), 16384)
        grown = memory_bytes(d.pid, 'VmHWM') - before
        self.assert_bounded(d, grown, 48 * MiB, 'the agent grew by %d bytes' % grown)
        self.session_ended(d)
        self.answers_again(central, d)

    def test_data_after_the_end_of_the_zlib_stream_is_a_violation(self):
        central, d = self.logged_in(('zlib_end', 'PING ended', 'PING after-end'), more=[PING_AGAIN])
        before = memory_bytes(d.pid)
        self.open_gate('go')
        # The server's stream cannot be read any more, the agent's own still can: the server is
        # told, as of any other violation, and the connection closed.
        d.expect_log('data after the end of the compressed stream', timeout=TIMEOUT)
        violation = central.wait_received('VIOLATION', connection=0)
        self.assertEqual(' '.join(violation['params']), 'data after the end of the compressed stream')
        central.wait_event('closed', connection=0)
        self.assertNotIn('after-end', [p['params'][0] for p in central.received('PONG', connection=0)])
        grown = memory_bytes(d.pid) - before
        self.assert_bounded(d, grown, 16 * MiB, 'the agent grew by %d bytes' % grown)
        self.session_ended(d)
        self.answers_again(central, d)

    def test_an_opening_line_trickled_is_given_up_at_the_deadline(self):
        central = self.central([('drip', '0 PROTOCOL 3 63 AGENT,FL:OVSUITE,COMP,CRYPT', 5, 120)], PING_AGAIN)
        d = self.start_agent()
        before = memory_bytes(d.pid)
        self.connect(d, central)
        closed = central.wait_event('drip_closed', timeout=120)
        self.assertGreaterEqual(closed['at'], 55)
        self.assertLess(closed['at'], 90)
        d.expect_log('no ready session 60 s after connecting: closing the connection')
        self.log_match(d, r'Unable to connect to .*no ready session 60 s after connecting')
        self.answers_again(central, d)
        grown = memory_bytes(d.pid) - before
        self.assert_bounded(d, grown, 16 * MiB, 'the agent grew by %d bytes' % grown)

    def test_a_silent_server_is_given_up_with_the_reason(self):
        central = self.central([('pause', 90)], PING_AGAIN)
        d = self.start_agent()
        before = memory_bytes(d.pid)
        self.connect(d, central)
        self.log_match(d, r'Unable to connect to "%s" because of tcp://%s: nothing received for 60 s \(error: 1\)'
                       % (re.escape(central.address), re.escape(central.address)), timeout=120)
        self.answers_again(central, d)
        grown = memory_bytes(d.pid) - before
        self.assert_bounded(d, grown, 16 * MiB, 'the agent grew by %d bytes' % grown)

    def test_a_failed_tls_handshake_gives_its_reason(self):
        central = self.central([('protocol', 3, 63, 'AGENT,FL:OVSUITE,COMP,CRYPT'), ('answer',),
                                ('signature', 'good'), ('bytes', b'HTTP/1.1 400 Bad Request\r\n\r\n'),
                                ('pause', 10)], PING_AGAIN)
        d = self.start_agent()
        before = memory_bytes(d.pid)
        self.connect(d, central)
        self.log_match(d, r'Unable to connect to "%s" because of tcp://%s: SSL handshake failed: wrong version number '
                       r'\(error: 1\)' % (re.escape(central.address), re.escape(central.address)))
        self.answers_again(central, d)
        grown = memory_bytes(d.pid) - before
        self.assert_bounded(d, grown, 16 * MiB, 'the agent grew by %d bytes' % grown)


if __name__ == '__main__':
    result = unittest.main(exit=False).result
    if not result.wasSuccessful():
        sys.exit(1)
    sys.exit(77 if result.skipped and len(result.skipped) == result.testsRun else 0)
