#!/usr/bin/env python3
"""The job scheduler through the whole agent program: the stand-in configuration daemon
configures it, the scripted server connection hands it schedules and instant jobs and records
the job results (add_jobx) in sent.jsonl. Run tasks go through the real /bin/sh.
"""

import json
import os
import random
import re
import signal
import sys
import time
import unittest

sys.path.insert(0, os.path.join(os.environ['AGENT_SOURCE_DIR'], 'tests', 'peers'))
import schema_pb  # noqa: E402
sys.path.insert(0, os.environ['AGENT_SCHEMA_PYTHON_DIR'])
import cache_decode  # noqa: E402
from setrond_standin import StandinTestCase, make_settings  # noqa: E402

TIMEOUT = 90


def quote(text):
    """The protocol quoting of a parameter, for the printable ASCII texts of these tests."""
    if text == '':
        return '%Z'
    return text.replace('%', '%P').replace(' ', '%S')


def schedule(items):
    """items: (id, state, action {key: text or bool}, policy class, time {key: number or text})."""
    groups = []
    for job_id, state, action, policy, times in items:
        groups.append(('Job', 'State', job_id, '1', '0', str(state)))
        for key, value in action.items():
            if isinstance(value, bool):
                groups.append(('Action', key, job_id, '2', '0', '1' if value else '0'))
            else:
                groups.append(('Action', key, job_id, '0', quote(value), '0'))
        groups.append(('Time', 'Class', job_id, '0', policy, '0'))
        for key, value in times.items():
            if isinstance(value, str):
                groups.append(('Time', key, job_id, '0', quote(value), '0'))
            else:
                groups.append(('Time', key, job_id, '1', '0', str(value)))
    return ' '.join([str(len(groups))] + [' '.join(g) for g in groups])


def log_job(job_id, name, policy='at_start_job_t', state=1, **times):
    return (job_id, state, {'Class': 'log_job_t', 'Name': name, 'Log': 'hello ' + name}, policy, times)


def run_job(job_id, name, path, args, synchronous=True):
    return (job_id, 1, {'Class': 'run_job_t', 'Name': name, 'Path': path, 'Args': args, 'Synchronous': synchronous},
            'at_start_job_t', {})


