#!/usr/bin/env python3
"""Scans of the agent program through the stand-in file-check daemon (tests/peers/quarrox_standin.py).

The stand-in configuration daemon answers GET_QUARROX with the file-check stand-in's socket; the
scripted server connection (OVAGENT_SERVER_SCRIPT) orders scans and records ISCANSTATE and
ISCANSTAT. The threats database is made with the sqlite3 program, its scan reports with protoc.
"""

import json
import os
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.join(os.environ['AGENT_SOURCE_DIR'], 'tests', 'peers'))
import schema_pb  # noqa: E402
from quarrox_standin import QuarroxStandin  # noqa: E402
from setrond_standin import StandinTestCase, make_settings  # noqa: E402
from scheduler_integration_test import schedule  # noqa: E402

TIMEOUT = 60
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


class Scans(StandinTestCase):
    directory_prefix = 'ovagent-scan-'

    def setUp(self):
        super().setUp()
        self.script_dir = os.path.join(self.dir, 'script')
        os.makedirs(self.script_dir)
        os.mkfifo(os.path.join(self.script_dir, 'commands'))
        self.commands = os.open(os.path.join(self.script_dir, 'commands'), os.O_RDWR)
        self.db = os.path.join(self.dir, 'threats.db')
        self.sql(SCHEMA)
        self.q = QuarroxStandin(os.path.join(self.dir, 'quarrox.sock'), self.db)

    def tearDown(self):
        self.q.close()
        super().tearDown()
        os.close(self.commands)

    def sql(self, text):
        subprocess.run(['sqlite3', self.db, text], check=True, capture_output=True)

    def start(self):
        d = self.daemon(make_settings(self.dir), env={'OVAGENT_SERVER_SCRIPT': self.script_dir, 'PATH': AGENT_PATH})
        d.quarrox_socket_path = self.q.path
        d.start()
        d.expect('GET_CONFIG_REQUEST', timeout=TIMEOUT)
        # Messages are handled in order: the answer comes after the first configuration pass.
        d.send(d.message('PUT_OV_CONFIG_REQUEST'))
        d.expect('PUT_OV_CONFIG_RESPONSE', timeout=TIMEOUT)
        return d

    def command(self, **fields):
        os.write(self.commands, (json.dumps(fields) + '\n').encode())

    def ovscan(self, settings):
        self.command(signal='ovscan', settings=settings)

    def records(self, op):
        path = os.path.join(self.script_dir, 'sent.jsonl')
        if not os.path.exists(path):
            return []
        with open(path, encoding='utf-8') as f:
            return [r for r in (json.loads(line) for line in f) if r['op'] == op]

    def wait_records(self, op, count):
        deadline = time.monotonic() + TIMEOUT
        while time.monotonic() < deadline:
            hits = self.records(op)
            if len(hits) >= count:
                return hits
            time.sleep(0.02)
        raise TimeoutError(f'{op} #{count}; have {self.records(op)}')

    def started_task(self, count):
        start = self.q.expect('START_SCAN_REQUEST', count=count, timeout=TIMEOUT)
        self.q.wait(lambda: start.serial in self.q.tasks, TIMEOUT, 'task id')
        return start, self.q.tasks[start.serial]

    def test_reported_scan_and_busy(self):
        d = self.start()
        self.ovscan('OvScanPaths /srv,/home%Sdir ScanInteractive 1 ScanType custom')
        start, task = self.started_task(1)
        self.assertEqual(list(start.scan_request.included_path), [b'/srv', b'/home dir'])
        self.assertEqual(start.scan_request.origin, 400)
        self.assertEqual(start.scan_request.origin_pid, d.pid)
        self.assertEqual(json.loads(start.scan_request.comment), {'type': 'OVSCAN_CUSTOM'})
        state = self.wait_records('iscan_state', 1)[0]
        self.assertEqual((state['state'], state['reason']), ('STARTED', ''))
        self.assertFalse(d.expect('OVSCAN_NOTIFICATION', timeout=TIMEOUT).HasField('error'))

        # A second reported order while it runs.
        self.ovscan('OvScanPaths /other ScanInteractive 1')
        busy = self.wait_records('iscan_state', 2)[1]
        self.assertEqual((busy['state'], busy['reason']), ('FAILED', 'busy'))
        self.assertNotEqual(busy['scan_id'], state['scan_id'])
        d.expect_log('[Connector] Cannot process scan request: Not ready', timeout=TIMEOUT)

        self.q.scan_info(task, progress=(10, 4, b'/srv/a b'))
        self.q.scan_info(999, progress=(1, 1))   # another client's scan
        stat = self.wait_records('iscan_stat', 1)[0]
        fields = stat['counters'].split(' ')
        self.assertEqual(len(fields), 21)
        self.assertEqual(fields[:3], ['1', '4', '0'])
        self.assertEqual(fields[20], '/srv/a%Sb')
        self.q.scan_info(task, reports=[(report('/srv/x', size=50), None)], result=0)
        done = self.wait_records('iscan_state', 3)[2]
        self.assertEqual((done['state'], done['scan_id'], done['reason']), ('DONE', state['scan_id'], ''))
        final = self.records('iscan_stat')[-1]['counters'].split(' ')
        self.assertEqual(final[2:4], ['1', '50'])
        self.assertEqual(d.expect('OVSCAN_NOTIFICATION', timeout=TIMEOUT, count=2).error.code, 0)
        self.assertEqual(len(self.q.of('START_SCAN_REQUEST')), 1)

        # A start the daemon refuses ends the scan as FAILED with its text.
        self.q.start_error = (22, 'disk gone')
        self.ovscan('OvScanPaths /srv ScanInteractive 1')
        failed = self.wait_records('iscan_state', 5)[4]
        self.assertEqual((failed['state'], failed['reason']), ('FAILED', 'IO error'))
        self.assertEqual(d.stop(TIMEOUT), 107)

    def test_scheduled_scan_and_its_interruption(self):
        """A scan job of the scheduler goes to the daemon marked as scheduled; BREAKSCAN with bit 2
        interrupts it, bit 1 alone leaves it running, and the job reports its result."""
        d = self.start()
        job = ('31', 1, {'Class': 'ovscan_job_t', 'Name': 'Nightly', 'ScanMode': 'OvScanPaths /srv'},
               'at_start_job_t', {})
        self.command(signal='instant_job', text=schedule([job]))
        start, task = self.started_task(1)
        self.assertEqual(list(start.scan_request.included_path), [b'/srv'])
        self.assertEqual(json.loads(start.scan_request.comment), {'type': 'OVSCAN_SCHEDULED'})
        self.command(signal='breakscan', flags=1)
        self.command(signal='breakscan', flags=2)
        interrupt = self.q.expect('INTERRUPT_SCAN_REQUEST', timeout=TIMEOUT)
        self.assertEqual(interrupt.task_id, task)
        self.assertEqual(len(self.q.of('INTERRUPT_SCAN_REQUEST')), 1)
        self.q.scan_info(task, result=0)
        result = self.wait_records('add_jobx', 1)[0]
        self.assertEqual((result['job_id'], result['task_name']), ('31', 'Nightly'))
        self.assertEqual(self.records('iscan_state'), [])
        self.assertEqual(d.stop(TIMEOUT), 107)

    def test_scan_settings(self):
        d = self.start()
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
            ('OvScanPaths /home,/srv%Sdata,,', expected(included_path=[b'/home', b'/srv data'])),
            ('ScanRemovable 0 ScanFixed 1', expected(included_path=[b'/'])),
            ('ScanRemovable 0 ScanFixed 0 ExcludeFileAndPaths /tmp/x',
             expected(included_path=[p.encode() for p in no_paths], excluded_path=[b'/tmp/x'])),
            ('OvScanPaths / CheckArchives 0 MaxArchLevel 5',
             expected(included_path=[b'/'], packer_max_level=5, archive_max_level=0)),
            ('OvScanPaths / ScanBoot 1 FollowSymbolicLinks 1 MaxTimeMills -1 ScanHeuristic 0 MaxCompressionRatio 7 '
             'MaxArchLevel 3 CheckEMailFiles 1 CheckContainer 1 OvScanPaths /ignored',
             expected(included_path=[b'/'], boot_dev_path=[b'*'], follow_symlinks=True, scan_timeout_ms=4294967295,
                      heuristic_analysis=False, max_compression_ratio=7, packer_max_level=3, mail_max_level=3,
                      container_max_level=3)),
            ('"OvScanPaths" "/quoted dir" ScanType fast', None),
            ('OvScanPaths / InfectedFiles 3', 'unknown action'),
            ('ScanFixed 1', 'no paths to scan: ScanRemovable or ScanFixed missing'),
            ('OvScanPaths / ScanHeuristic yes', 'invalid flag value of ScanHeuristic: yes'),
            ('OvScanPaths / MaxArchLevel 4294967296', 'invalid number value of MaxArchLevel: 4294967296'),
        ]
        started = 0
        for text, want in cases:
            with self.subTest(text=text):
                self.ovscan(text)
                if isinstance(want, str):
                    d.expect_log('[Connector] Cannot process scan request: ' + want, timeout=TIMEOUT)
                    continue
                started += 1
                start, task = self.started_task(started)
                if want is None:
                    self.assertEqual(list(start.scan_request.included_path), [b'/quoted dir'])
                    self.assertEqual(json.loads(start.scan_request.comment), {'type': 'OVSCAN_FAST'})
                else:
                    self.assertEqual(start.scan_request, want)
                self.q.scan_info(task, result=0)
        # Unreported scans send no scan state.
        self.assertEqual(self.records('iscan_state'), [])

    def test_threat_operations_and_the_threats_database(self):
        d = self.start()
        self.ovscan('OvScanPaths /srv ScanInteractive 1 InfectedFiles 1 IncurableFiles 0 ActionAdware 4')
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
        ops = self.q.expect('THREAT_OP_REQUEST', count=4, timeout=TIMEOUT)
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
        self.wait_records('iscan_stat', 1)
        time.sleep(0.3)
        self.assertNotIn('Got threat by history id 8', d.log_text())
        holder.communicate(b'COMMIT;\n', timeout=TIMEOUT)
        d.expect_log('Got threat by history id 8 with 2 events', timeout=TIMEOUT)

        # A threat that cannot be read fails the scans and the link is made again.
        self.q.notify_threat(999)
        d.expect_log('Cannot fetch threat by history id 999 from Quarrox threats database: '
                     'No threat found by id 999', timeout=TIMEOUT)
        failed = self.wait_records('iscan_state', 2)[1]
        self.assertEqual((failed['state'], failed['reason']), ('FAILED', 'IO error'))
        self.ovscan('OvScanPaths /srv')
        self.q.wait_connections(2, timeout=TIMEOUT)
        self.assertEqual(d.stop(TIMEOUT), 107)

    def test_link_faults(self):
        d = self.start()
        for number, fault in enumerate(['garbage', 'bad serial', 'close'], start=1):
            with self.subTest(fault=fault):
                self.ovscan('OvScanPaths /srv ScanInteractive 1')
                self.ovscan('OvScanPaths /tmp')
                self.q.wait_connections(number, timeout=TIMEOUT)
                self.started_task(2 * number)
                self.q.fault('unknown tag')
                d.expect_log('[Quarrox connection] Ignoring unexpected message: LIST_DIR_RESPONSE',
                             timeout=TIMEOUT, count=number)
                self.q.fault(fault)
                state = self.wait_records('iscan_state', 2 * number)[-1]
                self.assertEqual((state['state'], state['reason']), ('FAILED', 'Link disconnected'))
                d.expect_log('Quarrox connection: ', timeout=TIMEOUT, count=number)
                d.expect_log('[Ovscan] Error occurred on connection to Quarrox: Link disconnected',
                             timeout=TIMEOUT, count=2 * number)
                d.expect_log('Next retry in ', timeout=TIMEOUT, count=number)
        log = d.log_text()
        self.assertIn('Quarrox connection: Invalid IPC message format', log)
        self.assertIn('[Quarrox connection] Cannot process message START_SCAN_RESPONSE: invalid serial number: 4242',
                      log)
        # The back-off grows with each quick failure: 1, 2 and 3 times 50..150 ms.
        delays = [int(line.split('Next retry in ')[1].split(' ')[0]) for line in log.split('\n')
                  if 'Next retry in ' in line]
        for level, delay in enumerate(delays[:3], start=1):
            self.assertTrue(50 * level <= delay <= 150 * level, (level, delays))
        self.assertEqual(d.stop(TIMEOUT), 107)

    def test_socket_path_lengths(self):
        d = self.start()
        room = 107 - len(self.dir) - 1
        too_long = os.path.join(self.dir, 'q' * (room + 1))
        d.quarrox_socket_path = too_long
        self.ovscan('OvScanPaths /srv')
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
