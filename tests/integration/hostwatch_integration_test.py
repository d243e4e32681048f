#!/usr/bin/env python3
"""Support reports and mesh certificates through the whole agent, under the stand-in daemon and
the stand-in central server (server_support.py; the server's steps are in
tests/peers/central_hostwatch.py).

Support reports: the agent runs the support report script at its fixed path, so it runs in a
mount namespace of its own with a tmpfs on /opt that holds the stand-in script below. Where no
such namespace can be made the support report test is skipped (and the program exits 77 when
every test was skipped).
- SYSINFO START: SYSINFORC START, PROGRESS 50 (the script's line), PROGRESS 100 (owed at the
  end), OK with the archive's SHA-256 as sha256sum prints it, upper case; the script holds
  descriptors 0 to 3 only (besides its own script file); the server fetches the archive over
  the agent's SFTP commands and its changes are refused (status 8), nothing is created.
- A script that exits 3 after writing the archive, and one that writes none: FAIL.
- A script that sleeps, SYSINFO STOP: STOP and no OK or FAIL; a second START while it runs and a
  STOP without a run are ignored.
- Each script's process group is killed before the script is reaped, also when it ended on its
  own (the agent's calls as strace sees them; without strace this check is left out, under
  CI=true it fails).

Certificates (a mesh server): the agent's request is signed by the stand-in for one day; the
certificate, the PEM key and "zlvsrd.pri" are written and read by openssl and the signing tool,
the mesh daemon is reloaded (RELOAD_REQUEST 52); after a restart the one-day certificate is
renewed at the connection's check; DISCONNECT_FROM_OV_REQUEST removes the three files. On an
agent that is no mesh server, a CA file that differs from the network section's is rewritten and
the mesh daemon reloaded. kill -9 at random points while those files are written leaves each
one whole.
"""

import datetime
import filecmp
import os
import random
import re
import shlex
import shutil
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from server_support import TIMEOUT, ServerTestCase, login_session, pki  # noqa: E402
from mount_namespace import namespace_program  # noqa: E402
from tools import REQUIRED_NOTE, tools_required  # noqa: E402

SCRIPT_PATH = '/opt/zelvor/bin/support-report.sh'
APP_MESH_DAEMON = 52
FX_OP_UNSUPPORTED = 8

# The stand-in support script. What a run does is read from the file "mode" of the test's
# directory; every run appends its mode and process id to "runs".
SUPPORT_SCRIPT = r'''#!/bin/sh
dir=@DIR@
mode=$(cat "$dir/mode")
echo "$mode $$" >> "$dir/runs"
case "$mode" in
ok)
    # Standard output becomes the listing for good: a redirection of ls alone would make the
    # shell keep a copy of the descriptor it replaces.
    exec > "$dir/fds"
    ls -l /proc/$$/fd
    tar czf "$1" -C /etc hostname
    echo 50 >&$COM_ZELVOR_PROGRESS_FD
    # Until the server has seen the progress: a line still in the pipe at the exit is lost.
    i=0
    while [ ! -e "$dir/gate-exit" ] && [ $i -lt 600 ]; do sleep 0.1; i=$((i + 1)); done
    ;;
status)
    tar czf "$1" -C /etc hostname
    exit 3
    ;;
noarchive)
    ;;
sleep)
    exec sleep 600
    ;;
esac
'''

# The support script's place in the agent's mount namespace: a tmpfs on /opt holding a copy of the
# stand-in script.
def support_script_mounts(script):
    return ['mount -t tmpfs -o mode=0755 zelvor-opt /opt',
            'mkdir -p ' + os.path.dirname(SCRIPT_PATH),
            'cp %s %s' % (shlex.quote(script), SCRIPT_PATH),
            'chmod 0755 ' + SCRIPT_PATH]


