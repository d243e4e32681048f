#!/usr/bin/env python3
"""The agent program as a hostile or unlucky host treats it: log readers that go away, a full
disk, state files planted or linked by others, secrets at debug level, huge frames, an inherited
link and bursts of configuration changes. The secrets at debug level come through a real login to
the stand-in central server (server_support.py) and a configuration section it sends.

Run by ctest with AGENT_BINARY, AGENT_SOURCE_DIR, AGENT_SCHEMA_PYTHON_DIR and CENTRAL_SIGN_TOOL
set. The full disk is a small tmpfs in a mount namespace of the agent's own (skipped where one
cannot be made; under CI=true that fails); the other user is uid 65534. Every wait is for an
event with a generous time-out.
"""

import errno
import os
import shlex
import shutil
import signal
import socket
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from server_support import (PASSWORD, STATION, ServerTestCase, announce_runs, config_answer,  # noqa: E402
                            login_session, memory_bytes, send_threat, under_sanitizer)
import cache_decode  # noqa: E402
import schema_pb  # noqa: E402
from setrond_standin import frame, make_settings  # noqa: E402
from local_link import delimited  # noqa: E402
from mount_namespace import namespace_program  # noqa: E402


def copy_state(source, target):
    """Copies a running agent's state folder: a save may be under way, and its temporary file
    comes and goes; the state is what the save renames into place."""
    shutil.copytree(source, target, ignore=shutil.ignore_patterns('.*.tmp'))


TIMEOUT = 90
UNIX_AGENT = 39   # the server's code of the unix agent section
OTHER_UID = 65534


def lexmap(*pairs):
    m = schema_pb.message_class('zl.LexMap')()
    for key, value in pairs:
        option = m.option.add()
        option.key = key
        option.value.item.append(value)
    return m


def state_of(store):
    """The State in a store as the independent decoder reads it (key file beside it)."""
    from google.protobuf import text_format
    import cache_pb2
    return text_format.Parse(cache_decode.decode(store, store + '.key'), cache_pb2.State())


class RobustnessTestCase(ServerTestCase):
    directory_prefix = 'ovagent-robust-'

    def start(self, settings='default', **kwargs):
        d = self.daemon(settings, **kwargs)
        d.start()
        d.expect('GET_CONFIG_REQUEST', timeout=TIMEOUT)
        return d

    def put(self, d, *pairs):
        """One PUT_OV_CONFIG_REQUEST and its answer; every message sent before it is handled then."""
        count = d.count('PUT_OV_CONFIG_RESPONSE') + 1
        d.send(d.message('PUT_OV_CONFIG_REQUEST', lexmap=lexmap(*(pairs or [('Key', 'value')]))))
        return d.expect('PUT_OV_CONFIG_RESPONSE', timeout=TIMEOUT, count=count)

    def silent_server(self):
        """A loopback address nobody answers at, without a name to look up: a port bound for the
        test's time and never listened on, so every connection to it is refused."""
        holder = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.addCleanup(holder.close)
        holder.bind(('127.0.0.1', 0))
        return '127.0.0.1:%d' % holder.getsockname()[1]

    def name_server(self, d, server):
        """Connection settings naming the server: the agent stores them."""
        ov_data = schema_pb.message_class('zl.OVConnection')()
        ov_data.server = server
        ov_data.certificate = b'not a certificate'
        count = d.count('CONNECT_TO_OV_RESPONSE') + 1
        d.send(d.message('CONNECT_TO_OV_REQUEST', ov_data=ov_data))
        answer = d.expect('CONNECT_TO_OV_RESPONSE', timeout=TIMEOUT, count=count)
        self.assertFalse(answer.HasField('error'), answer)


class ClosedLogReaders(RobustnessTestCase):
    def test_a_gone_log_reader_is_a_failed_write(self):
        for case in ('extra log pipe', 'standard error'):
            with self.subTest(case):
                reader, writer = os.pipe()
                os.close(reader)
                if case == 'extra log pipe':
                    settings = make_settings(self.dir, log=os.path.join(self.dir, 'agent.log'))
                    d = self.daemon(settings, env={'COM_ZELVOR_ADD_LOG_PIPE': str(writer)}, pass_fds=[writer])
                else:
                    d = self.daemon(stderr=writer)
                d.start()
                os.close(writer)
                d.expect('GET_CONFIG_REQUEST', timeout=TIMEOUT)
                self.put(d)
                self.put(d)
                self.assertEqual(d.stop(TIMEOUT), 107)


