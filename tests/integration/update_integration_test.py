#!/usr/bin/env python3
"""Updates of the agent program through the whole agent: the stand-in central server
(server_support.py, its update steps in tests/peers/central_updates.py) offers product revisions
over a logged-in session, answers the agent's download requests with the bodies in pieces and
sends forced updates; the stand-in configuration daemon carries out the install requests in the
test's own directory tree, and the agent is killed at the points where an update could be torn.
What the agent reports is read from its product state lines as the stand-in received them.

Offers are described by md5sum and stat, ".lzma" files are made by the LZMA SDK's lzmp. Every
wait is for an event (a frame, a log line, a record of the stand-in) with a generous time-out.
"""

import os
import shutil
import signal
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from server_support import TIMEOUT, ServerTestCase, login_session  # noqa: E402
import central_updates  # noqa: E402
import schema_pb  # noqa: E402
from setrond_standin import agent_message_class  # noqa: E402

BASES, UNIX = '10-zlvbases', '20-zlvunix'
# A product's state after a forced update, and the other product's (an empty folder) all along.
RESET = {'revision': 100, 'state': 'S', 'need_revision': None}
UNTOUCHED = {'revision': 1, 'state': 'S', 'need_revision': None}
STATE_KEYWORDS = ('ANF_STATE', 'PRODUCTSTATUS')


def offer_of(path, name):
    """A file of an offer: [name, size, md5]."""
    size = int(subprocess.check_output(['stat', '-c', '%s', path]).decode())
    md5 = subprocess.check_output(['md5sum', path]).decode()[:32]
    return [name, size, md5]


