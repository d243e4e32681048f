#!/usr/bin/env python3
"""What a hostile or broken central server costs the whole agent: the stand-in central server
(server_support.py) sends, over a logged-in session, commands that used to take memory without
end or forge log lines, and the test reads the agent's resident size, its log and its answers.

- 100,000 offline wrappers around a command that waits for a body: no memory stays behind, and
  the next PING is answered.
- An offline wrapper nested 1200 deep: refused at once as a violation that names it.
- An unknown keyword with a bare line feed: the log shows it escaped, no forged line.
"""

import os
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from server_support import TIMEOUT, ServerTestCase, login_session, memory_bytes, under_thread_sanitizer  # noqa: E402
import c2s_wire  # noqa: E402

MiB = 1 << 20


class ServerBounds(ServerTestCase):
    directory_prefix = 'ovagent-bounds-'

    def logged_in(self, *steps):
        central = self.central(login_session(('wait_file', self.gate('go')), *steps))
        d = self.start_agent()
        self.connect(d, central)
        central.wait_event('login')
        central.wait_received('NETADDRESS')
        return central, d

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
        # ThreadSanitizer keeps the shadow of what was freed, and its allocator keeps the memory.
        if not under_thread_sanitizer(d.pid):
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
        self.assertLess(grown, 64 * MiB, 'the agent grew by %d bytes' % grown)
        central.wait_received('VIOLATION')

    def test_peer_text_is_escaped_in_the_log(self):
        central, d = self.logged_in(('line', 'FORGED\nError:\tFORGED-KEYWORD \xff'))
        self.open_gate('go')
        d.expect_log('unknown command FORGED\\x0AError:\\x09FORGED-KEYWORD', timeout=TIMEOUT)
        for line in d.log_text().split('\n'):
            if 'FORGED-KEYWORD' in line:
                self.assertIn('\\x0AError:\\x09FORGED-KEYWORD', line)
        central.wait_received('VIOLATION')


if __name__ == '__main__':
    unittest.main()
