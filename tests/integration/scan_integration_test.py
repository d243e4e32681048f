#!/usr/bin/env python3
"""Scans of the agent program through the stand-in file-check daemon (tests/peers/quarrox_standin.py).

The stand-in configuration daemon answers GET_QUARROX with the file-check stand-in's socket; the
stand-in central server (server_support.py) orders scans over a logged-in session (OVSCAN,
BREAKSCAN, EXECUTEJOB, each held until the test releases it) and receives ISCANSTATE, ISCANSTAT
and the job results on the wire. The threats database is made with the sqlite3 program, its scan
reports with protoc.
"""

import json
import os
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from server_support import TIMEOUT, ServerTestCase, login_session  # noqa: E402
import schema_pb  # noqa: E402
from quarrox_standin import QuarroxStandin  # noqa: E402
from scheduler_integration_test import instant_job  # noqa: E402

SCHEMA = ('CREATE TABLE threat (threat_id INTEGER PRIMARY KEY, moment, sha1, owner_uid, owner_user, remote_ip, '
          'remote_user, remote_domain, sha256);'
          'CREATE TABLE history (history_id INTEGER PRIMARY KEY, threat_id INTEGER, moment, origin, origin_pid, '
          'event, scanreport, neutralized, error_code, error_what);')
FIXED_DIRS = ['/bin', '/sbin', '/usr/bin', '/usr/sbin', '/usr/local/bin', '/usr/local/sbin', '/lib', '/usr/lib',
              '/usr/local/lib', '/opt', '/boot', '/var/mail', '/tmp', '/var/tmp']
AGENT_PATH = '/opt/tools:/usr/bin'


def report(obj, size=None, viruses=(), archive=None):
    r = schema_pb.message_class('zl.ScanReport')()
    r.object = obj.encode()
    if size is not None:
        r.size = size
    for vtype, name in viruses:
        v = r.virus.add()
        v.type, v.name = vtype, name
    if archive is not None:
        r.archive.type, r.archive.name = archive, 'A'
    return r


def encoded_report(text):
    out = subprocess.run(['protoc', '--encode=zl.ScanReport', '-I' + os.path.join(os.environ['AGENT_SOURCE_DIR'],
                                                                                 'schemas'), 'scan_report.proto'],
                         input=text.encode(), capture_output=True, check=True)
    return out.stdout.hex()


def ovscan(settings):
    """The server's scan order: the settings, and the second parameter the agent does not read."""
    return [('send', 'OVSCAN', settings, '0')]


class ScanTestCase(ServerTestCase):
    """The agent under the stand-in daemons, with a threats database made by the sqlite3 program."""
    directory_prefix = 'ovagent-scan-'

    def setUp(self):
        super().setUp()
        self.db = os.path.join(self.dir, 'threats.db')
        self.sql(SCHEMA)
        self.q = QuarroxStandin(os.path.join(self.dir, 'quarrox.sock'), self.db)

    def tearDown(self):
        self.q.close()
        super().tearDown()

    def sql(self, text):
        subprocess.run(['sqlite3', self.db, text], check=True, capture_output=True)

    def start(self, *groups, quarrox_socket_path=None):
        """The agent logged in at the stand-in central server, which sends each group of steps
        when the test calls self.release(). Its configuration passes connect to the file-check
        daemon already."""
        self.server = self.central(login_session(*self.held(*groups)))
        d = self.start_agent(quarrox_socket_path=quarrox_socket_path or self.q.path, env={'PATH': AGENT_PATH})
        self.connect(d, self.server)
        self.server.wait_event('login')
        return d

    def scan_state(self, count):
        """The count-th ISCANSTATE the stand-in central server received: (state, scan id, reason)."""
        return tuple(self.server.wait_received('ISCANSTATE', count=count)['params'])

    def scan_counters(self, count):
        """The count-th ISCANSTAT: the scan id and the counters as written (the line is raw)."""
        fields = self.server.wait_received('ISCANSTAT', count=count)['params_text'].split(' ')
        return fields[0], fields[1:]

    def started_task(self, count):
        start = self.q.expect('START_SCAN_REQUEST', count=count, timeout=TIMEOUT)
        self.q.wait(lambda: start.serial in self.q.tasks, TIMEOUT, 'task id')
        return start, self.q.tasks[start.serial]

    def interrupted_before(self, start):
        """The task ids the agent asked to interrupt before it sent that start request (one link,
        written in order)."""
        tags = schema_pb.message_class('qx.ClientMessage')
        tasks = []
        for m in list(self.q.received):
            if m.tag == tags.START_SCAN_REQUEST and m.serial == start.serial:
                return tasks
            if m.tag == tags.INTERRUPT_SCAN_REQUEST:
                tasks.append(m.task_id)
        self.fail('start request %d not received' % start.serial)


