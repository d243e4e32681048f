#!/usr/bin/env python3
"""The report queue of the whole agent against the stand-in central server on loopback
(server_support.py). Threats that the stand-in configuration daemon forwards become VIRUS reports
(each names an object of its own, /srv/queue/NNN, numbered in the order the test sends them), and
the runs of the components it announces become BEGIN reports at each connection, queued once while
the same start of the run is still waiting. The stand-in records every report it reads and answers
ACCEPTED only as far as its scenario allows.

Reports added while the server is away arrive in order once it is there; only the head is out,
and a report is dropped only after its ACCEPTED, so the head comes again after a dropped
connection; a new process delivers what a stopped one stored. Across SIGKILLs at random points of
add and accept bursts the store opens with the independent decoder, and every report added more
than two save periods before the kill and not accepted is stored and arrives after the restart.

Every wait is for an event (a frame, a record of the stand-in, the decoded store) with a time-out.
"""

import os
import random
import re
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from server_support import TIMEOUT, ServerTestCase, announce_runs, login_session, send_threat  # noqa: E402

sys.path.insert(0, os.path.join(os.environ['AGENT_SOURCE_DIR'], 'tests', 'peers'))
import cache_decode  # noqa: E402

ROUNDS = 20
SAVE_PERIOD = 1.0
PREFIX = '/srv/queue/'
# In the stored archive: a threat's object.
STORED_OBJECT = re.compile(re.escape(PREFIX.encode()) + rb'[0-9]{3}')


def label(report):
    """A report as the stand-in read it: the object of a VIRUS, the keyword of any other."""
    objects = [p for p in report['params'] if p.startswith(PREFIX)]
    return objects[0] if report['keyword'] == 'VIRUS' and objects else report['keyword']


