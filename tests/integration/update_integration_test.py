#!/usr/bin/env python3
"""Updates of the agent program: offers and download bodies come from a scripted server
connection, the stand-in configuration daemon carries out the install requests in the test's
own directory tree, and the agent is killed at the points where an update could be torn.

Offers are described by md5sum and stat, ".lzma" files are made by the LZMA SDK's lzmp. Every
wait is for an event (a frame, a log line) with a generous time-out.
"""

import json
import os
import shutil
import signal
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.join(os.environ['AGENT_SOURCE_DIR'], 'tests', 'peers'))
import schema_pb  # noqa: E402
from setrond_standin import StandinTestCase, make_settings  # noqa: E402

TIMEOUT = 90
BASES = '10-zlvbases'


def offer_of(path, name):
    size = int(subprocess.check_output(['stat', '-c', '%s', path]).decode())
    md5 = subprocess.check_output(['md5sum', path]).decode()[:32]
    return {'name': name, 'size': size, 'md5': md5}


class Updates(StandinTestCase):
    directory_prefix = 'ovagent-update-'

    def setUp(self):
        super().setUp()
        self.script_dir = os.path.join(self.dir, 'script')
        os.makedirs(self.script_dir)
        os.mkfifo(os.path.join(self.script_dir, 'commands'))
        # Held open for reading and writing: writes never block and survive an agent restart.
        self.commands = os.open(os.path.join(self.script_dir, 'commands'), os.O_RDWR)
        self.settings = make_settings(self.dir)
        self.bases = os.path.join(self.dir, 'bases')
        os.makedirs(self.bases)
        self.settings.virus_base_dir = self.bases
        self.src = os.path.join(self.dir, 'src')
        os.makedirs(self.src)
        self.update_dir = os.path.join(self.settings.cache_dir, 'update')

    def tearDown(self):
        super().tearDown()
        os.close(self.commands)

    # The agent and its peers.

    def start(self):
        d = self.daemon(self.settings, env={'OVAGENT_SERVER_SCRIPT': self.script_dir})
        d.install_place = True
        d.start()
        d.expect('GET_CONFIG_REQUEST', timeout=TIMEOUT)
        # Updates allowed. The daemon's messages are handled in order, so the answer to the
        # connect request below also tells that this one was taken (offers come another way).
        info = schema_pb.message_class('zl.UpdateInfo')()
        info.use_global_system = False
        d.send(d.message('UPDATE_NOTIFICATION', update_info=info))
        # Stored connection settings keep the state cache across restarts.
        ov_data = schema_pb.message_class('zl.OVConnection')()
        ov_data.server = 'ov.example:2193'
        ov_data.certificate = b'not a certificate'
        d.send(d.message('CONNECT_TO_OV_REQUEST', ov_data=ov_data))
        d.expect('CONNECT_TO_OV_RESPONSE', timeout=TIMEOUT)
        return d

    def command(self, **fields):
        os.write(self.commands, (json.dumps(fields) + '\n').encode())

    def records(self, op=None):
        path = os.path.join(self.script_dir, 'sent.jsonl')
        if not os.path.exists(path):
            return []
        with open(path, encoding='utf-8') as f:
            found = [json.loads(line) for line in f]
        return [r for r in found if op is None or r['op'] == op]

    def wait_for(self, predicate, what):
        deadline = time.monotonic() + TIMEOUT
        while time.monotonic() < deadline:
            value = predicate()
            if value:
                return value
            time.sleep(0.02)
        log = self.daemons[-1].log_text() if self.daemons else ''
        self.fail(f'timed out waiting for {what}; last state {self.bases_state()}; log:\n' + log[-6000:])

    def bases_state(self):
        """The last state report's record of the bases product."""
        reports = self.records('product_state')
        if not reports:
            return None
        for product in reports[-1]['products']:
            if product['name'] == BASES:
                return product
        return None

    def wait_state(self, revision, state='S'):
        return self.wait_for(lambda: (self.bases_state() or {}).get('revision') == revision and
                             self.bases_state()['state'] == state, f'{BASES} at {revision} {state}')

    # Offers.

    def make_files(self, **files):
        """Source files; a name ending in ".lzma" is packed by lzmp from the content."""
        for name, content in files.items():
            if name.endswith('.lzma'):
                plain = os.path.join(self.src, name[:-5])
                with open(plain, 'wb') as f:
                    f.write(content)
                with open(os.path.join(self.src, name), 'wb') as out:
                    subprocess.run(['lzmp', '-k', '-c', plain], stdout=out, check=True)
            else:
                with open(os.path.join(self.src, name), 'wb') as f:
                    f.write(content)

    def offer(self, revision, names, offered_names=None):
        offered_names = offered_names or names
        files = [offer_of(os.path.join(self.src, n), o) for n, o in zip(names, offered_names)]
        self.command(signal='update_offer', product=BASES, revision=revision, tag=7, files=files)
        return files

    def body(self, names, cut=None, extra=b''):
        data = b''
        for n in names:
            with open(os.path.join(self.src, n), 'rb') as f:
                data += f.read()
        data = (data[:cut] if cut is not None else data) + extra
        path = os.path.join(self.dir, 'body')
        with open(path, 'wb') as f:
            f.write(data)
        return path

    def answer(self, path, chunk=0, ok=True):
        self.command(signal='update_body', path=path, chunk=chunk, ok=ok)

    def read(self, path):
        with open(path, 'rb') as f:
            return f.read()

    # Tests.

    def test_install_restart_and_failures(self):
        self.make_files(**{'a.vdb': b'first bases\n', 'b.vdb.lzma': b'B' * 5000 + b'end',
                           'old.vdb': b'old bases'})
        shutil.copy(os.path.join(self.src, 'old.vdb'), self.bases)
        d = self.start()
        self.wait_state(100)   # files on disk nobody committed

        self.offer(5, ['a.vdb', 'b.vdb.lzma'], ['a.vdb', 'sub/b.vdb.lzma'])
        d.expect_log('[Server script] Recorded update_download', timeout=TIMEOUT)
        request = self.records('update_download')[-1]
        self.assertEqual((request['product'], request['revision'], request['tag'], request['flags']),
                         (BASES, 5, 7, '11'))
        self.answer(self.body(['a.vdb', 'b.vdb.lzma']), chunk=7)
        install = d.expect('INSTALL_UPDATES_REQUEST', timeout=TIMEOUT).install
        self.assertEqual([(i.source, i.destination) for i in install.to_place], [
            (os.path.join(self.update_dir, 'a.vdb'), os.path.join(self.bases, 'a.vdb')),
            (os.path.join(self.update_dir, 'b.vdb.lzma'), os.path.join(self.bases, 'b.vdb')),
            (os.path.join(self.update_dir, 'timestamp'), os.path.join(self.bases, 'timestamp'))])
        self.assertEqual(list(install.to_remove), [os.path.join(self.bases, 'old.vdb')])
        self.assertEqual(list(install.up_to_date), [])
        d.expect_log('Product "10-zlvbases" updated successfully', timeout=TIMEOUT)
        self.wait_state(5)
        self.assertEqual(self.read(os.path.join(self.bases, 'b.vdb')), b'B' * 5000 + b'end')
        self.assertFalse(os.path.exists(os.path.join(self.bases, 'old.vdb')))
        stamp = self.read(os.path.join(self.bases, 'timestamp'))
        self.assertRegex(stamp.decode(), r'^[0-9]+$')
        self.assertEqual(os.stat(os.path.join(self.update_dir, 'timestamp')).st_mode & 0o777, 0o444)

        # A restart finds the repository and the installed files in step.
        self.assertEqual(d.stop(timeout=TIMEOUT), 107)
        reports = len(self.records('product_state'))
        d = self.start()
        d.expect_log('Loaded repository', timeout=TIMEOUT)
        self.wait_for(lambda: len(self.records('product_state')) > reports, 'a state report')
        self.wait_state(5)
        self.assertNotIn('files verification failed', d.log_text())

        # Bad input: each ends the update with "F" and a clear line; the agent keeps running.
        self.make_files(**{'c.vdb': b'third', 'd.vdb': b'fourth', 'e.vdb': b'fifth'})
        cases = [
            ('md5 mismatch on the second of three', lambda files: files[1].update(md5='0' * 32),
             lambda: self.answer(self.body(['c.vdb', 'd.vdb', 'e.vdb']), chunk=1),
             'Downloading failed: Invalid checksum'),
            ('early end', None, lambda: self.answer(self.body(['c.vdb', 'd.vdb', 'e.vdb'], cut=8)),
             'Downloading failed: Unexpected EOF'),
            ('bytes past the last file', None,
             lambda: self.answer(self.body(['c.vdb', 'd.vdb', 'e.vdb'], extra=b'more')),
             'Downloading failed: Data file corrupted'),
            ('refused install', None, lambda: self.answer(self.body(['c.vdb', 'd.vdb', 'e.vdb'])),
             'Cannot install update: IO error'),
        ]
        for number, (name, spoil, answer, line) in enumerate(cases):
            with self.subTest(name):
                d.install_error = (22, 'disk full') if name == 'refused install' else None
                files = [offer_of(os.path.join(self.src, n), n) for n in ['c.vdb', 'd.vdb', 'e.vdb']]
                if spoil:
                    spoil(files)
                self.command(signal='update_offer', product=BASES, revision=10 + number, tag=1, files=files)
                d.expect_log('[Server script] Recorded update_download', timeout=TIMEOUT, count=number + 1)
                answer()
                d.expect_log(line, timeout=TIMEOUT)
                d.expect_log('Product "10-zlvbases" update failed: ', timeout=TIMEOUT, count=number + 1)
                self.wait_state(5, 'F')
                for n in ['c.vdb', 'd.vdb', 'e.vdb']:
                    self.assertFalse(os.path.exists(os.path.join(self.bases, n)))
        d.install_error = None
        self.assertEqual(d.installed, [])   # since the restart: the refused one was not carried out

        # The next good offer completes.
        self.offer(20, ['c.vdb'])
        d.expect_log('[Server script] Recorded update_download', timeout=TIMEOUT, count=len(cases) + 1)
        self.answer(self.body(['c.vdb']))
        self.wait_state(20)
        self.assertEqual(self.read(os.path.join(self.bases, 'c.vdb')), b'third')
        self.assertEqual(d.stop(timeout=TIMEOUT), 107)

    def test_kill_during_an_update(self):
        self.make_files(**{'a.vdb': b'first bases\n', 'b.vdb.lzma': b'packed ' * 900})
        d = self.start()
        self.wait_state(1)

        def restart(d):
            d.signal(signal.SIGKILL)
            d.wait_exit(timeout=TIMEOUT)
            reports = len(self.records('product_state'))
            d = self.start()
            d.expect_log('Loaded repository', timeout=TIMEOUT)
            self.wait_for(lambda: len(self.records('product_state')) > reports, 'a state report')
            return d

        # Killed while the body arrives: nothing is installed; the old state stays.
        self.offer(2, ['a.vdb', 'b.vdb.lzma'])
        d.expect_log('[Server script] Recorded update_download', timeout=TIMEOUT)
        d = restart(d)
        self.wait_state(1)
        self.assertEqual(os.listdir(self.bases), [])

        # Killed while the install request waits for its answer.
        d.install_hold = True
        self.offer(3, ['a.vdb', 'b.vdb.lzma'])
        d.expect_log('[Server script] Recorded update_download', timeout=TIMEOUT)
        self.answer(self.body(['a.vdb', 'b.vdb.lzma']))
        d.expect('INSTALL_UPDATES_REQUEST', timeout=TIMEOUT)
        d = restart(d)
        self.wait_state(1)
        self.assertEqual(os.listdir(self.bases), [])

        # Killed around the save that follows the installation: old or new, never torn.
        self.offer(4, ['a.vdb', 'b.vdb.lzma'])
        d.expect_log('[Server script] Recorded update_download', timeout=TIMEOUT)
        self.answer(self.body(['a.vdb', 'b.vdb.lzma']))
        self.wait_for(lambda: d.installed, 'the installation')
        d = restart(d)
        state = self.bases_state()
        # New and verified, or old with the installed files not matching it (reset).
        self.assertIn((state['revision'], state['state']), [(4, 'S'), (100, 'S')])

        # The next offer completes the update; a.vdb is in place already, so only the packed file
        # (whose offered size and MD5 are those of the packed form) is asked for.
        self.offer(6, ['a.vdb', 'b.vdb.lzma'])
        d.expect_log('[Server script] Recorded update_download', timeout=TIMEOUT)
        self.assertEqual(self.records('update_download')[-1]['flags'], '01')
        self.answer(self.body(['b.vdb.lzma']))
        self.wait_state(6)
        self.assertEqual(self.read(os.path.join(self.bases, 'b.vdb')), b'packed ' * 900)
        self.assertEqual(d.stop(timeout=TIMEOUT), 107)


if __name__ == '__main__':
    unittest.main()
