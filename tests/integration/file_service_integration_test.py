#!/usr/bin/env python3
"""The agent's file service through the whole agent: the stand-in central server
(server_support.py) reads the back-ends the agent announces and browses the REAL back-end with
SFTP packets carried in SFTP commands (tests/peers/central_hostwatch.py builds and reads them).

- At connection the agent offers APPCTLDB, REAL and SYSINFO; the root listing of REAL names the
  agent's roots etc, opt and var, each request answered in order.
- RATEGROUP with a second parameter other than 1 turns the privacy mode on: the agent announces
  the back-ends again, APPCTLDB alone.
"""

import os
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from server_support import TIMEOUT, ServerTestCase, login_session  # noqa: E402

FXP_VERSION, FXP_STATUS, FXP_HANDLE, FXP_NAME = 2, 101, 102, 104
# The agent also serves these older product directories where the host has them.
PRODUCT_ROOTS = [name for name, path in (('zlvsr-home', '/opt/zlvsr'), ('zlvsr-var', '/var/opt/zlvsr'))
                 if os.path.exists(path)]


class FileService(ServerTestCase):
    directory_prefix = 'ovagent-file-service-'

    def test_back_ends_and_root_listing_then_privacy_mode(self):
        central = self.central(login_session(
            ('sftp_list', 'REAL', '/'),
            ('send', 'RATEGROUP', 'g', '0'),
            ('await', 'SFTPVFSLIST'),
            ('send', 'PING', '7'),
            ('await', 'PONG')))
        d = self.start_agent()
        self.connect(d, central)
        central.wait_event('login')

        opening = central.wait_received('SFTPVFSLIST')
        self.assertEqual(opening['params'], ['APPCTLDB', 'REAL', 'SYSINFO'])
        listed = central.wait_event('sftp_listed')
        self.assertEqual(listed['version'], 3)
        self.assertEqual(listed['names'], ['etc', 'opt', 'var'] + PRODUCT_ROOTS)
        # INIT, OPENDIR, READDIR, READDIR at the end, CLOSE: each answered in turn.
        self.assertEqual(listed['replies'], [FXP_VERSION, FXP_HANDLE, FXP_NAME, FXP_STATUS, FXP_STATUS])

        private = central.wait_received('SFTPVFSLIST', count=2)
        self.assertEqual(private['params'], ['APPCTLDB'])
        central.wait_received('PONG')
        self.assertEqual(len(central.received('SFTPVFSLIST', connection=0)), 2)
        self.assertEqual(d.stop(TIMEOUT), 107)


if __name__ == '__main__':
    unittest.main()
