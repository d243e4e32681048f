#!/usr/bin/env python3
"""The job scheduler through the whole agent program: the stand-in configuration daemon
configures it, the stand-in central server (server_support.py) hands it schedules (SCHEDULE, the
answer to the agent's GETMYSCHEDULE, asked for again after SCHEDULECHANGED) and instant jobs
(EXECUTEJOB), and receives the job results (JOBEXECUTED reports) on the wire. Run tasks go
through the real /bin/sh.
"""

import os
import random
import re
import signal
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from server_support import TIMEOUT, ServerTestCase, login_session  # noqa: E402
import cache_decode  # noqa: E402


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


def served_schedule(text):
    """The stand-in answers the agent's GETMYSCHEDULE with that schedule from here on."""
    return ('answer_with', 'GETMYSCHEDULE', None, [('line', 'SCHEDULE ' + text)])


def changed_schedule(text, notice=True):
    """SCHEDULECHANGED (unless the agent asks by itself, as at login), the agent's GETMYSCHEDULE,
    and that schedule as the answer."""
    return ([('send', 'SCHEDULECHANGED')] if notice else []) + [('await', 'GETMYSCHEDULE'),
                                                                  ('line', 'SCHEDULE ' + text)]


def instant_job(items):
    return ('line', 'EXECUTEJOB ' + schedule(items))