class FullDisk(RobustnessTestCase):
    """var_lib_dir is a 1 MiB tmpfs in the agent's own mount namespace; the test reaches it
    through /proc/PID/root and fills it with a file of its own."""

    # The agent's mounts, from what each start sets in its environment.
    MOUNTS = ['mount -t tmpfs -o size=1m,mode=0755 ovagent-full "$OVAGENT_VAR"',
              'if [ -n "$OVAGENT_SEED" ]; then cp -a "$OVAGENT_SEED"/. "$OVAGENT_VAR"/; fi',
              'if [ -n "$OVAGENT_FILL" ]; then dd if=/dev/zero of="$OVAGENT_VAR/filler" bs=4k 2>/dev/null || true; fi']

    def setUp(self):
        super().setUp()
        self.agent_program = namespace_program(self, os.path.join(self.dir, 'in-namespace'), self.MOUNTS,
                                               'no mount namespace with a tmpfs',
                                               probe=['mount -t tmpfs -o size=64k probe ' + shlex.quote(self.dir)])

    def agent(self, settings, seed='', fill=''):
        env = {'OVAGENT_VAR': settings.var_lib_dir, 'OVAGENT_SEED': seed, 'OVAGENT_FILL': fill}
        d = self.daemon(settings, env=env)
        d.start()
        d.expect('GET_CONFIG_REQUEST', timeout=TIMEOUT)
        return d

    def inside(self, d, path):
        return f'/proc/{d.pid}/root' + path

    def fill(self, path):
        with open(path, 'wb') as f:
            try:
                while True:
                    f.write(b'\0' * 65536)
                    f.flush()
            except OSError as e:
                self.assertEqual(e.errno, errno.ENOSPC)

    def test_failed_saves_are_answered_and_the_agent_keeps_its_state(self):
        settings = make_settings(self.dir)
        var = settings.var_lib_dir
        seed = os.path.join(self.dir, 'seed')

        # The disk fills while the agent runs: the change is refused, the agent stays.
        server = self.silent_server()
        d = self.agent(settings)
        self.assertFalse(self.put(d).HasField('error'))
        self.name_server(d, server)
        self.fill(self.inside(d, var + '/filler'))
        answer = self.put(d, ('Refused', 'yes'))
        self.assertTrue(answer.HasField('error'), answer)
        self.assertIn('No space left on device', answer.error.what)
        # Standard error is read on its own thread: the line may come after the answer.
        d.expect_log('Cannot save the configuration change', timeout=TIMEOUT)
        self.assertEqual(d.log_text().count('Cannot save the configuration change'), 1)
        # Space again: the next change writes what was kept in memory.
        os.unlink(self.inside(d, var + '/filler'))
        self.assertFalse(self.put(d, ('Accepted', 'yes')).HasField('error'))
        copy_state(self.inside(d, var), seed)
        self.assertEqual(d.stop(TIMEOUT), 107)
        self.assertEqual(state_of(os.path.join(seed, 'store')).connection_settings.server, server)

        # Restarted on a disk that is still full: it starts with what it loaded.
        d = self.agent(settings, seed=seed, fill='yes')
        self.assertTrue(self.put(d).HasField('error'))
        d.expect_log('Starting connection to: ' + server, timeout=TIMEOUT)
        self.assertEqual(d.stop(TIMEOUT), 107)


    def test_a_restart_on_a_full_disk_keeps_running_and_answering(self):
        settings = make_settings(self.dir)
        var = settings.var_lib_dir
        seed = os.path.join(self.dir, 'seed')
        central = self.central(login_session(), login_session(('pause', 1), ('close',)), linger=TIMEOUT)
        other = self.central(login_session(), linger=TIMEOUT)

        # A first run stores the settings of a server it logged in at.
        d = self.agent(settings)
        self.connect(d, central)
        central.wait_event('login', connection=0)
        copy_state(self.inside(d, var), seed)
        self.assertEqual(d.stop(TIMEOUT), 107)

        # Restarted on a full disk: the saves of the start and of the server's events fail and
        # are logged; the agent logs in from what it loaded.
        d = self.agent(settings, seed=seed, fill='yes')
        central.wait_event('login', connection=1)
        d.expect_log('Cannot save the agent state: ', timeout=TIMEOUT)
        self.assertIn('No space left on device', d.log_text())
        central.wait_event('closed', connection=1)
        d.expect_log('[Connector] Will try to reconnect after: ', timeout=TIMEOUT)
        self.assertTrue(self.put(d).HasField('error'))
        # A connect request is answered with the failure and connects all the same.
        ov_data = schema_pb.message_class('zl.OVConnection')()
        ov_data.server = other.address
        ov_data.certificate = other.certificate()
        ov_data.login = STATION
        ov_data.password = PASSWORD
        d.send(d.message('CONNECT_TO_OV_REQUEST', ov_data=ov_data))
        answer = d.expect('CONNECT_TO_OV_RESPONSE', timeout=TIMEOUT)
        self.assertTrue(answer.HasField('error'), answer)
        self.assertIn('No space left on device', answer.error.what)
        other.wait_event('login', connection=0)

        # Space again: the next save writes the settings kept in memory.
        os.unlink(self.inside(d, var + '/filler'))
        self.assertFalse(self.put(d).HasField('error'))
        stored = os.path.join(self.dir, 'stored')
        copy_state(self.inside(d, var), stored)
        self.assertEqual(state_of(os.path.join(stored, 'store')).connection_settings.server, other.address)
        # Full again: a disconnect request is still answered.
        self.fill(self.inside(d, var + '/filler'))
        d.send(d.message('DISCONNECT_FROM_OV_REQUEST'))
        d.expect('DISCONNECT_FROM_OV_RESPONSE', timeout=TIMEOUT)
        self.assertEqual(d.stop(TIMEOUT), 107)

    def test_reports_queued_on_a_full_disk_are_stored_once_there_is_space(self):
        settings = make_settings(self.dir)
        var = settings.var_lib_dir
        objects = ['/srv/full/%03d' % n for n in range(3)]
        # No server: the threats wait in the queue, whose saves fail on the full disk.
        d = self.agent(settings)
        self.put(d)
        announce_runs(d)
        self.fill(self.inside(d, var + '/filler'))
        for path in objects:
            send_threat(d, path)
        failed = d.expect_log('Cannot store message queues to cache: ', timeout=TIMEOUT)
        self.assertIn('No space left on device', failed)
        # The store tries again by itself while the disk is full, one Warning each time.
        retried = d.expect_log('Cannot save the agent state, trying again in ', timeout=TIMEOUT)
        self.assertTrue(retried.startswith('Warning: '), retried)
        self.assertIn('No space left on device', retried)

        # Space again, and nothing else happens: the next retry stores the reports, and a power
        # cut from then on loses none of them.
        os.unlink(self.inside(d, var + '/filler'))
        d.expect_log('Saved the agent state again after failed writes: ', timeout=TIMEOUT)
        stored = os.path.join(self.dir, 'stored')
        copy_state(self.inside(d, var), stored)
        archive = state_of(os.path.join(stored, 'store')).message_queue.queue
        self.assertEqual([path for path in objects if path.encode() in archive], objects)
        log = d.log_text()
        self.assertEqual(log.count('Saved the agent state again after failed writes: '), 1)
        self.assertEqual(log.count('Cannot save the agent state, trying again in '),
                         log.count('Warning: Cannot save the agent state, trying again in '))
        self.assertEqual(d.stop(TIMEOUT), 107)