def traced(command, trace):
    """The command under strace, which writes the calls that end and reap processes to the file
    trace; the command keeps its process id. A program built with AddressSanitizer goes without
    its leak check there, which cannot run under ptrace."""
    asan = os.environ.get('ASAN_OPTIONS')
    return ['strace', '-D', '-q', '-E', 'ASAN_OPTIONS=%sdetect_leaks=0' % (asan + ':' if asan else ''),
            '-e', 'trace=kill,wait4,waitid', '-o', trace] + command


def sysinfo_reports(central):
    """The SYSINFORC reports the stand-in read, as (status, name, value)."""
    return [(r['status'], r['name'], r['value']) for r in central.events('sysinfo')]


class SupportReports(ServerTestCase):
    directory_prefix = 'ovagent-sysinfo-'

    def setUp(self):
        super().setUp()
        script = os.path.join(self.dir, 'support-report.sh')
        with open(script, 'w') as f:
            f.write(SUPPORT_SCRIPT.replace('@DIR@', self.dir))
        command = [os.environ['AGENT_BINARY']]
        self.trace = os.path.join(self.dir, 'calls')
        if shutil.which('strace'):
            command = traced(command, self.trace)
        elif tools_required():
            self.fail('strace is not installed' + REQUIRED_NOTE)
        else:
            self.trace = None
        self.agent_program = namespace_program(self, os.path.join(self.dir, 'in-namespace'),
                                               support_script_mounts(script), 'no mount namespace with a tmpfs on /opt',
                                               command)
        self.reports = os.path.join(self.settings.cache_dir, 'sysinfo_reports')

    def set_mode(self, mode):
        with open(os.path.join(self.dir, 'mode'), 'w') as f:
            f.write(mode + '\n')

    def wait_runs(self, count):
        """The script runs so far, (mode, process id) each, once there are count of them."""
        deadline = time.monotonic() + TIMEOUT
        while True:
            with open(os.path.join(self.dir, 'runs')) as f:
                runs = [line.split() for line in f]
            if len(runs) >= count or time.monotonic() > deadline:
                return runs
            time.sleep(0.05)

    def assert_groups_killed_before_reaping(self, scripts):
        """Each script's process group was killed before the script was reaped, in the agent's
        calls as strace wrote them (once the agent has ended)."""
        if self.trace is None:
            return
        deadline = time.monotonic() + TIMEOUT
        while True:
            with open(self.trace) as f:
                calls = f.read().split('\n')
            if any(line.startswith('+++ ') for line in calls) or time.monotonic() > deadline:
                break
            time.sleep(0.05)
        for mode, pid in scripts:
            killed = [i for i, line in enumerate(calls) if line.startswith('kill(-%s, SIGKILL)' % pid)]
            reaped = [i for i, line in enumerate(calls)
                      if line.startswith('wait4(%s, ' % pid) and line.endswith(' = %s' % pid)]
            self.assertTrue(killed and reaped, '%s script %s: %s' % (mode, pid, '\n'.join(calls)))
            self.assertLess(killed[0], reaped[0], '%s script %s: %s comes before %s' % (
                mode, pid, calls[reaped[0]], calls[killed[0]]))

    def digest(self, path):
        return subprocess.run(['sha256sum "$0" | cut -c1-64 | tr a-f A-F', path], shell=True, check=True,
                              capture_output=True, text=True, timeout=TIMEOUT).stdout.strip()

    def test_report_failures_and_stop(self):
        fetched = os.path.join(self.dir, 'fetched.tgz')
        central = self.central(login_session(
            ('send', 'SYSINFO', 'START'), ('await_sysinfo', 'OK', 'FAIL'),
            ('sftp_fetch', 'SYSINFO', fetched),
            ('wait_file', self.gate('status')), ('send', 'SYSINFO', 'START'), ('await_sysinfo', 'OK', 'FAIL'),
            ('wait_file', self.gate('noarchive')), ('send', 'SYSINFO', 'START'), ('await_sysinfo', 'OK', 'FAIL'),
            ('wait_file', self.gate('sleep')), ('send', 'SYSINFO', 'START'), ('await_sysinfo', 'START'),
            ('send', 'SYSINFO', 'START'), ('wait_file', self.gate('stop')), ('send', 'SYSINFO', 'STOP'),
            ('await_sysinfo', 'STOP', 'OK', 'FAIL'),
            ('send', 'SYSINFO', 'STOP'), ('send', 'PING', '9'), ('await', 'PONG')))
        self.set_mode('ok')
        d = self.start_agent()
        self.connect(d, central)

        # The run's progress reaches the server before the script ends.
        central.wait_event('sysinfo', status='PROGRESS')
        self.open_gate('exit')
        central.wait_event('sysinfo', status='OK')
        reports = sysinfo_reports(central)
        name = reports[0][1]
        archive = os.path.join(self.reports, name)
        self.assertRegex(name, r'^[0-9]{13}\.tgz$')
        self.assertEqual(reports, [('START', name, None), ('PROGRESS', name, '50'), ('PROGRESS', name, '100'),
                                   ('OK', name, self.digest(archive))])
        held = {}
        with open(os.path.join(self.dir, 'fds')) as f:
            for line in f:
                found = re.search(r' (\d+) -> (.*)$', line)
                if found:
                    held[int(found.group(1))] = found.group(2)
        self.assertTrue({0, 1, 2, 3} <= set(held), held)
        self.assertTrue(held[3].startswith('pipe:'), held)
        # Beyond 0 to 3 only the shell's own descriptor of the script it reads.
        self.assertEqual({fd: path for fd, path in held.items() if fd > 3 and path != SCRIPT_PATH}, {}, held)

        central.wait_event('sftp_refused')
        self.assertIn(name, central.wait_event('sftp_list')['names'])
        self.assertEqual(central.wait_event('sftp_fetched')['size'], os.path.getsize(archive))
        self.assertTrue(filecmp.cmp(fetched, archive, shallow=False))
        refused = central.wait_event('sftp_refused')
        self.assertEqual({k: refused[k] for k in ('put', 'rename', 'mkdir')},
                         {'put': FX_OP_UNSUPPORTED, 'rename': FX_OP_UNSUPPORTED, 'mkdir': FX_OP_UNSUPPORTED})

        # A script that fails after writing its archive (which is not announced), and one that
        # writes none (the file error names it).
        runs = {'ok': name}
        for count, mode in enumerate(('status', 'noarchive'), 1):
            before = len(central.events('sysinfo'))
            self.set_mode(mode)
            self.open_gate(mode)
            central.wait_event('sysinfo', status='FAIL', count=count)
            reports = sysinfo_reports(central)[before:]
            run = runs[mode] = reports[0][1]
            self.assertEqual([(status, n) for status, n, _ in reports], [('START', run), ('FAIL', run)], mode)
            if mode == 'status':
                self.assertEqual(reports[1][2], 'support report script exited with status 3')
            else:
                self.assertIn(run, reports[1][2])

        # A script that sleeps until the server stops it; a second START meanwhile and a STOP
        # without a run are ignored.
        before = len(central.events('sysinfo'))
        self.set_mode('sleep')
        self.open_gate('sleep')
        scripts = self.wait_runs(4)
        self.open_gate('stop')
        central.wait_received('PONG')
        reports = sysinfo_reports(central)[before:]
        run = runs['sleep'] = reports[0][1]
        self.assertEqual(reports, [('START', run, None), ('STOP', run, None)])
        self.assertEqual(self.wait_runs(4), scripts)
        self.assertEqual([mode for mode, _ in scripts], ['ok', 'status', 'noarchive', 'sleep'])
        self.assertFalse(os.path.exists('/proc/%s' % scripts[-1][1]), 'the stopped script is gone')
        self.assertEqual(len(set(runs.values())), 4)
        self.assertEqual(sorted(os.listdir(self.reports)), sorted([runs['ok'], runs['status']]))
        self.assertEqual(d.stop(TIMEOUT), 107)
        self.assert_groups_killed_before_reaping(scripts)


