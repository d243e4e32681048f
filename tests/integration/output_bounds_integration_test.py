#!/usr/bin/env python3
"""What the agent makes itself for a central server that does not read: the stand-in central server
(server_support.py) orders a scan and then reads nothing while the stand-in file-check daemon
(tests/peers/quarrox_standin.py) sends progress notifications naming 32 KiB paths, each of which
becomes an ISCANSTAT line for the server.

- The lines waiting for the server stay within their bound: a later progress line of the scan
  replaces the one that waits, the agent's resident size stays far below what the lines cost
  (10,000 of 32 KiB), and once the server reads again it gets the latest counters, the scan's end
  and the answer to its PING, and the memory is given back.
- A server that reads but holds the answer to a request: the progress lines made meanwhile wait
  behind it, and once it has answered every one of them reaches the server, none replaced.
"""

import os
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from server_support import TIMEOUT, ServerTestCase, login_session, memory_bytes, under_sanitizer  # noqa: E402
from quarrox_standin import QuarroxStandin  # noqa: E402
from scan_integration_test import SCHEMA  # noqa: E402

MiB = 1 << 20
# A session without compression: the lines reach the socket as they are.
WITHOUT_COMPRESSION = 'AGENT,FL:OVSUITE,CRYPT'
PATH_BYTES = 32 << 10
NOTIFICATIONS = 10000


def cpu_ticks(pid):
    with open('/proc/%d/stat' % pid) as f:
        fields = f.read().rsplit(')', 1)[1].split()
    return int(fields[11]) + int(fields[12])


def wait_idle(pid, timeout=TIMEOUT):
    """Waits until the process has used no processor time for a second: it has taken everything
    sent to it."""
    deadline = time.monotonic() + timeout
    last = cpu_ticks(pid)
    while time.monotonic() < deadline:
        time.sleep(1)
        now = cpu_ticks(pid)
        if now == last:
            return
        last = now
    raise AssertionError('the agent stays busy')


