#!/usr/bin/env python3
"""What the administrator put where the agent's settings point, through the whole agent program
under the stand-in configuration daemon: the agent uses it as it is and changes nothing of the
host's that is not its own.

Each entry is made by root in folders of the test's own that only root can write (under the
system temporary folder, whose sticky bit keeps them): a node as the null device is (mknod c 1
3), a FIFO a log collector reads, a link of root's into another root-only folder (a folder
moved to a bigger disk), a shared folder of mode 1777 (as /var/tmp), a socket another program
of root's listens on (the test itself, in place of that program). Each is judged unchanged
afterwards (kind, mode, owner, device numbers, the node itself, a link's target), with nothing
kept aside beside it, while the agent takes its settings, answers the daemon and serves a client
of root. The same link of root's in a folder others may write is moved aside, as anything there
is. The agent's log reaches the test through the extra log descriptor (COM_ZELVOR_ADD_LOG_PIPE,
its standard error). Run as root with mknod allowed (else skipped, and failed under CI=true).
"""

import os
import select
import socket
import stat
import sys
import threading
import unittest

sys.path.insert(0, os.path.join(os.environ['AGENT_SOURCE_DIR'], 'tests', 'peers'))
sys.path.insert(0, os.environ['AGENT_SCHEMA_PYTHON_DIR'])
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from client_standin import LocalClient  # noqa: E402
from server_support import ServerTestCase, config_answer, login_session  # noqa: E402
from setrond_standin import StandinTestCase, make_settings  # noqa: E402
from tools import needs_tool  # noqa: E402

TIMEOUT = 90
LOG_TO_STDERR = {'COM_ZELVOR_ADD_LOG_PIPE': '2'}
SHOW_MESSAGES = config_answer(30, showSrvMessages=['1'])
OTHER_UID = 65534


def state_of(path):
    """What must not change of an entry: kind and mode, owner, device numbers, the node itself,
    and a link's target."""
    st = os.lstat(path)
    target = os.readlink(path) if stat.S_ISLNK(st.st_mode) else None
    return (st.st_mode, st.st_uid, st.st_gid, st.st_rdev, st.st_ino, target)


def kept_aside(path):
    folder, name = os.path.split(path)
    return [n for n in os.listdir(folder) if n.startswith(name + '.untrusted-')]


def accepts(listener, path):
    """True when the listening socket at the path takes a new connection (the connections waiting
    are taken first)."""
    listener.setblocking(False)
    try:
        while True:
            listener.accept()[0].close()
    except BlockingIOError:
        pass
    with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as client:
        client.settimeout(TIMEOUT)
        client.connect(path)
        listener.settimeout(TIMEOUT)
        listener.accept()[0].close()
    return True


class Collector:
    """A log collector: holds a FIFO open for reading and takes all that comes."""

    def __init__(self, path):
        self.fd = os.open(path, os.O_RDONLY | os.O_NONBLOCK)
        self.data = b''
        self._done = threading.Event()
        self._thread = threading.Thread(target=self._read, daemon=True)
        self._thread.start()

    def _read(self):
        while not self._done.is_set():
            ready, _, _ = select.select([self.fd], [], [], 0.1)
            if ready:
                chunk = os.read(self.fd, 65536)
                self.data += chunk

    def text(self):
        self._done.set()
        self._thread.join(timeout=TIMEOUT)
        os.close(self.fd)
        return self.data.decode(errors='replace')


