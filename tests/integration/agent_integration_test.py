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
import time
import unittest

sys.path.insert(0, os.path.join(os.environ['AGENT_SOURCE_DIR'], 'tests', 'peers'))
import schema_pb  # noqa: E402
from setrond_standin import StandinTestCase, frame, make_settings  # noqa: E402

AGENT = os.environ['AGENT_BINARY']
SCHEMA_DIR = os.environ['AGENT_SCHEMA_PYTHON_DIR']
DECODER = os.path.join(os.environ['AGENT_SOURCE_DIR'], 'tests', 'peers', 'cache_decode.py')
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


class AgentTestCase(StandinTestCase):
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

    def test_sigterm_waits_in_the_kernel_until_the_loop_reads_it(self):
        # Every thread of the agent holds SIGHUP and SIGTERM blocked: a signal sent at any moment
        # of the start waits in the kernel for the event loop's read, never in a handler's hands.
        # Sent while the agent is stopped, it is read once it goes on.
        d = self.daemon(settings=None)
        d.start()
        d.expect('GET_CONFIG_REQUEST', timeout=TIMEOUT)
        wanted = (1 << (signal.SIGHUP - 1)) | (1 << (signal.SIGTERM - 1))
        for task in os.listdir(f'/proc/{d.pid}/task'):
            with open(f'/proc/{d.pid}/task/{task}/status') as f:
                fields = dict(line.split(':', 1) for line in f.read().splitlines() if ':' in line)
            self.assertEqual(int(fields['SigBlk'], 16) & wanted, wanted, task)
        d.signal(signal.SIGSTOP)
        d.signal(signal.SIGTERM)
        d.signal(signal.SIGCONT)
        self.assertEqual(d.wait_exit(TIMEOUT), 107)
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
        self.assertNotIn('station-login', log)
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
        self.assertIn('Invalid remote address of a threat: not-an-address', log)
        self.assertIn('Cannot find corresponding update request', log)
        self.assertIn('Cannot find corresponding PARSE_INI request', log)


def decode_store(path):
    """The state file as the independent decoder shows it (key file beside the store)."""
    r = subprocess.run([sys.executable, DECODER, SCHEMA_DIR, path], capture_output=True, timeout=TIMEOUT)
    return r.returncode, r.stdout.decode()


def reseal_store(path, change):
    """Opens the state file with its key, lets change() edit the State and seals it again with a
    fresh nonce, as the agent would."""
    from cryptography.hazmat.primitives.ciphers.aead import AESGCM
    import cache_pb2
    with open(path + '.key', 'rb') as f:
        key = f.read()
    with open(path, 'rb') as f:
        container = cache_pb2.Container.FromString(f.read())
    metadata = cache_pb2.Metadata.FromString(container.metadata)
    state = cache_pb2.State.FromString(AESGCM(key).decrypt(metadata.nonce, container.payload, container.metadata))
    change(state)
    metadata.nonce = os.urandom(12)
    container.metadata = metadata.SerializeToString()
    container.payload = AESGCM(key).encrypt(metadata.nonce, state.SerializeToString(), container.metadata)
    with open(path, 'wb') as f:
        f.write(container.SerializeToString())