class Scans(ScanTestCase):

    def test_reported_scan_and_busy(self):
        d = self.start(ovscan('OvScanPaths /srv,/home%Sdir ScanInteractive 1 ScanType custom'),
                       ovscan('OvScanPaths /other ScanInteractive 1'),
                       ovscan('OvScanPaths /srv ScanInteractive 1'))
        self.release()
        start, task = self.started_task(1)
        self.assertEqual(list(start.scan_request.included_path), [b'/srv', b'/home dir'])
        self.assertEqual(start.scan_request.origin, 400)
        self.assertEqual(start.scan_request.origin_pid, d.pid)
        self.assertEqual(json.loads(start.scan_request.comment), {'type': 'OVSCAN_CUSTOM'})
        state, scan_id, reason = self.scan_state(1)
        self.assertEqual((state, reason), ('STARTED', ''))
        self.assertFalse(d.expect('OVSCAN_NOTIFICATION', timeout=TIMEOUT).HasField('error'))

        # A second reported order while it runs.
        self.release()
        busy = self.scan_state(2)
        self.assertEqual((busy[0], busy[2]), ('FAILED', 'busy'))
        self.assertNotEqual(busy[1], scan_id)
        d.expect_log('[Connector] Cannot process scan request: Not ready', timeout=TIMEOUT)

        self.q.scan_info(task, progress=(10, 4, b'/srv/a b'))
        self.q.scan_info(999, progress=(1, 1))   # another client's scan
        stat_id, counters = self.scan_counters(1)
        self.assertEqual(stat_id, scan_id)
        self.assertEqual(len(counters), 21)
        self.assertEqual(counters[:3], ['1', '4', '0'])
        self.assertEqual(counters[20], '/srv/a%Sb')
        self.q.scan_info(task, reports=[(report('/srv/x', size=50), None)], result=0)
        self.assertEqual(self.scan_state(3), ('DONE', scan_id, ''))
        # The final counters go just before the end; the other client's scan sent none.
        stat_id, final = self.scan_counters(2)
        self.assertEqual((stat_id, final[2:4]), (scan_id, ['1', '50']))
        self.assertEqual(len(self.server.received('ISCANSTAT')), 2)
        self.assertEqual(d.expect('OVSCAN_NOTIFICATION', timeout=TIMEOUT, count=2).error.code, 0)
        self.assertEqual(len(self.q.of('START_SCAN_REQUEST')), 1)

        # A start the daemon refuses ends the scan as FAILED with its text.
        self.q.start_error = (22, 'disk gone')
        self.release()
        self.assertEqual(self.scan_state(4)[0], 'STARTED')
        failed = self.scan_state(5)
        self.assertEqual((failed[0], failed[2]), ('FAILED', 'IO error'))
        self.assertEqual(d.stop(TIMEOUT), 107)

    def test_silent_daemon_fails_the_scan_and_the_next_order_reconnects(self):
        """A daemon that stops answering mid-scan: after the agent's limit of 30 s without a word
        on the running scan the link is closed and the scan ends FAILED; the next order is not
        refused as busy and goes through a new connection."""
        d = self.start(ovscan('OvScanPaths /a ScanInteractive 1'), ovscan('OvScanPaths /b ScanInteractive 1'))
        self.release()
        _, task = self.started_task(1)
        self.q.silent = True
        self.q.scan_info(task, progress=(10, 1))
        state, scan_id, _ = self.scan_state(1)
        self.assertEqual(state, 'STARTED')
        self.assertEqual(self.scan_state(2), ('FAILED', scan_id, 'Quarrox is not available'))
        d.expect_log('Quarrox connection: Quarrox has not answered for 30 s', timeout=TIMEOUT)

        self.q.silent = False
        self.release()
        # The new connection numbers its requests from 1 again: the task is the stand-in's next.
        start = self.q.expect('START_SCAN_REQUEST', count=2, timeout=TIMEOUT)
        task += 1
        self.q.wait(lambda: self.q.tasks.get(start.serial) == task, TIMEOUT, 'the second task id')
        self.assertEqual(self.q.connections, 2)
        state, scan_id, _ = self.scan_state(3)
        self.assertEqual(state, 'STARTED')
        self.q.scan_info(task, result=0)
        self.assertEqual(self.scan_state(4), ('DONE', scan_id, ''))
        self.assertEqual(d.stop(TIMEOUT), 107)

    def test_break_orders_interrupt_the_server_scans_or_the_scheduled_ones(self):
        """A scan job of the scheduler goes to the daemon marked as scheduled, the server's order
        as its own scan. BREAKSCAN with bit 1 interrupts the server's scan alone, bit 2 the
        scheduled one alone, and the job reports its result."""
        job = ('31', 1, {'Class': 'ovscan_job_t', 'Name': 'Nightly', 'ScanMode': 'OvScanPaths /srv'},
               'at_start_job_t', {})
        d = self.start([instant_job([job])],
                       ovscan('OvScanPaths /tmp'),
                       # The next order's start request follows whatever BREAKSCAN 1 asked for.
                       [('send', 'BREAKSCAN', '1')] + ovscan('OvScanPaths /var'),
                       [('send', 'BREAKSCAN', '2')])
        self.release()
        start, scheduled = self.started_task(1)
        self.assertEqual(list(start.scan_request.included_path), [b'/srv'])
        self.assertEqual(json.loads(start.scan_request.comment), {'type': 'OVSCAN_SCHEDULED'})
        self.release()
        start, ordered = self.started_task(2)
        self.assertEqual(list(start.scan_request.included_path), [b'/tmp'])

        self.release()
        start, _ = self.started_task(3)
        self.assertEqual(self.interrupted_before(start), [ordered])
        d.expect_log(f'Scan task {ordered} interrupted', timeout=TIMEOUT)

        self.release()
        self.assertEqual(self.q.expect('INTERRUPT_SCAN_REQUEST', count=2, timeout=TIMEOUT).task_id, scheduled)
        # The interrupted scan ends as a success.
        result = self.server.wait_event('report', keyword='JOBEXECUTED')['params']
        self.assertEqual((result[0], result[1], result[4]), ('1', 'Nightly', '31'))
        self.assertEqual([m.task_id for m in self.q.of('INTERRUPT_SCAN_REQUEST')], [ordered, scheduled])
        # Neither scan was a reported one.
        self.assertEqual(self.server.received('ISCANSTATE'), [])
        self.assertEqual(d.stop(TIMEOUT), 107)

    def test_scan_settings(self):
        request_class = schema_pb.message_class('qx.ScanRequest')

        def expected(**fields):
            r = request_class()
            r.origin, r.origin_pid, r.scan_processes = 400, d.pid, True
            for key, value in fields.items():
                if isinstance(value, list):
                    getattr(r, key).extend(value)
                else:
                    setattr(r, key, value)
            return r

        no_paths = sorted(set(FIXED_DIRS) | set(AGENT_PATH.split(':')))
        cases = [
            ('OvScanPaths /home,/srv%Sdata,,', lambda: expected(included_path=[b'/home', b'/srv data'])),
            ('ScanRemovable 0 ScanFixed 1', lambda: expected(included_path=[b'/'])),
            ('ScanRemovable 0 ScanFixed 0 ExcludeFileAndPaths /tmp/x',
             lambda: expected(included_path=[p.encode() for p in no_paths], excluded_path=[b'/tmp/x'])),
            ('OvScanPaths / CheckArchives 0 MaxArchLevel 5',
             lambda: expected(included_path=[b'/'], packer_max_level=5, archive_max_level=0)),
            ('OvScanPaths / ScanBoot 1 FollowSymbolicLinks 1 MaxTimeMills -1 ScanHeuristic 0 MaxCompressionRatio 7 '
             'MaxArchLevel 3 CheckEMailFiles 1 CheckContainer 1 OvScanPaths /ignored',
             lambda: expected(included_path=[b'/'], boot_dev_path=[b'*'], follow_symlinks=True,
                              scan_timeout_ms=4294967295, heuristic_analysis=False, max_compression_ratio=7,
                              packer_max_level=3, mail_max_level=3, container_max_level=3)),
            ('"OvScanPaths" "/quoted dir" ScanType fast', None),
            ('OvScanPaths / InfectedFiles 3', 'unknown action'),
            ('ScanFixed 1', 'no paths to scan: ScanRemovable or ScanFixed missing'),
            ('OvScanPaths / ScanHeuristic yes', 'invalid flag value of ScanHeuristic: yes'),
            ('OvScanPaths / MaxArchLevel 4294967296', 'invalid number value of MaxArchLevel: 4294967296'),
        ]
        # A scheduled scan whose settings do not convert fails its job with a debug line that names
        # the fault. The last group: a PING answered after every order.
        bad_job = ('32', 1, {'Class': 'ovscan_job_t', 'Name': 'Bad', 'ScanMode': 'OvScanPaths / InfectedFiles 3'},
                   'at_start_job_t', {})
        d = self.start(*[ovscan(text) for text, _ in cases], [instant_job([bad_job])],
                       [('send', 'PING', '7'), ('await', 'PONG')])
        started = 0
        for text, want in cases:
            with self.subTest(text=text):
                self.release()
                if isinstance(want, str):
                    d.expect_log('[Connector] Cannot process scan request: ' + want, timeout=TIMEOUT)
                    continue
                started += 1
                start, task = self.started_task(started)
                if want is None:
                    self.assertEqual(list(start.scan_request.included_path), [b'/quoted dir'])
                    self.assertEqual(json.loads(start.scan_request.comment), {'type': 'OVSCAN_FAST'})
                else:
                    self.assertEqual(start.scan_request, want())
                self.q.scan_info(task, result=0)
        self.release()
        d.expect_log('[Scheduler] Cannot convert scan settings: unknown action', timeout=TIMEOUT)
        result = self.server.wait_event('report', keyword='JOBEXECUTED')['params']
        self.assertEqual((result[0], result[1], result[4]), ('0', 'Bad', '32'))
        # Unreported scans send no scan state.
        self.release()
        self.server.wait_received('PONG')
        self.assertEqual(self.server.received('ISCANSTATE'), [])
        self.assertEqual(d.stop(TIMEOUT), 107)

    def test_threat_operations_and_the_threats_database(self):
        d = self.start(ovscan('OvScanPaths /srv ScanInteractive 1 InfectedFiles 1 IncurableFiles 0 ActionAdware 4'),
                       ovscan('OvScanPaths /srv'))
        self.release()
        _, task = self.started_task(1)
        known, adware = 1, 4
        mail, archive, container = 2, 1, 3
        both = report('/srv/both', viruses=[(adware, 'A')])
        both.item.add().CopyFrom(report('inner', viruses=[(known, 'K')]))
        self.q.scan_info(task, reports=[
            (both, 11),
            (report('/srv/mail', viruses=[(known, 'K')], archive=mail), 12),
            (report('/srv/zip', viruses=[(adware, 'A')], archive=archive), 13),
            (report('/srv/box', viruses=[(adware, 'A')], archive=container), 14),
        ])
        self.q.expect('THREAT_OP_REQUEST', count=4, timeout=TIMEOUT)
        ops = self.q.of('THREAT_OP_REQUEST')
        # Cure, report (no cure in a mail archive), quarantine (no delete in an archive), delete.
        self.assertEqual([(m.threat_id, m.op, m.origin) for m in ops],
                         [(11, 1, 400), (12, 6, 400), (13, 2, 400), (14, 5, 400)])

        # Announced threats are read from the database, also while the daemon holds it locked.
        detect = encoded_report('object: "/srv/both" virus { type: VR_KNOWN_VIRUS name: "K" }')
        self.sql(f"INSERT INTO threat VALUES (1, 5, NULL, 0, 'root', '192.0.2.1', NULL, NULL, NULL);"
                 f"INSERT INTO history VALUES (7, 1, 5, 3, 10, 1, X'{detect}', 0, NULL, NULL);"
                 f"INSERT INTO history VALUES (8, 1, 6, 3, 10, 2, NULL, 1, 0, NULL);")
        self.q.notify_threat(7)
        d.expect_log('Got threat by history id 7 with 2 events', timeout=TIMEOUT)

        holder = subprocess.Popen(['sqlite3', self.db], stdin=subprocess.PIPE)
        # The holder waits for a read of the agent's that may hold the database at that moment.
        holder.stdin.write(b'.timeout 30000\nBEGIN EXCLUSIVE;\n')
        holder.stdin.flush()
        deadline = time.monotonic() + TIMEOUT
        while subprocess.run(['sqlite3', self.db, 'SELECT 1 FROM threat;'], capture_output=True).returncode == 0:
            self.assertLess(time.monotonic(), deadline)
            time.sleep(0.02)
        self.q.notify_threat(8)
        self.q.scan_info(task, progress=(10, 5))
        self.scan_counters(1)
        time.sleep(0.3)
        self.assertNotIn('Got threat by history id 8', d.log_text())
        holder.communicate(b'COMMIT;\n', timeout=TIMEOUT)
        d.expect_log('Got threat by history id 8 with 2 events', timeout=TIMEOUT)

        # A threat that cannot be read fails the scans and the link is made again.
        self.q.notify_threat(999)
        d.expect_log('Cannot fetch threat by history id 999 from Quarrox threats database: '
                     'No threat found by id 999', timeout=TIMEOUT)
        failed = self.scan_state(2)
        self.assertEqual((failed[0], failed[2]), ('FAILED', 'IO error'))
        self.release()
        self.q.wait_connections(2, timeout=TIMEOUT)
        self.assertEqual(d.stop(TIMEOUT), 107)

    def test_link_faults(self):
        faults = ['garbage', 'bad serial', 'close']
        d = self.start(*[ovscan('OvScanPaths /srv ScanInteractive 1') + ovscan('OvScanPaths /tmp') for _ in faults])

        def retries():
            return [int(line.split('Next retry in ')[1].split(' ')[0]) for line in d.log_text().split('\n')
                    if 'Next retry in ' in line]

        delays = []   # the delay of the retry after each fault
        for number, fault in enumerate(faults, start=1):
            with self.subTest(fault=fault):
                self.release()
                self.q.wait_connections(number, timeout=TIMEOUT)
                self.started_task(2 * number)
                self.q.fault('unknown tag')
                d.expect_log('[Quarrox connection] Ignoring unexpected message: LIST_DIR_RESPONSE',
                             timeout=TIMEOUT, count=number)
                before = len(retries())
                self.q.fault(fault)
                state = self.scan_state(2 * number)
                self.assertEqual((state[0], state[2]), ('FAILED', 'Link disconnected'))
                d.expect_log('Quarrox connection: ', timeout=TIMEOUT, count=number)
                d.expect_log('[Ovscan] Error occurred on connection to Quarrox: Link disconnected',
                             timeout=TIMEOUT, count=2 * number)
                d.expect_log('Next retry in ', timeout=TIMEOUT, count=before + 1)
                delays.append(retries()[before])
        log = d.log_text()
        self.assertIn('Quarrox connection: Invalid IPC message format', log)
        self.assertIn('[Quarrox connection] Cannot process message START_SCAN_RESPONSE: invalid serial number: 4242',
                      log)
        # The back-off grows with each quick failure: 1, 2 and 3 times 50..150 ms.
        for level, delay in enumerate(delays, start=1):
            self.assertTrue(50 * level <= delay <= 150 * level, (level, delays))
        self.assertEqual(d.stop(TIMEOUT), 107)

    def test_socket_path_lengths(self):
        room = 107 - len(self.dir) - 1
        too_long = os.path.join(self.dir, 'q' * (room + 1))
        d = self.start(ovscan('OvScanPaths /srv'), quarrox_socket_path=too_long)
        self.release()
        d.expect_log(f'Cannot connect to Quarrox: {too_long}: File name too long', timeout=TIMEOUT)
        longest = QuarroxStandin(os.path.join(self.dir, 'q' * room), self.db)
        try:
            self.assertEqual(len(longest.path), 107)
            d.quarrox_socket_path = longest.path
            longest.expect('START_SCAN_REQUEST', timeout=TIMEOUT)
        finally:
            longest.close()
        self.assertEqual(d.stop(TIMEOUT), 107)


if __name__ == '__main__':
    unittest.main(verbosity=2)
