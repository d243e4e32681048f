#!/usr/bin/env python3
"""A stand-in for the suite's configuration daemon, for tests and for trying the agent by hand.

It makes a connected socket pair, starts the agent with COM_ZELVOR_MONITOR naming the child's
end, and talks the daemon's side of the link: 4-byte host-order length frames carrying
zl.OVAgent2SetrondMessage (agent to daemon) and zl.Setrond2OVAgentMessage (daemon to agent).
Every frame the agent sends is recorded; GET_CONFIG_REQUEST is answered with the current
revision and settings, PARSE_INI_REQUEST, GET_QUARROX_REQUEST and INSTALL_UPDATES_REQUEST with
the answers set on the object, unless automatic answers are switched off. With install_place set,
an install request is carried out (files copied into place, removals made) before it is answered.

As a program:
  setrond_standin.py AGENT [--log FILE|stderr] [--dir DIR] [--run-for SECONDS]
starts the agent, configures it, shows its log, stops it with SIGTERM and prints its exit status.
"""

import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import schema_pb  # noqa: E402
from local_link import frame, read_frame, wait_for  # noqa: E402,F401 (frame: the tests' raw frames)


def agent_message_class():
    return schema_pb.message_class('zl.OVAgent2SetrondMessage')


def daemon_message_class():
    return schema_pb.message_class('zl.Setrond2OVAgentMessage')


def make_settings(directory, log='stderr', log_level='Debug', debug_ipc=False, fallback=None):
    """An OVAgentConfig whose directories and socket paths lie under directory.

    log: 'stderr', 'stderr-ts', a file path, or a zl.Log message."""
    config_class = schema_pb.message_class('zl.OVAgentConfig')
    log_class = schema_pb.message_class('zl.Log')
    settings = config_class()
    settings.log_level = {'Debug': 1, 'Info': 2, 'Notice': 3, 'Warning': 4, 'Error': 5}[log_level]
    if isinstance(log, str):
        target = log_class()
        if log == 'stderr':
            target.type = log_class.STDERR
        elif log == 'stderr-ts':
            target.type = log_class.STDERR
            target.show_timestamp = True
        else:
            target.type = log_class.FILE
            target.path = log
        log = target
    settings.actual_log.CopyFrom(log)
    settings.debug_ipc = debug_ipc
    for name in ('cache_dir', 'var_lib_dir', 'update_dir'):
        path = os.path.join(directory, name)
        os.makedirs(path, exist_ok=True)
        setattr(settings, name, path)
    settings.client_socket_path = os.path.join(directory, 'client.sock')
    settings.public_socket_path = os.path.join(directory, 'public.sock')
    if fallback is not None:
        settings.fallback.CopyFrom(fallback)
    return settings