class UntrustedStateFiles(RobustnessTestCase):
    def test_planted_and_linked_state_is_moved_aside(self):
        # A store that names a server, made by an agent in a directory of its own.
        source = os.path.join(self.dir, 'source')
        server = self.silent_server()
        d = self.start(make_settings(source))
        self.name_server(d, server)
        self.put(d)
        self.assertEqual(d.stop(TIMEOUT), 107)
        store = os.path.join(source, 'var_lib_dir', 'store')
        self.assertEqual(state_of(store).connection_settings.server, server)
        # Readable copies for the other user.
        os.chmod(self.dir, 0o755)
        public = os.path.join(self.dir, 'public')
        os.makedirs(public)
        for name in ('store', 'store.key'):
            shutil.copy(os.path.join(source, 'var_lib_dir', name), public)
            os.chmod(os.path.join(public, name), 0o644)

        cases = [
            ('linked store', 'Cannot read cache store: Cache file is a symbolic link: '),
            ('linked key', 'Cache key file is a symbolic link: '),
            ('planted by another user', 'Cache key file is owned by another user (65534): '),
            ('hard-linked key', 'Cache key file is a file with other hard links: '),
        ]
        for case, line in cases:
            with self.subTest(case):
                settings = make_settings(os.path.join(self.dir, case.replace(' ', '-')))
                var = settings.var_lib_dir
                if case == 'linked store':
                    shutil.copy(store + '.key', var)
                    os.symlink(store, os.path.join(var, 'store'))
                elif case == 'linked key':
                    shutil.copy(store, var)
                    os.symlink(store + '.key', os.path.join(var, 'store.key'))
                elif case == 'hard-linked key':
                    shutil.copy(store, var)
                    os.link(store + '.key', os.path.join(var, 'store.key'))
                else:
                    os.chmod(var, 0o777)
                    subprocess.run(['cp', os.path.join(public, 'store'), os.path.join(public, 'store.key'), var],
                                   user=OTHER_UID, group=OTHER_UID, check=True, timeout=TIMEOUT)
                d = self.start(settings)
                d.expect_log(line, timeout=TIMEOUT)
                self.assertFalse(self.put(d).HasField('error'))
                self.assertEqual(d.stop(TIMEOUT), 107)
                log = d.log_text()
                self.assertNotIn('Starting connection to: ' + server, log)
                self.assertEqual(case == 'planted by another user',
                                 'Cache directory is writable by group or others: ' in log)
                self.assertFalse(state_of(os.path.join(var, 'store')).HasField('connection_settings'))
                self.assertTrue(any('.damaged-' in name for name in os.listdir(var)), os.listdir(var))
                # The files a link named are left as they were.
                self.assertEqual(state_of(store).connection_settings.server, server)