class Scheduler(StandinTestCase):
    directory_prefix = 'ovagent-scheduler-'

    def setUp(self):
        super().setUp()
        self.script_dir = os.path.join(self.dir, 'script')
        os.makedirs(self.script_dir)
        os.mkfifo(os.path.join(self.script_dir, 'commands'))
        # Held open for reading and writing: writes never block and survive an agent restart.
        self.commands = os.open(os.path.join(self.script_dir, 'commands'), os.O_RDWR)
        self.settings = make_settings(self.dir)
        self.sent = os.path.join(self.script_dir, 'sent.jsonl')

    def tearDown(self):
        super().tearDown()
        os.close(self.commands)

    def start(self):
        d = self.daemon(self.settings, env={'OVAGENT_SERVER_SCRIPT': self.script_dir})
        d.start()
        d.expect_log('[Scheduler] Starting scheduling', timeout=TIMEOUT)
        return d

    def command(self, **fields):
        os.write(self.commands, (json.dumps(fields) + '\n').encode())

    def drain_commands(self):
        os.set_blocking(self.commands, False)
        try:
            while os.read(self.commands, 65536):
                pass
        except BlockingIOError:
            pass
        finally:
            os.set_blocking(self.commands, True)

    def keep_state(self, d):
        """Stored connection settings keep the state cache (and so the schedule) across restarts."""
        ov_data = schema_pb.message_class('zl.OVConnection')()
        ov_data.server = 'ov.example:2193'
        ov_data.certificate = b'not a certificate'
        d.send(d.message('CONNECT_TO_OV_REQUEST', ov_data=ov_data))
        d.expect('CONNECT_TO_OV_RESPONSE', timeout=TIMEOUT)

    def results(self):
        if not os.path.exists(self.sent):
            return []
        with open(self.sent, encoding='utf-8') as f:
            return [r for r in map(json.loads, f) if r['op'] == 'add_jobx']

    def wait_results(self, count, d):
        deadline = time.monotonic() + TIMEOUT
        while len(self.results()) < count:
            if time.monotonic() > deadline:
                self.fail(f'{len(self.results())} job results of {count}; log:\n' + d.log_text()[-4000:])
            time.sleep(0.05)
        return self.results()

    def test_jobs_report_their_results_and_the_schedule_survives_a_restart(self):
        d = self.start()
        self.keep_state(d)
        listing = os.path.join(self.dir, 'fds')
        self.command(signal='schedule', text=schedule([log_job('11', 'At start'),
                                                       log_job('12', 'Daily', 'daily_job_t', Hour=3, Minute=0)]))
        d.expect_log('[Scheduler] Scheduler: serializing scheduler jobs', timeout=TIMEOUT)

        # Instant jobs: run tasks through the shell, and refused texts.
        self.command(signal='instant_job', text=schedule([run_job('21', 'Exit', 'exit', '3')]))
        self.command(signal='instant_job', text=schedule([run_job('22', 'Killed', 'kill', '-9 $$')]))
        self.command(signal='instant_job', text=schedule([run_job('23', 'Unknown', 'no-such-command-here', '')]))
        self.command(signal='instant_job', text=schedule([run_job('24', 'Fds', 'ls', '-l /proc/$$/fd > ' + listing)]))
        self.command(signal='instant_job', text=schedule([run_job('25', 'Async', 'true', '', synchronous=False)]))
        self.command(signal='instant_job', text=schedule([log_job('26', 'One'), log_job('27', 'Two')]))
        self.command(signal='instant_job',
                     text=schedule([('28', 1, {'Class': 'mail_job_t', 'Name': 'Mail'}, 'x', {})]))
        self.command(signal='schedule', text='2 Job State 1 1 0 1')
        results = self.wait_results(5, d)
        by_id = {r['job_id']: r for r in results}
        self.assertEqual(by_id['21'], {'op': 'add_jobx', 'success': '1', 'task_name': 'Exit', 'job_id': '21',
                                       'text': 'Process exit code is #3'})
        self.assertEqual(by_id['22']['text'], 'Process exit code is #9')
        self.assertEqual(by_id['23']['text'], 'Process exit code is #127')
        self.assertEqual(by_id['24']['text'], 'Process exit code is #0')
        self.assertRegex(by_id['25']['text'], r'^Created process #[1-9][0-9]*$')
        d.expect_log('[Scheduler] Cannot execute instant job: Unexpected number of tasks', timeout=TIMEOUT)
        d.expect_log('[Scheduler] Cannot execute instant job: Unsupported task class', timeout=TIMEOUT)
        d.expect_log('[Scheduler] Schedule parse failed: invalid number of tokens', timeout=TIMEOUT)
        # No descriptor of the agent (its sockets, its files) beyond 0 to 2 reached the program;
        # the shell may keep a copy of the standard output it redirected.
        with open(listing, encoding='utf-8') as f:
            fds = f.read()
        self.assertNotIn('socket:', fds)
        self.assertNotIn(self.dir + '/var_lib_dir', fds)

        # The agent runs on and its schedule survives the restart: the start job runs then.
        self.assertEqual(d.stop(TIMEOUT), 107)
        before = len(self.results())
        d = self.start()
        results = self.wait_results(before + 1, d)
        self.assertEqual(results[-1], {'op': 'add_jobx', 'success': '1', 'task_name': 'At start', 'job_id': '11',
                                       'text': 'Success'})
        d.expect_log('[Scheduler] Sheduled log message: hello At start', timeout=TIMEOUT)
        self.assertEqual(d.stop(TIMEOUT), 107)

    def stored_start_job(self):
        """The name of the start job in the sealed cache, read without the agent's code."""
        store = os.path.join(self.settings.var_lib_dir, 'store')
        text = cache_decode.decode(store, store + '.key')
        found = re.search(r'Start (\d+-\d+)', text)
        return found.group(1) if found else None

    def test_a_killed_agent_keeps_the_last_schedule_or_the_one_before(self):
        stored = None   # the start job of the schedule in the cache before the round
        for r in range(5):
            d = self.start()
            self.assertNotIn('Cannot read cache', d.log_text())
            if r == 0:
                self.keep_state(d)
            # A burst of schedules, each with its own start job; killed somewhere in it.
            for i in range(30):
                self.command(signal='schedule', text=schedule([log_job(f'{r}-{i}', f'Start {r}-{i}')]))
            d.expect_log('[Scheduler] Scheduler: serializing scheduler jobs', timeout=TIMEOUT)
            time.sleep(random.uniform(0, 0.05))
            d.signal(signal.SIGKILL)
            d.wait_exit(TIMEOUT)
            self.drain_commands()
            accepted = d.log_text().count('[Scheduler] Scheduler: serializing scheduler jobs')
            # The last schedule the agent took, or the one before (the save it was killed in).
            allowed = {f'{r}-{accepted - 1}', f'{r}-{accepted - 2}' if accepted > 1 else stored}
            stored = self.stored_start_job()
            self.assertIn(stored, allowed, f'{accepted} schedules taken')
        # The last cache opens and its start job runs.
        before = len(self.results())
        d = self.start()
        self.assertNotIn('Cannot read cache', d.log_text())
        self.assertEqual(self.wait_results(before + 1, d)[-1]['task_name'], 'Start ' + stored)
        self.assertEqual(d.stop(TIMEOUT), 107)


if __name__ == '__main__':
    unittest.main(verbosity=2)