class StateCache(AgentTestCase):
    def store_path(self):
        return os.path.join(self.dir, 'var_lib_dir', 'store')

    def run_until_published(self, count=1):
        """Starts the agent, waits for its count-th MY_INFO_NOTIFICATION, stops it; returns the
        daemon and that notification."""
        d = self.daemon()
        d.start()
        note = d.expect('MY_INFO_NOTIFICATION', timeout=TIMEOUT, count=count)
        self.assertEqual(d.stop(TIMEOUT), 107)
        return d, note

    def test_store_is_sealed_with_mode_0600_and_holds_my_info(self):
        d, note = self.run_until_published()
        self.assertEqual(note.config_revision, 1)
        self.assertFalse(note.info.HasField('accepted_by_server'))
        path = self.store_path()
        for p in (path, path + '.key'):
            self.assertEqual(stat.S_IMODE(os.lstat(p).st_mode), 0o600, p)
            self.assertTrue(stat.S_ISREG(os.lstat(p).st_mode), p)
        status, text = decode_store(path)
        self.assertEqual(status, 0, text)
        self.assertIn('my_info {', text)
        self.assertIn('state: STANDALONE', text)
        # Nothing of the state appears in clear in the file.
        with open(path, 'rb') as f:
            self.assertNotIn(b'STANDALONE', f.read())

    def test_persisted_state_is_published_after_a_restart(self):
        self.run_until_published()

        def accepted(state):
            state.my_info.version = 1
            state.my_info.state = state.my_info.ACCEPTED
            state.my_info.server = 'server.example:2193'
            # A station without connection settings starts standalone with a cleared state.
            state.connection_settings.version = 1
            state.connection_settings.server = 'server.example:2193'
        reseal_store(self.store_path(), accepted)
        d, note = self.run_until_published()
        self.assertEqual(note.info.accepted_by_server, 'server.example:2193')
        self.assertNotIn('Damaged cache file kept as', d.log_text())
        status, text = decode_store(self.store_path())
        self.assertEqual(status, 0, text)
        self.assertIn('server: "server.example:2193"', text)

    def test_damaged_store_is_kept_aside_and_the_agent_starts_empty(self):
        self.run_until_published()

        def accepted(state):
            state.my_info.version = 1
            state.my_info.state = state.my_info.ACCEPTED
            state.my_info.server = 'server.example:2193'
        path = self.store_path()
        reseal_store(path, accepted)
        with open(path, 'rb') as f:
            sealed = f.read()
        flipped = bytearray(sealed)
        flipped[-1] ^= 0x01
        for name, damaged in (('truncated', sealed[:len(sealed) // 2]), ('corrupted', bytes(flipped))):
            with self.subTest(case=name):
                for old in os.listdir(os.path.dirname(path)):
                    if old.startswith('store.damaged-'):
                        os.unlink(os.path.join(os.path.dirname(path), old))
                with open(path, 'wb') as f:
                    f.write(damaged)
                d, note = self.run_until_published()
                log = d.log_text()
                self.assertIn('Damaged cache file kept as', log)
                self.assertIn('Starting in standalone mode', log)
                # The stale state is gone: nothing is published as accepted.
                self.assertFalse(note.info.HasField('accepted_by_server'))
                kept = [n for n in os.listdir(os.path.dirname(path)) if n.startswith('store.damaged-')]
                self.assertEqual(len(kept), 1)
                with open(os.path.join(os.path.dirname(path), kept[0]), 'rb') as f:
                    self.assertEqual(f.read(), damaged)
                status, text = decode_store(path)
                self.assertEqual(status, 0, text)
                self.assertIn('state: STANDALONE', text)
                self.assertNotIn('server.example', text)


class MyInfo(AgentTestCase):
    def test_notification_follows_each_new_revision(self):
        d = self.daemon()
        d.start()
        first = d.expect('MY_INFO_NOTIFICATION', timeout=TIMEOUT)
        self.assertEqual(first.config_revision, 1)
        mode = first.info.DESCRIPTOR.fields_by_name['config_mode'].enum_type
        self.assertEqual(mode.values_by_number[first.info.config_mode].name, 'CONFIG_MODE_SPECIFIED')
        sent = time.monotonic()
        d.send_config(revision=2)
        second = d.expect('MY_INFO_NOTIFICATION', timeout=TIMEOUT, count=2)
        self.assertEqual(second.config_revision, 2)
        # Published after a delay, never at once (a lower bound only).
        self.assertGreaterEqual(d.received_times[d.received.index(second)] - sent, 0.2)
        # The same revision again changes nothing and publishes nothing.
        d.send_config(revision=2)
        self.round_trip(d, 1)
        self.assertEqual(d.stop(TIMEOUT), 107)
        self.assertEqual(d.count('MY_INFO_NOTIFICATION'), 2)

    def test_burst_of_revisions_is_published_once(self):
        d = self.daemon()
        d.start()
        d.expect('MY_INFO_NOTIFICATION', timeout=TIMEOUT)
        before = d.count('MY_INFO_NOTIFICATION')
        burst = b''.join(frame(d.message('GET_CONFIG_RESPONSE', config_revision=r, config=d.settings)
                               .SerializeToString()) for r in range(2, 7))
        d.send_raw(burst)
        count = before
        while True:
            count += 1
            note = d.expect('MY_INFO_NOTIFICATION', timeout=TIMEOUT, count=count)
            if note.config_revision == 6:
                break
        # Five revisions in one burst are not published one by one.
        self.assertLessEqual(count - before, 2)
        self.round_trip(d, 1)
        self.assertEqual(d.stop(TIMEOUT), 107)
        self.assertEqual(d.log_text().count('Starting reconfiguration'), 6)


if __name__ == '__main__':
    unittest.main(verbosity=2)
