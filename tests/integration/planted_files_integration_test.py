#!/usr/bin/env python3
"""What another local user may place where the agent writes, through the whole agent program.

The agent runs as root. Another user (uid 65534, through setpriv) plants symbolic links in the
folders an agent made under umask 000 left open to everybody, each pointing at a root-owned 0600
"victim" in a folder of the test's own; the agent must never write through them: the victims stay
as they were, the links are moved aside with their Error lines, and the folders the agent makes
get their own modes whatever the umask. A link or a FIFO planted at the log path in a folder open
to everybody, or in one of the other user's own, is moved aside as well, and the agent logs on into
a new file of its own. The update is played by the stand-in central server
(tests/peers/central_updates.py), the messages database is switched on by its enterprise section
and checked with the sqlite3 program. Every wait is for an event with a generous time-out.
"""

import os
import stat
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from server_support import TIMEOUT, ServerTestCase, config_answer, login_session  # noqa: E402
import schema_pb  # noqa: E402

OTHER = ['setpriv', '--reuid', '65534', '--regid', '65534', '--clear-groups']
SECRET = b"root's own secret!\n"   # 19 bytes
BASES = '10-zlvbases'
SHOW_MESSAGES = config_answer(30, showSrvMessages=['1'])


def offer_of(path, name):
    size = os.path.getsize(path)
    md5 = subprocess.check_output(['md5sum', path]).decode()[:32]
    return [name, size, md5]