class Updates(ServerTestCase):
    directory_prefix = 'ovagent-update-'

    def setUp(self):
        super().setUp()
        self.bases = os.path.join(self.dir, 'bases')
        os.makedirs(self.bases)
        self.settings.virus_base_dir = self.bases
        self.src = os.path.join(self.dir, 'src')
        os.makedirs(self.src)
        self.update_dir = os.path.join(self.settings.cache_dir, 'update')
        self.server = None

    # The agent and its peers.

    def start(self, central=None):
        """The agent with updates allowed; connected to central when given, else it connects from
        its stored settings."""
        d = self.start_agent()
        d.install_place = True
        info = schema_pb.message_class('zl.UpdateInfo')()
        info.use_global_system = False
        d.send(d.message('UPDATE_NOTIFICATION', update_info=info))
        # The daemon's messages are handled in order: the answer to the next one also tells that
        # this one was taken.
        if central is not None:
            self.connect(d, central)
        else:
            d.send(d.message('PUT_OV_CONFIG_REQUEST'))
            d.expect('PUT_OV_CONFIG_RESPONSE', timeout=TIMEOUT)
        return d

    def serve(self, *scenarios):
        self.server = self.central(*scenarios, linger=TIMEOUT)
        return self.server

    def offer_steps(self, gate, revision, tag, files, body, chunk=0, *ending):
        """Once the gate opens: the offer, then the answer to the agent's download request."""
        return [('wait_file', self.gate(gate), TIMEOUT), ('update_offer', BASES, revision, tag, files),
                ('serve_update', body, chunk) + ending]

    def wait_for(self, predicate, what):
        deadline = time.monotonic() + TIMEOUT
        while time.monotonic() < deadline:
            value = predicate()
            if value:
                return value
            time.sleep(0.02)
        log = self.daemons[-1].log_text() if self.daemons else ''
        self.fail(f'timed out waiting for {what}; last states {self.states()[-3:]}; log:\n' + log[-6000:])

    def states(self):
        """Every product state line the stand-in received, in order: name -> state."""
        return [central_updates.product_states(r['params']) for r in self.server.records()
                if r.get('event') == 'received' and r.get('keyword') in STATE_KEYWORDS]

    def bases_state(self, states=None):
        states = self.states() if states is None else states
        product = states[-1].get(BASES) if states else None
        return product and (product['revision'], product['state'])

    def wait_state(self, revision, state='S', after=0):
        """Waits until the last state line, one of those after the first `after`, has the bases at
        that revision and state."""
        def reached():
            states = self.states()
            return len(states) > after and self.bases_state(states) == (revision, state)
        return self.wait_for(reached, f'{BASES} at {revision} {state}')

    def wait_states(self, count):
        """The state lines once there are count of them."""
        self.wait_for(lambda: len(self.states()) >= count, f'{count} state lines')
        return self.states()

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

    def offer(self, *names, **offered_names):
        return [offer_of(os.path.join(self.src, n), offered_names.get(n, n)) for n in names]

    def body(self, label, names, cut=None, extra=b''):
        """A download body: the files one after the other, cut or lengthened."""
        data = b''.join(self.read(os.path.join(self.src, n)) for n in names)
        path = os.path.join(self.dir, 'body-' + label)
        with open(path, 'wb') as f:
            f.write((data[:cut] if cut is not None else data) + extra)
        return path

    def read(self, path):
        with open(path, 'rb') as f:
            return f.read()

    # Tests.

    def test_install_restart_failures_and_forced_updates(self):
        self.make_files(**{'a.vdb': b'first bases\n', 'b.vdb.lzma': b'B' * 5000 + b'end', 'old.vdb': b'old bases',
                           'c.vdb': b'third', 'd.vdb': b'fourth', 'e.vdb': b'fifth'})
        shutil.copy(os.path.join(self.src, 'old.vdb'), self.bases)
        # The second product, so that the forced updates can be told apart.
        self.settings.zls_dir = os.path.join(self.dir, 'zls')
        os.makedirs(self.settings.zls_dir)
        first = self.offer('a.vdb', 'b.vdb.lzma', **{'b.vdb.lzma': 'sub/b.vdb.lzma'})
        first_body = self.body('ab', ['a.vdb', 'b.vdb.lzma'])
        three = ['c.vdb', 'd.vdb', 'e.vdb']
        spoiled = self.offer(*three)
        spoiled[1][2] = '0' * 32
        # Bad input: each ends the update with "F" and one clear line (what failed, then the
        # error's message); the agent keeps running.
        cases = [
            ('md5 mismatch on the second of three', spoiled, self.body('cde', three), 1, (),
             'Downloading failed: "%s": Invalid checksum' % os.path.join(self.update_dir, 'd.vdb')),
            ('early end', self.offer(*three), self.body('cut', three, cut=8), 0, (),
             'Downloading failed: body ended before the end of "%s": Unexpected EOF'
             % os.path.join(self.update_dir, 'd.vdb')),
            ('bytes past the last file', self.offer(*three), self.body('extra', three, extra=b'more'), 0, (),
             'Downloading failed: body data past the last needed file: Data file corrupted'),
            ('refused install', self.offer(*three), self.body('cde', three), 0, (), 'Cannot install update: IO error'),
            ('transfer failed at the server', self.offer(*three), self.body('cde', three), 4, (1, 'error'),
             ('[Connector] Server refused the download of "%s": transfer failed' % BASES,
              'Downloading failed: Unexpected error')),
        ]
        after_restart = []
        for number, (_, files, body, chunk, ending, _) in enumerate(cases):
            after_restart += self.offer_steps('case-%d' % number, 10 + number, 1, files, body, chunk, *ending)
        central = self.serve(
            login_session(*self.offer_steps('offer-5', 5, 7, first, first_body, 7)),
            login_session(*after_restart, ('wait_file', self.gate('force'), TIMEOUT),
                          ('send', 'FORCEUPDATE', 'N'), ('send', 'FORCEUPDATE', 'F'),
                          *self.offer_steps('offer-20', 20, 1, self.offer('c.vdb'), self.body('c', ['c.vdb'])),
                          ('wait_file', self.gate('bases'), TIMEOUT), ('send', 'WRONGBASES'),
                          ('send', 'FORCEUPDATE', 'A')))
        d = self.start(central)
        self.wait_state(100)   # files on disk nobody committed

        self.open_gate('offer-5')
        request = central.wait_event('update_request', timeout=TIMEOUT)
        self.assertEqual((request['product'], request['revision'], request['tag'], request['flags']),
                         (BASES, 5, 7, '11'))
        install = d.expect('INSTALL_UPDATES_REQUEST', timeout=TIMEOUT).install
        self.assertEqual([(i.source, i.destination) for i in install.to_place], [
            (os.path.join(self.update_dir, 'a.vdb'), os.path.join(self.bases, 'a.vdb')),
            (os.path.join(self.update_dir, 'b.vdb.lzma'), os.path.join(self.bases, 'b.vdb')),
            (os.path.join(self.update_dir, 'timestamp'), os.path.join(self.bases, 'timestamp'))])
        self.assertEqual(list(install.to_remove), [os.path.join(self.bases, 'old.vdb')])
        self.assertEqual(list(install.up_to_date), [])
        # The body went in pieces of 7 bytes, each acknowledged before the next.
        served = central.wait_event('update_served', timeout=TIMEOUT)
        self.assertEqual((served['pieces'], served['ending']), (-(-os.path.getsize(first_body) // 7), 'complete'))
        d.expect_log('Product "10-zlvbases" updated successfully', timeout=TIMEOUT)
        self.wait_state(5)
        self.assertEqual(self.read(os.path.join(self.bases, 'b.vdb')), b'B' * 5000 + b'end')
        self.assertFalse(os.path.exists(os.path.join(self.bases, 'old.vdb')))
        stamp = self.read(os.path.join(self.bases, 'timestamp'))
        self.assertRegex(stamp.decode(), r'^[0-9]+$')
        self.assertEqual(os.stat(os.path.join(self.update_dir, 'timestamp')).st_mode & 0o777, 0o444)

        # A restart finds the repository and the installed files in step.
        self.assertEqual(d.stop(timeout=TIMEOUT), 107)
        d = self.start()
        d.expect_log('Loaded repository', timeout=TIMEOUT)
        central.wait_received('ANF_STATE', connection=1)
        self.wait_state(5)
        self.assertNotIn('files verification failed', d.log_text())

        for number, (name, _, _, _, _, line) in enumerate(cases):
            with self.subTest(name):
                d.install_error = (22, 'disk full') if name == 'refused install' else None
                reports = len(self.states())
                failures = d.log_text().count('Downloading failed: ')
                self.open_gate('case-%d' % number)
                request = central.wait_event('update_request', timeout=TIMEOUT, count=number + 2)
                self.assertEqual(request['revision'], 10 + number)
                for text in line if isinstance(line, tuple) else (line,):
                    d.expect_log(text, timeout=TIMEOUT)
                d.expect_log('Product "10-zlvbases" update failed: ', timeout=TIMEOUT, count=number + 1)
                self.assertEqual(d.log_text().count('Downloading failed: ') - failures,
                                 0 if name == 'refused install' else 1)
                self.wait_state(5, 'F', after=reports)
                for n in three:
                    self.assertFalse(os.path.exists(os.path.join(self.bases, n)))
        d.install_error = None
        self.assertEqual(d.installed, [])   # since the restart: the refused one was not carried out

        # FORCEUPDATE with another parameter only reports; "F" resets the failed product alone.
        reports = len(self.states())
        before = self.states()[-1]
        self.assertEqual(before[UNIX], UNTOUCHED)
        self.open_gate('force')
        states = self.wait_states(reports + 2)
        self.assertEqual(states[reports:], [before, dict(before, **{BASES: RESET})])
        d.expect_log('[Connector] Requested force update, mode: 0', timeout=TIMEOUT)
        d.expect_log('[Connector] Requested force update, mode: 1', timeout=TIMEOUT)

        # The next good offer completes.
        self.open_gate('offer-20')
        self.wait_state(20)
        self.assertEqual(self.read(os.path.join(self.bases, 'c.vdb')), b'third')

        # WRONGBASES resets the bases alone, FORCEUPDATE "A" every product.
        reports = len(self.states())
        before = self.states()[-1]
        self.open_gate('bases')
        states = self.wait_states(reports + 2)
        self.assertEqual(states[reports:], [dict(before, **{BASES: RESET}), {BASES: RESET, UNIX: RESET}])
        self.assertEqual(d.stop(timeout=TIMEOUT), 107)

    # A download given up: the server stalls the download of revision 2 after 3 of its 15 pieces,
    # the agent gives it up after a minute without data, and once the test opens the gate
    # 'given-up' the server offers revision 3 and goes on with the old transfer.
    OLD, NEW = b'old bases ' * 1500, b'new bases, longer ' * 1000

    def given_up_steps(self):
        self.make_files(**{'old.vdb': self.OLD, 'new.vdb': self.NEW})
        old = self.offer('old.vdb', **{'old.vdb': 'a.vdb'})
        self.new_files = self.offer('new.vdb', **{'new.vdb': 'a.vdb'})
        self.new_body = self.body('new', ['new.vdb'])
        return [*self.offer_steps('offer-2', 2, 7, old, self.body('old', ['old.vdb']), 1000, 3, 'hold'),
                ('wait_file', self.gate('given-up'), TIMEOUT), ('update_offer', BASES, 3, 7, self.new_files)]

    def give_up(self, central):
        """The agent at revision 1 until its download of revision 2 is given up (one line for it,
        the update failed); then the gate opens."""
        d = self.start(central)
        self.wait_state(1)
        self.open_gate('offer-2')
        central.wait_event('update_served', timeout=TIMEOUT, pieces=3, ending='hold')
        d.expect_log('Downloading failed: no data for ', timeout=TIMEOUT)
        d.expect_log('Product "10-zlvbases" update failed: Network operation timed out', timeout=TIMEOUT)
        self.wait_state(1, 'F')
        self.assertEqual(d.log_text().count('Downloading failed: '), 1)
        self.open_gate('given-up')
        return d

    def status_infos(self, d):
        """The agent's MY_INFO_NOTIFICATION messages so far."""
        tag = agent_message_class().MessageTag.Value('MY_INFO_NOTIFICATION')
        return [m for m in list(d.received) if m.tag == tag]

    def test_a_given_up_downloads_late_answers_are_dropped(self):
        # After the give-up and the offer of revision 3 the agent asks for revision 3 at once,
        # behind the given-up request; the server then sends the old transfer's 12 remaining
        # pieces, and only then serves revision 3, answering the requests in turn. The old pieces
        # go nowhere and revision 3 installs with its own bytes; the session stays.
        steps = self.given_up_steps()
        central = self.serve(login_session(*steps, ('keep_request',), ('resume_update',),
                                           ('serve_update', self.new_body, 1000)))
        d = self.give_up(central)
        early = central.wait_event('early_request', timeout=TIMEOUT)
        self.assertEqual(early['revision'], 3)
        resumed = central.wait_event('update_resumed', timeout=TIMEOUT)
        self.assertEqual((resumed['pieces'], resumed['early']), (12, 0))
        request = central.wait_event('update_request', timeout=TIMEOUT, count=2)
        self.assertEqual((request['revision'], request['connection']), (3, 0))
        d.expect_log('Product "10-zlvbases" updated successfully', timeout=TIMEOUT)
        self.wait_state(3)
        self.assertEqual(self.read(os.path.join(self.bases, 'a.vdb')), self.NEW)
        log = d.log_text()
        for absent in ('unexpected SRS_UPDATE', 'Got VIOLATION', 'previous update is not complete', 'Reconnecting',
                       'still holds the transfer channel'):
            self.assertNotIn(absent, log)
        self.assertEqual(log.count('Downloading failed: '), 1)
        self.assertEqual({r['connection'] for r in central.records() if 'connection' in r}, {0})
        self.assertEqual(d.stop(timeout=TIMEOUT), 107)

    def test_a_given_up_download_the_server_never_ends_costs_its_session(self):
        # After the give-up and the offer of revision 3 the server sends pieces of the old transfer
        # for good. A minute after the give-up the agent ends the session (the request for
        # revision 3, written behind the given-up one, never had its answer) as a failed session
        # ends: a network error and the ordinary pause of two to three minutes, after which it
        # connects again by itself and takes the next offer.
        steps = self.given_up_steps()
        pause = 200
        central = self.central(login_session(*steps, ('resume_update', True, 0.5)),
                               login_session(*self.offer_steps('offer-4', 4, 7, self.new_files, self.new_body, 1000)),
                               linger=TIMEOUT, accept_timeout=pause + TIMEOUT)
        self.server = central
        d = self.give_up(central)
        # No session of this run has failed yet: the status's errors from here on are the end's.
        published = len(self.status_infos(d))
        d.expect_log('A download given up still holds the transfer channel 60000 ms later: the session with the '
                     'server is ended', timeout=TIMEOUT)
        central.wait_event('closed', timeout=TIMEOUT, connection=0)
        ended = time.monotonic()
        self.assertEqual([r['revision'] for r in central.events('update_request')], [2])
        self.assertEqual(len(central.events('early_request')), 1)
        # Revision 3's request ended with the session: its update failed too, saying so.
        d.expect_log('Downloading failed: the session with the server ended', timeout=TIMEOUT)
        d.expect_log('Product "10-zlvbases" update failed: Unexpected error', timeout=TIMEOUT)
        self.assertEqual(d.log_text().count('Downloading failed: '), 2)
        line = d.expect_log('[Connector] Will try to reconnect after: ', timeout=TIMEOUT)
        seconds = int(line.split('Will try to reconnect after: ')[1].split()[0])
        self.assertTrue(120 <= seconds <= 180, line)
        self.assertNotIn('[Connector] Reconnecting', d.log_text())

        # The agent's status, as published after the end: a network error, never the server's
        # request to reconnect.
        def errors_since(count):
            infos = self.status_infos(d)
            return infos[count:] and [e.error for e in infos[-1].info.log if e.HasField('error')]
        errors = self.wait_for(lambda: (errors_since(published) or [None])[-1] == 1 and errors_since(published),
                               'the network error in the status')
        self.assertNotIn(9, errors)

        central.wait_event('login', timeout=pause, connection=1)
        self.assertGreater(time.monotonic() - ended, 100)
        # The offer comes once the agent has reported its state: after its own sections have
        # been answered and applied, whose reconfiguration would stop an update begun before.
        central.wait_received('ANF_STATE', connection=1)
        self.open_gate('offer-4')
        d.expect_log('Product "10-zlvbases" updated successfully', timeout=TIMEOUT)
        self.wait_state(4)
        self.assertEqual(self.read(os.path.join(self.bases, 'a.vdb')), self.NEW)
        self.assertEqual(d.stop(timeout=TIMEOUT), 107)

    def test_a_failed_downloads_file_goes_from_the_folder_it_was_written_in(self):
        # The update folder is swapped while a download is under way: renamed away, with a link at
        # its path to another folder that holds a file of the downloaded file's name. When the
        # server then fails the transfer, the partly written file goes from the folder renamed
        # away, which the agent holds open; the other folder's file stays.
        self.make_files(**{'a.vdb': b'first bases\n' * 100})
        body = self.body('a', ['a.vdb'])
        central = self.serve(login_session(
            *self.offer_steps('offer-2', 2, 7, self.offer('a.vdb'), body, 100, 1, 'hold'),
            ('wait_file', self.gate('swapped'), TIMEOUT), ('send', 'SNF_ERROR', BASES, '2', 'transfer failed')))
        d = self.start(central)
        self.wait_state(1)
        self.open_gate('offer-2')
        central.wait_event('update_served', timeout=TIMEOUT, pieces=1, ending='hold')
        partial = os.path.join(self.update_dir, 'a.vdb')
        self.wait_for(lambda: os.path.isfile(partial) and os.path.getsize(partial) == 100, 'the first piece written')
        other = os.path.join(self.dir, 'other')
        os.makedirs(other)
        with open(os.path.join(other, 'a.vdb'), 'wb') as f:
            f.write(b"another folder's file")
        moved = self.update_dir + '.moved'
        os.rename(self.update_dir, moved)
        os.symlink(other, self.update_dir)

        self.open_gate('swapped')
        d.expect_log('[Connector] Server refused the download of "%s": transfer failed' % BASES, timeout=TIMEOUT)
        d.expect_log('Downloading failed: Unexpected error', timeout=TIMEOUT)
        self.wait_state(1, 'F')
        self.assertEqual(os.listdir(moved), [])
        self.assertEqual(self.read(os.path.join(other, 'a.vdb')), b"another folder's file")
        self.assertEqual(os.listdir(self.bases), [])
        self.assertEqual(d.stop(timeout=TIMEOUT), 107)

    def test_kill_during_an_update(self):
        self.make_files(**{'a.vdb': b'first bases\n', 'b.vdb.lzma': b'packed ' * 900, 'c.vdb.lzma': b'fresh ' * 900})
        files = self.offer('a.vdb', 'b.vdb.lzma')
        renewed = self.offer('a.vdb', 'c.vdb.lzma', **{'c.vdb.lzma': 'b.vdb.lzma'})
        body = self.body('ab', ['a.vdb', 'b.vdb.lzma'])
        central = self.serve(
            # The first piece of the body, then nothing more.
            login_session(*self.offer_steps('offer-2', 2, 7, files, body, 8, 1, 'hold')),
            login_session(*self.offer_steps('offer-3', 3, 7, files, body)),
            login_session(*self.offer_steps('offer-4', 4, 7, files, body)),
            # A new packed b.vdb alone.
            login_session(*self.offer_steps('offer-6', 6, 7, renewed, self.body('c', ['c.vdb.lzma']))))
        d = self.start(central)
        self.wait_state(1)

        def restart(d, connection):
            d.signal(signal.SIGKILL)
            d.wait_exit(timeout=TIMEOUT)
            d = self.start()
            d.expect_log('Loaded repository', timeout=TIMEOUT)
            central.wait_received('ANF_STATE', connection=connection)
            return d

        # Killed while the body arrives: nothing is installed; the old state stays.
        self.open_gate('offer-2')
        served = central.wait_event('update_served', timeout=TIMEOUT)
        self.assertEqual((served['pieces'], served['ending']), (1, 'hold'))
        d = restart(d, 1)
        self.wait_state(1)
        self.assertEqual(os.listdir(self.bases), [])

        # Killed while the install request waits for its answer.
        d.install_hold = True
        self.open_gate('offer-3')
        d.expect('INSTALL_UPDATES_REQUEST', timeout=TIMEOUT)
        d = restart(d, 2)
        self.wait_state(1)
        self.assertEqual(os.listdir(self.bases), [])

        # Killed around the save that follows the installation: old or new, never torn.
        self.open_gate('offer-4')
        self.wait_for(lambda: d.installed, 'the installation')
        d = restart(d, 3)
        # New and verified, or old with the installed files not matching it (reset).
        self.assertIn(self.bases_state(), [(4, 'S'), (100, 'S')])

        # The next offer completes the update; a.vdb is in place already, so only the new packed
        # b.vdb is asked for, whichever state the kill left.
        self.open_gate('offer-6')
        request = central.wait_event('update_request', timeout=TIMEOUT, count=4)
        self.assertEqual((request['revision'], request['flags']), (6, '01'))
        self.wait_state(6)
        self.assertEqual(self.read(os.path.join(self.bases, 'b.vdb')), b'fresh ' * 900)
        self.assertEqual(d.stop(timeout=TIMEOUT), 107)


if __name__ == '__main__':
    unittest.main()
