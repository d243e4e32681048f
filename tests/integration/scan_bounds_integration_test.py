#!/usr/bin/env python3
"""What a hostile or broken file-check daemon costs the whole agent: the stand-in daemon
(tests/peers/quarrox_standin.py) sends frames, writes its threats database or names a path that
used to take memory without end, fill the log or hold the event loop, and the test reads the
agent's resident size from /proc, its log, and how soon it answers the stand-in central server's
PING.

- A SCAN_INFO_NOTIFICATION of 8 MiB holding 1.7 million empty items: refused before it is parsed,
  the connection made anew; a frame larger than the link takes fails the connection at its header.
- A threat whose scan reports are 4 MiB of empty items each: the reports are left out unparsed,
  the threat is read.
- 100 notifications of a threat of 4,096 events whose every column is out of range: a few lines.
- A FIFO as the threats database, or beside a database as its journal: refused at once; PING is
  answered and SIGTERM ends the agent.
- A FIFO swapped in as the journal once the database is open holds the reader's worker in its
  open: it is left behind once, and the readers of the connections after it wait for its end
  rather than being held as well; PING is answered throughout.
"""

import os
import sqlite3
import struct
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from server_support import TIMEOUT, memory_bytes, under_sanitizer  # noqa: E402
from scan_integration_test import ScanTestCase, encoded_report  # noqa: E402
from local_link import delimited, varint  # noqa: E402
from setrond_standin import make_settings  # noqa: E402

MiB = 1 << 20


def empty_items_report(count):
    """A zl.ScanReport "/x" with count items of an empty object: 5 bytes each on the wire."""
    return delimited(1, b'/x') + delimited(20, delimited(1, b'')) * count


def ping_group(number):
    return [('send', 'PING', str(number)), ('await', 'PONG')]


