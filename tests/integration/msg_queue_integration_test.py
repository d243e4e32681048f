#!/usr/bin/env python3
"""The report queue of the agent program across crashes: component starts forwarded by the
stand-in configuration daemon become BEGIN reports; the scripted server connection never takes
them, so they all stay queued. The agent is killed with SIGKILL at random points of a burst of
starts; the store must then open with the independent decoder, and every report added more than
two save periods before the kill must be in it, and still be there after the next start.

Every wait is for an event (a frame, a log line, a record) with a generous time-out.
"""

import json
import os
import random
import re
import sys
import time
import unittest

sys.path.insert(0, os.path.join(os.environ['AGENT_SOURCE_DIR'], 'tests', 'peers'))
sys.path.insert(0, os.environ['AGENT_SCHEMA_PYTHON_DIR'])
import cache_decode  # noqa: E402
import schema_pb  # noqa: E402
from setrond_standin import StandinTestCase, make_settings  # noqa: E402

TIMEOUT = 90
ROUNDS = 20
SAVE_PERIOD = 1.0
APP_VORREL, APP_LINUX_SKARN = 2, 201
RUN_ID = re.compile(rb'36 ([0-9a-f-]{36})')


def msg(name, **fields):
    m = schema_pb.message_class(name)()
    for key, value in fields.items():
        setattr(m, key, value)
    return m


class CrashSurvival(StandinTestCase):
    directory_prefix = 'ovagent-queue-'

    def setUp(self):
        super().setUp()
        self.script_dir = os.path.join(self.dir, 'script')
        os.makedirs(self.script_dir)
        os.mkfifo(os.path.join(self.script_dir, 'commands'))
        self.commands = os.open(os.path.join(self.script_dir, 'commands'), os.O_RDWR)
        self.settings = make_settings(self.dir)
        self.store = os.path.join(self.dir, 'var_lib_dir', 'store')

    def tearDown(self):
        super().tearDown()
        os.close(self.commands)

    def command(self, **fields):
        os.write(self.commands, (json.dumps(fields) + '\n').encode())

    def start(self, first):
        d = self.daemon(self.settings, env={'OVAGENT_SERVER_SCRIPT': self.script_dir})
        d.start()
        d.expect('GET_CONFIG_REQUEST', timeout=TIMEOUT)
        if first:
            # Stored connection settings keep the state cache across restarts.
            ov_data = msg('zl.OVConnection', server='ov.example:2193', certificate=b'not a certificate')
            d.send(d.message('CONNECT_TO_OV_REQUEST', ov_data=ov_data))
            d.expect('CONNECT_TO_OV_RESPONSE', timeout=TIMEOUT)
        self.command(signal='connected')
        d.expect_log('[Server script] Emitting connected', timeout=TIMEOUT, count=1)
        return d

    def added_run_ids(self):
        """The run identifiers of the BEGIN reports added so far, in order."""
        path = os.path.join(self.script_dir, 'sent.jsonl')
        if not os.path.exists(path):
            return []
        with open(path, encoding='utf-8') as f:
            return [r['run_id'] for r in map(json.loads, f) if r['op'] == 'add_begin']

    def stored_run_ids(self):
        """The run identifiers in the stored queue, read with the independent decoder."""
        from google.protobuf import text_format
        import cache_pb2
        state = text_format.Parse(cache_decode.decode(self.store, self.store + '.key'), cache_pb2.State())
        if not state.HasField('message_queue'):
            return []
        self.assertEqual(state.message_queue.version, 1)
        archive = state.message_queue.queue
        self.assertTrue(archive.startswith(b'22 serialization::archive 19 '), archive[:40])
        return [m.decode() for m in RUN_ID.findall(archive)]

    def wait_added(self, count):
        deadline = time.monotonic() + TIMEOUT
        while len(self.added_run_ids()) < count and time.monotonic() < deadline:
            time.sleep(0.01)
        self.assertGreaterEqual(len(self.added_run_ids()), count)

    def component_start(self, d, pid):
        info = msg('zl.AppInfo', app=APP_LINUX_SKARN, pid=pid)
        generic = info.Extensions[schema_pb.extension('zl.generic_info')]
        generic.exe_path = '/opt/zelvor/bin/skarn'
        generic.uid = 0
        engine = msg('zl.AppInfo', app=APP_VORREL, pid=77)
        vr = engine.Extensions[schema_pb.extension('zl.vr_info')]
        vr.core_engine_version = '11.21'
        vr.core_fingerprint = b'fp'
        d.send(d.message('APPINFO_NOTIFICATION', appinfo=[info, engine]))

    def test_reports_survive_kills_during_bursts(self):
        rng = random.Random(36)
        guaranteed = []  # stored, or added more than two save periods before the kill
        pid = 1000
        for round_number in range(ROUNDS):
            d = self.start(round_number == 0)
            # The new process holds what the last one stored, and the section stays stored.
            queued = self.stored_run_ids() if round_number else []
            guaranteed = list(queued)
            before = len(self.added_run_ids())
            burst = rng.randint(1, 4)
            for _ in range(burst):
                pid += 1
                self.component_start(d, pid)
            # The scan engine, a component of its own, starts its run with the first of them.
            self.wait_added(before + burst + 1)
            queued += self.added_run_ids()[before:]
            settled = rng.random() < 0.5
            if settled:
                time.sleep(2 * SAVE_PERIOD + 0.3)
                guaranteed = list(queued)
            else:
                time.sleep(rng.uniform(0, SAVE_PERIOD))
            d.kill()
            stored = self.stored_run_ids()
            self.assertEqual(stored[:len(guaranteed)], guaranteed, f'round {round_number}, settled {settled}')
            # Nothing but what was queued, in order.
            self.assertEqual(stored, queued[:len(stored)], f'round {round_number}')
        # A stop stores the queue at once.
        d = self.start(False)
        queued = self.stored_run_ids()
        before = len(self.added_run_ids())
        pid += 1
        self.component_start(d, pid)
        self.wait_added(before + 2)
        self.assertEqual(d.stop(TIMEOUT), 107)
        self.assertEqual(self.stored_run_ids(), queued + self.added_run_ids()[before:])


if __name__ == '__main__':
    unittest.main()