class Standin:
    """The daemon's end of one agent's link."""

    def __init__(self, agent, settings=None, revision=1, env=None, auto_answer=True, capture_stderr=True,
                 pass_fds=(), stderr=None):
        self.agent = agent
        self.settings = settings
        self.revision = revision
        self.auto_answer = auto_answer
        self.extra_env = dict(env or {})
        self.capture_stderr = capture_stderr and stderr is None
        self.pass_fds = list(pass_fds)   # further descriptors the agent inherits
        self.stderr = stderr             # a descriptor for the agent's standard error, not captured
        self.received = []            # every message from the agent, in order
        self.received_times = []      # time.monotonic() of each
        self.stderr_lines = []
        self.quarrox_socket_path = '/nonexistent/quarrox.sock'
        self.install_error = None     # (code, what) or None for success
        self.install_place = False    # on success, carry out the install request first
        self.install_hold = False     # leave INSTALL_UPDATES_REQUEST unanswered
        self.installed = []           # every install request carried out
        self.parse_ini_answer = None  # a zl.LexMap, or (code, what) for an error
        self.closed = False
        self._cond = threading.Condition()
        self._send_lock = threading.Lock()  # whole frames, from the test's threads and the reader's answers
        self._sock = None
        self._proc = None
        self._threads = []
        self._stderr_done = False
        self._reader_done = False
        self.exec_time = None

    # Life of the agent.

    def start(self, fd_text=None, argv=None):
        parent, child = socket.socketpair(socket.AF_UNIX, socket.SOCK_STREAM)
        self._sock = parent
        env = dict(os.environ)
        env.pop('COM_ZELVOR_MONITOR', None)
        # fd_text may stand the descriptor in as "{fd}", e.g. "+{fd}" or "00{fd}".
        env['COM_ZELVOR_MONITOR'] = str(child.fileno()) if fd_text is None else fd_text.format(fd=child.fileno())
        env.update(self.extra_env)
        self.exec_time = time.monotonic()
        self._proc = subprocess.Popen(
            [self.agent] + list(argv or []), env=env, pass_fds=[child.fileno()] + self.pass_fds,
            stdout=subprocess.PIPE, stderr=subprocess.PIPE if self.capture_stderr else self.stderr,
            stdin=subprocess.DEVNULL)
        child.close()
        self._spawn(self._read_frames)
        if self.capture_stderr:
            self._spawn(self._read_stderr)
        else:
            self._stderr_done = True
        return self

    @property
    def pid(self):
        return self._proc.pid

    def signal(self, number):
        self._proc.send_signal(number)

    def wait_exit(self, timeout=60):
        status = self._proc.wait(timeout=timeout)
        self._wait_for(lambda: self._stderr_done, timeout, 'end of standard error')
        return status

    def kill(self):
        if self._proc and self._proc.poll() is None:
            self._proc.kill()
            self._proc.wait()

    def close_link(self):
        """Closes the daemon's end of the socket."""
        with self._cond:
            self.closed = True
        try:
            self._sock.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
        self._sock.close()

    def stop(self, timeout=60):
        """SIGTERM, then the exit status."""
        self.signal(signal.SIGTERM)
        return self.wait_exit(timeout)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.kill()
        for t in self._threads:
            t.join(timeout=10)
        try:
            self._sock.close()
        except Exception:
            pass
        if self._proc:
            for stream in (self._proc.stdout, self._proc.stderr):
                if stream:
                    stream.close()

    # Sending.

    def send_raw(self, data):
        with self._send_lock:
            self._sock.sendall(data)

    def send(self, message):
        self.send_raw(frame(message.SerializeToString()))

    def message(self, tag_name, **fields):
        cls = daemon_message_class()
        m = cls()
        m.tag = cls.MessageTag.Value(tag_name)
        for key, value in fields.items():
            if isinstance(value, list):
                for item in value:
                    getattr(m, key).add().CopyFrom(item)
            elif hasattr(value, 'SerializeToString'):
                getattr(m, key).CopyFrom(value)
            else:
                setattr(m, key, value)
        return m

    def send_config(self, revision=None, settings=None):
        fields = {}
        revision = self.revision if revision is None else revision
        settings = self.settings if settings is None else settings
        if revision is not None:
            fields['config_revision'] = revision
        if settings is not None:
            fields['config'] = settings
        self.send(self.message('GET_CONFIG_RESPONSE', **fields))

    # Waiting.

    def count(self, tag_name):
        tag = agent_message_class().MessageTag.Value(tag_name)
        with self._cond:
            return sum(1 for m in self.received if m.tag == tag)

    def expect(self, tag_name, timeout=60, count=1):
        """Waits until the agent has sent count messages with the tag; returns the last of them."""
        tag = agent_message_class().MessageTag.Value(tag_name)

        def found():
            hits = [m for m in self.received if m.tag == tag]
            return hits[count - 1] if len(hits) >= count else None
        return self._wait_for(found, timeout, f'{tag_name} #{count}')

    def expect_log(self, text, timeout=60, count=1):
        """Waits until count lines of the agent's standard error contain the text."""
        def found():
            hits = [line for line in self.stderr_lines if text in line]
            return hits[count - 1] if len(hits) >= count else None
        return self._wait_for(found, timeout, f'log line {text!r}')

    def log_text(self):
        with self._cond:
            return '\n'.join(self.stderr_lines)

    # Internals.

    def _wait_for(self, predicate, timeout, what):
        return wait_for(self._cond, predicate, timeout,
                        lambda: f'timed out waiting for {what}; log so far:\n' + '\n'.join(self.stderr_lines[-40:]))

    def _spawn(self, target):
        t = threading.Thread(target=target, daemon=True)
        t.start()
        self._threads.append(t)

    def _read_stderr(self):
        for raw in self._proc.stderr:
            line = raw.decode('utf-8', 'replace').rstrip('\n')
            with self._cond:
                self.stderr_lines.append(line)
                self._cond.notify_all()
        with self._cond:
            self._stderr_done = True
            self._cond.notify_all()

    def _read_frames(self):
        cls = agent_message_class()
        while True:
            body, _ = read_frame(self._sock)
            if body is None:
                break
            message = schema_pb.parse('zl.OVAgent2SetrondMessage', body)
            with self._cond:
                self.received.append(message)
                self.received_times.append(time.monotonic())
                self._cond.notify_all()
            if self.auto_answer:
                try:
                    self._answer(cls, message)
                except OSError:
                    break
        with self._cond:
            self._reader_done = True
            self._cond.notify_all()

    def _answer(self, cls, message):
        if message.tag == cls.GET_CONFIG_REQUEST:
            if self.settings is not None:
                self.send_config()
        elif message.tag == cls.GET_QUARROX_REQUEST:
            self.send(self.message('GET_QUARROX_RESPONSE', socket_path=self.quarrox_socket_path))
        elif message.tag == cls.INSTALL_UPDATES_REQUEST:
            if self.install_hold:
                return
            error = self.install_error
            if error is None and self.install_place:
                try:
                    self._install(message.install)
                except OSError as e:
                    error = (22, f'install failed: {e}')
            self.send(self._with_error('INSTALL_UPDATES_RESPONSE', error))
        elif message.tag == cls.PARSE_INI_REQUEST:
            if isinstance(self.parse_ini_answer, tuple):
                self.send(self._with_error('PARSE_INI_RESPONSE', self.parse_ini_answer))
            else:
                lexmap = self.parse_ini_answer or schema_pb.message_class('zl.LexMap')()
                self.send(self.message('PARSE_INI_RESPONSE', lexmap=lexmap))

    def _install(self, request):
        """Places each source at its destination (a copy renamed into place, so a destination
        is never half-written) and removes what the request lists."""
        for item in request.to_place:
            temporary = item.destination + '.installing'
            shutil.copyfile(item.source, temporary)
            os.chmod(temporary, os.stat(item.source).st_mode & 0o777)
            os.replace(temporary, item.destination)
        for path in request.to_remove:
            if os.path.lexists(path):
                os.remove(path)
        with self._cond:
            self.installed.append(request)
            self._cond.notify_all()

    def _with_error(self, tag_name, error):
        m = self.message(tag_name)
        if error is not None:
            m.error.code, what = error[0], error[1]
            if what is not None:
                m.error.what = what
        return m


