#!/usr/bin/env python3
"""The agent's main job under the stand-in peers, for a person to watch (scripts/run-agent.sh).

The stand-in configuration daemon (tests/peers/setrond_standin.py) starts the agent, configures
it and names the stand-in file-check daemon (tests/peers/quarrox_standin.py); it then asks the
agent to connect to the stand-in central server (tests/peers/central_standin.py), which signs its
opening, lets the station log in, sends a configuration and a schedule with one job, and then,
one after the other: orders a scan (the file-check stand-in finds a threat in it), offers an
update of the virus bases (the agent downloads and checks it and asks the daemon to install it)
and lists a folder through the agent's file service. The agent is then stopped with SIGTERM (exit
status 107). One line per step; the agent's full log is kept in a file whose path is printed.

    main_job.py AGENT SIGN_TOOL SCHEMA_PYTHON_DIR [--log FILE]
"""

import argparse
import hashlib
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time

SOURCE = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
TIMEOUT = 60
BASES = '10-zlvbases'
THREATS_SCHEMA = ('CREATE TABLE threat (threat_id INTEGER PRIMARY KEY, moment, sha1, owner_uid, owner_user, '
                  'remote_ip, remote_user, remote_domain, sha256); CREATE TABLE history (history_id INTEGER '
                  'PRIMARY KEY, threat_id INTEGER, moment, origin, origin_pid, event, scanreport, neutralized, '
                  'error_code, error_what);')
SCAN_SETTINGS = 'OvScanPaths /srv/demo ScanInteractive 1 InfectedFiles 1'
TEST_VIRUS = 'EICAR Test File (NOT a Virus!)'
ERROR_LINE = re.compile(r'^\S+ \S+ \[[0-9]+\] Error: ')


class Steps:
    """Prints one line per step and its time since the start."""

    def __init__(self):
        self.began = time.monotonic()

    def __call__(self, text):
        print('%5.1f s  %s' % (time.monotonic() - self.began, text), flush=True)