def openssl(*args, check=True):
    return subprocess.run(['openssl'] + list(args), capture_output=True, text=True, timeout=TIMEOUT, check=check)


def certificate_dates(path):
    """(notBefore, notAfter) of a PEM certificate, as openssl reads it."""
    out = openssl('x509', '-engine', 'gost', '-in', path, '-noout', '-startdate', '-enddate').stdout
    dates = dict(line.split('=', 1) for line in out.split('\n') if '=' in line)

    def parse(text):
        return datetime.datetime.strptime(text.strip(), '%b %d %H:%M:%S %Y %Z').replace(tzinfo=datetime.timezone.utc)
    return parse(dates['notBefore']), parse(dates['notAfter'])


def certified_key(path):
    """The public key a PEM certificate holds, as openssl prints it."""
    return openssl('x509', '-engine', 'gost', '-in', path, '-noout', '-pubkey').stdout


def key_loads(path):
    """Whether the agent's own key file loads (the signing tool reads it as the agent does)."""
    return subprocess.run([os.environ['CENTRAL_SIGN_TOOL'], 'sign', path] + ['00000000'] * 8, capture_output=True,
                          timeout=TIMEOUT).returncode == 0


def pki_text(name):
    with open(os.path.join(pki(), name + '.crt')) as f:
        return f.read()