class PlantedFiles(ServerTestCase):
    directory_prefix = 'ovagent-planted-'

    def setUp(self):
        super().setUp()
        if os.geteuid() != 0:
            self.skipTest('planting files as another user needs root')
        # The other user reaches the agent's folders; the victim's folder is root's alone.
        os.chmod(self.dir, 0o755)
        victims = os.path.join(self.dir, 'victims')
        os.mkdir(victims, 0o700)
        self.victim = os.path.join(victims, 'victim')
        with open(self.victim, 'wb') as f:
            f.write(SECRET)
        os.chmod(self.victim, 0o600)
        self.bases = os.path.join(self.dir, 'bases')
        os.makedirs(self.bases)
        self.settings.virus_base_dir = self.bases
        self.cache = self.settings.cache_dir
        self.update = os.path.join(self.cache, 'update')

    def as_other(self, *command):
        subprocess.run(OTHER + list(command), check=True, timeout=60)

    def open_to_all(self, *paths):
        """Folders as an agent started under umask 000 left them."""
        for path in paths:
            os.makedirs(path, exist_ok=True)
            os.chmod(path, 0o777)

    def assert_victim_untouched(self):
        with open(self.victim, 'rb') as f:
            self.assertEqual(f.read(), SECRET)

    def mode(self, path):
        return stat.S_IMODE(os.lstat(path).st_mode)

    def start_updates(self, central):
        """The agent with updates allowed, connected to central."""
        d = self.start_agent()
        d.install_place = True
        info = schema_pb.message_class('zl.UpdateInfo')()
        info.use_global_system = False
        d.send(d.message('UPDATE_NOTIFICATION', update_info=info))
        self.connect(d, central)
        return d

    def download(self, content):
        """Serves a.vdb with the content once the gate opens; the agent, started, takes it up to
        its install request. Returns the daemon."""
        src = os.path.join(self.dir, 'a.vdb')
        with open(src, 'wb') as f:
            f.write(content)
        # A gate of this server's own: one an earlier download opened would let the offer out at
        # the login, where the reconfiguration by the agent's own sections that follows stops it.
        gate = 'offer-%d' % len(self.centrals)
        central = self.central(login_session(
            ('wait_file', self.gate(gate), TIMEOUT), ('update_offer', BASES, 5, 7, [offer_of(src, 'a.vdb')]),
            ('serve_update', src, 0)), linger=TIMEOUT)
        d = self.start_updates(central)
        # The products are verified and reported before the offer comes, after the agent's own
        # sections have been answered and applied.
        central.wait_received('ANF_STATE', timeout=TIMEOUT)
        self.open_gate(gate)
        d.expect('INSTALL_UPDATES_REQUEST', timeout=TIMEOUT)
        return d

    def assert_kept_aside(self, d, what, path, kept=None):
        d.expect_log(f'Error: {what} is a symbolic link: "{path}"', timeout=TIMEOUT)
        d.expect_log(f'Error: {kept or what} kept as: "{path}.untrusted-', timeout=TIMEOUT)
        aside = [n for n in os.listdir(os.path.dirname(path))
                 if n.startswith(os.path.basename(path) + '.untrusted-')]
        self.assertEqual(len(aside), 1)
        self.assertTrue(os.path.islink(os.path.join(os.path.dirname(path), aside[0])))

    def test_a_download_never_writes_through_a_link_in_the_update_folder(self):
        self.open_to_all(self.cache, self.update)
        planted = os.path.join(self.update, 'a.vdb')
        self.as_other('ln', '-s', self.victim, planted)
        content = b'U' * 1500
        d = self.download(content)
        self.assert_victim_untouched()
        with open(planted, 'rb') as f:
            self.assertEqual(f.read(), content)
        status = os.lstat(planted)
        self.assertTrue(stat.S_ISREG(status.st_mode))
        self.assertEqual((status.st_uid, stat.S_IMODE(status.st_mode)), (0, 0o600))
        self.assert_kept_aside(d, 'Update file', planted)
        # Folders others may write in are closed to them, said once a start.
        log = d.log_text()
        for what, path in (('Cache', self.cache), ('Update', self.update)):
            self.assertEqual(log.count(f'Warning: {what} directory is writable by group or others: "{path}"'), 1, log)
            self.assertEqual(self.mode(path), 0o755)

    def test_an_update_folder_that_is_a_link_is_moved_aside(self):
        self.open_to_all(self.cache)
        elsewhere = os.path.join(self.cache, 'elsewhere')
        self.as_other('mkdir', elsewhere)
        self.as_other('ln', '-s', elsewhere, self.update)
        d = self.download(b'bases\n')
        self.assert_kept_aside(d, 'Update directory', self.update, 'Update directory link')
        self.assertTrue(stat.S_ISDIR(os.lstat(self.update).st_mode))
        self.assertEqual(self.mode(self.update), 0o755)
        self.assertEqual(os.listdir(elsewhere), [])
        with open(os.path.join(self.update, 'a.vdb'), 'rb') as f:
            self.assertEqual(f.read(), b'bases\n')

    def test_another_users_file_or_fifo_in_place_of_the_update_folder_is_moved_aside(self):
        self.open_to_all(self.cache)
        for name, plant, kind in (('fifo', ['mkfifo', self.update], stat.S_ISFIFO),
                                  ('file', ['touch', self.update], stat.S_ISREG)):
            with self.subTest(name):
                self.as_other(*plant)
                d = self.download(b'bases\n')
                d.expect_log(f'Error: Update directory is another user\'s entry (65534): "{self.update}"',
                             timeout=TIMEOUT)
                d.expect_log(f'Error: Update directory entry kept as: "{self.update}.untrusted-', timeout=TIMEOUT)
                with open(os.path.join(self.update, 'a.vdb'), 'rb') as f:
                    self.assertEqual(f.read(), b'bases\n')
                self.assertEqual(d.stop(TIMEOUT), 107)
                aside = [n for n in os.listdir(self.cache) if n.startswith('update.untrusted-')]
                self.assertEqual(len(aside), 1)
                self.assertTrue(kind(os.lstat(os.path.join(self.cache, aside[0])).st_mode))
                os.remove(os.path.join(self.cache, aside[0]))
                # The next row downloads anew.
                subprocess.run(['rm', '-r', self.update, os.path.join(self.bases, 'a.vdb')], check=True)
                os.chmod(self.cache, 0o777)

    def test_what_others_plant_in_open_component_folders_fails_one_update(self):
        # The bases folder and the engine's folder left open to everybody. What another user
        # plants there, before the agent starts or while it runs, fails the verification or the
        # update it meets: said, rolled back and reported, and the agent takes the next offer.
        self.open_to_all(self.bases)
        engines = os.path.join(self.dir, 'engines')
        self.open_to_all(engines)
        engine = os.path.join(engines, 'engine.so')
        self.settings.core_engine_path = engine
        full = os.path.join(self.bases, 'full.vdb')
        self.as_other('mkdir', full)
        self.as_other('touch', os.path.join(full, 'inside'))
        src = os.path.join(self.dir, 'a.vdb')
        with open(src, 'wb') as f:
            f.write(b'bases\n')
        files = [offer_of(src, 'a.vdb')]
        rows = [
            ('a folder named as a base, not empty', None, 'Cannot check component "vdb" files: ', full),
            ('a FIFO at the engine path', ['mkfifo', engine], 'Cannot check component "engine" file: ', engine),
            ('a link at the engine path', ['ln', '-s', self.victim, engine], 'Cannot check component "engine" file: ',
             engine),
        ]
        steps = []
        for number, _ in enumerate(rows):
            steps += [('wait_file', self.gate('row-%d' % number), TIMEOUT),
                      ('update_offer', BASES, 10 + number, 7, files)]
        steps += [('wait_file', self.gate('last'), TIMEOUT), ('update_offer', BASES, 20, 7, files),
                  ('serve_update', src, 0)]
        central = self.central(login_session(*steps), linger=TIMEOUT)
        d = self.start_updates(central)
        # The verification at the start meets the folder.
        d.expect_log('Product "10-zlvbases" state verification failed: ', timeout=TIMEOUT)
        central.wait_received('ANF_STATE', timeout=TIMEOUT)
        for number, (name, plant, line, path) in enumerate(rows):
            with self.subTest(name):
                if plant:
                    self.as_other(*plant)
                seen = len(d.log_text())
                self.open_gate('row-%d' % number)
                d.expect_log('Product "10-zlvbases" update rolled back', timeout=TIMEOUT, count=number + 1)
                log = d.log_text()[seen:]
                self.assertIn(line, log)
                self.assertIn('Error: Product "10-zlvbases" update failed: ', log)
                if os.path.isdir(path) and not os.path.islink(path):
                    subprocess.run(['rm', '-r', path], check=True)
                else:
                    os.remove(path)
        self.open_gate('last')
        d.expect_log('Product "10-zlvbases" updated successfully', timeout=TIMEOUT)
        self.assert_victim_untouched()
        self.assertNotIn('Exit with status', d.log_text())
        self.assertEqual(d.stop(TIMEOUT), 107)

    def test_the_messages_database_is_never_opened_through_a_link(self):
        var = self.settings.var_lib_dir
        self.open_to_all(var)
        with open(self.victim, 'wb'):
            pass   # an empty victim, as SQLite would take it for a new database
        db = os.path.join(var, 'srv_messages.db')
        journal = db + '-journal'
        self.as_other('ln', '-s', self.victim, db)
        self.as_other('ln', '-s', self.victim, journal)
        central = self.central(login_session(SHOW_MESSAGES), linger=TIMEOUT)
        d = self.start_agent()
        self.connect(d, central)
        for path in (db, journal):
            self.assert_kept_aside(d, 'Database file', path)
        self.assertEqual(os.path.getsize(self.victim), 0)
        d.expect_log('Warning: Cache directory is writable by group or others: "%s"' % var, timeout=TIMEOUT)
        self.assertEqual(self.mode(var), 0o755)
        self.assertEqual(d.stop(TIMEOUT), 107)
        self.assertEqual(os.path.getsize(self.victim), 0)
        self.assertTrue(stat.S_ISREG(os.lstat(db).st_mode))
        tables = subprocess.run(['sqlite3', '-batch', db, '.tables'], capture_output=True, text=True, timeout=60)
        self.assertIn('messages', tables.stdout)

    def test_the_log_goes_on_whatever_is_planted_at_its_path(self):
        # A folder every user may write (sticky, as /tmp), and one the other user owns.
        logs = os.path.join(self.dir, 'logs')
        os.mkdir(logs)
        os.chmod(logs, 0o1777)
        theirs = os.path.join(self.dir, 'their-logs')
        os.mkdir(theirs, 0o755)
        os.chown(theirs, 65534, 65534)
        for folder, name, plant, reason in ((logs, 'link.log', ['ln', '-s', self.victim], 'a symbolic link'),
                                            (logs, 'fifo.log', ['mkfifo'], 'not a regular file'),
                                            (theirs, 'link.log', ['ln', '-s', self.victim], 'a symbolic link'),
                                            (theirs, 'fifo.log', ['mkfifo'], 'not a regular file')):
            with self.subTest(folder=folder, name=name):
                path = os.path.join(folder, name)
                self.as_other(*plant, path)
                self.settings.actual_log.type = self.settings.actual_log.FILE
                self.settings.actual_log.path = path
                d = self.start_agent()
                d.expect('MY_INFO_NOTIFICATION', timeout=TIMEOUT)
                self.assertEqual(d.stop(TIMEOUT), 107)
                self.assert_victim_untouched()
                status = os.lstat(path)
                self.assertTrue(stat.S_ISREG(status.st_mode))
                self.assertEqual((status.st_uid, stat.S_IMODE(status.st_mode)), (0, 0o600))
                with open(path, encoding='utf-8', errors='replace') as f:
                    log = f.read()
                self.assertIn(f'Error: Log file is {reason}: "{path}"', log)
                self.assertIn(f'Error: Log file kept as: "{path}.untrusted-', log)
                self.assertIn('Exit with status 107', log)

    def test_folders_get_their_modes_whatever_the_umask(self):
        fresh = os.path.join(self.dir, 'fresh')
        os.mkdir(fresh, 0o755)
        self.settings.cache_dir = os.path.join(fresh, 'cache')
        self.settings.var_lib_dir = os.path.join(fresh, 'var')
        old = os.umask(0)
        try:
            d = self.start_agent()
        finally:
            os.umask(old)
        d.expect('MY_INFO_NOTIFICATION', timeout=TIMEOUT)
        self.assertEqual(d.stop(TIMEOUT), 107)
        modes = {name: self.mode(os.path.join(fresh, name))
                 for name in ('cache', 'cache/update', 'cache/sysinfo_reports', 'var')}
        self.assertEqual(modes, {'cache': 0o755, 'cache/update': 0o755, 'cache/sysinfo_reports': 0o700,
                                 'var': 0o700})
        self.assertEqual(self.mode(os.path.join(fresh, 'var', 'store')), 0o600)
        self.assertNotIn('directory is', d.log_text())


if __name__ == '__main__':
    unittest.main(verbosity=2)