class ScanBounds(ScanTestCase):

    def ping(self, number):
        """Lets the number-th PING group go; the seconds until its PONG came."""
        sent = time.monotonic()
        self.release()
        self.server.wait_received('PONG', count=number, timeout=10)
        return time.monotonic() - sent

    def ready(self, d, count=1):
        """Waits until the agent has the daemon's threats database open (count-th time)."""
        self.q.expect('SUBSCRIBE_TO_THREATS', count=count, timeout=TIMEOUT)
        d.expect_log('Got threats database path: ', timeout=TIMEOUT, count=count)

    def assert_grown_less(self, d, before, bound, what):
        grown = memory_bytes(d.pid, 'VmHWM') - before
        sys.stderr.write('%s: the agent grew by %d bytes at its peak\n' % (what, grown))
        if not under_sanitizer(d.pid):
            self.assertLess(grown, bound, '%s: the agent grew by %d bytes at its peak' % (what, grown))

    def test_a_frame_of_many_empty_items_is_refused_before_it_is_parsed(self):
        d = self.start(*[ping_group(n) for n in (1, 2, 3)])
        self.ready(d)
        self.assertLess(self.ping(1), 2)
        # One scan report of 1.7 million items, for a task the agent never gave: 8 MiB on the
        # wire, hundreds of MiB once parsed.
        report = empty_items_report(1677000)
        info = b'\x08' + varint(999) + b'\x10\x02' + delimited(6, delimited(1, report))
        body = b'\x08\x03' + delimited(4, info)
        self.assertLess(len(body), 8 * MiB)
        before = memory_bytes(d.pid)
        self.q.send_raw(struct.pack('=I', len(body)) + body)
        latency = self.ping(2)
        sys.stderr.write('PING after the frame answered in %.3f s\n' % latency)
        self.assert_grown_less(d, before, 16 * 8 * MiB + 64 * MiB, 'a frame of 8 MiB of empty items')
        d.expect_log('Quarrox connection: Message of %d bytes refused: its objects would take more than ' % len(body),
                     timeout=TIMEOUT)
        self.q.wait_connections(2, timeout=TIMEOUT)
        self.ready(d, 2)

        # A frame past what the link takes fails the connection at its header.
        self.q.send_raw(struct.pack('=I', 8 * MiB + 1))
        d.expect_log('Quarrox connection: Invalid IPC message size', timeout=TIMEOUT)
        self.q.wait_connections(3, timeout=TIMEOUT)
        self.assertLess(self.ping(3), 2)
        self.assertEqual(d.stop(TIMEOUT), 107)

    def test_threat_reports_of_many_empty_items_are_left_out_unparsed(self):
        d = self.start(*[ping_group(n) for n in (1, 2)])
        self.ready(d)
        detect = bytes.fromhex(encoded_report('object: "/srv/x" virus { type: VR_KNOWN_VIRUS name: "K" }'))
        big = empty_items_report(838000)
        self.assertLessEqual(len(big), 4 * MiB)
        with sqlite3.connect(self.db) as db:
            db.execute("INSERT INTO threat VALUES (1, 5, NULL, 0, 'root', NULL, NULL, NULL, NULL)")
            for history_id in (1, 2):
                db.execute('INSERT INTO history VALUES (?, 1, 5, 3, 10, 1, ?, 0, NULL, NULL)', (history_id, big))
            db.execute('INSERT INTO history VALUES (3, 1, 6, 3, 10, 1, ?, 0, NULL, NULL)', (detect,))
        before = memory_bytes(d.pid)
        self.q.notify_threat(3)
        d.expect_log('Got threat by history id 3 with 3 events', timeout=TIMEOUT)
        latency = self.ping(1)
        sys.stderr.write('PING after the threat answered in %.3f s\n' % latency)
        self.assert_grown_less(d, before, 16 * 8 * MiB + 64 * MiB, 'two reports of 4 MiB of empty items')
        self.assertIn('0 older events and 2 scan reports left out, 0 texts cut', d.log_text())
        self.assertLess(self.ping(2), 2)
        self.assertEqual(d.stop(TIMEOUT), 107)

    def test_threat_rows_out_of_range_cost_a_few_lines(self):
        d = self.start(*[ping_group(n) for n in (1,)])
        self.ready(d)
        with sqlite3.connect(self.db) as db:
            db.execute("INSERT INTO threat VALUES (1, 5, NULL, 0, 'root', NULL, NULL, NULL, NULL)")
            db.executemany('INSERT INTO history VALUES (?, 1, 5, 999, 10, 99, ?, 0, 99999, NULL)',
                           [(i, b'\xff\xff') for i in range(1, 4097)])
        start = len(d.log_text())
        count = 100
        for _ in range(count):
            self.q.notify_threat(4096)
            time.sleep(0.005)
        d.expect_log('Got threat by history id 4096 with 4096 events', timeout=TIMEOUT, count=count)
        logged = len(d.log_text()) - start
        sys.stderr.write('%d notifications of a threat of bad rows: %d bytes of log\n' % (count, logged))
        # The debug line of each fetch and the error of each threat the statistics cannot take,
        # and at most a few warnings about the values.
        self.assertLess(logged, count * 512 + 8192)
        self.assertIn('values and 4096 scan reports of the threat database left unset (the first: column origin: '
                      '999)', d.log_text())
        self.assertLess(self.ping(1), 2)
        self.assertEqual(d.stop(TIMEOUT), 107)

    def test_reports_lacking_a_required_field_are_one_bounded_line_each_within_the_budget(self):
        log = os.path.join(self.dir, 'agent.log')
        self.settings = make_settings(self.dir, log=log)
        d = self.start(*[ping_group(n) for n in (1,)])
        self.q.expect('SUBSCRIBE_TO_THREATS', timeout=TIMEOUT)
        # 3,000 items without their object: protobuf names each one missing.
        lacking = delimited(1, b'/x') + delimited(20, b'') * 3000
        with sqlite3.connect(self.db) as db:
            db.execute("INSERT INTO threat VALUES (1, 5, NULL, 0, 'root', NULL, NULL, NULL, NULL)")
            db.executemany('INSERT INTO history VALUES (?, 1, 5, 3, 10, 1, ?, 0, NULL, NULL)',
                           [(i, lacking) for i in range(1, 5)])
        count = 100
        for _ in range(count):
            self.q.notify_threat(4)
            time.sleep(0.002)

        def text():
            with open(log, errors='replace') as f:
                return f.read()
        self.q.wait(lambda: text().count('Got threat by history id 4 with 4 events') == count, TIMEOUT, 'the fetches')
        self.assertLess(self.ping(1), 2)
        self.assertEqual(d.stop(TIMEOUT), 107)
        lines = text().splitlines()
        longest = max(len(line) for line in lines)
        said = [line for line in lines if 'missing required fields: item[0].object, item[1].object' in line]
        sys.stderr.write('%d fetches of 4 reports lacking a field: %d protobuf lines, the longest line %d bytes, '
                         '%d bytes of log, %d bytes on standard error\n'
                         % (count, len(said), longest, sum(map(len, lines)), len(d.log_text())))
        # Standard error holds only the counts the exit tells of the windows still open.
        self.assertEqual([line for line in d.stderr_lines if 'Log budget: ' not in line], [])
        self.assertLess(longest, 1400)
        # Counted apart: the lines of the threats the statistics cannot take all come.
        self.assertLessEqual(len(said), 200)
        self.assertTrue(any('Log budget: ' in line and ' left out: protobuf' in line
                            for line in lines + d.stderr_lines))
        self.assertEqual(sum('Threat dropped: ' in line for line in lines), count)

    def test_owners_of_many_failed_objects_in_one_message_are_looked_up_within_a_bound(self):
        d = self.start(*[ping_group(n) for n in (1, 2)])
        self.ready(d)
        self.assertLess(self.ping(1), 2)
        # Scan errors of 180,000 objects in one message, every other one the database the test made,
        # the others missing: each one's owner is looked up on the event loop.
        missing = os.path.join(self.dir, 'missing')
        reports = b''.join(delimited(6, delimited(1, delimited(1, path.encode()) + b'\x38\x06'))
                           for _ in range(90000) for path in (self.db, missing))
        details = delimited(3, b'\x08\x03\x10' + varint(4) + b'\x18\x00\x20\x01')
        body = b'\x08\x03' + delimited(4, b'\x08' + varint(999) + b'\x10\x02' + details + reports)
        self.assertLess(len(body), 8 * MiB)
        start = len(d.log_text())
        self.q.send_raw(struct.pack('=I', len(body)) + body)
        latency = self.ping(2)
        said = [line for line in d.log_text()[start:].splitlines() if '[scan_error] ' in line]
        sys.stderr.write('scan errors of 180,000 objects: PING answered in %.3f s, %d lines of the scan-error '
                         'store\n' % (latency, len(said)))
        d.expect_log('[scan_error] Owners of ', timeout=TIMEOUT)
        # A sanitizer's build runs the lookups several times slower: its bound is the harness's.
        self.assertLess(latency, 5 if under_sanitizer(d.pid) else 2)
        said = [line for line in d.log_text()[start:].splitlines() if '[scan_error] ' in line]
        self.assertIn('more lookups of the same message failed', '\n'.join(said))
        self.assertLessEqual(len(said), 4)
        self.assertEqual(d.stop(TIMEOUT), 107)

    def test_a_fifo_as_the_threats_database_or_its_journal_is_refused(self):
        for case in ('database', 'journal'):
            with self.subTest(case=case):
                fifo = os.path.join(self.dir, 'fifo-' + case)
                os.mkfifo(fifo)
                if case == 'database':
                    self.q.dbpath = fifo
                else:
                    os.rename(fifo, self.db + '-journal')
                d = self.start(*[ping_group(n) for n in (1, 2)])
                try:
                    self.q.expect('SUBSCRIBE_TO_THREATS', timeout=TIMEOUT)
                    time.sleep(1)
                    # The daemon goes away: the agent drops its reader of the database.
                    self.q.fault('close')
                    latency = self.ping(1)
                    sys.stderr.write('%s: PING answered in %.3f s\n' % (case, latency))
                    d.expect_log('Cannot open Quarrox threats database at ', timeout=TIMEOUT)
                    self.assertIn(': not a regular file', d.log_text())
                    self.assertLess(self.ping(2), 2)
                    self.assertEqual(d.stop(10), 107)
                finally:
                    d.kill()
                    self.q.close()
                    for path in (fifo, self.db + '-journal'):
                        if os.path.exists(path):
                            os.unlink(path)
                    self.q = type(self.q)(self.q.path, self.db)

    def test_a_fifo_met_after_the_check_holds_one_reader_at_most(self):
        self.sql("INSERT INTO threat VALUES (1, 5, NULL, 0, 'root', NULL, NULL, NULL, NULL);"
                 "INSERT INTO history VALUES (1, 1, 5, 3, 10, 1, NULL, 0, NULL, NULL);")
        d = self.start(*[ping_group(n) for n in (1, 2, 3)])
        self.ready(d)
        # A threat read: the database is open.
        self.q.notify_threat(1)
        d.expect_log('Got threat by history id 1 with 1 events', timeout=TIMEOUT)
        # SQLite looks for a journal at the next read; nobody writes to the FIFO, so its open waits.
        journal = self.db + '-journal'
        os.mkfifo(journal)
        self.q.notify_threat(1)
        self.q.wait(lambda: threads_in_fifo_open(d.pid) == 1, TIMEOUT, 'a thread of the agent in a FIFO open')
        # Out of the way, the FIFO still holds that open; the database is as it was.
        aside = os.path.join(self.dir, 'fifo-aside')
        os.rename(journal, aside)
        waits = 'waits for the reader left behind to end before it is opened'
        for n in (1, 2, 3):
            # The daemon goes away: the agent drops its reader, and the next connection's one waits.
            self.q.fault('close')
            self.ready(d, n + 1)
            d.expect_log(waits, timeout=TIMEOUT, count=n)
            self.ping(n)
            self.assertEqual(threads_in_fifo_open(d.pid), 1)
        log = d.log_text()
        self.assertEqual(log.count('Warning: Quarrox threats database reader does not stop: left behind to end on '
                                   'its own'), 1)
        self.assertEqual(log.count('Warning: Quarrox threats database at '), 1)
        # A writer lets the open go: the reader that waits opens.
        os.close(os.open(aside, os.O_WRONLY | os.O_NONBLOCK))
        self.q.notify_threat(1)
        d.expect_log('Got threat by history id 1 with 1 events', timeout=TIMEOUT, count=2)
        self.assertEqual(threads_in_fifo_open(d.pid), 0)
        self.assertEqual(d.stop(TIMEOUT), 107)


def threads_in_fifo_open(pid):
    """The threads of the process that wait in the open of a FIFO nobody writes to."""
    count = 0
    for task in os.listdir(f'/proc/{pid}/task'):
        try:
            with open(f'/proc/{pid}/task/{task}/wchan') as f:
                count += f.read().strip() == 'wait_for_partner'
        except OSError:
            pass
    return count


if __name__ == '__main__':
    unittest.main(verbosity=2)
