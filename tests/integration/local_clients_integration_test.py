#!/usr/bin/env python3
"""The agent's client socket shared by the host's users, through the whole agent program under
the stand-in configuration daemon: the other user (uid 65534, through setpriv) runs the client
stand-in (tests/peers/client_standin.py) to hold connections or to send requests whose answers
it never reads, or puts its own entries at the socket's path, and root's clients are still
served; the socket may live in a sticky world-writable folder. The socket's folder is one of the test's own under the system temporary
folder, which the other user can reach. Run as root (else skipped).
"""

import os
import shutil
import socket
import stat
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.join(os.environ['AGENT_SOURCE_DIR'], 'tests', 'peers'))
sys.path.insert(0, os.environ['AGENT_SCHEMA_PYTHON_DIR'])
from client_standin import LocalClient  # noqa: E402
from mount_namespace import namespace_program  # noqa: E402
from other_user import CLIENT_STANDIN_FILES, private_copy  # noqa: E402
from server_support import memory_bytes, sanitized_program, under_sanitizer  # noqa: E402
from setrond_standin import StandinTestCase, make_settings  # noqa: E402

TIMEOUT = 90
OTHER_USER = ['setpriv', '--reuid', '65534', '--regid', '65534', '--clear-groups']
MIB = 1024 * 1024


class LocalClients(StandinTestCase):
    directory_prefix = 'ovagent-clients-'

    def setUp(self):
        super().setUp()
        if os.geteuid() != 0:
            self.skipTest('runs a client as uid 65534: root only')
        self.sockets = tempfile.mkdtemp(prefix='ovagent-sockets-')
        self.addCleanup(shutil.rmtree, self.sockets, ignore_errors=True)
        self.path = os.path.join(self.sockets, 'client.sock')
        # The other user's client runs from a copy of its own: the checkout may be root's alone.
        self.programs = private_copy(CLIENT_STANDIN_FILES, os.environ['AGENT_SCHEMA_PYTHON_DIR'])
        self.addCleanup(shutil.rmtree, self.programs, ignore_errors=True)

    def start(self, folder_mode=0o755):
        """The agent (or the program that runs it, agent_program) with its client socket in the
        test's folder, at Info level (a flood of requests would otherwise be a flood of debug
        lines)."""
        os.chmod(self.sockets, folder_mode)
        settings = make_settings(self.dir, log_level='Info')
        settings.client_socket_path = self.path
        d = self.daemon(settings)
        d.start()
        d.expect('GET_CONFIG_REQUEST', timeout=TIMEOUT)
        return d

    def other_user(self, *args):
        """The client stand-in as uid 65534; it ends when its standard input closes."""
        env = dict(os.environ, AGENT_SCHEMA_PYTHON_DIR=os.path.join(self.programs, 'schemas'))
        p = subprocess.Popen(OTHER_USER + [sys.executable, os.path.join(self.programs, 'client_standin.py'), self.path]
                             + list(args), stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True, env=env)

        def end():
            p.stdin.close()
            p.wait(timeout=TIMEOUT)
            p.stdout.close()
        self.addCleanup(end)
        return p

    def assert_root_served(self):
        with LocalClient(self.path) as c:
            c.send('SUBSCRIBE_TO_SHOW_NOTIFICATIONS')
            c.expect('SHOW_NOTIFICATIONS_INFO', timeout=TIMEOUT)

    def test_one_user_holding_connections_keeps_nobody_else_out(self):
        d = self.start()
        d.expect_log('Server on "', timeout=TIMEOUT)
        holder = self.other_user('--hold', '64')
        self.assertEqual(holder.stdout.readline().split(), ['served', '8', 'refused', '56'])
        self.assertIn(f'"{self.path}": too many clients of uid 65534, connection of pid {holder.pid} closed',
                      d.log_text())
        # Root is served while the other user's idle sessions stay.
        self.assert_root_served()
        self.assertEqual(d.stop(TIMEOUT), 107)

    def test_a_client_that_never_reads_costs_a_bounded_amount_and_is_given_up(self):
        d = self.start()
        d.expect_log('Server on "', timeout=TIMEOUT)
        self.assert_root_served()
        before = memory_bytes(d.pid)
        # Today's answers of 100,000 requests would take tens of MiB.
        flood = self.other_user('--flood', '100000')
        sent = flood.stdout.readline().split()
        self.assertEqual(sent[0], 'sent')
        peak = before
        for _ in range(40):
            peak = max(peak, memory_bytes(d.pid))
            time.sleep(0.05)
        # Under a sanitizer the figure holds its shadow and the memory it holds back as well.
        if not under_sanitizer(d.pid):
            self.assertLess(peak - before, 8 * MIB, f'{sent[1]} bytes of requests sent')
        # Once nothing is taken for the stall limit the session is closed, naming the user.
        d.expect_log(f'closing the connection of uid 65534, pid {flood.pid}', timeout=TIMEOUT)
        self.assertEqual(flood.stdout.readline().strip(), 'closed')
        self.assert_root_served()
        self.assertEqual(d.stop(TIMEOUT), 107)

    def test_the_socket_folder_may_be_sticky_but_not_open(self):
        for mode, served in ((0o1777, True), (0o1775, True), (0o777, False), (0o775, False)):
            with self.subTest(mode=oct(mode)):
                d = self.start(mode)
                if served:
                    d.expect_log(f'Server on "{self.path}" started', timeout=TIMEOUT)
                    self.assertEqual(self.other_user('--hold', '1').stdout.readline().split(),
                                     ['served', '1', 'refused', '0'])
                    self.assertEqual(d.stop(TIMEOUT), 107)
                else:
                    # The settings pass fails and the agent falls back.
                    d.expect_log('Cannot apply specified configuration: Server socket folder is writable by group or '
                                 'others', timeout=TIMEOUT)
                    self.assertFalse(os.path.exists(self.path))
                    d.stop(TIMEOUT)

    def test_what_another_user_places_at_the_socket_path_is_moved_aside(self):
        planted = {
            'file': ['sh', '-c', 'echo theirs > "$1"', 'sh', self.path],
            'folder': ['mkdir', self.path],
            'link': ['ln', '-s', '/etc/shadow', self.path],
        }
        for kind, command in planted.items():
            with self.subTest(kind=kind):
                os.chmod(self.sockets, 0o1777)
                subprocess.run(OTHER_USER + command, check=True, timeout=TIMEOUT)
                d = self.start(0o1777)
                # The agent starts and serves its clients; their entry is kept aside.
                d.expect_log(f'Server on "{self.path}" started', timeout=TIMEOUT)
                self.assertIn(f'Client socket path entry kept as: "{self.path}.untrusted-', d.log_text())
                self.assert_root_served()
                self.assertEqual(d.stop(TIMEOUT), 107)
                kept = [name for name in os.listdir(self.sockets) if name.startswith('client.sock.untrusted-')]
                self.assertEqual(len(kept), 1, kept)
                aside = os.path.join(self.sockets, kept[0])
                self.assertEqual(os.lstat(aside).st_uid, 65534)
                if kind == 'folder':
                    os.rmdir(aside)
                else:
                    os.unlink(aside)


    def test_the_socket_is_served_where_proc_is_not_mounted(self):
        # The agent runs in a mount namespace of its own, where an empty tmpfs hides /proc.
        if sanitized_program(os.environ['AGENT_BINARY']):
            self.skipTest("a sanitizer's runtime reads /proc as the program starts")
        self.agent_program = namespace_program(self, os.path.join(self.dir, 'agent-without-proc'),
                                               ['mount -t tmpfs none /proc', 'test ! -e /proc/self/fd'],
                                               'no mount namespace can be made here')
        # A socket left by an earlier run: the connection to it, made by the path here, is
        # refused, and it is replaced (no socket is made where a file is).
        with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as stale:
            stale.bind(self.path)
        d = self.start()
        d.expect_log(f'Server on "{self.path}" started', timeout=TIMEOUT)
        self.assertNotIn('not started', d.log_text())
        self.assertEqual(stat.S_IMODE(os.lstat(self.path).st_mode), 0o666)
        self.assert_root_served()
        self.assertEqual(self.other_user('--hold', '1').stdout.readline().split(), ['served', '1', 'refused', '0'])
        self.assertEqual(d.stop(TIMEOUT), 107)
        self.assertFalse(os.path.exists(self.path))