class OutputBounds(ServerTestCase):
    directory_prefix = 'ovagent-output-'

    def setUp(self):
        super().setUp()
        self.db = os.path.join(self.dir, 'threats.db')
        subprocess.run(['sqlite3', self.db, SCHEMA], check=True, capture_output=True)
        self.q = QuarroxStandin(os.path.join(self.dir, 'quarrox.sock'), self.db)

    def tearDown(self):
        self.q.close()
        super().tearDown()

    def test_progress_lines_for_a_server_that_does_not_read_replace_each_other(self):
        # Info: the Debug lines of every notification would cost more than the lines do.
        self.settings.log_level = 2
        central = self.central(login_session(
            ('wait_file', self.gate('go')), ('send', 'OVSCAN', 'OvScanPaths /srv ScanInteractive 1', '0'),
            ('deaf', self.gate('read'), TIMEOUT), ('wait_file', self.gate('done'), TIMEOUT),
            ('send', 'PING', 'after'), ('await', 'PONG'), words=WITHOUT_COMPRESSION))
        d = self.start_agent(quarrox_socket_path=self.q.path)
        self.connect(d, central)
        central.wait_event('login')
        # The session's own requests answered: nothing awaits an answer when the server stops
        # reading, so the lines wait for the output, not behind a request.
        central.wait_received('GETMYSCHEDULE')
        central.wait_event('sent', keyword='SCHEDULE')
        self.open_gate('go')
        start = self.q.expect('START_SCAN_REQUEST', timeout=TIMEOUT)
        self.q.wait(lambda: start.serial in self.q.tasks, TIMEOUT, 'task id')
        task = self.q.tasks[start.serial]
        central.wait_event('sent', keyword='OVSCAN')
        before = memory_bytes(d.pid)

        for n in range(1, NOTIFICATIONS + 1):
            path = b'/srv/%05d/' % n + b'a' * (PATH_BYTES - 11)
            self.q.scan_info(task, progress=(NOTIFICATIONS, n, path))
        self.q.scan_info(task, result=0)
        wait_idle(d.pid)
        peak = memory_bytes(d.pid, 'VmHWM') - before
        held = memory_bytes(d.pid) - before
        sys.stderr.write('resident growth while the server did not read: %d bytes at the peak, %d held\n' %
                         (peak, held))
        if not under_sanitizer(d.pid):
            self.assertLess(peak, 48 * MiB, 'the agent grew by %d bytes at its peak' % peak)
        d.expect_log('progress and status lines are replaced by later ones until it drains')

        self.open_gate('read')
        done = central.wait_received('ISCANSTATE', count=2, timeout=TIMEOUT)
        self.assertEqual(done['params'][0], 'DONE')
        stats = central.received('ISCANSTAT')
        # Far fewer lines than notifications reached the server, the latest counters among them.
        self.assertLess(len(stats), NOTIFICATIONS / 4)
        last = stats[-1]['params_text'].split(' ')
        self.assertEqual(last[2], str(NOTIFICATIONS))
        self.assertTrue(last[-1].startswith('/srv/%05d/aaa' % NOTIFICATIONS), last[-1][:32])
        self.assertIn(' lines replaced by later ones, 0 dropped', d.expect_log('output for the server drained: '))
        self.open_gate('done')
        pong = central.wait_received('PONG', timeout=TIMEOUT)
        self.assertEqual(pong['params'][0], 'after')
        time.sleep(1)
        after = memory_bytes(d.pid) - before
        sys.stderr.write('resident growth once the server has read: %d bytes; %d ISCANSTAT lines reached it\n' %
                         (after, len(stats)))
        if not under_sanitizer(d.pid):
            self.assertLess(after, 16 * MiB, 'the agent kept %d bytes' % after)
        self.assertEqual(d.stop(TIMEOUT), 107)

    def test_progress_lines_waiting_behind_an_answer_are_all_written(self):
        count = 20
        central = self.central(login_session(
            # The schedule's answer is held while the scan runs: channel 0 waits for it, the server
            # reads on.
            ('answer_with', 'GETMYSCHEDULE', None, [
                ('send', 'OVSCAN', 'OvScanPaths /srv ScanInteractive 1', '0'),
                ('wait_file', self.gate('answer'), TIMEOUT), ('send', 'SCHEDULE', 'daily', '03:00')]),
            ('wait_file', self.gate('done'), TIMEOUT), ('send', 'PING', 'after'), ('await', 'PONG'),
            words=WITHOUT_COMPRESSION))
        d = self.start_agent(quarrox_socket_path=self.q.path)
        self.connect(d, central)
        central.wait_event('login')
        start = self.q.expect('START_SCAN_REQUEST', timeout=TIMEOUT)
        self.q.wait(lambda: start.serial in self.q.tasks, TIMEOUT, 'task id')
        task = self.q.tasks[start.serial]
        for n in range(1, count + 1):
            self.q.scan_info(task, progress=(count, n, b'/srv/%05d' % n))
        wait_idle(d.pid)
        self.assertEqual(central.received('ISCANSTAT'), [], 'written before the answer')

        self.open_gate('answer')
        self.q.scan_info(task, result=0)
        done = central.wait_received('ISCANSTATE', count=2, timeout=TIMEOUT)
        self.assertEqual(done['params'][0], 'DONE')
        # Every step in order (the scan's end repeats the last counters).
        paths = [stat['params_text'].split(' ')[-1] for stat in central.received('ISCANSTAT')]
        self.assertEqual(paths[:count], ['/srv/%05d' % n for n in range(1, count + 1)])
        self.assertNotIn('lines replaced by later ones', d.log_text())
        self.open_gate('done')
        self.assertEqual(central.wait_received('PONG', timeout=TIMEOUT)['params'][0], 'after')
        self.assertEqual(d.stop(TIMEOUT), 107)


if __name__ == '__main__':
    unittest.main()
