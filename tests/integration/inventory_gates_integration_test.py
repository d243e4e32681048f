#!/usr/bin/env python3
"""Which servers get the agent's inventory reports, through the whole agent under the stand-in
configuration daemon and the stand-in central server (server_support.py): FLATENV from protocol
3.1 unless the server's words hold NOENV, FILESYSTEMS from 3.60. One agent meets three servers in
turn; each session lasts past the sender's first tick (a minute after its start), when a
supported server gets its first FLATENV.
"""

import os
import re
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from server_support import TIMEOUT, ServerTestCase, config_answer, login_session  # noqa: E402

import central_inventory  # noqa: E402 (tests/peers, put on the path by server_support)

WORDS = 'AGENT,FL:OVSUITE,COMP,CRYPT'
SESSION = 75  # seconds: past the first tick of a sender started at the session's opening
ENV_NOT_SUPPORTED = 'Server does not support flat environment or it was disabled'
CLOSED = 'closed by the scenario'
FS_NOT_SUPPORTED = 'Server does not support filesystem information or it was disabled'


def device_mounts():
    """(mount point, device, KiB in all) of the mounts of /dev devices, by mount point (byte-wise,
    stable)."""
    def unescaped(text):
        return re.sub(r'\\([0-7]{3})', lambda m: chr(int(m.group(1), 8)), text)
    mounts = []
    with open('/proc/self/mounts') as f:
        for line in f:
            device, point = (unescaped(field) for field in line.split()[:2])
            if device.startswith('/dev/') and point:
                s = os.statvfs(point)
                mounts.append((point, device, str(s.f_blocks * s.f_frsize >> 10)))
    return sorted(mounts, key=lambda m: m[0].encode())


class InventoryGates(ServerTestCase):

    def test_flatenv_from_3_1_without_noenv_and_filesystems_from_3_60(self):
        reports_on = config_answer(central_inventory.UNIX_AGENT_SECTION, **central_inventory.ENVIRONMENT_SETTINGS)
        # Below 3.50 the sections travel on the CONFIG line.
        plain = [('answer_with', 'GETCONFIG', str(code), [('line', 'CONFIG 41 %d' % code)]) for code in (30, 145)]
        plain.append(('answer_with', 'GETCONFIG', '39', [('line', 'CONFIG 41 39 ' + ' '.join(
            '%s %s' % (key, values[0]) for key, values in central_inventory.ENVIRONMENT_SETTINGS.items()))]))
        central = self.central(
            login_session(reports_on, ('pause', SESSION), ('close',),
                          version=(3, 60), words=WORDS + ',NOENV'),
            [('road', 'login', 3, 0, WORDS)] + plain + [('pause', SESSION), ('close',)],
            login_session(reports_on, ('await_flatenv', 1), ('close',),
                          version=(3, 59)),
            linger=SESSION)
        d = self.start_agent()

        # 3.60 with NOENV: the file systems a few seconds after the session opens, no FLATENV.
        self.connect(d, central)
        filesystems = central.wait_received('FILESYSTEMS', TIMEOUT, connection=0)
        params = filesystems['params']
        self.assertEqual(len(params) % 4, 0)
        self.assertEqual([tuple(params[i:i + 3]) for i in range(0, len(params), 4)], device_mounts())
        d.expect_log(ENV_NOT_SUPPORTED, timeout=TIMEOUT)
        central.wait_event('closed', SESSION + TIMEOUT, connection=0, text=CLOSED)
        self.assertEqual(central.received('FLATENV', 0), [])
        self.assertNotIn(FS_NOT_SUPPORTED, d.log_text())

        # 3.0: neither report, although the environment reports are on.
        d.expect_log('Will try to reconnect after', timeout=TIMEOUT)
        refusals = d.log_text().count(ENV_NOT_SUPPORTED)
        self.connect(d, central)
        d.expect_log(FS_NOT_SUPPORTED, timeout=TIMEOUT)
        d.expect_log(ENV_NOT_SUPPORTED, timeout=TIMEOUT, count=refusals + 1)
        central.wait_event('closed', SESSION + TIMEOUT, connection=1, text=CLOSED)
        self.assertEqual(central.received('FLATENV', 1), [])
        self.assertEqual(central.received('FILESYSTEMS', 1), [])
        self.assertEqual(self.state().unix_agent.environment_period,
                         int(central_inventory.ENVIRONMENT_SETTINGS['EnvironmentPeriod'][0]))

        # 3.59: FLATENV on the first tick, still no file systems.
        d.expect_log('Will try to reconnect after', timeout=TIMEOUT, count=2)
        self.connect(d, central)
        central.wait_event('flatenv', SESSION + TIMEOUT, connection=2)
        d.expect_log(FS_NOT_SUPPORTED, timeout=TIMEOUT, count=2)
        self.assertEqual(central.received('FILESYSTEMS', 2), [])
        self.assertEqual(d.stop(), 107)


if __name__ == '__main__':
    unittest.main()