class AdministratorsEntries(StandinTestCase):
    directory_prefix = 'ovagent-host-'

    def setUp(self):
        super().setUp()
        needs_tool(self, os.geteuid() == 0, 'entries of root\'s and device nodes need root')
        # Root-only folders of the test's own: the agent's, and the administrator's beside them.
        self.admin = os.path.join(self.dir, 'root-only')
        self.disk = os.path.join(self.dir, 'bigger-disk')
        for folder in (self.admin, self.disk):
            os.mkdir(folder, 0o700)
        # The fallback's folders are of their own; root's client is served on the same socket.
        self.settings = make_settings(os.path.join(self.dir, 'agent'), log_level='Info')
        fallback = make_settings(os.path.join(self.dir, 'fallback'))
        fallback.client_socket_path = self.settings.client_socket_path
        self.settings.fallback.CopyFrom(fallback)

    def null_device(self, path):
        try:
            os.mknod(path, stat.S_IFCHR | 0o666, os.makedev(1, 3))
        except PermissionError as e:
            needs_tool(self, False, f'mknod of a character device is refused here: {e}')

    def log_to(self, path):
        self.settings.actual_log.type = self.settings.actual_log.FILE
        self.settings.actual_log.path = path

    def start(self):
        """The agent with the test's settings, once it has taken them (or their fallback)."""
        d = self.daemon(self.settings, env=LOG_TO_STDERR)
        d.start()
        d.expect('MY_INFO_NOTIFICATION', timeout=TIMEOUT)
        return d

    def assert_served(self, d):
        """The agent answers the daemon and a client of root."""
        d.send(d.message('PUT_OV_CONFIG_REQUEST'))
        d.expect('PUT_OV_CONFIG_RESPONSE', timeout=TIMEOUT)
        d.expect_log(f'Server on "{self.settings.client_socket_path}" started', timeout=TIMEOUT)
        with LocalClient(self.settings.client_socket_path) as c:
            c.send('SUBSCRIBE_TO_SHOW_NOTIFICATIONS')
            c.expect('SHOW_NOTIFICATIONS_INFO', timeout=TIMEOUT)

    def test_the_log_is_written_into_what_the_administrator_put_at_its_path(self):
        moved = os.path.join(self.disk, 'agent.log')
        with open(moved, 'w') as f:
            f.write('earlier\n')
        os.chmod(moved, 0o640)
        cases = {
            'the null device': (os.path.join(self.admin, 'null'), self.null_device),
            'a FIFO a collector reads': (os.path.join(self.admin, 'collector'), os.mkfifo),
            'a link into another root-only folder': (os.path.join(self.admin, 'agent.log'),
                                                     lambda path: os.symlink(moved, path)),
        }
        for name, (path, make) in cases.items():
            with self.subTest(name):
                make(path)
                before = state_of(path)
                collector = Collector(path) if stat.S_ISFIFO(before[0]) else None
                self.log_to(path)
                d = self.start()
                self.assert_served(d)
                self.assertEqual(d.stop(TIMEOUT), 107)
                log = d.log_text()
                self.assertNotIn('Cannot apply specified configuration', log)
                self.assertEqual(state_of(path), before)
                self.assertEqual(kept_aside(path), [])
                received = collector.text() if collector else None
                if name.startswith('a link'):
                    with open(moved) as f:
                        received = f.read()
                    self.assertTrue(received.startswith('earlier\n'))
                    self.assertEqual(stat.S_IMODE(os.stat(moved).st_mode), 0o640)
                if received is not None:
                    self.assertIn('Exit with status 107', received)
                    self.assertIn(f'Server on "{self.settings.client_socket_path}" started', received)

    def test_a_fifo_nobody_reads_is_a_log_that_cannot_be_created(self):
        # As any log that cannot be made: the settings fail and their fallback is taken.
        path = os.path.join(self.admin, 'unread')
        os.mkfifo(path)
        before = state_of(path)
        self.log_to(path)
        d = self.start()
        log = d.log_text()
        self.assertIn(f'Error: Cannot apply specified configuration: Cannot create log: No such device or address '
                      f'[system:6]: "{path}"', log)
        self.assertIn('Reset to default configuration...', log)
        self.assert_served(d)
        self.assertEqual(d.stop(TIMEOUT), 107)
        self.assertEqual(state_of(path), before)
        self.assertEqual(kept_aside(path), [])

    def test_the_same_link_where_others_may_write_is_moved_aside(self):
        shared = os.path.join(self.dir, 'shared-logs')
        os.mkdir(shared)
        os.chmod(shared, 0o1777)
        target = os.path.join(self.disk, 'agent.log')
        with open(target, 'w') as f:
            f.write('root\'s own\n')
        path = os.path.join(shared, 'agent.log')
        os.symlink(target, path)
        self.log_to(path)
        d = self.start()
        self.assert_served(d)
        self.assertEqual(d.stop(TIMEOUT), 107)
        log = d.log_text()
        self.assertIn(f'Error: Log file is a symbolic link: "{path}"', log)
        self.assertIn(f'Error: Log file kept as: "{path}.untrusted-', log)
        self.assertEqual(len(kept_aside(path)), 1)
        self.assertTrue(stat.S_ISREG(os.lstat(path).st_mode))
        with open(target) as f:
            self.assertEqual(f.read(), 'root\'s own\n')

    def test_what_is_at_the_client_socket_path_is_left_and_tried_again(self):
        path = os.path.join(self.admin, 'client.sock')
        self.null_device(path)
        before = state_of(path)
        self.settings.client_socket_path = path
        d = self.start()
        d.expect_log(f'Server on "{path}" not started: Client socket path is not a socket, left as it is',
                     timeout=TIMEOUT)
        self.assertNotIn('Cannot apply specified configuration', d.log_text())
        d.send(d.message('PUT_OV_CONFIG_REQUEST'))
        d.expect('PUT_OV_CONFIG_RESPONSE', timeout=TIMEOUT)
        self.assertEqual(state_of(path), before)
        self.assertEqual(kept_aside(path), [])
        # Once the administrator takes it away, a later try makes the socket.
        os.remove(path)
        self.assert_served(d)
        self.assertEqual(d.stop(TIMEOUT), 107)

    def test_a_socket_another_program_listens_on_is_left_and_tried_again(self):
        path = os.path.join(self.admin, 'client.sock')
        other = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.addCleanup(other.close)
        other.bind(path)
        other.listen(8)
        before = state_of(path)
        self.settings.client_socket_path = path
        d = self.start()
        left = (f'Error: Server on "{path}" not started: Client socket path is a socket another program listens on, '
                'left as it is')
        d.expect_log(left, timeout=TIMEOUT)
        self.assertNotIn('Cannot apply specified configuration', d.log_text())
        d.send(d.message('PUT_OV_CONFIG_REQUEST'))
        d.expect('PUT_OV_CONFIG_RESPONSE', timeout=TIMEOUT)
        # Tried again, and left again.
        d.expect_log(left, timeout=TIMEOUT, count=2)
        self.assertEqual(state_of(path), before)
        self.assertTrue(accepts(other, path))
        self.assertEqual(d.stop(TIMEOUT), 107)
        self.assertNotIn(f'Server on "{path}" started', d.log_text())
        self.assertEqual(state_of(path), before)
        self.assertTrue(accepts(other, path))
        self.assertEqual(kept_aside(path), [])

    def test_folders_of_the_settings_keep_the_administrators_modes_and_links(self):
        shared = os.path.join(self.dir, 'shared')
        os.mkdir(shared)
        os.chmod(shared, 0o1777)
        var = os.path.join(self.disk, 'var')
        os.mkdir(var, 0o700)
        link = os.path.join(self.admin, 'var')
        os.symlink(var, link)
        # A shared cache folder holds the agent's own folders; a var_lib_dir reached through the
        # administrator's link is used where it leads.
        self.settings.cache_dir = shared
        self.settings.var_lib_dir = link
        before = {path: state_of(path) for path in (shared, link, var)}
        d = self.start()
        self.assert_served(d)
        self.assertEqual(d.stop(TIMEOUT), 107)
        log = d.log_text()
        self.assertNotIn('Cannot apply specified configuration', log)
        self.assertNotIn('directory is', log)
        self.assertEqual({path: state_of(path) for path in before}, before)
        for folder, mode in (('update', 0o755), ('sysinfo_reports', 0o700)):
            st = os.lstat(os.path.join(shared, folder))
            self.assertTrue(stat.S_ISDIR(st.st_mode), folder)
            self.assertEqual((st.st_uid, stat.S_IMODE(st.st_mode)), (0, mode), folder)
        self.assertTrue(stat.S_ISREG(os.lstat(os.path.join(var, 'store')).st_mode))
        self.assertEqual(kept_aside(link), [])

    def test_a_shared_folder_for_the_agents_files_is_refused_and_left_as_it_is(self):
        shared = os.path.join(self.dir, 'shared')
        os.mkdir(shared)
        os.chmod(shared, 0o1777)
        self.settings.var_lib_dir = shared
        before = state_of(shared)
        d = self.start()
        log = d.log_text()
        self.assertIn(f'Error: Cache directory is shared with other users: "{shared}"', log)
        self.assertIn('Cannot apply specified configuration: ', log)
        self.assertIn('Reset to default configuration...', log)
        self.assert_served(d)
        self.assertEqual(d.stop(TIMEOUT), 107)
        self.assertEqual(state_of(shared), before)
        self.assertEqual(os.listdir(shared), [])

    def test_a_link_that_leads_on_through_another_users_folder_is_refused(self):
        # The administrator's links, in a folder only root can write, lead into a folder of
        # another user's; that user's own links there lead on into a root folder of mode 2775
        # (group write, no sticky bit, as a mail spool): the agent may not take it for its own.
        spool = os.path.join(self.disk, 'spool')
        os.mkdir(spool)
        os.chmod(spool, 0o2775)
        theirs = os.path.join(self.dir, 'theirs')
        os.mkdir(theirs, 0o755)
        os.chown(theirs, OTHER_UID, OTHER_UID)
        for name in ('var_lib_dir', 'cache_dir'):
            os.symlink(spool, os.path.join(theirs, name))
            os.lchown(os.path.join(theirs, name), OTHER_UID, OTHER_UID)
            os.symlink(os.path.join(theirs, name), os.path.join(self.admin, name))
            setattr(self.settings, name, os.path.join(self.admin, name))
        before = state_of(spool)
        d = self.start()
        self.assert_served(d)
        self.assertEqual(d.stop(TIMEOUT), 107)
        log = d.log_text()
        self.assertIn('Error: Cache directory is reached through a path other users could change: "%s"'
                      % self.settings.var_lib_dir, log)
        self.assertIn('Reset to default configuration...', log)
        self.assertEqual(state_of(spool), before)
        self.assertEqual(os.listdir(spool), [])
        self.assertTrue(os.path.exists(os.path.join(self.settings.fallback.var_lib_dir, 'store')))
        # The client socket's folder reached the same way: refused as well, no socket made there.
        self.settings.CopyFrom(self.settings.fallback)
        self.settings.fallback.CopyFrom(make_settings(os.path.join(self.dir, 'fallback')))
        os.symlink(spool, os.path.join(theirs, 'sockets'))
        os.lchown(os.path.join(theirs, 'sockets'), OTHER_UID, OTHER_UID)
        os.symlink(os.path.join(theirs, 'sockets'), os.path.join(self.admin, 'sockets'))
        self.settings.client_socket_path = os.path.join(self.admin, 'sockets', 'agent.sock')
        d = self.start()
        d.expect_log('Error: Cannot apply specified configuration: Client socket directory is reached through a '
                     'path other users could change: "%s/"' % os.path.join(self.admin, 'sockets'), timeout=TIMEOUT)
        d.expect_log('Reset to default configuration...', timeout=TIMEOUT)
        d.send(d.message('PUT_OV_CONFIG_REQUEST'))
        d.expect('PUT_OV_CONFIG_RESPONSE', timeout=TIMEOUT)
        self.assertEqual(d.stop(TIMEOUT), 107)
        self.assertEqual(state_of(spool), before)
        self.assertEqual(os.listdir(spool), [])


