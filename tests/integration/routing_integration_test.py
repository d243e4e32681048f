#!/usr/bin/env python3
"""The server's orders through the whole agent: the stand-in central server (server_support.py)
sends them over a logged-in session, the agent's server connection hands them on.

- OVSCAN starts a scan in the stand-in file-check daemon (tests/peers/quarrox_standin.py) and
  BREAKSCAN 1 interrupts it; ISCANSTATE tells the server both ends.
- ADMINMESSAGE reaches the messages store: a local client (tests/peers/client_standin.py)
  subscribed to the administrator messages sees it. Eight fields and a logotype that is not
  base64 give a clear log line, and the agent runs on.
"""

import os
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from server_support import TIMEOUT, ServerTestCase, login_session  # noqa: E402
from client_standin import LocalClient  # noqa: E402
from quarrox_standin import QuarroxStandin  # noqa: E402

THREATS_SCHEMA = ('CREATE TABLE threat (threat_id INTEGER PRIMARY KEY, moment, sha1, owner_uid, owner_user, '
                  'remote_ip, remote_user, remote_domain, sha256);'
                  'CREATE TABLE history (history_id INTEGER PRIMARY KEY, threat_id INTEGER, moment, origin, '
                  'origin_pid, event, scanreport, neutralized, error_code, error_what);')


class ServerOrders(ServerTestCase):
    directory_prefix = 'ovagent-routing-'

    def setUp(self):
        super().setUp()
        self.clients = []

    def tearDown(self):
        for c in self.clients:
            c.close()
        super().tearDown()

    def test_scan_order_and_its_interruption(self):
        db = os.path.join(self.dir, 'threats.db')
        subprocess.run(['sqlite3', db, THREATS_SCHEMA], check=True, capture_output=True)
        q = QuarroxStandin(os.path.join(self.dir, 'quarrox.sock'), db)
        self.addCleanup(q.close)
        central = self.central(login_session(
            ('send', 'OVSCAN', 'OvScanPaths /srv ScanInteractive 1', '0'),
            ('await', 'ISCANSTATE'),
            ('wait_file', self.gate('break')),
            ('send', 'BREAKSCAN', '1'),
            ('await', 'ISCANSTATE')))
        d = self.start_agent(quarrox_socket_path=q.path)
        self.connect(d, central)
        central.wait_event('login')

        # The order reaches the file-check daemon as a reported scan of /srv.
        start = q.expect('START_SCAN_REQUEST', timeout=TIMEOUT)
        self.assertEqual(list(start.scan_request.included_path), [b'/srv'])
        started = central.wait_received('ISCANSTATE')
        self.assertEqual(started['params'][0], 'STARTED')
        scan_id = started['params'][1]

        # BREAKSCAN 1: the daemon is asked to interrupt that task, and the scan ends.
        self.open_gate('break')
        interrupt = q.expect('INTERRUPT_SCAN_REQUEST', timeout=TIMEOUT)
        self.assertEqual(interrupt.task_id, q.tasks[start.serial])
        ended = central.wait_received('ISCANSTATE', count=2)
        self.assertEqual(ended['params'][:2], ['DONE', scan_id])
        d.expect_log('[Connector] Got new scan request', timeout=TIMEOUT)
        self.assertEqual(d.stop(TIMEOUT), 107)

    def test_admin_messages_reach_the_store_and_bad_ones_are_logged(self):
        central = self.central(login_session(
            ('wait_file', self.gate('send')),
            ('line', 'ADMINMESSAGE 1 https://logo.test Logo%Stext QUJD 5 https://link.test Read%Smore '
                     'Reboot%Stonight 1700000000'),
            ('line', 'ADMINMESSAGE 1 https://logo.test Logo - 5 https://link.test Link Eight%Sfields'),
            ('line', 'ADMINMESSAGE 1 https://logo.test Logo QU=D 5 https://link.test Link Bad%Slogo 1700000001'),
            ('send', 'PING', '7'),
            ('await', 'PONG')))
        d = self.start_agent()
        d.expect_log('Server on "', timeout=TIMEOUT)
        a = LocalClient(self.settings.client_socket_path)
        self.clients.append(a)
        a.send('SUBSCRIBE_TO_ADMIN_MESSAGES')
        self.assertEqual(len(a.expect('ADMIN_MESSAGES', timeout=TIMEOUT).admin_messages), 0)
        self.connect(d, central)
        central.wait_event('login')
        self.open_gate('send')

        pushed = a.expect('ADMIN_MESSAGES', timeout=TIMEOUT, count=3).admin_messages
        self.assertEqual([(m.message, m.acquisition_time, m.logotype_url, m.logotype_text, m.link_url, m.link_text)
                          for m in pushed],
                         [('Reboot tonight', 1700000000, 'https://logo.test', 'Logo text', 'https://link.test',
                           'Read more'),
                          ('Bad logo', 1700000001, 'https://logo.test', 'Logo', 'https://link.test', 'Link')])
        self.assertEqual(pushed[0].logotype_bmp_file, b'ABC')
        self.assertFalse(pushed[1].HasField('logotype_bmp_file'))
        d.expect_log('[Connector] Invalid number of admin message parameters: 8', timeout=TIMEOUT)
        d.expect_log('[Connector] Cannot decode logotype_bmp_file', timeout=TIMEOUT)
        # The session goes on: the stand-in's PING is answered after all three.
        central.wait_received('PONG')
        self.assertEqual(a.count('ADMIN_MESSAGES'), 3)
        self.assertEqual(d.stop(TIMEOUT), 107)


if __name__ == '__main__':
    unittest.main()
