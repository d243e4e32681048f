#!/usr/bin/env python3
"""The central server's MESSAGE for the host's users, through the whole agent: the stand-in
central server (server_support.py) sends it over a logged-in session at protocol 3.63 with the
station in its body of attributes, the agent stores it, and a local client
(tests/peers/client_standin.py) subscribed to the notifications hears of it as added. After a
restart of the agent the stored rows are still listed.
"""

import os
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from server_support import TIMEOUT, ServerTestCase, config_answer, login_session  # noqa: E402
from client_standin import LocalClient  # noqa: E402

ENTERPRISE_AGENT = '30'   # the server's code of the enterprise agent section
# The enterprise agent section with the server messages switched on.
SHOW_MESSAGES = config_answer(ENTERPRISE_AGENT, showSrvMessages=['1'])
UNIX_EPOCH_TICKS = 719162 * 86400 * 10**8   # the runtime's 10 ns ticks from 0001-01-01 to 1970-01-01
STATION_BODY = b'GEN.StationID=st-1\r\nGEN.StationName=alpha host\nX.Other=1\nGEN.StationAddress=198.51.100.7\n'


class ServerMessages(ServerTestCase):
    directory_prefix = 'ovagent-srvmsg-'

    def client(self):
        c = LocalClient(self.settings.client_socket_path)
        self.addCleanup(c.close)
        c.send('SUBSCRIBE_TO_SHOW_NOTIFICATIONS')
        return c

    def test_server_messages_reach_subscribers_and_survive_a_restart(self):
        central = self.central(
            login_session(
                SHOW_MESSAGES,
                ('wait_file', self.gate('send')),
                ('body', 'MESSAGE', STATION_BODY, 'm-1', 'Disk check', 'Runs at 22:00 tonight', '35',
                 str(UNIX_EPOCH_TICKS + 1700000000 * 10**8)),
                # A type outside the notification types, no attributes, a time beyond 2038.
                ('body', 'MESSAGE', b'', 'm-2', 'Other', 'Plain text', '99',
                 str(UNIX_EPOCH_TICKS + 4102444800 * 10**8)),
                ('send', 'PING', '7'),
                ('await', 'PONG')),
            # The restarted agent connects again from its stored settings.
            login_session(SHOW_MESSAGES))
        server = 'ssl://' + central.address   # the name of the session's connection
        d = self.start_agent()
        d.expect_log('Server on "', timeout=TIMEOUT)
        a = self.client()
        self.assertFalse(a.expect('SHOW_NOTIFICATIONS_INFO', timeout=TIMEOUT).show_notification)
        self.connect(d, central)
        central.wait_event('login')
        self.assertTrue(a.expect('SHOW_NOTIFICATIONS_INFO', timeout=TIMEOUT, count=2).show_notification)
        self.open_gate('send')

        central.wait_received('PONG')
        added = a.expect_added(2, timeout=TIMEOUT)
        fields = [(n.uuid, n.subject, n.body, n.type, n.timestamp, n.station_id, n.station_name, n.station_ip,
                   n.server, n.is_read) for n in added]
        self.assertEqual(fields, [
            ('m-1', 'Disk check', 'Runs at 22:00 tonight', 35, 1700000000, 'st-1', 'alpha host', '198.51.100.7',
             server, False),
            ('m-2', 'Other', 'Plain text', 0, 2147483647, '', '', '', server, False)])
        d.expect_log('[Connector] Got new srv message: m-1: Disk check (35)', timeout=TIMEOUT)
        self.assertEqual(d.stop(TIMEOUT), 107)

        # After a restart both rows are listed, newest first.
        d = self.start_agent()
        d.expect_log('Server on "', timeout=TIMEOUT)
        c = self.client()
        self.assertTrue(c.expect('SHOW_NOTIFICATIONS_INFO', timeout=TIMEOUT).show_notification)
        page = c.load_page().notifications
        self.assertEqual([(n.uuid, n.type, n.station_id, n.station_name, n.station_ip, n.server) for n in page],
                         [('m-2', 0, '', '', '', server),
                          ('m-1', 35, 'st-1', 'alpha host', '198.51.100.7', server)])
        self.assertEqual(d.stop(TIMEOUT), 107)


if __name__ == '__main__':
    unittest.main()