class Scheduler(ServerTestCase):
    directory_prefix = 'ovagent-scheduler-'

    def start(self):
        d = self.start_agent()
        d.expect_log('[Scheduler] Starting scheduling', timeout=TIMEOUT)
        return d

    def job_results(self, central, connection=None):
        """The job results the stand-in received: job id -> (success, task name, result text)."""
        results = {}
        for r in central.events('report', connection, keyword='JOBEXECUTED'):
            success, task_name, created, text, job_id = r['params']
            self.assertRegex(created, r'^[0-9]{17}$')
            results[job_id] = (success, task_name, text)
        return results

    def wait_job_results(self, central, d, ready, connection=None):
        """The job results once ready(results) holds for them."""
        deadline = time.monotonic() + TIMEOUT
        while not ready(self.job_results(central, connection)):
            if time.monotonic() > deadline:
                self.fail(f'job results {self.job_results(central, connection)}; log:\n' + d.log_text()[-4000:])
            time.sleep(0.05)
        return self.job_results(central, connection)

    def test_jobs_report_their_results_and_the_schedule_survives_a_restart(self):
        listing = os.path.join(self.dir, 'fds')
        daily = log_job('12', 'Daily', 'daily_job_t', Hour=3, Minute=0)
        orders = [
            # Instant jobs: run tasks through the shell, and refused texts.
            instant_job([run_job('21', 'Exit', 'exit', '3')]),
            instant_job([run_job('22', 'Killed', 'kill', '-9 $$')]),
            instant_job([run_job('23', 'Unknown', 'no-such-command-here', '')]),
            instant_job([run_job('24', 'Fds', 'ls', '-l /proc/$$/fd > ' + listing)]),
            instant_job([run_job('25', 'Async', 'true', '', synchronous=False)]),
            instant_job([log_job('26', 'One'), log_job('27', 'Two')]),
            instant_job([('28', 1, {'Class': 'mail_job_t', 'Name': 'Mail'}, 'x', {})]),
        ] + changed_schedule('2 Job State 1 1 0 1')
        central = self.central(
            login_session(('accept_reports',), served_schedule(schedule([log_job('11', 'At start'), daily])),
                          *self.held(orders)),
            # After the restart the server's schedule has no start job.
            login_session(('accept_reports',), served_schedule(schedule([daily]))))
        d = self.start()
        self.connect(d, central)
        d.expect_log('[Scheduler] Scheduler: serializing scheduler jobs', timeout=TIMEOUT)

        self.release()
        by_id = self.wait_job_results(central, d, lambda results: len(results) >= 5)
        self.assertEqual(by_id['21'], ('1', 'Exit', 'Process exit code is #3'))
        self.assertEqual(by_id['22'][2], 'Process exit code is #9')
        self.assertEqual(by_id['23'][2], 'Process exit code is #127')
        self.assertEqual(by_id['24'][2], 'Process exit code is #0')
        self.assertRegex(by_id['25'][2], r'^Created process #[1-9][0-9]*$')
        d.expect_log('[Scheduler] Cannot execute instant job: Unexpected number of tasks', timeout=TIMEOUT)
        d.expect_log('[Scheduler] Cannot execute instant job: Unsupported task class', timeout=TIMEOUT)
        d.expect_log('[Scheduler] Schedule parse failed: invalid number of tokens', timeout=TIMEOUT)
        # No descriptor of the agent (its sockets, its files) beyond 0 to 2 reached the program;
        # the shell may keep a copy of the standard output it redirected.
        with open(listing, encoding='utf-8') as f:
            fds = f.read()
        self.assertNotIn('socket:', fds)
        self.assertNotIn(self.dir + '/var_lib_dir', fds)

        # The agent runs on and its schedule survives the restart: the start job runs then, and
        # its result reaches the server the agent connects to from its stored settings.
        self.assertEqual(d.stop(TIMEOUT), 107)
        d = self.start()
        results = self.wait_job_results(central, d, lambda results: '11' in results, connection=1)
        self.assertEqual(results['11'], ('1', 'At start', 'Success'))
        d.expect_log('[Scheduler] Sheduled log message: hello At start', timeout=TIMEOUT)
        self.assertEqual(d.stop(TIMEOUT), 107)

    def stored_start_job(self):
        """The name of the start job in the sealed cache, read without the agent's code."""
        store = os.path.join(self.settings.var_lib_dir, 'store')
        text = cache_decode.decode(store, store + '.key')
        found = re.search(r'Start (\d+-\d+)', text)
        return found.group(1) if found else None

    def test_a_killed_agent_keeps_the_last_schedule_or_the_one_before(self):
        rounds, burst = 5, 30
        scenarios = []
        for r in range(rounds):
            # A burst of schedules, each with its own start job; the first answers the agent's
            # request at login.
            steps = []
            for i in range(burst):
                steps += changed_schedule(schedule([log_job(f'{r}-{i}', f'Start {r}-{i}')]), notice=i > 0)
            scenarios.append(login_session(('accept_reports',), *steps))
        scenarios.append(login_session(('accept_reports',), served_schedule(
            schedule([log_job('99', 'Daily', 'daily_job_t', Hour=3, Minute=0)]))))
        central = self.central(*scenarios)
        stored = None   # the start job of the schedule in the cache before the round
        for r in range(rounds):
            d = self.start()
            self.assertNotIn('Cannot read cache', d.log_text())
            if r == 0:
                # Later rounds connect from the stored settings.
                self.connect(d, central)
            # Killed somewhere in the burst.
            d.expect_log('[Scheduler] Scheduler: serializing scheduler jobs', timeout=TIMEOUT)
            time.sleep(random.uniform(0, 0.05))
            d.signal(signal.SIGKILL)
            d.wait_exit(TIMEOUT)
            accepted = d.log_text().count('[Scheduler] Scheduler: serializing scheduler jobs')
            # The last schedule the agent took, or the one before (the save it was killed in).
            allowed = {f'{r}-{accepted - 1}', f'{r}-{accepted - 2}' if accepted > 1 else stored}
            stored = self.stored_start_job()
            self.assertIn(stored, allowed, f'{accepted} schedules taken')
        # The last cache opens and its start job runs.
        d = self.start()
        self.assertNotIn('Cannot read cache', d.log_text())
        results = self.wait_job_results(central, d, lambda results: stored in results, connection=rounds)
        self.assertEqual(results[stored][1], 'Start ' + stored)
        self.assertEqual(d.stop(TIMEOUT), 107)


if __name__ == '__main__':
    unittest.main(verbosity=2)