class MeshCertificates(ServerTestCase):
    directory_prefix = 'ovagent-certificates-'

    def setUp(self):
        super().setUp()
        mesh = os.path.join(self.dir, 'mesh')
        os.makedirs(mesh)
        self.certificate = self.settings.gost_certificate_path = os.path.join(mesh, 'certificate.pem')
        self.key = self.settings.gost_key_path = os.path.join(mesh, 'key.pem')
        self.ca = self.settings.gost_ca_path = os.path.join(mesh, 'ca.pem')
        self.server_key = os.path.join(self.settings.var_lib_dir, 'zlvsrd.pri')

    def test_request_signed_renewed_and_removed(self):
        self.settings.mesh_server = True
        central = self.central(login_session(('sign_days', 1)), login_session())
        d = self.start_agent()
        self.connect(d, central)
        self.assertEqual(d.expect('RELOAD_REQUEST', timeout=TIMEOUT).app, APP_MESH_DAEMON)
        self.assertEqual(len(central.received('SIGNCERT', connection=0)), 1)
        signed_before, ends = certificate_dates(self.certificate)
        self.assertEqual(ends - signed_before, datetime.timedelta(days=1))
        subject = openssl('x509', '-engine', 'gost', '-in', self.certificate, '-noout', '-subject').stdout
        self.assertIn('CN = ' + os.uname().nodename, subject)
        openssl('verify', '-engine', 'gost', '-CAfile', os.path.join(pki(), 'central.crt'), self.certificate)
        self.assertIn('Private key:', openssl('pkey', '-engine', 'gost', '-in', self.key, '-noout', '-text').stdout)
        public = openssl('pkey', '-engine', 'gost', '-in', self.key, '-pubout').stdout
        self.assertEqual(certified_key(self.certificate), public)
        self.assertTrue(key_loads(self.server_key))
        modes = {path: os.stat(path).st_mode & 0o777 for path in (self.certificate, self.key, self.server_key)}
        self.assertEqual(modes, {self.certificate: 0o644, self.key: 0o600, self.server_key: 0o600})
        # No temporary file is left beside them.
        self.assertEqual(sorted(os.listdir(os.path.dirname(self.certificate))), ['certificate.pem', 'key.pem'])
        with open(self.key, 'rb') as f:
            pem_key = f.read()
        self.assertEqual(d.stop(TIMEOUT), 107)

        # The one-day certificate ends within the renewal margin once a second has passed since
        # it was signed: the check at the next connection renews it for the same key.
        while datetime.datetime.now(datetime.timezone.utc) < signed_before + datetime.timedelta(seconds=2):
            time.sleep(0.1)
        again = self.start_agent()
        self.assertEqual(again.expect('RELOAD_REQUEST', timeout=TIMEOUT).app, APP_MESH_DAEMON)
        self.assertEqual(len(central.received('SIGNCERT', connection=1)), 1)
        signed, ends = certificate_dates(self.certificate)
        self.assertGreater(signed, signed_before)
        self.assertEqual(ends - signed, datetime.timedelta(days=2))
        self.assertEqual(certified_key(self.certificate), public)
        with open(self.key, 'rb') as f:
            self.assertEqual(f.read(), pem_key)

        again.send(again.message('DISCONNECT_FROM_OV_REQUEST'))
        again.expect('DISCONNECT_FROM_OV_RESPONSE', timeout=TIMEOUT)
        again.expect_log('[Cert Manager] Mesh certificates are successfully deleted', timeout=TIMEOUT)
        for path in (self.certificate, self.key, self.server_key):
            self.assertFalse(os.path.exists(path), path)
        self.assertEqual(again.stop(TIMEOUT), 107)

    def test_changed_ca_file_is_rewritten_and_the_mesh_daemon_reloaded(self):
        with open(self.ca, 'w') as f:
            f.write(pki_text('mesh'))
        central = self.central(login_session(('serve_network', 'central'), ('send', 'PING', '1'), ('await', 'PONG')),
                               login_session(('serve_network', 'central'), ('send', 'PING', '2'), ('await', 'PONG')))
        d = self.start_agent()
        self.connect(d, central)
        self.assertEqual(d.expect('RELOAD_REQUEST', timeout=TIMEOUT).app, APP_MESH_DAEMON)
        with open(self.ca) as f:
            self.assertEqual(f.read(), pki_text('central'))
        self.assertEqual(os.stat(self.ca).st_mode & 0o777, 0o644)
        central.wait_received('PONG', connection=0)
        self.assertEqual(d.stop(TIMEOUT), 107)

        # The same CA text again: nothing to reload. No mesh server: no certificate request.
        again = self.start_agent()
        central.wait_received('PONG', connection=1)
        self.assertEqual(again.count('RELOAD_REQUEST'), 0)
        self.assertEqual(central.received('SIGNCERT'), [])
        self.assertFalse(os.path.exists(self.certificate) or os.path.exists(self.server_key))
        self.assertEqual(again.stop(TIMEOUT), 107)

    def test_kill_while_keys_and_certificates_are_written(self):
        """Each round kills the agent at a random point between its start and the end of the
        writes; whatever is there then opens whole."""
        self.settings.mesh_server = True
        rounds = 8
        central = self.central(*[login_session(('sign_days', 1)) for _ in range(rounds + 2)])

        def check(when):
            if os.path.exists(self.certificate):
                certificate_dates(self.certificate)
            if os.path.exists(self.key):
                openssl('pkey', '-engine', 'gost', '-in', self.key, '-noout')
            if os.path.exists(self.server_key):
                self.assertTrue(key_loads(self.server_key), when)

        started = time.monotonic()
        d = self.start_agent()
        self.connect(d, central)
        d.expect('RELOAD_REQUEST', timeout=TIMEOUT)
        span = time.monotonic() - started
        d.kill()
        check('after a full round')
        for index in range(rounds):
            # Now and then without keys: they are made and written again.
            if index % 3 == 0 and os.path.exists(self.server_key):
                os.remove(self.server_key)
            time.sleep(1)  # the next certificate is due for renewal a second after the last
            d = self.daemon(self.settings)
            d.start()
            time.sleep(random.uniform(0, span))
            d.kill()
            check('round %d' % index)
        # The last round may have written a renewed certificate: the final one is due a second later.
        time.sleep(1)
        d = self.start_agent()
        d.expect('RELOAD_REQUEST', timeout=TIMEOUT)
        check('after the last round')
        self.assertEqual(d.stop(TIMEOUT), 107)


if __name__ == '__main__':
    result = unittest.main(exit=False).result
    if not result.wasSuccessful():
        sys.exit(1)
    sys.exit(77 if result.skipped and len(result.skipped) == result.testsRun else 0)
