#!/usr/bin/env python3
"""Server messages for the host's users, through the whole agent program: the stand-in
configuration daemon configures it, the stand-in central server (server_support.py) switches the
messages on with the enterprise agent section and sends MESSAGE and ADMINMESSAGE over a logged-in
session, and local client stand-ins (tests/peers/client_standin.py) page, mark and remove them on
the agent's client socket. The SQLite file is checked with the sqlite3 program, the socket with socat.
"""

import os
import signal
import stat
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from server_support import TIMEOUT, ServerTestCase, config_answer, login_session  # noqa: E402
from central_requests import EPOCH_TICKS, TICKS_PER_SECOND  # noqa: E402
from client_standin import LocalClient  # noqa: E402

ENTERPRISE_AGENT = 30   # the server's code of the enterprise agent section
SHOW_MESSAGES = config_answer(ENTERPRISE_AGENT, showSrvMessages=['1'])
# The station in the message's attributes; the first value of a key counts.
STATION = b'GEN.StationID=st-1\nGEN.StationName=alpha\nGEN.StationAddress=198.51.100.7\nGEN.StationID=other\n'


def sqlite3(path, sql):
    return subprocess.run(['sqlite3', '-batch', path, sql], capture_output=True, text=True, timeout=60).stdout


def message(uuid, seconds=1700000000):
    """The server's MESSAGE of the notification type 35 with the station as its attributes."""
    return ('body', 'MESSAGE', STATION, uuid, 'Subject ' + uuid, 'Text of ' + uuid, '35',
            str(EPOCH_TICKS + seconds * TICKS_PER_SECOND))


