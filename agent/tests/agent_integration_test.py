#!/usr/bin/env python3
"""The agent program under the stand-in configuration daemon.

Run by ctest with AGENT_BINARY (the agent program), AGENT_SOURCE_DIR and
AGENT_SCHEMA_PYTHON_DIR set. Every wait is for an event (a frame, a log line, the exit) with a
generous time-out, so that a loaded machine only makes the tests slower.
"""

import json
import os
import signal
import stat
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.join(os.environ['AGENT_SOURCE_DIR'], 'tests', 'peers'))
import schema_pb  # noqa: E402
from setrond_standin import Standin, frame, make_settings  # noqa: E402

AGENT = os.environ['AGENT_BINARY']
VERSION = os.environ.get('AGENT_VERSION_TEXT', '')
TIMEOUT = 90


def run_plain(args, env_extra=None):
    env = dict(os.environ)
    env.pop('COM_ZELVOR_MONITOR', None)
    env.update(env_extra or {})
    return subprocess.run([AGENT] + args, env=env, capture_output=True, timeout=TIMEOUT)


def lexmap(*pairs):
    m = schema_pb.message_class('zl.LexMap')()
    for key, value in pairs:
        option = m.option.add()
        option.key = key
        option.value.item.append(value)
    return m


class AgentTestCase(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory(prefix='ovagent-test-')
        self.dir = self.tmp.name
        self.daemons = []

    def tearDown(self):
        for d in self.daemons:
            d.__exit__(None, None, None)
        self.tmp.cleanup()

    def daemon(self, settings='default', **kwargs):
        if settings == 'default':
            settings = make_settings(self.dir)
        d = Standin(AGENT, settings, **kwargs)
        self.daemons.append(d)
        return d

    def round_trip(self, d, count):
        """Sends PUT_OV_CONFIG_REQUEST and waits for the count-th answer: every message sent
        before it has been handled by then."""
        d.send(d.message('PUT_OV_CONFIG_REQUEST', lexmap=lexmap(('Key', 'value'))))
        d.expect('PUT_OV_CONFIG_RESPONSE', timeout=TIMEOUT, count=count)


class CommandLine(AgentTestCase):
    def test_standalone_refusal(self):
        r = run_plain([])
        self.assertEqual(r.returncode, 1)
        self.assertEqual(r.stdout.decode(), 'Cannot run standalone. See zelvor-ovagent(1) for details.\n')

    def test_version_and_help(self):
        r = run_plain(['--version'])
        self.assertEqual(r.returncode, 0)
        self.assertEqual(r.stdout.decode(), f'zelvor-ovagent {VERSION}\n')
        r = run_plain(['-h'])
        self.assertEqual(r.returncode, 0)
        self.assertIn('Command line options', r.stdout.decode())

    def test_dump_app_info(self):
        r = run_plain(['--dump-app-info'])
        self.assertEqual(r.returncode, 0)
        self.assertIsInstance(json.loads(r.stdout.decode()), dict)

    def test_bad_descriptor_texts(self):
        for text in ('', ' 7', '7 ', '7x', '+', '--7', '+-7', '2147483648', 'abc'):
            with self.subTest(text=text):
                r = run_plain([], {'COM_ZELVOR_MONITOR': text})
                self.assertEqual(r.returncode, 125)
                err = r.stderr.decode()
                self.assertIn('OVAgent ', err)
                self.assertIn('Exit with status 125 (Unexpected error)', err)

    def test_descriptor_that_cannot_be_adopted(self):
        for text in ('-5', '2147483647'):
            with self.subTest(text=text):
                r = run_plain([], {'COM_ZELVOR_MONITOR': text})
                self.assertEqual(r.returncode, 125)
                self.assertIn('assign', r.stderr.decode())


class StartUp(AgentTestCase):
    def test_first_frame_is_get_config_request(self):
        for fd_text in ('{fd}', '+{fd}', '00{fd}'):
            with self.subTest(fd_text=fd_text):
                self.check_first_frame(fd_text)

    def check_first_frame(self, fd_text):
        d = self.daemon(settings=None)
        d.start(fd_text=fd_text)
        first = d.expect('GET_CONFIG_REQUEST', timeout=TIMEOUT)
        self.assertEqual(d.received[0], first)
        d.send_config(revision=1, settings=make_settings(self.dir))
        d.expect_log('Starting reconfiguration', timeout=TIMEOUT)
        self.assertEqual(d.stop(TIMEOUT), 107)
        log = d.log_text()
        self.assertIn('First GET_CONFIG_REQUEST sent', log)
        self.assertIn('First GET_CONFIG_RESPONSE received', log)

    def test_early_message_is_handled_after_the_first_response(self):
        d = self.daemon(settings=None)
        d.start()
        d.expect('GET_CONFIG_REQUEST', timeout=TIMEOUT)
        d.send(d.message('PUT_OV_CONFIG_REQUEST', lexmap=lexmap(('Early', '1'))))
        d.send(d.message('APPINFO_NOTIFICATION'))
        d.send_config(revision=3, settings=make_settings(self.dir, debug_ipc=True))
        d.expect('PUT_OV_CONFIG_RESPONSE', timeout=TIMEOUT)
        self.assertEqual(d.stop(TIMEOUT), 107)
        log = d.stderr_lines
        index = {text: next(i for i, line in enumerate(log) if text in line)
                 for text in ('First GET_CONFIG_RESPONSE received', 'Starting reconfiguration',
                              'Processing of PUT_OV_CONFIG_REQUEST', 'Processing of APPINFO_NOTIFICATION')}
        self.assertLess(index['First GET_CONFIG_RESPONSE received'], index['Starting reconfiguration'])
        self.assertLess(index['Starting reconfiguration'], index['Processing of PUT_OV_CONFIG_REQUEST'])
        self.assertLess(index['Processing of PUT_OV_CONFIG_REQUEST'], index['Processing of APPINFO_NOTIFICATION'])

    def test_same_revision_causes_no_pass_and_sighup_asks_again(self):
        d = self.daemon()
        d.start()
        d.expect('GET_CONFIG_REQUEST', timeout=TIMEOUT)
        self.round_trip(d, 1)
        d.send_config(revision=1)
        self.round_trip(d, 2)
        d.signal(signal.SIGHUP)
        d.expect('GET_CONFIG_REQUEST', timeout=TIMEOUT, count=2)  # answered with revision 1 again
        d.expect_log('SIGHUP received, config will be ordered from Setrond', timeout=TIMEOUT)
        self.round_trip(d, 3)
        d.send_config(revision=2)
        self.round_trip(d, 4)
        self.assertEqual(d.stop(TIMEOUT), 107)
        self.assertEqual(d.log_text().count('Starting reconfiguration'), 2)
        # Once configured, a second request does not claim to be the first.
        self.assertEqual(d.log_text().count('First GET_CONFIG_REQUEST sent'), 1)

    def test_log_file_is_created_with_mode_0600(self):
        path = os.path.join(self.dir, 'agent.log')
        d = self.daemon(settings=make_settings(self.dir, log=path))
        d.start()
        self.round_trip(d, 1)
        self.assertEqual(stat.S_IMODE(os.stat(path).st_mode), 0o600)
        self.assertEqual(d.stop(TIMEOUT), 107)
        with open(path, encoding='utf-8') as f:
            text = f.read()
        self.assertIn('OVAgent ', text)           # buffered before the sink existed
        self.assertIn('Starting reconfiguration', text)
        self.assertIn('Exit with status 107 (Process terminated by signal)', text)


class Fallback(AgentTestCase):
    def test_unopenable_sink_leads_to_the_fallback(self):
        fallback = make_settings(self.dir)
        settings = make_settings(self.dir, log=os.path.join(self.dir, 'missing', 'agent.log'), fallback=fallback)
        d = self.daemon(settings=settings)
        d.start()
        self.round_trip(d, 1)
        self.assertEqual(d.stop(TIMEOUT), 107)
        log = d.log_text()
        self.assertIn('Cannot apply specified configuration: ', log)
        self.assertIn('Cannot create log', log)
        self.assertIn('Reset to default configuration...', log)
        self.assertIn('fallback:', log)

    def test_failing_fallback_exits_102(self):
        bad = os.path.join(self.dir, 'missing', 'agent.log')
        fallback = make_settings(self.dir, log=bad)
        settings = make_settings(self.dir, log=bad, fallback=fallback)
        d = self.daemon(settings=settings)
        d.start()
        self.assertEqual(d.wait_exit(TIMEOUT), 102)
        log = d.log_text()
        self.assertEqual(log.count('Cannot apply specified configuration: '), 2)
        self.assertIn('Exit with status 102 (Invalid configuration)', log)

    def test_missing_fallback_part_uses_empty_settings(self):
        # Without a fallback part the default (empty) settings are applied: their sink is syslog
        # (seen here through the extra log descriptor), and they name no variable-data
        # directory, so this pass fails too.
        settings = make_settings(self.dir, log=os.path.join(self.dir, 'missing', 'agent.log'))
        d = self.daemon(settings=settings, env={'COM_ZELVOR_ADD_LOG_PIPE': '2'})
        d.start()
        self.assertEqual(d.wait_exit(TIMEOUT), 102)
        log = d.log_text()
        self.assertIn('Reset to default configuration...', log)
        self.assertNotIn('fallback:', log)
        self.assertEqual(log.count('Cannot apply specified configuration: '), 2)
        self.assertIn('Exit with status 102 (Invalid configuration)', log)


class Stopping(AgentTestCase):
    def test_sigterm_exits_107(self):
        d = self.daemon()
        d.start()
        self.round_trip(d, 1)
        self.assertEqual(d.stop(TIMEOUT), 107)
        log = d.log_text()
        self.assertIn('Termination signal received, exiting...', log)
        self.assertIn('Exit with status 107 (Process terminated by signal)', log)

    def test_sigterm_before_configuration_exits_107(self):
        d = self.daemon(settings=None)
        d.start()
        d.expect('GET_CONFIG_REQUEST', timeout=TIMEOUT)
        self.assertEqual(d.stop(TIMEOUT), 107)
        self.assertIn('Exit with status 107 (Process terminated by signal)', d.log_text())

    def test_closed_socket_exits_1(self):
        d = self.daemon()
        d.start()
        self.round_trip(d, 1)
        d.close_link()
        self.assertEqual(d.wait_exit(TIMEOUT), 1)
        log = d.log_text()
        self.assertIn('[Setrond link] Communication error: ', log)
        self.assertIn('Exit with status 1 (Error on monitor channel)', log)

    def test_bad_messages_exit_1(self):
        cases = {
            'garbage': frame(b'\xff\xff\xff'),
            'zero length': b'\x00\x00\x00\x00',
            'too long': b'\x01\x00\x00\x04',
            'revision 0': None,
            'no settings': None,
            'device event': None,
            'quarrox answer without request': None,
        }
        for name, raw in cases.items():
            with self.subTest(case=name):
                d = self.daemon()
                d.start()
                self.round_trip(d, 1)
                if raw is not None:
                    d.send_raw(raw)
                elif name == 'revision 0':
                    d.send(d.message('GET_CONFIG_RESPONSE', config_revision=0, config=d.settings))
                elif name == 'no settings':
                    d.send(d.message('GET_CONFIG_RESPONSE', config_revision=5))
                elif name == 'device event':
                    d.send(d.message('DEVICE_EVENT_NOTIFICATION'))
                else:
                    d.send(d.message('GET_QUARROX_RESPONSE', socket_path='/x'))
                self.assertEqual(d.wait_exit(TIMEOUT), 1)
                self.assertIn('Exit with status 1 (Error on monitor channel)', d.log_text())


class Messages(AgentTestCase):
    def test_debug_ipc_dumps_hide_secrets(self):
        d = self.daemon(settings=make_settings(self.dir, debug_ipc=True))
        d.start()
        self.round_trip(d, 1)
        connection = schema_pb.message_class('zl.OVConnection')()
        connection.server = 'server.example:2193'
        connection.login = 'station-login'
        connection.password = 'connection-secret-1'
        d.send(d.message('CONNECT_TO_OV_REQUEST', ov_data=connection))
        answer = d.expect('CONNECT_TO_OV_RESPONSE', timeout=TIMEOUT)
        d.send(d.message('PUT_OV_CONFIG_REQUEST',
                         lexmap=lexmap(('ProxyPassword', 'option-secret-2'), ('ProxyUser', 'visible-user'))))
        d.expect('PUT_OV_CONFIG_RESPONSE', timeout=TIMEOUT, count=2)
        self.assertEqual(d.stop(TIMEOUT), 107)
        log = d.log_text()
        self.assertIn('Message received: [', log)
        self.assertIn('Message will be sent: [', log)
        self.assertIn('station-login', log)
        self.assertIn('visible-user', log)
        self.assertNotIn('connection-secret-1', log)
        self.assertNotIn('option-secret-2', log)
        # The connector of this build refuses to connect, and says so.
        self.assertTrue(answer.HasField('error'))

    def test_notifications_and_answers_keep_the_agent_running(self):
        d = self.daemon(settings=make_settings(self.dir, debug_ipc=True))
        d.start()
        self.round_trip(d, 1)
        threat = schema_pb.message_class('zl.FileThreat')()
        threat.detection_time = 1
        threat.who.ip = 'not-an-address'
        event = threat.history.add()
        event.event = 1
        event.event_time = 2
        event.origin = 3
        event.origin_pid = 4
        d.send(d.message('THREATS_NOTIFICATION', threat=[threat]))
        for tag in ('STAT_NOTIFICATION', 'INCIDENTS_NOTIFICATION', 'UPDATE_NOTIFICATION',
                    'INSTALL_UPDATES_RESPONSE', 'PARSE_INI_RESPONSE', 'DISCONNECT_FROM_OV_REQUEST'):
            d.send(d.message(tag))
        d.expect('DISCONNECT_FROM_OV_RESPONSE', timeout=TIMEOUT)
        self.round_trip(d, 2)
        self.assertEqual(d.stop(TIMEOUT), 107)
        log = d.log_text()
        self.assertIn('[Setrond link] Remote user IP: ', log)
        self.assertIn('Cannot find corresponding update request', log)
        self.assertIn('Cannot find corresponding PARSE_INI request', log)


if __name__ == '__main__':
    unittest.main(verbosity=2)