class CheckoutOnlyRootMayEnter(unittest.TestCase):
    """The suite passes wherever the checkout lies: one case of the above, run from a copy of the
    tests and schema modules in a folder only root may enter (as a checkout in root's home)."""

    def test_another_users_client_runs_from_a_copy_of_its_own(self):
        if os.geteuid() != 0:
            self.skipTest('runs a client as uid 65534: root only')
        root_only = tempfile.mkdtemp(prefix='ovagent-root-only-')
        self.addCleanup(shutil.rmtree, root_only, ignore_errors=True)
        os.chmod(root_only, 0o700)
        source = os.environ['AGENT_SOURCE_DIR']
        for part in ('peers', 'integration'):
            shutil.copytree(os.path.join(source, 'tests', part), os.path.join(root_only, 'tests', part),
                            ignore=shutil.ignore_patterns('__pycache__'))
        schemas = os.path.join(root_only, 'schemas')
        shutil.copytree(os.environ['AGENT_SCHEMA_PYTHON_DIR'], schemas, ignore=shutil.ignore_patterns('__pycache__'))
        env = dict(os.environ, AGENT_SOURCE_DIR=root_only, AGENT_SCHEMA_PYTHON_DIR=schemas)
        run = subprocess.run([sys.executable, os.path.join(root_only, 'tests', 'integration', os.path.basename(__file__)),
                              'LocalClients.test_one_user_holding_connections_keeps_nobody_else_out'],
                             env=env, capture_output=True, text=True, timeout=600)
        self.assertEqual(run.returncode, 0, run.stderr[-4000:])
        self.assertNotIn('skipped', run.stderr)


if __name__ == '__main__':
    unittest.main(verbosity=2)
