#!/usr/bin/env python3
"""What the host's users can make the agent hold and wait for through its client socket, together
and not only per session, through the whole agent program: a full messages database (written with
the sqlite3 program before the agent starts), the messages switched on by the stand-in central
server (server_support.py), and client stand-ins (tests/peers/client_standin.py) run as uid 65534
and as uids 60001-60008 through setpriv, each from a copy of its own. The agent's memory is read
from /proc from outside: its peak (VmHWM, reset first) against its size before. Run as root (else
skipped).
"""

import os
import re
import shutil
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from server_support import TIMEOUT, ServerTestCase, config_answer, login_session, memory_bytes, under_sanitizer  # noqa: E402,E501
from client_standin import LocalClient, sorted_load  # noqa: E402
from other_user import CLIENT_STANDIN_FILES, private_copy  # noqa: E402
from messages_integration_test import message  # noqa: E402

SHOW_MESSAGES = config_answer(30, showSrvMessages=['1'])
MIB = 1024 * 1024
USERS = range(60001, 60009)
# 10,000 messages of about 6,000 bytes: the most the store keeps.
FILL = '''CREATE TABLE messages ( uuid TEXT PRIMARY KEY, server TEXT, subject TEXT, body TEXT, type INTEGER,
    timestamp INTEGER, station_id TEXT, station_name TEXT, station_ip TEXT, is_read INTEGER);
WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE x < 10000)
INSERT INTO messages SELECT printf('m-%05d', x), 'srv', 'subject ' || x, replace(hex(zeroblob(2950)), '0', 'b'),
    35, 1700000000 + x, 'st-' || (x % 7), 'station ' || (x % 7), '192.0.2.1', x % 2 FROM c;
'''


def as_user(uid):
    return ['setpriv', '--reuid', str(uid), '--regid', str(uid), '--clear-groups']


class UsersTestCase(ServerTestCase):
    """The agent with a full messages database and a client socket every user can reach, logged
    in to the stand-in central server, which switches the messages on and then takes the steps of
    central_steps."""
    directory_prefix = 'ovagent-client-bounds-'
    # The retention of the messages (srv_msg_autoremove, milliseconds); None: kept for ever.
    retention = None

    def central_steps(self):
        return ()

    def setUp(self):
        super().setUp()
        if os.geteuid() != 0:
            self.skipTest('runs clients as other uids: root only')
        # The socket lies where every user can reach it.
        self.sockets = os.path.join(self.dir, 'sockets')
        os.mkdir(self.sockets)
        os.chmod(self.dir, 0o711)
        self.settings.client_socket_path = os.path.join(self.sockets, 'client.sock')
        self.programs = private_copy(CLIENT_STANDIN_FILES, os.environ['AGENT_SCHEMA_PYTHON_DIR'])
        self.addCleanup(shutil.rmtree, self.programs, ignore_errors=True)
        db = os.path.join(self.settings.var_lib_dir, 'srv_messages.db')
        subprocess.run(['sqlite3', '-batch', db], input=FILL, text=True, check=True, timeout=TIMEOUT)
        os.chmod(db, 0o600)
        if self.retention is not None:
            self.settings.srv_msg_autoremove = self.retention
        central = self.central(login_session(SHOW_MESSAGES, *self.central_steps()), linger=TIMEOUT * 3)
        self.agent = self.start_agent()
        self.agent.expect_log('Server on "', timeout=TIMEOUT)
        self.root = LocalClient(self.settings.client_socket_path)
        self.addCleanup(self.root.close)
        self.root.send('SUBSCRIBE_TO_SHOW_NOTIFICATIONS')
        self.connect(self.agent, central)
        central.wait_event('login')
        self.root.expect('SHOW_NOTIFICATIONS_INFO', timeout=TIMEOUT, count=2)
        # The root client takes the pushes of what the others do.
        self.root.close()
        self.root = LocalClient(self.settings.client_socket_path)

    def client(self, uid, *args):
        """The client stand-in as uid, with its first line of output; it ends when its standard
        input closes."""
        env = dict(os.environ, AGENT_SCHEMA_PYTHON_DIR=os.path.join(self.programs, 'schemas'))
        p = subprocess.Popen(as_user(uid) + [sys.executable, os.path.join(self.programs, 'client_standin.py'),
                                             self.settings.client_socket_path] + list(args),
                             stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True, env=env)

        def end():
            if not p.stdin.closed:
                p.stdin.close()
            p.wait(timeout=TIMEOUT)
            p.stdout.close()
        self.addCleanup(end)
        return p, p.stdout.readline().split()

    def reset_peak(self):
        with open(f'/proc/{self.agent.pid}/clear_refs', 'w') as f:
            f.write('5')
        return memory_bytes(self.agent.pid)

    def peak_growth(self, before, seconds):
        time.sleep(seconds)
        return memory_bytes(self.agent.pid, 'VmHWM') - before

    def root_wait(self):
        """Seconds until root's sorted load of one message is answered."""
        start = time.monotonic()
        self.root.request('LOAD_NOTIFICATIONS', 'NOTIFICATIONS_LOADED', timeout=TIMEOUT, **fields_of(sorted_load(0)))
        return time.monotonic() - start

    def assert_bounded(self, growth, most, what):
        print(f'{what}: peak growth {growth / MIB:.0f} MiB', file=sys.stderr)
        # Under a sanitizer the figure holds its shadow and the memory it holds back as well.
        if not under_sanitizer(self.agent.pid):
            self.assertLess(growth, most, what)