class AdministratorsLinkToTheMessages(ServerTestCase):
    directory_prefix = 'ovagent-host-'

    def test_the_messages_load_through_the_administrators_link_on_the_way(self):
        needs_tool(self, os.geteuid() == 0, 'the administrator\'s folders are root\'s')
        # var_lib_dir reached through a link of root's in folders only root can write, as a
        # folder moved to a larger disk: the messages database opens where it leads.
        disk = os.path.join(self.dir, 'bigger-disk')
        os.mkdir(disk, 0o700)
        os.symlink(disk, os.path.join(self.dir, 'moved'))
        self.settings.var_lib_dir = os.path.join(self.dir, 'moved', 'state')
        central = self.central(login_session(SHOW_MESSAGES), linger=TIMEOUT)
        d = self.start_agent()
        self.connect(d, central)
        central.wait_event('login', timeout=TIMEOUT)
        d.expect_log('Server on "', timeout=TIMEOUT)
        with LocalClient(self.settings.client_socket_path) as c:
            c.send('SUBSCRIBE_TO_SHOW_NOTIFICATIONS')
            # The store opens once the server's settings are applied: the subscriber is told.
            if not c.expect('SHOW_NOTIFICATIONS_INFO', timeout=TIMEOUT).show_notification:
                self.assertTrue(c.expect('SHOW_NOTIFICATIONS_INFO', timeout=TIMEOUT, count=2).show_notification)
            answer = c.load_page()
            self.assertFalse(answer.HasField('error'), answer.error.what if answer.HasField('error') else '')
        self.assertEqual(d.stop(TIMEOUT), 107)
        self.assertNotIn('Server messages store: database error', d.log_text())
        self.assertTrue(stat.S_ISREG(os.lstat(os.path.join(disk, 'state', 'srv_messages.db')).st_mode))


if __name__ == '__main__':
    result = unittest.main(verbosity=2, exit=False).result
    sys.exit(77 if result.skipped and len(result.skipped) == result.testsRun else
             0 if result.wasSuccessful() else 1)