class ReportQueue(ServerTestCase):
    directory_prefix = 'ovagent-queue-'

    def setUp(self):
        super().setUp()
        self.sent = 0  # threats sent so far

    # ---- what the daemon forwards

    def start_runs(self, d):
        """The file monitor and the scan engine are running: two runs."""
        announce_runs(d)

    def threats(self, d, count):
        """count threats the file monitor detected, one notification each; their objects."""
        objects = []
        for _ in range(count):
            self.sent += 1
            objects.append('%s%03d' % (PREFIX, self.sent))
            send_threat(d, objects[-1])
        return objects

    def handled(self, d):
        """Returns once the agent has handled what was sent before: it answers a configuration
        change in order."""
        count = d.count('PUT_OV_CONFIG_RESPONSE') + 1
        d.send(d.message('PUT_OV_CONFIG_REQUEST'))
        d.expect('PUT_OV_CONFIG_RESPONSE', timeout=TIMEOUT, count=count)

    # ---- the stored queue, read with the independent decoder

    def stored_archive(self):
        state = self.state()
        if not state.HasField('message_queue'):
            return b''
        self.assertEqual(state.message_queue.version, 1)
        archive = state.message_queue.queue
        self.assertTrue(archive.startswith(b'22 serialization::archive 19 '), archive[:40])
        return archive

    def stored(self):
        """The objects of the stored VIRUS reports, in order."""
        return [m.decode() for m in STORED_OBJECT.findall(self.stored_archive())]

    def wait_stored(self, objects, reports=None):
        """Waits until the store holds those VIRUS reports (and that many reports in all)."""
        deadline = time.monotonic() + TIMEOUT
        while True:
            archive = self.stored_archive() if os.path.exists(os.path.join(self.settings.var_lib_dir, 'store')) else b''
            found = [m.decode() for m in STORED_OBJECT.findall(archive)]
            count = cache_decode.queued_reports(archive)
            if found == objects and reports in (None, count):
                return
            if time.monotonic() > deadline:
                self.fail('stored %s (%d reports) instead of %s (%s)' % (found, count, objects, reports))
            time.sleep(0.05)

    # ---- the tests

    def test_reports_wait_for_the_server_go_in_order_and_the_head_again_after_a_drop(self):
        central = self.central(
            login_session(('accept_reports', 2), ('reports', 3), ('pause', 1.5), ('close',)),
            login_session(('accept_reports',)))
        d = self.start_agent()
        self.start_runs(d)
        # No server yet: the threats wait, stored in the order they came.
        first = self.threats(d, 5)
        self.wait_stored(first, 5)
        self.connect(d, central)
        # Two accepted, the third withheld: nothing follows it on that connection, then it drops.
        central.wait_event('closed', connection=0)
        on_first = central.events('report', connection=0)
        self.assertEqual([label(r) for r in on_first], first[:3])
        self.assertEqual([r['accepted'] for r in on_first], [True, True, False])
        # Each run began at the connection, behind the threats; the two accepted ones are gone.
        d.expect_log('[Connector] Will try to reconnect after: ', timeout=TIMEOUT)
        self.wait_stored(first[2:], 5)
        # While the server is away, more threats.
        more = self.threats(d, 3)
        self.wait_stored(first[2:] + more, 8)
        # The daemon asks to connect now: the withheld head first, then the rest in order; the
        # starts of the runs still wait from the first connection and are not queued again.
        self.connect(d, central)
        central.wait_event('report', connection=1, count=8)
        self.wait_stored([], 0)
        on_second = central.events('report', connection=1)
        self.assertEqual([label(r) for r in on_second], first[2:] + ['BEGIN'] * 2 + more)
        self.assertEqual(on_second[0]['params'], on_first[2]['params'])
        runs = [r['params'][1] for r in on_second if r['keyword'] == 'BEGIN']
        self.assertEqual(len(set(runs)), 2)
        # All accepted: none is left in the store.
        self.assertEqual(d.stop(), 107)
        self.assertEqual(len(central.events('report')), 11)

    def test_sessions_dropped_before_the_head_is_accepted_do_not_grow_the_queue(self):
        drops = 6
        central = self.central(*[login_session(('reports', 1), ('close',)) for _ in range(drops)],
                               login_session(('accept_reports',)))
        d = self.start_agent()
        self.start_runs(d)
        objects = []
        for connection in range(drops):
            self.connect(d, central)
            central.wait_event('closed', connection=connection)
            d.expect_log('[Connector] Will try to reconnect after: ', timeout=TIMEOUT, count=connection + 1)
            # A threat after each drop makes the queue stored again: two starts and the threats.
            objects += self.threats(d, 1)
            self.wait_stored(objects, 2 + len(objects))
        # Each run's start reaches the server that accepts once, the threats behind them.
        self.connect(d, central)
        central.wait_event('report', connection=drops, count=2 + drops)
        self.wait_stored([], 0)
        delivered = central.events('report', connection=drops)
        self.assertEqual([label(r) for r in delivered], ['BEGIN'] * 2 + objects)
        accepted = [r['params'][1] for r in central.events('report') if r['keyword'] == 'BEGIN' and r['accepted']]
        self.assertEqual(len(accepted), 2)
        self.assertEqual(len(set(accepted)), 2)
        self.assertEqual(d.stop(), 107)

    def test_a_new_process_delivers_what_a_stopped_one_left(self):
        central = self.central(login_session(('reports', 1)), login_session(('accept_reports',)))
        d = self.start_agent()
        self.connect(d, central)
        central.wait_event('login', connection=0)
        self.start_runs(d)
        objects = self.threats(d, 3)
        self.handled(d)
        head = central.wait_event('report', connection=0)
        self.assertFalse(head['accepted'])
        # A stop stores the queue at once, the head that was out still in it.
        self.assertEqual(d.stop(), 107)
        self.wait_stored(objects, 5)
        stored = self.stored_archive()

        # The next process connects from its stored settings and delivers all of it in order,
        # the head first as it was, each report with the time it was made.
        again = self.start_agent()
        central.wait_event('report', connection=1, count=5)
        delivered = central.events('report', connection=1)
        self.assertEqual([label(r) for r in delivered if r['keyword'] == 'VIRUS'], objects)
        self.assertEqual(delivered[0]['params'], head['params'])
        self.assertEqual(len(delivered), 5)
        for report in delivered:
            self.assertIn(report['params'][0].encode(), stored)
        self.wait_stored([], 0)
        self.assertEqual(again.stop(), 107)

    def test_reports_survive_kills_during_add_and_accept_bursts(self):
        rng = random.Random(36)
        # Each round's connection accepts a few reports; the last one after the rounds, all.
        central = self.central(*[login_session(('accept_reports', rng.randint(0, 5))) for _ in range(ROUNDS)],
                               login_session(('accept_reports',)))
        owed = []  # per round: the reports that must arrive on a later connection
        stored = []
        for round_number in range(ROUNDS):
            d = self.start_agent()
            if round_number == 0:
                self.connect(d, central)
            loaded = stored
            self.start_runs(d)
            early = self.threats(d, rng.randint(1, 4))
            self.handled(d)
            central.wait_event('accepted', connection=round_number)
            settled = rng.random() < 0.5
            if settled:
                time.sleep(2 * SAVE_PERIOD + 0.3)
            late = self.threats(d, rng.randint(0, 3))
            time.sleep(rng.uniform(0, SAVE_PERIOD))
            d.kill()
            central.wait_event('closed', connection=round_number)
            accepted = {label(r) for r in central.events('report') if r['accepted']}
            guaranteed = [o for o in loaded + (early if settled else []) if o not in accepted]
            stored = self.stored()
            where = f'round {round_number}, settled {settled}, early {early}, late {late}'
            self.assertEqual([o for o in guaranteed if o not in stored], [], where)
            # Nothing but what was sent, each once, in the order it was sent.
            self.assertEqual(stored, sorted(set(stored)), where)
            self.assertLessEqual(set(stored), set(loaded + early + late), where)
            owed.append(guaranteed)

        # A last process at a connection that accepts everything: every report owed arrives.
        d = self.start_agent()
        deadline = time.monotonic() + TIMEOUT
        while True:
            reports = central.events('report')
            missing = [(n, o) for n, objects in enumerate(owed) for o in objects
                       if not any(r['connection'] > n and label(r) == o for r in reports)]
            if not missing or time.monotonic() > deadline:
                break
            time.sleep(0.1)
        self.assertEqual(missing, [])
        self.wait_stored([], 0)
        last = [label(r) for r in central.events('report', connection=ROUNDS) if r['keyword'] == 'VIRUS']
        self.assertEqual(last, sorted(set(last)))
        self.assertEqual(d.stop(), 107)


if __name__ == '__main__':
    unittest.main()
