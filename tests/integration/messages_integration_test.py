#!/usr/bin/env python3
"""Server messages for the host's users, through the whole agent program: the stand-in
configuration daemon configures it, a scripted server connection hands it messages, and local
client stand-ins (tests/peers/client_standin.py) page, mark and remove them on its client socket.
The SQLite file is checked with the sqlite3 program, the socket with socat.
"""

import json
import os
import signal
import stat
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.join(os.environ['AGENT_SOURCE_DIR'], 'tests', 'peers'))
import schema_pb  # noqa: E402
from client_standin import LocalClient  # noqa: E402
from setrond_standin import StandinTestCase, make_settings  # noqa: E402

TIMEOUT = 90
ENTERPRISE_AGENT = 30   # the server's code of the enterprise agent section
BODY = 'GEN.StationID=st-1\nGEN.StationName=alpha\nGEN.StationAddress=198.51.100.7\nGEN.StationID=other\n'


def sqlite3(path, sql):
    return subprocess.run(['sqlite3', '-batch', path, sql], capture_output=True, text=True, timeout=60).stdout


class ServerMessages(StandinTestCase):
    directory_prefix = 'ovagent-messages-'

    def setUp(self):
        super().setUp()
        self.script_dir = os.path.join(self.dir, 'script')
        os.makedirs(self.script_dir)
        os.mkfifo(os.path.join(self.script_dir, 'commands'))
        # Held open for reading and writing: writes never block and survive an agent restart.
        self.commands = os.open(os.path.join(self.script_dir, 'commands'), os.O_RDWR)
        self.settings = make_settings(self.dir)
        self.sock = self.settings.client_socket_path
        self.db = os.path.join(self.settings.var_lib_dir, 'srv_messages.db')
        self.clients = []

    def tearDown(self):
        for c in self.clients:
            c.close()
        super().tearDown()
        os.close(self.commands)

    def start(self):
        old = os.umask(0o077)   # the socket is 0666 whatever the agent inherits
        try:
            d = self.daemon(self.settings, env={'OVAGENT_SERVER_SCRIPT': self.script_dir})
            d.start()
        finally:
            os.umask(old)
        d.expect_log('Server on "', timeout=TIMEOUT)
        return d

    def client(self):
        c = LocalClient(self.sock)
        self.clients.append(c)
        return c

    def command(self, **fields):
        os.write(self.commands, (json.dumps(fields) + '\n').encode())

    def drain_commands(self):
        # Commands the killed agent never read would reach the next one: throw them away.
        os.set_blocking(self.commands, False)
        try:
            while os.read(self.commands, 65536):
                pass
        except BlockingIOError:
            pass
        finally:
            os.set_blocking(self.commands, True)

    def message(self, uuid, time=1700000000, body=BODY):
        self.command(signal='message', uuid=uuid, subject='Subject ' + uuid, body=body, type=35, time=time)

    def enable(self, d):
        """Stored connection settings keep the state cache across restarts; the enterprise
        agent section switches the messages on."""
        ov_data = schema_pb.message_class('zl.OVConnection')()
        ov_data.server = 'ov.example:2193'
        ov_data.certificate = b'not a certificate'
        d.send(d.message('CONNECT_TO_OV_REQUEST', ov_data=ov_data))
        d.expect('CONNECT_TO_OV_RESPONSE', timeout=TIMEOUT)
        self.command(signal='component_config_received', code=ENTERPRISE_AGENT, attributes={'showSrvMessages': ['1']})

    def test_messages_reach_clients_and_survive_a_restart(self):
        d = self.start()
        self.assertEqual(stat.S_IMODE(os.lstat(self.sock).st_mode), 0o666)
        a = self.client()
        a.send('SUBSCRIBE_TO_SHOW_NOTIFICATIONS')
        self.assertFalse(a.expect('SHOW_NOTIFICATIONS_INFO', timeout=TIMEOUT).show_notification)
        self.enable(d)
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

        # A server message with its station in the body.
        self.message('m-1')
        added = a.expect('NOTIFICATIONS_ADDED', timeout=TIMEOUT).notifications
        self.assertEqual(len(added), 1)
        n = added[0]
        self.assertEqual((n.uuid, n.subject, n.type, n.timestamp, n.is_read), ('m-1', 'Subject m-1', 35, 1700000000, False))
        self.assertEqual((n.station_id, n.station_name, n.station_ip), ('st-1', 'alpha', '198.51.100.7'))

        # Another client marks it read: the subscriber hears of it.
        b = self.client()
        b.send('MARK_AS_READ_NOTIFICATIONS', uuids=['m-1'])
        self.assertEqual(list(a.expect('NOTIFICATIONS_MARKED_AS_READ', timeout=TIMEOUT).uuids), ['m-1'])
        self.assertEqual(b.count('NOTIFICATIONS_MARKED_AS_READ'), 0)

        # Administrator messages: the kept ones at once, then every new one.
        a.send('SUBSCRIBE_TO_ADMIN_MESSAGES')
        self.assertEqual(len(a.expect('ADMIN_MESSAGES', timeout=TIMEOUT).admin_messages), 0)
        self.command(signal='admin_message', acquisition_time=5, message='Reboot tonight', link_url='http://x')
        pushed = a.expect('ADMIN_MESSAGES', timeout=TIMEOUT, count=2).admin_messages
        self.assertEqual([(m.message, m.link_url) for m in pushed], [('Reboot tonight', 'http://x')])

        # Bad input ends only its own session.
        for junk in (b'\x03\x00\x00\x00\xff\xff\xff', b'\x01\x00\x10\x00'):
            bad = self.client()
            bad.send_raw(junk)
            bad.expect_closed(timeout=TIMEOUT)
        self.assertEqual(list(b.request('GET_SERVERS_REQUEST', 'GET_SERVERS_RESPONSE').servers), ['ov.example:2193'])
        self.assertEqual(d.stop(TIMEOUT), 107)
        self.assertIn('Invalid IPC message format', d.log_text())
        self.assertIn('Invalid IPC message size', d.log_text())

        # After a restart the row is still there, read mark included.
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
        d = self.start()
        a = self.client()
        a.send('SUBSCRIBE_TO_SHOW_NOTIFICATIONS')
        self.enable(d)
        a.expect('SHOW_NOTIFICATIONS_INFO', timeout=TIMEOUT, count=2)
        for i in range(400):
            self.message(f'burst-{i:04}', time=1700000000 + i)
        a.expect('NOTIFICATIONS_ADDED', timeout=TIMEOUT)
        d.signal(signal.SIGKILL)
        d.wait_exit(TIMEOUT)
        self.drain_commands()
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


if __name__ == '__main__':
    unittest.main(verbosity=2)
