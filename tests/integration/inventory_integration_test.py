#!/usr/bin/env python3
"""The agent's environment inventory (FLATENV) through the whole agent: the real agent program
under the stand-in configuration daemon and the stand-in central server (server_support.py), which
decodes every body on its own (central_inventory.py) and answers FLATENVRC as a server that keeps
the inventory.

The sender runs a full pass on its one-minute tick after it starts, and a category the server asks
for again on the tick after the request: each such wait is bounded by PASS_WAIT.

The agent runs in a mount namespace of its own whose package database (/var/lib/dpkg) is a copy
made as the test starts: a package installed or removed on the host during the test's minutes
changes neither what the agent reports nor what the test compares it with (skipped where no such
namespace can be made, failed there under CI=true).
"""

import os
import shlex
import shutil
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from server_support import TIMEOUT, ServerTestCase, config_answer, login_session  # noqa: E402

import central_inventory  # noqa: E402 (tests/peers, put on the path by server_support)
from mount_namespace import namespace_program  # noqa: E402

PASS_WAIT = 150
EMPTY_HASH = 'd41d8cd98f00b204e9800998ecf8427e'
HW_MOTHERBOARD, HW_CPU, HW_NIC = 0, 1, 2


def copy_package_database(folder):
    """The host's package list as it is now, in a database folder of its own that dpkg-query reads."""
    os.mkdir(folder)
    for name in ('info', 'updates'):
        os.mkdir(os.path.join(folder, name))
    shutil.copyfile('/var/lib/dpkg/status', os.path.join(folder, 'status'))


def installed_packages(database):
    """Name and version of each installed package, as dpkg-query lists them from the database."""
    listing = subprocess.run(['dpkg-query', '--admindir=' + database, '-l'], check=True, capture_output=True,
                             text=True).stdout
    return {tuple(line.split()[1:3]) for line in listing.splitlines() if line.split()[:1] == ['ii']}


def host_hardware():
    """What the host's /proc and /sys show: CPU model names, memory in MiB, network interfaces."""
    with open('/proc/cpuinfo') as f:
        models = {line.split(':', 1)[1].strip() for line in f if line.startswith('model name')}
    with open('/proc/meminfo') as f:
        memory = next(int(line.split()[1]) >> 10 for line in f if line.startswith('MemTotal:'))
    nics = set(os.listdir('/sys/class/net')) - {'lo'}
    return models, memory, nics