class ServerMessages(ServerTestCase):
    directory_prefix = 'ovagent-messages-'

    def setUp(self):
        super().setUp()
        self.sock = self.settings.client_socket_path
        self.db = os.path.join(self.settings.var_lib_dir, 'srv_messages.db')
        self.clients = []

    def tearDown(self):
        for c in self.clients:
            c.close()
        super().tearDown()

    def start(self):
        old = os.umask(0o077)   # the socket is 0666 whatever the agent inherits
        try:
            d = self.start_agent()
        finally:
            os.umask(old)
        d.expect_log('Server on "', timeout=TIMEOUT)
        return d

    def client(self):
        c = LocalClient(self.sock)
        self.clients.append(c)
        return c

    def enable(self, d, central):
        """Connects to the stand-in, whose enterprise agent section switches the messages on; the
        stored connection settings keep the state cache across restarts."""
        self.connect(d, central)
        central.wait_event('login')

    def subscriber(self, d, central):
        """A client subscribed to the notifications while the agent takes up the messages."""
        client = self.client()
        client.send('SUBSCRIBE_TO_SHOW_NOTIFICATIONS')
        self.enable(d, central)
        client.expect('SHOW_NOTIFICATIONS_INFO', timeout=TIMEOUT, count=2)
        return client

    def test_messages_reach_clients_and_survive_a_restart(self):
        central = self.central(login_session(
            SHOW_MESSAGES,
            ('wait_file', self.gate('message'), TIMEOUT),
            message('m-1'),
            ('wait_file', self.gate('admin'), TIMEOUT),
            # The tenth field asks for the acknowledgement.
            ('line', 'ADMINMESSAGE 1 %Z %Z - 0 http://x %Z Reboot%Stonight 5 a-1'),
            ('await', 'ADMINMESSAGE_ACCEPTED')), linger=TIMEOUT)
        server = 'ssl://' + central.address   # the name of the session's connection
        d = self.start()
        self.assertEqual(stat.S_IMODE(os.lstat(self.sock).st_mode), 0o666)
        a = self.client()
        a.send('SUBSCRIBE_TO_SHOW_NOTIFICATIONS')
        self.assertFalse(a.expect('SHOW_NOTIFICATIONS_INFO', timeout=TIMEOUT).show_notification)
        self.enable(d, central)
        self.assertTrue(a.expect('SHOW_NOTIFICATIONS_INFO', timeout=TIMEOUT, count=2).show_notification)

        # The bytes of the simplest exchange, as socat shows them.
        # (socat's standard input stays open until the answer is read, so a slow machine does not
        # cut the exchange short.)
        socat = subprocess.Popen(['socat', '-', 'UNIX-CONNECT:' + self.sock], stdin=subprocess.PIPE,
                                 stdout=subprocess.PIPE)
        try:
            socat.stdin.write(b'\x02\x00\x00\x00\x08\x01')
            socat.stdin.flush()
            out = b''
            while len(out) < 8:
                chunk = os.read(socat.stdout.fileno(), 8 - len(out))
                if not chunk:
                    break
                out += chunk
        finally:
            socat.stdin.close()
            socat.wait(timeout=TIMEOUT)
            socat.stdout.close()
        self.assertEqual(out, b'\x04\x00\x00\x00\x08\x01\x50\x01')

        # A server message with its station in the attributes.
        self.open_gate('message')
        added = a.expect('NOTIFICATIONS_ADDED', timeout=TIMEOUT).notifications
        self.assertEqual(len(added), 1)
        n = added[0]
        self.assertEqual((n.uuid, n.subject, n.body, n.type, n.timestamp, n.is_read),
                         ('m-1', 'Subject m-1', 'Text of m-1', 35, 1700000000, False))
        self.assertEqual((n.station_id, n.station_name, n.station_ip, n.server), ('st-1', 'alpha', '198.51.100.7', server))

        # Another client marks it read: the subscriber hears of it.
        b = self.client()
        b.send('MARK_AS_READ_NOTIFICATIONS', uuids=['m-1'])
        self.assertEqual(list(a.expect('NOTIFICATIONS_MARKED_AS_READ', timeout=TIMEOUT).uuids), ['m-1'])
        self.assertEqual(b.count('NOTIFICATIONS_MARKED_AS_READ'), 0)

        # Administrator messages: the kept ones at once, then every new one.
        a.send('SUBSCRIBE_TO_ADMIN_MESSAGES')
        self.assertEqual(len(a.expect('ADMIN_MESSAGES', timeout=TIMEOUT).admin_messages), 0)
        self.open_gate('admin')
        pushed = a.expect('ADMIN_MESSAGES', timeout=TIMEOUT, count=2).admin_messages
        self.assertEqual([(m.message, m.acquisition_time, m.logotype_url, m.link_url, m.link_text) for m in pushed],
                         [('Reboot tonight', 5, '', 'http://x', '')])
        self.assertEqual(central.wait_received('ADMINMESSAGE_ACCEPTED')['params'], ['a-1'])

        # Bad input ends only its own session.
        for junk in (b'\x03\x00\x00\x00\xff\xff\xff', b'\x01\x00\x10\x00'):
            bad = self.client()
            bad.send_raw(junk)
            bad.expect_closed(timeout=TIMEOUT)
        # The servers of the stored messages: the session's connection.
        self.assertEqual(list(b.request('GET_SERVERS_REQUEST', 'GET_SERVERS_RESPONSE').servers), [server])
        self.assertEqual(d.stop(TIMEOUT), 107)
        self.assertIn('Invalid IPC message format', d.log_text())
        self.assertIn('Invalid IPC message size', d.log_text())

        # After a restart (the stand-in serves no more sessions) the row is still there, read
        # mark included, and the messages are still switched on.
        d = self.start()
        c = self.client()
        c.send('SUBSCRIBE_TO_SHOW_NOTIFICATIONS')
        self.assertTrue(c.expect('SHOW_NOTIFICATIONS_INFO', timeout=TIMEOUT).show_notification)
        page = c.load_page().notifications
        self.assertEqual([(x.uuid, x.is_read) for x in page], [('m-1', True)])
        c.send('REMOVE_NOTIFICATIONS', uuids=['m-1'])
        self.assertEqual(list(c.expect('NOTIFICATIONS_REMOVED', timeout=TIMEOUT).uuids), ['m-1'])
        self.assertEqual(sqlite3(self.db, 'SELECT count(*) FROM messages;'), '0\n')
        self.assertEqual(d.stop(TIMEOUT), 107)

    def test_a_killed_agent_keeps_what_it_announced_and_a_damaged_file_is_replaced(self):
        central = self.central(login_session(
            SHOW_MESSAGES,
            ('wait_file', self.gate('burst'), TIMEOUT),
            *(message(f'burst-{i:04}', 1700000000 + i) for i in range(400))))
        d = self.start()
        a = self.subscriber(d, central)
        self.open_gate('burst')
        a.expect('NOTIFICATIONS_ADDED', timeout=TIMEOUT)
        d.signal(signal.SIGKILL)
        d.wait_exit(TIMEOUT)
        announced = {n.uuid for m in list(a.received) if m.tag == m.NOTIFICATIONS_ADDED for n in m.notifications}
        self.assertEqual(sqlite3(self.db, 'PRAGMA integrity_check;'), 'ok\n')
        stored = set(sqlite3(self.db, 'SELECT uuid FROM messages;').split())
        self.assertTrue(announced)
        self.assertLessEqual(announced, stored)

        # Damage every page after the schema's: the next load fails, subscribers get the alarm
        # and the store goes on in the next file. (One damaged page may not be one the load reads.)
        size = os.path.getsize(self.db)
        with open(self.db, 'r+b') as f:
            f.seek(4096)
            f.write(b'\xff' * (size - 4096))
        d = self.start()
        c = self.client()
        c.send('SUBSCRIBE_TO_SHOW_NOTIFICATIONS')
        self.assertTrue(c.expect('SHOW_NOTIFICATIONS_INFO', timeout=TIMEOUT).show_notification)
        answer = c.load_page()
        self.assertTrue(answer.HasField('error'))
        alarm = c.expect('NOTIFICATIONS_ALARM', timeout=TIMEOUT)
        self.assertIn('Cannot execute select statement: ', alarm.error.what)
        self.assertTrue(os.path.exists(os.path.join(self.settings.var_lib_dir, 'srv_messages_1.db')))
        self.assertEqual(len(c.load_page().notifications), 0)
        self.assertEqual(d.stop(TIMEOUT), 107)

    def test_a_future_stamp_expires_from_its_arrival(self):
        # A retention of one second; the retention pass runs once a minute.
        self.settings.srv_msg_autoremove = 1000
        hour_ago = int(time.time()) - 3600
        future = [f'future-{i:03}' for i in range(200)]
        past = [f'past-{i:02}' for i in range(20)]
        central = self.central(login_session(
            SHOW_MESSAGES,
            ('wait_file', self.gate('send'), TIMEOUT),
            *(message(uuid, 2114380800) for uuid in future),   # 2037-01-01
            *(message(uuid, hour_ago) for uuid in past)), linger=TIMEOUT * 2)
        d = self.start()
        a = self.subscriber(d, central)
        self.open_gate('send')
        a.expect_added(220, timeout=TIMEOUT)
        # The first pass after their arrival removes both kinds.
        removed = set(a.expect('NOTIFICATIONS_REMOVED', timeout=2 * TIMEOUT).uuids)
        self.assertEqual(removed, set(future + past))
        self.assertEqual(sqlite3(self.db, 'SELECT count(*) FROM messages;'), '0\n')
        self.assertEqual(d.stop(TIMEOUT), 107)

    def test_a_change_that_fails_lets_its_session_read_on(self):
        central = self.central(login_session(
            SHOW_MESSAGES, ('wait_file', self.gate('send'), TIMEOUT), message('m-1')), linger=TIMEOUT)
        d = self.start()
        a = self.subscriber(d, central)
        self.open_gate('send')
        a.expect('NOTIFICATIONS_ADDED', timeout=TIMEOUT)
        # Every removal fails (as on a full disk); each is done all the same.
        sqlite3(self.db, "CREATE TRIGGER no_delete BEFORE DELETE ON messages BEGIN SELECT RAISE(ABORT, 'refused'); "
                         "END;")
        for _ in range(24):
            a.send('REMOVE_NOTIFICATIONS', uuids=['m-1'])
        start = time.monotonic()
        a.request('GET_SERVERS_REQUEST', 'GET_SERVERS_RESPONSE', timeout=TIMEOUT)
        waited = time.monotonic() - start
        print(f'answered after {waited:.2f} s', file=sys.stderr)
        # A session at its open requests waited for the stall timer's pass, ten seconds each.
        self.assertLess(waited, 8)
        self.assertEqual(a.count('NOTIFICATIONS_REMOVED'), 0)
        # Each failure is logged, a few a minute.
        self.assertEqual(d.log_text().count('Server messages store: database error: Cannot execute statement: refused'), 5)
        self.assertEqual(d.stop(TIMEOUT), 107)


if __name__ == '__main__':
    unittest.main(verbosity=2)
