#!/usr/bin/env python3
"""The soak's end checks (soak_checks.py) on made-up runs: each passes a sound one and fails the
run that shows the fault it is there for."""

import os
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import soak_checks  # noqa: E402
from report_acceptance import Acceptances  # noqa: E402


def samples(hours, kib_an_hour, pid=100, start_kib=29000, noise=0):
    """RSS samples every 15 s over that many hours, growing at that rate, with a saw of noise KiB."""
    count = int(hours * 240)
    return [(i * 15.0, pid, int(start_kib + kib_an_hour * i * 15 / 3600.0 + (noise if i % 2 else 0)))
            for i in range(count + 1)]


class RssSlopeTest(unittest.TestCase):
    CASES = [
        # (name, hours, KiB an hour, noise KiB, fails)
        ('flat', 2, 0, 300, False),
        ('the developers\' run', 2, 190, 100, False),
        ('a leak of 2 MiB an hour over two hours', 2, 2048, 100, True),
        ('a leak of 1.5 MiB an hour over an hour', 1, 1536, 300, True),
        ('a short run is not judged', 1 / 3.0, 6400, 300, False),
    ]

    def test_the_second_half_slope_against_the_bound(self):
        for name, hours, rate, noise, fails in self.CASES:
            with self.subTest(name):
                slope, bound, failure = soak_checks.rss_slope(samples(hours, rate, noise=noise), hours * 3600)
                self.assertAlmostEqual(slope, rate, delta=max(40, noise * 2 / hours))
                self.assertEqual(bound, None if hours < 1 else soak_checks.SLOPE_BOUND)
                self.assertEqual(failure is not None, fails, failure)
                if fails:
                    self.assertIn('KiB an hour in the second half', failure)

    def test_growth_in_the_first_half_or_before_a_restart_is_not_judged(self):
        # 10 MiB in the first hour, then flat: passes; the first agent's samples, before a restart
        # in the second half, are left out.
        run = [(t, p, k if t < 3600 else 39000) for t, p, k in samples(2, 10240)]
        self.assertIsNone(soak_checks.rss_slope(run, 7200)[2])
        self.assertEqual(soak_checks.rss_slope(run, 7200)[1], soak_checks.SLOPE_BOUND)
        restarted = [(t, 100 if t < 4000 else 101, 50000 if t < 4000 else 29000) for t, _, _ in samples(2, 0)]
        self.assertEqual(soak_checks.rss_slope(restarted, 7200)[0], 0)
        # Nor the closing quiet point after the run's length.
        closing = samples(2, 0) + [(7200 + 15 * i, 100, 40000) for i in range(1, 9)]
        self.assertEqual(soak_checks.rss_slope(closing, 7200)[0], 0)

    def test_too_few_samples_fail(self):
        slope, _, failure = soak_checks.rss_slope(samples(1, 0)[:100], 3600)
        self.assertIsNone(slope)
        self.assertIn('too few', failure)


class ChildrenTest(unittest.TestCase):
    def proc(self, table):
        """A made-up /proc: pid -> (name, state, parent)."""
        root = tempfile.mkdtemp(prefix='soak-proc-')
        self.addCleanup(lambda: __import__('shutil').rmtree(root))
        for pid, (name, state, parent) in table.items():
            os.makedirs(os.path.join(root, str(pid)))
            with open(os.path.join(root, str(pid), 'stat'), 'w') as f:
                f.write('%d (%s) %s %d 1 1 0 -1\n' % (pid, name, state, parent))
        os.makedirs(os.path.join(root, 'self'))
        return root

    def test_children_in_both_readings_count(self):
        first = soak_checks.children(50, self.proc({
            50: ('zelvor-ovagent', 'S', 1), 61: ('sh) S 50 (x', 'S', 50), 62: ('true', 'R', 50),
            63: ('sleep', 'S', 7), 64: ('gone', 'Z', 50)}))
        self.assertEqual(sorted(first), [61, 62, 64])
        second = soak_checks.children(50, self.proc({
            50: ('zelvor-ovagent', 'S', 1), 61: ('sh) S 50 (x', 'S', 50), 64: ('gone', 'Z', 50),
            65: ('true', 'R', 50)}))
        self.assertEqual(soak_checks.live_children(first, second), ['61 (sh) S 50 (x) S', '64 (gone) Z'])
        self.assertEqual(soak_checks.live_children(first, {65: '65 (true) R'}), [])