class LogFileLink(RobustnessTestCase):
    def test_a_log_file_that_is_a_link_is_not_followed(self):
        # In a folder every user may write (sticky, as /tmp), the link may be anybody's.
        target = os.path.join(self.dir, 'target')
        with open(target, 'w') as f:
            f.write('untouched\n')
        logs = os.path.join(self.dir, 'logs')
        os.mkdir(logs)
        os.chmod(logs, 0o1777)
        link = os.path.join(logs, 'agent.log')
        os.symlink(target, link)
        settings = make_settings(self.dir, log=link, fallback=make_settings(self.dir))
        d = self.start(settings)
        self.put(d)
        self.assertEqual(d.stop(TIMEOUT), 107)
        with open(target) as f:
            self.assertEqual(f.read(), 'untouched\n')
        # The link is kept aside and the log goes on in a new file of the agent's own.
        kept = [n for n in os.listdir(logs) if n.startswith('agent.log.untrusted-')]
        self.assertEqual(len(kept), 1)
        self.assertTrue(os.path.islink(os.path.join(logs, kept[0])))
        self.assertFalse(os.path.islink(link))
        with open(link) as f:
            log = f.read()
        self.assertIn(f'Error: Log file is a symbolic link: "{link}"', log)
        self.assertNotIn('Reset to default configuration...', log)


class DebugDumps(RobustnessTestCase):
    SECRETS = ('login-S3cr3t-1', 'pw-S3cr3t-2', 'ini-S3cr3t-3', 'option-S3cr3t-4')

    def test_secrets_stay_out_of_every_file_and_log(self):
        ini = f'"[Brannic]\nRepackPassword = {self.SECRETS[2]}\nUser = u"'
        central = self.central(login_session(config_answer(UNIX_AGENT, **{'zelvor.ini': [ini]})),
                               password=self.SECRETS[1])
        log = os.path.join(self.dir, 'agent.log')
        settings = make_settings(self.dir, log=log, debug_ipc=True)
        d = self.start(settings)
        self.put(d)   # configured: every message from here on is dumped
        self.connect(d, central, login=self.SECRETS[0], password=self.SECRETS[1])
        self.assertTrue(central.wait_event('login', station=self.SECRETS[0])['response_ok'])
        request = d.expect('PARSE_INI_REQUEST', timeout=TIMEOUT)
        self.assertIn(self.SECRETS[2], request.ini)   # the wire is unchanged
        self.put(d, ('ProxyPassword', self.SECRETS[3]))
        self.assertEqual(d.stop(TIMEOUT), 107)

        with open(log, encoding='utf-8', errors='replace') as f:
            text = f.read()
        self.assertIn('RepackPassword = ***', text)
        self.assertIn('login: "***"', text)
        # Logged in, the login is the station's ID, which the agent reports to the daemon: its
        # dump may show it there and nowhere else. The stand-in server's own files are not the
        # agent's.
        reported = b'station { id: "%s"' % self.SECRETS[0].encode()
        server_files = tuple(c.directory + os.sep for c in self.centrals)
        for root, _, files in os.walk(self.dir):
            for name in files:
                path = os.path.join(root, name)
                if not os.path.isfile(path) or path.startswith(server_files):
                    continue
                with open(path, 'rb') as f:
                    content = f.read().replace(reported, b'')
                for secret in self.SECRETS:
                    self.assertNotIn(secret.encode(), content, path)
        for secret in self.SECRETS:
            self.assertNotIn(secret, d.log_text().replace(reported.decode(), ''))