def main(argv):
    parser = argparse.ArgumentParser(description='Runs the agent\'s main job under the stand-in peers.')
    parser.add_argument('agent')
    parser.add_argument('sign_tool', help='the stand-in central server\'s signing helper (central_sign_tool)')
    parser.add_argument('schema_python_dir', help='the generated python schema modules')
    parser.add_argument('--log', help='the agent\'s log file, emptied first (default: a new file in the temporary '
                        'folder)')
    args = parser.parse_args(argv)
    os.environ.setdefault('AGENT_SOURCE_DIR', SOURCE)
    os.environ['AGENT_SCHEMA_PYTHON_DIR'] = os.path.abspath(args.schema_python_dir)
    os.environ['CENTRAL_SIGN_TOOL'] = os.path.abspath(args.sign_tool)
    sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
    import server_support
    from quarrox_standin import QuarroxStandin
    from scheduler_integration_test import schedule
    from setrond_standin import Standin, make_settings
    import schema_pb

    class Quarrox(QuarroxStandin):
        """Counts the threat operations it has answered."""
        operations_answered = 0

        def _answer(self, cls, m):
            super()._answer(cls, m)
            if m.tag == cls.THREAT_OP_REQUEST:
                with self._cond:
                    self.operations_answered += 1
                    self._cond.notify_all()

    log_path = os.path.abspath(args.log) if args.log else tempfile.mkstemp(prefix='ovagent-main-', suffix='.log')[1]
    # The agent appends: emptied, the file holds this run's log only (readable by its owner only).
    os.close(os.open(log_path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600))
    directory = tempfile.mkdtemp(prefix='ovagent-main-')
    step = Steps()
    central = quarrox = None
    gates = []

    def gate():
        """A ('wait_file', path) step: the stand-in central server goes on once release() is called."""
        gates.append(os.path.join(directory, 'gate-%d' % len(gates)))
        return ('wait_file', gates[-1], TIMEOUT)

    def release(index):
        with open(gates[index], 'w'):
            pass

    try:
        # The file-check daemon's threats database and the update on offer.
        threats_db = os.path.join(directory, 'threats.db')
        subprocess.run(['sqlite3', threats_db, THREATS_SCHEMA], check=True)
        quarrox = Quarrox(os.path.join(directory, 'quarrox.sock'), threats_db)
        update = os.path.join(directory, 'update.vdb')
        with open(update, 'wb') as f:
            f.write(b'virus records of revision 2\n' * 1000)
        with open(update, 'rb') as f:
            data = f.read()
        offer = [['demo.vdb', len(data), hashlib.md5(data).hexdigest()]]

        # An hourly job at the first minute of the clock that starts at least 10 s from now (the
        # schedule must reach the agent before it): it runs within 70 s.
        minute = (time.localtime(time.time() + 10).tm_min + 1) % 60
        job = schedule([('101', 1, {'Class': 'log_job_t', 'Name': 'Greeting', 'Log': 'scheduled job ran'},
                         'hourly_job_t', {'Minute': minute})])
        session = server_support.login_session(
            ('accept_reports',),
            ('answer_with', 'GETMYSCHEDULE', None, [('line', 'SCHEDULE ' + job)]),
            gate(), ('send', 'OVSCAN', SCAN_SETTINGS, '0'),
            gate(), ('update_offer', BASES, 2, 1, offer), ('serve_update', update, 4096),
            gate(), ('sftp_list', 'REAL', '/'))
        central = server_support.CentralServer(os.path.join(directory, 'central'), [session], linger=3 * TIMEOUT)
        step('stand-in central server on %s, file-check daemon stand-in on %s' % (central.address, quarrox.path))

        settings = make_settings(directory, log=log_path, log_level='Debug')
        settings.virus_base_dir = os.path.join(directory, 'bases')
        os.makedirs(settings.virus_base_dir)
        with Standin(os.path.abspath(args.agent), settings, capture_stderr=True) as daemon:
            daemon.quarrox_socket_path = quarrox.path
            daemon.install_place = True
            daemon.start()
            daemon.expect('GET_CONFIG_REQUEST', timeout=TIMEOUT)
            step('agent %d started, configured by the daemon' % daemon.pid)
            info = schema_pb.message_class('zl.UpdateInfo')()
            info.use_global_system = False
            daemon.send(daemon.message('UPDATE_NOTIFICATION', update_info=info))

            request = schema_pb.message_class('zl.OVConnection')()
            request.server = central.address
            request.certificate = central.certificate()
            request.login, request.password = server_support.STATION, server_support.PASSWORD
            daemon.send(daemon.message('CONNECT_TO_OV_REQUEST', ov_data=request))
            answer = daemon.expect('CONNECT_TO_OV_RESPONSE', timeout=TIMEOUT)
            if answer.HasField('error'):
                step('connect request refused: %s' % answer.error.what)
                return 1
            step('asked to connect to the central server')
            central.wait_event('tls', timeout=TIMEOUT)
            step('connected: signed opening checked, encrypted channel up')
            central.wait_event('login', timeout=TIMEOUT)
            step('logged in as %s' % server_support.STATION)
            central.wait_received('GETCONFIG', timeout=TIMEOUT)
            central.wait_received('GETMYSCHEDULE', timeout=TIMEOUT)
            step('asked for and received its configuration and a schedule of one hourly job at minute %d' % minute)

            release(0)
            start = quarrox.expect('START_SCAN_REQUEST', timeout=TIMEOUT)
            quarrox.wait(lambda: start.serial in quarrox.tasks, TIMEOUT, 'the scan\'s task id')
            step('scan ordered by the server started in the file-check daemon (%s)' % SCAN_SETTINGS)
            task = quarrox.tasks[start.serial]
            clean = schema_pb.message_class('zl.ScanReport')()
            clean.object, clean.size = b'/srv/demo/readme.txt', 120
            infected = schema_pb.message_class('zl.ScanReport')()
            infected.object, infected.size = b'/srv/demo/eicar.com', 68
            virus = infected.virus.add()
            virus.type, virus.name = 1, TEST_VIRUS
            quarrox.scan_info(task, progress=(2, 1), reports=[(clean, None)])
            quarrox.scan_info(task, progress=(2, 2), reports=[(infected, 1)])
            op = quarrox.expect('THREAT_OP_REQUEST', timeout=TIMEOUT).op
            # The scan's end goes after the answer to the threat operation, as a daemon sends them.
            quarrox.wait(lambda: quarrox.operations_answered, TIMEOUT, 'the answer to the threat operation')
            op_name = schema_pb.message_class('zl.ScanReport').DESCRIPTOR.file.pool.FindEnumTypeByName(
                'zl.ThreatOp').values_by_number[op].name.replace('THREAT_OP_', '').lower().replace('_', ' ')
            quarrox.scan_info(task, result=0)
            done = central.wait_event('received', timeout=TIMEOUT, keyword='ISCANSTATE',
                                      params=['DONE', central.received('ISCANSTATE')[0]['params'][1], ''])
            # ISCANSTAT: the scan id, 1, then the counters (files scanned first, known viruses
            # seventh, cured fifteenth).
            counters = central.received('ISCANSTAT')[-1]['params']
            step('scan done: the daemon found "%s" in %s; the agent asked it to %s and reported %s files scanned, '
                 '%s known virus, %s cured' % (TEST_VIRUS, infected.object.decode(), op_name, counters[2],
                                               counters[8], counters[16]))

            release(1)
            central.wait_event('update_request', timeout=TIMEOUT)
            step('update of %s revision 2 offered; the agent asked for it' % BASES)
            central.wait_event('update_served', timeout=TIMEOUT)
            step('update downloaded (%d bytes in pieces of 4 KiB)' % len(data))
            install = daemon.expect('INSTALL_UPDATES_REQUEST', timeout=TIMEOUT).install
            step('update checked (size and MD5), installed through the daemon: %s' % ', '.join(
                os.path.relpath(item.destination, directory) for item in install.to_place))

            release(2)
            listed = central.wait_event('sftp_listed', timeout=TIMEOUT)
            step('file service: the server listed "/" (%d entries)' % len(listed['names']))

            job_result = central.wait_event('report', timeout=TIMEOUT + 30, keyword='JOBEXECUTED')
            step('scheduled job "%s" ran at its minute; its result reported to the server and accepted' %
                 job_result['params'][1])

            status = daemon.stop(timeout=TIMEOUT)
            step('agent stopped with SIGTERM, exit status %d' % status)
        with open(log_path, errors='replace') as f:
            errors = [line for line in f if ERROR_LINE.match(line)]
        step('full log: %s (%d Error lines)' % (log_path, len(errors)))
        for line in errors:
            print('  ' + line.rstrip())
        return 0 if status == 107 and not errors else 1
    finally:
        if central:
            central.stop()
        if quarrox:
            quarrox.close()
        shutil.rmtree(directory, ignore_errors=True)


if __name__ == '__main__':
    sys.exit(main(sys.argv[1:]))
