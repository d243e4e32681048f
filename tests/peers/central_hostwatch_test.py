#!/usr/bin/env python3
"""Self-test of the stand-in central server's support report steps (central_hostwatch.py) on a
session whose agent side is the test bridge serving "SYSINFO" (SFTP_BRIDGE in the environment):
the steps' SFTP packets go to the agent's own server layer and back."""

import os
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import c2s_wire  # noqa: E402
import central_hostwatch  # noqa: E402


class Unexpected(Exception):
    pass


central_hostwatch.Unexpected = Unexpected


class BridgeSession:
    """A session whose agent is sftp-bridge: SFTP bodies go to the bridge, its reply packets come
    back as the agent's SFTP commands; other commands the test queues itself."""

    def __init__(self, reports):
        self.bridge = subprocess.Popen([os.environ['SFTP_BRIDGE'], '--sysinfo', reports], stdin=subprocess.PIPE,
                                       stdout=subprocess.PIPE)
        self.pending = []
        self.records = []
        self.served = []

    def close(self):
        self.bridge.stdin.close()
        self.bridge.wait(timeout=30)
        self.bridge.stdout.close()

    def record(self, event, **fields):
        self.records.append(dict(fields, event=event))

    def send_body(self, keyword, body, *params):
        assert keyword == 'SFTP' and params == ('SYSINFO',)
        self.bridge.stdin.write(body)
        self.bridge.stdin.flush()
        header = self.bridge.stdout.read(4)
        reply = header + self.bridge.stdout.read(int.from_bytes(header, 'big'))
        self.queue(c2s_wire.build('SFTP', ['SYSINFO'], body=reply))

    def queue(self, data):
        self.pending += c2s_wire.Parser(numbered=False).feed(data)

    def receive(self, timeout):
        if not self.pending:
            raise TimeoutError('nothing from the agent')
        return self.pending.pop(0)

    def serve_ready(self, command):
        self.served.append(command.name)


class SysinfoSteps(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.TemporaryDirectory()
        self.reports = os.path.join(self.dir.name, 'reports')
        os.mkdir(self.reports)
        self.session = BridgeSession(self.reports)

    def tearDown(self):
        self.session.close()
        self.dir.cleanup()

    def test_reports_are_followed_until_the_awaited_status(self):
        for params in (['START', 'r.tgz'], ['PROGRESS', 'r.tgz', '50'], ['OK', 'r.tgz', 'AB' * 32]):
            self.session.queue(c2s_wire.build('SYSINFORC', params))
        central_hostwatch.step_await_sysinfo(self.session, 'OK', 'FAIL')
        self.assertEqual([(r['status'], r['name'], r['value']) for r in self.session.records],
                         [('START', 'r.tgz', None), ('PROGRESS', 'r.tgz', '50'), ('OK', 'r.tgz', 'AB' * 32)])
        self.assertEqual(self.session.served, ['SYSINFORC'] * 3, 'each report is answered')
        self.session.queue(c2s_wire.build('SYSINFORC', ['DONE', 'r.tgz']))
        with self.assertRaises(Unexpected):
            central_hostwatch.step_await_sysinfo(self.session, 'OK')

    def test_report_is_listed_fetched_whole_and_changes_refused(self):
        name = '1700000000123.tgz'
        data = os.urandom(100000)  # more than one read
        with open(os.path.join(self.reports, name), 'wb') as f:
            f.write(data)
        self.session.sysinfo_report = name
        fetched = os.path.join(self.dir.name, 'fetched.tgz')
        central_hostwatch.step_sftp_fetch(self.session, 'SYSINFO', fetched)
        with open(fetched, 'rb') as f:
            self.assertEqual(f.read(), data)
        records = {r['event']: r for r in self.session.records}
        self.assertEqual(records['sftp_list']['names'], [name])
        self.assertEqual(records['sftp_fetched']['size'], len(data))
        self.assertEqual({op: records['sftp_refused'][op] for op in ('put', 'rename', 'mkdir')},
                         {'put': 8, 'rename': 8, 'mkdir': 8})
        self.assertEqual(sorted(os.listdir(self.reports)), [name], 'nothing was created or renamed')

    def test_listing_records_the_names_and_each_reply_in_turn(self):
        for name in ('a.tgz', 'b.tgz'):
            with open(os.path.join(self.reports, name), 'wb') as f:
                f.write(b'x')
        central_hostwatch.step_sftp_list(self.session, 'SYSINFO', '/')
        listed, = [r for r in self.session.records if r['event'] == 'sftp_listed']
        self.assertEqual(sorted(listed['names']), ['a.tgz', 'b.tgz'])
        self.assertEqual((listed['backend'], listed['path'], listed['version']), ('SYSINFO', '/', 3))
        # VERSION, HANDLE, NAME, STATUS at the end of the directory, STATUS of CLOSE.
        self.assertEqual(listed['replies'], [2, 102, 104, 101, 101])


if __name__ == '__main__':
    unittest.main()