class HugeFrames(RobustnessTestCase):
    def test_dump_is_cut_and_the_buffer_given_back(self):
        d = self.start(make_settings(self.dir, debug_ipc=True))
        self.put(d)
        before = memory_bytes(d.pid)
        # An answer nobody asked for: logged and dropped, nothing of it kept.
        d.send(d.message('PARSE_INI_RESPONSE', lexmap=lexmap(('Huge', 'x' * (48 << 20)))))
        d.expect_log('Cannot find corresponding PARSE_INI request', timeout=TIMEOUT)
        self.put(d)
        grown = memory_bytes(d.pid) - before
        # What was given back shows only in the normal build.
        if not under_sanitizer(d.pid):
            self.assertLess(grown, 16 << 20)
        line = d.expect_log('bytes left out)]', timeout=TIMEOUT)
        self.assertLess(len(line), 70000)
        self.assertEqual(d.stop(TIMEOUT), 107)
        self.assertLess(max(len(line) for line in d.stderr_lines), 70000)


    def test_messages_costly_to_parse_are_dropped_and_the_link_goes_on(self):
        d = self.start()
        self.put(d)
        tags = d.message('STAT_NOTIFICATION').__class__
        # Field 6 is no field of the message: each empty one is kept as an unknown field, tens
        # of bytes for two on the wire.
        costly = bytes([8, tags.STAT_NOTIFICATION]) + b'\x32\x00' * (6 << 20)
        # Past the size of any message but a configuration.
        large = bytes([8, tags.APPINFO_NOTIFICATION]) + delimited(6, bytes(17 << 20))
        before = memory_bytes(d.pid)
        d.send_raw(frame(costly))
        d.send_raw(frame(large))
        self.put(d)
        grown = memory_bytes(d.pid, 'VmHWM') - before
        sys.stderr.write('a message of 12 MiB of empty unknown fields and one of 17 MiB: the agent grew by %d '
                         'bytes at its peak\n' % grown)
        if not under_sanitizer(d.pid):
            self.assertLess(grown, 16 * len(costly) + (64 << 20))
        d.expect_log('[Setrond link] Message of %d bytes refused: its objects would take more than ' % len(costly),
                     timeout=TIMEOUT)
        d.expect_log('[Setrond link] Message of %d bytes refused: only PUT_OV_CONFIG_REQUEST and PARSE_INI_RESPONSE '
                     'are larger than 16777216 bytes' % (len(large)), timeout=TIMEOUT)
        self.assertEqual(d.stop(TIMEOUT), 107)