class ClientBounds(UsersTestCase):

    def test_one_user_loading_everything_on_every_session_holds_a_bounded_amount(self):
        before = self.reset_peak()
        _, said = self.client(65534, '--load-all', '8')
        self.assertEqual(said, ['sent'])
        growth = self.peak_growth(before, 5)
        wait = self.root_wait()
        print(f'root waited {wait:.2f} s', file=sys.stderr)
        # Each answer would be about 60 MB; unread, eight of them held over 500 MiB.
        self.assert_bounded(growth, 128 * MIB, 'eight loads of everything, never read')
        self.assertEqual(self.agent.stop(TIMEOUT), 107)

    def test_pushes_to_subscribers_of_many_users_that_never_read_are_bounded_together(self):
        for uid in USERS:
            self.assertEqual(self.client(uid, '--deaf', '8')[1], ['subscribed'])
        before = self.reset_peak()
        # Every removal of 4,000 uuids (1 MB) is pushed to the 64 subscribers.
        remover, said = self.client(65534, '--remove-loop', '3')
        self.assertEqual(said[0], 'sent')
        # The bound's line comes through the agent's standard error once the pushes reached it; the
        # peak is read after it.
        self.agent.expect_log(re.compile(r'bytes of answers left unread by the sessions of (all users|uid 600\d\d), '
                                         r'more would pass \d+[;,] '), TIMEOUT)
        growth = self.peak_growth(before, 1)
        self.assert_bounded(growth, 256 * MIB, f'{said[1]} bytes of removals pushed to 64 subscribers')
        self.assertLess(self.root_wait(), TIMEOUT)
        self.assertEqual(self.agent.stop(TIMEOUT), 107)

    def test_root_is_served_in_its_turn_while_eight_users_keep_the_database_busy(self):
        loaders = []
        for uid in USERS:
            p, said = self.client(uid, '--keep-loading', '8')
            self.assertEqual(said, ['loading'])
            loaders.append(p)
        time.sleep(1)
        waits = [self.root_wait() for _ in range(3)]
        for p in loaders:
            p.stdin.close()
        answers = sum(int(p.stdout.readline().split()[1]) for p in loaders)
        print(f'root waited {", ".join(f"{w:.2f}" for w in waits)} s; the others had {answers} answers',
              file=sys.stderr)
        # Root's load waits for at most one load of each user: the answers sent to the others
        # between its request and its answer are few, however many the others keep waiting.
        log = self.agent.log_text()
        names = re.findall(r'(Client 0x[0-9a-f]+): Connected by uid 0, pid %d' % os.getpid(), log)
        self.assertTrue(names, log[-2000:])
        root = names[-1]
        # The agent's lines reach us through its standard error, maybe after root had its answers.
        self.agent.expect_log(root + ': <-- NOTIFICATIONS_LOADED', TIMEOUT, count=3)
        log = self.agent.log_text()
        between = []
        for request in re.finditer(re.escape(root) + r': --> LOAD_NOTIFICATIONS\n', log):
            end = log.index(root + ': <-- NOTIFICATIONS_LOADED', request.end())
            between.append(log.count('<-- NOTIFICATIONS_LOADED', request.end(), end))
        print(f'answers to the others while root waited: {between}', file=sys.stderr)
        self.assertEqual(len(between), 3)
        self.assertLess(max(between), 40)
        self.assertEqual(self.agent.stop(TIMEOUT), 107)


class OwnWork(UsersTestCase):
    """The agent's own work on the messages database, a message of the server and the retention
    pass (a minute after the database opened), while eight users keep what they may queue for it
    together at its bound."""
    retention = 1000

    def central_steps(self):
        return (('wait_file', self.gate('message'), TIMEOUT * 2), message('from-server', int(time.time())))

    def test_the_agents_own_work_is_served_while_users_keep_their_shared_bound_full(self):
        self.root.send('SUBSCRIBE_TO_SHOW_NOTIFICATIONS')
        self.root.expect('SHOW_NOTIFICATIONS_INFO', timeout=TIMEOUT)
        fillers = []
        for uid in USERS:
            p, said = self.client(uid, '--keep-filling', '8')
            self.assertEqual(said, ['loading'])
            fillers.append(p)
        self.open_gate('message')
        added = self.root.expect_added(1, timeout=TIMEOUT)
        self.assertEqual([n.uuid for n in added], ['from-server'])
        # The store is full: the server's message takes the place of the earliest, and the
        # retention pass removes the others (and the server's message once it is a second old).
        removed = self.root.expect_removed(['m-%05d' % x for x in range(1, 10001)], timeout=60 + TIMEOUT)
        for p in fillers:
            p.stdin.close()
        counts = [p.stdout.readline().split() for p in fillers]
        answers, refused = sum(int(c[1]) for c in counts), sum(int(c[3]) for c in counts)
        print(f'the users had {answers} answers, {refused} loads refused', file=sys.stderr)
        # The users' loads were refused: what they may queue together was full.
        self.assertGreater(refused, 0)
        self.assertGreater(answers, 0)
        self.assertEqual(sqlite3_count(self.settings.var_lib_dir), '0\n' if 'from-server' in removed else '1\n')
        self.assertEqual(self.agent.stop(TIMEOUT), 107)


def sqlite3_count(var_lib_dir):
    """The rows of the messages database, as the sqlite3 program counts them."""
    db = os.path.join(var_lib_dir, 'srv_messages.db')
    return subprocess.run(['sqlite3', '-batch', '-readonly', db, 'SELECT count(*) FROM messages;'],
                          capture_output=True, text=True, timeout=TIMEOUT).stdout


def fields_of(message):
    """The fields of a request as LocalClient.request takes them."""
    return {'filter': message.filter, 'limit': message.limit, 'sorting': list(message.sorting)}


if __name__ == '__main__':
    unittest.main(verbosity=2)