class RestartDeliveryTest(unittest.TestCase):
    PENDING = ['/srv/soak/threat-000001', '/srv/soak/threat-000002']
    STORED = b' /srv/soak/threat-000001 /srv/soak/threat-000002 '
    BEFORE = {'/srv/soak/threat-000001': [2, 0]}

    def test_each_report_queued_at_sigterm_comes_once_after_it(self):
        once = {'/srv/soak/threat-000001': [3, 1], '/srv/soak/threat-000002': [1, 1]}
        self.assertEqual(soak_checks.restart_delivery(107, self.PENDING, self.STORED, self.BEFORE, once), [])
        cases = [
            ('lost', 107, self.STORED, {'/srv/soak/threat-000001': [3, 1]}, 'came 0 times'),
            ('twice', 107, self.STORED, dict(once, **{'/srv/soak/threat-000002': [2, 2]}), 'came 2 times'),
            ('not accepted', 107, self.STORED, dict(once, **{'/srv/soak/threat-000002': [1, 0]}), 'accepted 0'),
            ('not stored', 107, b' /srv/soak/threat-000001 ', once, 'not in the stored queue'),
            ('another exit status', 125, self.STORED, once, 'exit status 125'),
        ]
        for name, status, stored, after, text in cases:
            with self.subTest(name):
                failures = soak_checks.restart_delivery(status, self.PENDING, stored, self.BEFORE, after)
                self.assertEqual(len(failures), 1, failures)
                self.assertIn(text, failures[0])
        self.assertIn('no report was queued', soak_checks.restart_delivery(107, [], b'', {}, {})[0])


class JudgedRepeatsTest(unittest.TestCase):
    def test_a_start_record_or_job_result_again_after_its_accepted_was_read(self):
        for text, judged in (('BEGIN 20261219120000123 OVAgent 36', True), ('END 20261219120000123 x 36', True),
                             ('JOBEXECUTED 1 Minute 20261219120000123 done', True),
                             ('VIRUS 20261219 /srv/soak/threat-000001', True),
                             ('VIRUS 20261219 /srv/soak/file-1', False), ('STATISTICS a b', False)):
            with self.subTest(text):
                acceptances = Acceptances(unique=soak_checks.judged)
                keyword, params = text.split(' ', 1)
                for connection in (0, 1):
                    for fields in ({'event': 'received', 'connection': connection, 'keyword': keyword},
                                   {'event': 'report', 'connection': connection, 'keyword': keyword,
                                    'params': params.split(' '), 'accepted': True},
                                   {'event': 'sent', 'connection': connection, 'keyword': 'ACCEPTED'},
                                   {'event': 'sent', 'connection': connection, 'keyword': 'STOP'},
                                   {'event': 'received', 'connection': connection, 'keyword': 'STOP'}):
                        acceptances.record(fields)
                self.assertEqual(acceptances.after_acceptance, [text] if judged else [])


class SupportReportsTest(unittest.TestCase):
    def test_an_order_without_a_result_fails_unless_a_withheld_report_held_it_back(self):
        held, none = soak_checks.HELD_BACK, soak_checks.NO_RESULT
        cases = [
            # (name, results, failure text or None)
            ('every order had its OK', {'OK': 60}, None),
            ('held back behind withheld reports, failures of a full disk', {'OK': 60, held: 30, 'FAIL': 2}, None),
            ('none played', {}, None),
            ('one order without a result', {'OK': 60, held: 30, none: 1}, '1 support report orders had no result'),
            ('never an OK', {held: 3, 'FAIL': 2}, 'none of the 5 support report orders had its OK'),
        ]
        for name, results, text in cases:
            with self.subTest(name):
                failures = soak_checks.support_reports(results)
                self.assertEqual(failures, [] if text is None else [failures[0]])
                if text is not None:
                    self.assertIn(text, failures[0])


class NotPlayedTest(unittest.TestCase):
    def test_the_signs_of_what_was_not_played(self):
        log = [b'2026-12-19 12:00:00 Warning Client 0x1b: Protocol violation (LOAD_NOTIFICATIONS lacks a field)\n',
               b"Error [Downloader] Downloaded file doesn't match offered, ignoring\n",
               b'Error Failed to run sysinfo collector: execve failed: No such file or directory\n',
               b'Error SFTP: Unknown VFS "cut" requested\n',
               b'Warning Client 0x1c: Protocol violation\n',
               b'Info Quarrox: Protocol violation\n',
               b'Info Downloaded: "soak.vdb"\n']
        counts = soak_checks.not_played(log)
        self.assertEqual(list(counts.values()), [2, 1, 1, 1])
        self.assertEqual(set(soak_checks.not_played(log[-2:]).values()), {0})


if __name__ == '__main__':
    unittest.main()