class RefusedFrames(RobustnessTestCase):
    """Frames refused before their parse go on as messages of the tag at their head that carry
    only the refusal: the daemon's requests are answered with it, the agent's waits for an answer
    end with it, and settings that cannot be read end the link as missing ones do."""

    SIZE = 'refused: only PUT_OV_CONFIG_REQUEST and PARSE_INI_RESPONSE are larger than 16777216 bytes'
    COST = 'refused: its objects would take more than '
    EC_LIMIT_REACHED = 36

    @staticmethod
    def tags():
        return schema_pb.message_class('zl.Setrond2OVAgentMessage')

    def large(self, tag_name):
        """Past the size of any message but a configuration: 17 MiB of an unknown field."""
        return frame(bytes([8, self.tags().MessageTag.Value(tag_name)]) + delimited(6, bytes(17 << 20)))

    def costly(self, tag_name):
        """64 Ki empty fields of a number the message does not know: objects far above the bytes."""
        return frame(bytes([8, self.tags().MessageTag.Value(tag_name)]) + b'\x32\x00' * (64 << 10))

    def assert_refusal(self, answer, text):
        self.assertTrue(answer.HasField('error'), answer)
        self.assertEqual(answer.error.code, self.EC_LIMIT_REACHED)
        self.assertIn(text, answer.error.what)

    def test_refused_requests_are_answered_in_their_turn(self):
        # Before the settings a refused request is held back with the others and answered in
        # its turn, after the settings.
        d = self.start(None)
        d.send_raw(self.large('CONNECT_TO_OV_REQUEST'))
        d.send(d.message('PUT_OV_CONFIG_REQUEST', lexmap=lexmap(('Key', 'value'))))
        d.send_config(settings=make_settings(self.dir))
        d.expect('PUT_OV_CONFIG_RESPONSE', timeout=TIMEOUT)
        answers = [m for m in d.received if m.tag in (m.CONNECT_TO_OV_RESPONSE, m.PUT_OV_CONFIG_RESPONSE)]
        tags = answers[0].__class__
        self.assertEqual([m.tag for m in answers], [tags.CONNECT_TO_OV_RESPONSE, tags.PUT_OV_CONFIG_RESPONSE])
        self.assert_refusal(answers[0], self.SIZE)
        self.assertFalse(answers[1].HasField('error'))

        cases = (('CONNECT_TO_OV_REQUEST', self.large, 'CONNECT_TO_OV_RESPONSE', self.SIZE),
                 ('DISCONNECT_FROM_OV_REQUEST', self.large, 'DISCONNECT_FROM_OV_RESPONSE', self.SIZE),
                 ('PUT_OV_CONFIG_REQUEST', self.costly, 'PUT_OV_CONFIG_RESPONSE', self.COST))
        for request, shape, answer, text in cases:
            with self.subTest(request):
                count = d.count(answer) + 1
                d.send_raw(shape(request))
                self.assert_refusal(d.expect(answer, timeout=TIMEOUT, count=count), text)
        # Nothing was done for them, and the link goes on.
        self.assertNotIn('Starting connection to: ', d.log_text())
        self.assertFalse(self.put(d).HasField('error'))
        self.assertEqual(d.stop(TIMEOUT), 107)

    def test_refused_answers_end_the_agents_wait(self):
        # The file-check daemon's socket path, asked for at the settings after the first: the
        # wait for it ends with the refusal, and the agent asks again.
        d = self.start()
        d.quarrox_hold = True
        d.send_config(revision=2)
        d.expect('GET_QUARROX_REQUEST', timeout=TIMEOUT)
        d.send_raw(self.large('GET_QUARROX_RESPONSE'))
        d.expect_log('Cannot connect to Quarrox: Resource limit reached', timeout=TIMEOUT)
        d.expect('GET_QUARROX_REQUEST', timeout=TIMEOUT, count=2)
        self.assertEqual(d.stop(TIMEOUT), 107)

        # Settings that cannot be read are settings missing: the link ends with status 1.
        d = self.start(None)
        d.send_raw(self.large('GET_CONFIG_RESPONSE'))
        self.assertEqual(d.wait_exit(TIMEOUT), 1)
        log = d.log_text()
        self.assertIn('[Setrond link] Message of %d bytes %s' % (len(self.large('GET_CONFIG_RESPONSE')) - 4, self.SIZE),
                      log)
        self.assertIn('[Setrond link] Protocol violation', log)
        self.assertIn('Exit with status 1 (Error on monitor channel)', log)


class EarlyMessages(RobustnessTestCase):
    def test_messages_held_before_the_settings_are_bounded(self):
        tags = schema_pb.message_class('zl.Setrond2OVAgentMessage')
        tiny = frame(bytes([8, tags.STAT_NOTIFICATION]))
        # 12 MiB kept as an unknown field: inside what one notification may be.
        large = frame(bytes([8, tags.STAT_NOTIFICATION]) + delimited(6, bytes(12 << 20)))
        for case, burst in (('count', tiny * 20000), ('bytes', large * 16)):
            with self.subTest(case):
                d = self.start(None)
                try:
                    d.send_raw(burst)
                except OSError:
                    pass   # the agent ended and closed the link while the burst was sent
                self.assertEqual(d.wait_exit(TIMEOUT), 1)
                line = d.expect_log('[Setrond link] More than 16384 messages or 134217728 bytes held before the '
                                    'first configuration', timeout=TIMEOUT)
                self.assertIn('Error', line)
                self.assertEqual(d.log_text().count('held before the first configuration'), 1)


