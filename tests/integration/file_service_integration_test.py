#!/usr/bin/env python3
"""The agent's file service through the whole agent: the stand-in central server
(server_support.py) reads the back-ends the agent announces and browses the REAL back-end with
SFTP packets carried in SFTP commands (tests/peers/central_hostwatch.py builds and reads them).

- At connection the agent offers APPCTLDB, REAL and SYSINFO; the root listing of REAL names the
  agent's roots etc, opt and var with their descriptions, each request answered in order.
- RATEGROUP with a second parameter other than 1 turns the privacy mode on: the agent announces
  the back-ends again, APPCTLDB alone.
- Hostile packets: extension pairs beyond their bound are answered with a failure at once (the
  rest of a huge body is dropped unread) and the agent answers PING after them; a string whose
  count cannot fit its packet ends the connection as soon as the count arrives. The agent's peak
  resident size stays far below the bytes sent.
"""

import os
import struct
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from server_support import TIMEOUT, ServerTestCase, login_session, memory_bytes, under_sanitizer  # noqa: E402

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
        self.assertRegex(listed['longnames'][0],
                         r'^/etc +-> Directory with Zelvor configuration files, key file, and certificates')
        # INIT, OPENDIR, READDIR, READDIR at the end, CLOSE: each answered in turn.
        self.assertEqual(listed['replies'], [FXP_VERSION, FXP_HANDLE, FXP_NAME, FXP_STATUS, FXP_STATUS])

        private = central.wait_received('SFTPVFSLIST', count=2)
        self.assertEqual(private['params'], ['APPCTLDB'])
        central.wait_received('PONG')
        self.assertEqual(len(central.received('SFTPVFSLIST', connection=0)), 2)
        self.assertEqual(d.stop(TIMEOUT), 107)

    def test_hostile_packets_are_refused_without_holding_them(self):
        def packet(kind, payload, length=None):
            return struct.pack('>IB', (len(payload) + 1) if length is None else length, kind) + payload

        def text(data):
            return struct.pack('>I', len(data)) + data

        def open_with_pairs(request, pairs, tail=b''):
            return (struct.pack('>I', request) + text(b'/db/files') + struct.pack('>III', 1, 0x80000000, pairs) +
                    tail)

        many_pairs = packet(3, open_with_pairs(2, 65, b''.join(text(b'n%d' % i) + text(b'd') for i in range(65))))
        # One pair whose data claims 128 MiB: 32 MiB of it follow.
        claiming = open_with_pairs(3, 1, text(b'n') + struct.pack('>I', 128 << 20))
        huge_pair = packet(3, claiming, length=len(claiming) + 1 + (128 << 20))
        # A 20-byte STAT packet whose path claims 0x7fffffff bytes: 96 MiB follow.
        past_the_packet = packet(17, struct.pack('>II', 4, 0x7fffffff), length=20)
        gate = self.gate('hostile')
        central = self.central(login_session(
            ('wait_file', gate),
            ('sftp_raw', 'APPCTLDB', packet(1, struct.pack('>I', 3)).hex(), 0, True),
            ('sftp_raw', 'APPCTLDB', many_pairs.hex(), 0, True),
            ('sftp_raw', 'APPCTLDB', huge_pair.hex(), 32 << 20, True),
            ('send', 'PING', '7'),
            ('await', 'PONG'),
            ('sftp_raw', 'APPCTLDB', past_the_packet.hex(), 96 << 20, False),
            ('await', 'VIOLATION')))
        d = self.start_agent()
        self.connect(d, central)
        central.wait_event('login')
        central.wait_received('SFTPVFSLIST')
        before = memory_bytes(d.pid, 'VmHWM')
        self.open_gate('hostile')

        violation = central.wait_received('VIOLATION', timeout=120)
        replies = central.events('sftp_reply')
        self.assertEqual([r['type'] for r in replies], [FXP_VERSION, FXP_STATUS, FXP_STATUS])
        self.assertEqual([(r['code'], r['message']) for r in replies[1:]],
                         [(4, '65 extension pairs are more than the 64 allowed'),
                          (4, 'extension pairs of more than 65536 bytes')])
        self.assertEqual(len(central.received('PONG')), 1)
        self.assertIn('unexpected end of packet #17', ' '.join(violation['params']))
        log = d.log_text()
        self.assertIn('extension pairs of more than 65536 bytes', log)
        self.assertIn('unexpected end of packet #17', log)
        # Under a sanitizer the peak holds its shadow and the memory it holds back as well.
        if not under_sanitizer(d.pid):
            self.assertLess(memory_bytes(d.pid, 'VmHWM') - before, 48 << 20)
        d.stop(TIMEOUT)


if __name__ == '__main__':
    unittest.main()