class Inventory(ServerTestCase):
    def setUp(self):
        super().setUp()
        self.database = os.path.join(self.dir, 'dpkg')
        copy_package_database(self.database)
        self.agent_program = namespace_program(self, os.path.join(self.dir, 'in-namespace'),
                                               ['mount --bind %s /var/lib/dpkg' % shlex.quote(self.database)],
                                               'no mount namespace with a package database of the test\'s own')

    def stored_hashes(self):
        """The confirmed hashes in the agent's store, by category number, for the one server."""
        storage = self.state().env_storage.storage
        self.assertEqual(len(storage), 1, storage)
        return dict(next(iter(storage.values())).entry)

    def test_sent_confirmed_announced_resent_and_kept(self):
        reports_on = config_answer(central_inventory.UNIX_AGENT_SECTION, **central_inventory.ENVIRONMENT_SETTINGS)
        central = self.central(
            # The first pass, every body confirmed, then the server drops the connection.
            login_session(reports_on, ('confirm_flatenv', True), ('await_flatenv', 3), ('send', 'PING', '1'),
                          ('await', 'PONG'), ('close',)),
            # After a reconnection: the announcement, bad FLATENVRC, SW asked for again, confirmed.
            login_session(reports_on, ('confirm_flatenv', True), ('await_flatenv', 1), ('send', 'FLATENVRC'),
                          ('send', 'FLATENVRC', 'xx'), ('send', 'FLATENVRC', 'hw', 'abc', 'def'),
                          ('send', 'FLATENVRC', 'SW'), ('send', 'PING', '2'), ('await', 'PONG'),
                          ('await_flatenv', 2)),
            # After the agent was killed and started again.
            login_session(reports_on, ('await_flatenv', 1)),
            linger=PASS_WAIT)
        d = self.start_agent()
        self.connect(d, central)

        # The first pass: hw and sw as bodies, kb (always empty here) announced with the hash of
        # nothing, which is what an empty store stands for.
        central.wait_event('flatenv', PASS_WAIT, count=3, connection=0)
        hw, sw, kb = central.events('flatenv', 0)
        self.assertEqual([hw.get('category'), sw.get('category'), kb['kind']], ['hw', 'sw', 'announcement'])
        self.assertEqual(kb['announced'], [['kb', EMPTY_HASH]])
        self.assertEqual(central.events('flatenv_bad'), [])
        for body in (hw, sw):
            self.assertEqual(body['digest'], body['hash'], body['category'])
        self.assertTrue(sw['compressed'])
        self.assertEqual({tuple(r[:2]) for r in sw['records']}, installed_packages(self.database))
        self.assertTrue(all(r[2:] == ['', 0] for r in sw['records']))
        models, memory, nics = host_hardware()
        self.assertEqual({r[0] for r in hw['records'] if r[5] == HW_CPU}, models)
        self.assertEqual([r[3] for r in hw['records'] if r[5] == HW_MOTHERBOARD], [memory])
        self.assertEqual({r[0] for r in hw['records'] if r[5] == HW_NIC}, nics)
        self.assertEqual(len(central.received('FLATENV', 0)), 3)

        # The confirmations are stored for this server.
        central.wait_event('closed', TIMEOUT, connection=0)
        confirmed = {0: hw['digest'], 1: sw['digest'], 2: EMPTY_HASH}
        self.assertEqual(self.stored_hashes(), confirmed)

        # Reconnected (the daemon asks while the agent waits to reconnect): one line announces all
        # three, no body is sent again.
        d.expect_log('Will try to reconnect after', timeout=TIMEOUT)
        self.connect(d, central)
        announcement = central.wait_event('flatenv', PASS_WAIT, connection=1)
        self.assertEqual(announcement['kind'], 'announcement')
        self.assertEqual(announcement['announced'], [['hw', hw['digest']], ['sw', sw['digest']], ['kb', EMPTY_HASH]])

        # FLATENVRC without parameters, with an unknown category and with three parameters: each
        # logged, nothing stored, nothing sent, and the session goes on.
        for line in ('No data in FLATENVRC command', 'Invalid category "xx" in FLATENVRC command',
                     'Too many parameters in FLATENVRC command: 3'):
            d.expect_log(line, timeout=TIMEOUT)
        central.wait_received('PONG', connection=1)
        self.assertEqual(self.stored_hashes(), confirmed)

        # SW in capitals: on the next tick the software body comes again, although unchanged, and
        # nothing else with it.
        d.expect_log('Environment category "SW" needs to be resent', timeout=TIMEOUT)
        resent = central.wait_event('flatenv', PASS_WAIT, count=2, connection=1)
        self.assertEqual((resent['kind'], resent['category'], resent['digest']), ('body', 'sw', sw['digest']))
        self.assertEqual(resent['records'], sw['records'])

        # Killed right after the server's confirmation of it went out: the store still opens, and
        # whichever save it holds has the same hashes (the confirmation repeats the one before).
        central.wait_event('sent', TIMEOUT, count=2, connection=1, keyword='FLATENVRC', params=['sw', sw['digest']])
        d.kill()
        self.assertEqual(self.stored_hashes(), confirmed)
        self.assertEqual(len(central.received('FLATENV', 1)), 2)

        # Started again, the agent connects from its stored settings: all three are announced.
        d = self.start_agent()
        after = central.wait_event('flatenv', PASS_WAIT, connection=2)
        self.assertEqual(after['announced'], announcement['announced'])
        self.assertEqual(d.stop(), 107)
        self.assertEqual(len(central.received('FLATENV', 2)), 1)


if __name__ == '__main__':
    unittest.main()
