#!/usr/bin/env python3
"""What a hostile central server costs the whole agent through its file service: the agent runs in
a mount namespace of its own whose /opt is a tmpfs holding the files the file service's root
"opt" (/opt/zelvor) serves (skipped where no such namespace can be made; the program exits 77
when every test was skipped), and the stand-in central server (server_support.py, its steps in
tests/peers/central_bounds.py and central_hostwatch.py) sends SFTP packets.

- 400 READs of 255 KiB whose replies are not read: the agent reads a file's data only when its
  output is below the bound (it stops reading from the server meanwhile), every READ is answered
  in the end, and the PING after them.
- OPEN of a FIFO: refused at once with a status, the PING after it answered.
- 64 OPENDIRs of a 20,000-entry directory (every handle of the table): nothing read until READDIR
  asks, the listing whole.
"""

import os
import struct
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from server_support import TIMEOUT, memory_bytes  # noqa: E402
from server_bounds_integration_test import MiB, WITHOUT_COMPRESSION, BoundsTestCase  # noqa: E402
from mount_namespace import namespace_program  # noqa: E402

FXP_VERSION, FXP_STATUS, FXP_HANDLE = 2, 101, 102


def sftp_packet(kind, payload):
    return struct.pack('>IB', len(payload) + 1, kind) + payload


def sftp_string(data):
    return struct.pack('>I', len(data)) + data


# The agent in a mount namespace of its own whose /opt is a tmpfs: the file service's root "opt"
# (/opt/zelvor) holds the test's files there.
OPT_FILES = ['mount -t tmpfs -o mode=0755 zelvor-opt /opt',
             'mkdir -p /opt/zelvor',
             'head -c 1048576 /dev/urandom > /opt/zelvor/big',
             'mkfifo /opt/zelvor/fifo',
             'mkdir /opt/zelvor/many',
             'cd /opt/zelvor/many',
             'seq -f "entry-%05.0f" 20000 | xargs touch',
             'cd /']


class FileServiceBounds(BoundsTestCase):
    def setUp(self):
        super().setUp()
        self.agent_program = namespace_program(self, os.path.join(self.dir, 'in-namespace'), OPT_FILES,
                                               'no mount namespace with a tmpfs on /opt')

    def test_reads_whose_replies_are_not_read_wait_for_the_output(self):
        count = 400
        central, d = self.logged_in(('sftp_open', 'REAL', '/opt/big'), ('flood', 'sftp_read', count, self.gate('read')),
                                    ('send', 'PING', 'after'), ('await', 'PONG'), words=WITHOUT_COMPRESSION,
                                    quiet=True)
        peak, after = self.flooded(central, d, count, count * 255 * 1024)
        self.assert_bounded(d, peak, 48 * MiB, 'the agent grew by %d bytes at its peak' % peak)
        self.assert_bounded(d, after, 24 * MiB, 'the agent kept %d bytes' % after)

    def test_a_fifo_is_refused_without_waiting(self):
        central, d = self.logged_in(
            ('sftp_raw', 'REAL', sftp_packet(1, struct.pack('>I', 3)).hex(), 0, True),
            ('sftp_raw', 'REAL', sftp_packet(3, struct.pack('>I', 2) + sftp_string(b'/opt/fifo') +
                                             struct.pack('>II', 1, 0)).hex(), 0, True),
            ('send', 'PING', 'after'), ('await', 'PONG'))
        before = memory_bytes(d.pid)
        self.open_gate('go')
        pong = central.wait_received('PONG', timeout=TIMEOUT)
        self.assertEqual(pong['params'][0], 'after')
        replies = central.events('sftp_reply')
        self.assertEqual([r['type'] for r in replies], [FXP_VERSION, FXP_STATUS])
        self.assertEqual(replies[1]['code'], 4)
        self.assertIn('is neither a regular file nor a directory', replies[1]['message'])
        d.expect_log('is neither a regular file nor a directory')
        grown = memory_bytes(d.pid) - before
        self.assert_bounded(d, grown, 16 * MiB, 'the agent grew by %d bytes' % grown)

    def test_directories_opened_many_times_are_read_as_asked(self):
        opendir = sftp_packet(11, struct.pack('>I', 2) + sftp_string(b'/opt/many')).hex()
        central, d = self.logged_in(
            ('sftp_list', 'REAL', '/opt/many'),
            *[('sftp_raw', 'REAL', opendir, 0, True)] * 64,
            ('send', 'PING', 'after'), ('await', 'PONG'))
        before = memory_bytes(d.pid)
        self.open_gate('go')
        pong = central.wait_received('PONG', timeout=TIMEOUT)
        self.assertEqual(pong['params'][0], 'after')
        listed = central.wait_event('sftp_listed')
        self.assertEqual(len(listed['names']), 20000)
        self.assertEqual(sorted(listed['names'])[:2], ['entry-00001', 'entry-00002'])
        # Every handle of the table open on the directory: nothing of it read yet.
        self.assertEqual([r['type'] for r in central.events('sftp_reply')], [FXP_HANDLE] * 64)
        grown = memory_bytes(d.pid, 'VmHWM') - before
        self.assert_bounded(d, grown, 32 * MiB, 'the agent grew by %d bytes' % grown)


if __name__ == '__main__':
    result = unittest.main(exit=False).result
    if not result.wasSuccessful():
        sys.exit(1)
    sys.exit(77 if result.skipped and len(result.skipped) == result.testsRun else 0)