def needs(case, available, what):
    """Skips the test case when available is false, and fails it under CI=true, where the set-up
    script installed every program and CI runs as root (as TEST_SUPPORT_NEEDS_TOOL does for the
    test programs); what says what is missing."""
    if available:
        return
    if os.environ.get('CI') == 'true':
        case.fail(f'{what} (CI=true: the set-up script installs it, CI runs as root)')
    case.skipTest(what)


class StandinTestCase(unittest.TestCase):
    """A test case with a fresh directory for the agent's files and the stand-ins it started,
    all stopped and removed after the test. The agent program comes from AGENT_BINARY."""

    directory_prefix = 'ovagent-test-'

    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory(prefix=self.directory_prefix)
        self.dir = self.tmp.name
        self.daemons = []

    def tearDown(self):
        for d in self.daemons:
            d.__exit__(None, None, None)
        self.tmp.cleanup()

    def daemon(self, settings='default', **kwargs):
        """A stand-in for the agent (not started); settings 'default' means make_settings(dir)."""
        if settings == 'default':
            settings = make_settings(self.dir)
        d = Standin(os.environ['AGENT_BINARY'], settings, **kwargs)
        self.daemons.append(d)
        return d


def main(argv):
    import argparse
    parser = argparse.ArgumentParser(description='Runs the agent under a stand-in configuration daemon.')
    parser.add_argument('agent')
    parser.add_argument('--log', default='stderr', help='"stderr" or a log file path')
    parser.add_argument('--dir', help='folder for the agent\'s directories and sockets')
    parser.add_argument('--run-for', type=float, default=0.0, help='seconds to keep running once configured')
    args = parser.parse_args(argv)
    own_directory = args.dir is None
    directory = args.dir or tempfile.mkdtemp(prefix='ovagent-')
    try:
        return run(args, directory)
    finally:
        if own_directory:
            shutil.rmtree(directory, ignore_errors=True)


def run(args, directory):
    settings = make_settings(directory, log=args.log)
    with Standin(args.agent, settings, capture_stderr=(args.log == 'stderr')) as daemon:
        daemon.start()
        daemon.expect('GET_CONFIG_REQUEST', timeout=60)
        print(f'agent {daemon.pid}: asked for its configuration', flush=True)
        # Messages are handled in order: the answer to this one comes after the configuration pass.
        daemon.send(daemon.message('PUT_OV_CONFIG_REQUEST'))
        daemon.expect('PUT_OV_CONFIG_RESPONSE', timeout=60)
        print(f'agent {daemon.pid}: configured', flush=True)
        if args.run_for > 0:
            time.sleep(args.run_for)
        status = daemon.stop(timeout=60)
        if args.log == 'stderr':
            print('--- agent log ---')
            print(daemon.log_text())
        else:
            print(f'--- agent log ({args.log}) ---')
            with open(args.log, encoding='utf-8', errors='replace') as f:
                print(f.read(), end='')
        print(f'--- agent exited with status {status} ---')
        return 0 if status == 107 else 1


if __name__ == '__main__':
    sys.exit(main(sys.argv[1:]))