class DaemonTexts(RobustnessTestCase):
    def test_bad_remote_addresses_of_threats_are_excerpts(self):
        d = self.start()
        self.put(d)
        threats = []
        for i in range(200):
            threat = schema_pb.message_class('zl.FileThreat')()
            threat.detection_time = 1
            threat.who.ip = 'x\nError: forged %d ' % i + 'y' * (64 << 10)
            event = threat.history.add()
            event.event, event.event_time, event.origin, event.origin_pid = 1, 2, 3, 4
            threats.append(threat)
        d.send(d.message('THREATS_NOTIFICATION', threat=threats))
        self.put(d)
        self.assertEqual(d.stop(TIMEOUT), 107)
        said = [line for line in d.stderr_lines if 'Invalid remote address of a threat: ' in line]
        self.assertTrue(said)
        self.assertIn('Invalid remote address of a threat: x\\x0AError: forged 0 yyy', said[0])
        self.assertTrue(said[0].endswith(' (%d bytes)' % len(threats[0].who.ip)), said[0][-80:])
        self.assertFalse([line for line in d.stderr_lines if line.startswith('Error: forged')])
        self.assertLess(max(len(line) for line in d.stderr_lines), 4096)


class InheritedLink(RobustnessTestCase):
    def test_link_is_closed_on_exec(self):
        d = self.start()
        self.put(d)
        with open(f'/proc/{d.pid}/environ', 'rb') as f:
            variables = dict(item.split(b'=', 1) for item in f.read().split(b'\0') if b'=' in item)
        descriptor = int(variables[b'COM_ZELVOR_MONITOR'])
        with open(f'/proc/{d.pid}/fdinfo/{descriptor}') as f:
            flags = next(int(line.split()[1], 8) for line in f if line.startswith('flags:'))
        self.assertTrue(flags & os.O_CLOEXEC, oct(flags))
        self.assertEqual(d.stop(TIMEOUT), 107)


class Bursts(RobustnessTestCase):
    def burst(self, d, count):
        return b''.join(frame(d.message('PUT_OV_CONFIG_REQUEST', lexmap=lexmap((f'Key{i}', 'v'))).SerializeToString())
                        for i in range(count))

    def test_changes_share_saves_and_sigterm_is_not_held_up(self):
        settings = make_settings(self.dir)
        saves = 'Writing cache file: '

        # Start-up saves once; a burst shares its saves, and every answer follows its save.
        d = self.start(None)
        d.send_config(settings=settings)
        self.put(d)
        # One for the start-up, one for the request. Standard error is read on its own thread: the
        # lines may come after the answer.
        d.expect_log(saves, timeout=TIMEOUT, count=2)
        self.assertEqual(d.log_text().count(saves), 2)
        changes = 300
        d.send_raw(self.burst(d, changes))
        last = d.expect('PUT_OV_CONFIG_RESPONSE', timeout=TIMEOUT, count=changes + 1)
        self.assertFalse(last.HasField('error'))
        self.assertLessEqual((d.log_text().count(saves) - 2) * 10, changes)
        self.assertEqual(d.stop(TIMEOUT), 107)

        # Thousands of changes held back before the settings: SIGTERM is acted on between them.
        settings.debug_ipc = True
        d = self.start(None)
        held = 5000
        d.send_raw(self.burst(d, held))
        d.send_config(settings=settings)
        d.expect_log('First GET_CONFIG_RESPONSE received', timeout=TIMEOUT)
        d.signal(signal.SIGTERM)
        self.assertEqual(d.wait_exit(TIMEOUT), 107)
        self.assertLess(d.log_text().count('Processing of PUT_OV_CONFIG_REQUEST'), held)
        self.assertIn('Termination signal received, exiting...', d.log_text())


if __name__ == '__main__':
    unittest.main()
