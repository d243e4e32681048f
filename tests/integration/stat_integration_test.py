#!/usr/bin/env python3
"""Statistics of the agent program: the stand-in configuration daemon forwards application
information, statistics and threats, the stand-in file-check daemon announces threats and scan
errors, and the stand-in central server (server_support.py) takes the agent's statistics lines
over logged-in sessions, one connection per scenario. The lines it received are compared byte
for byte with lines written by hand here. Where a line carries what the agent makes up itself,
the expected line names it: {t} a time text (17 digits of a UTC moment while the test runs),
{s} the seconds a statistics report covers, any other {NAME} a run identifier (a UUID, the same
wherever the same name stands); the value is read from the received line at that place, checked,
and written into the expected line before the comparison.

Every wait is for an event (a frame, a log line, a record of the stand-in) with a generous time-out.
"""

import datetime
import os
import re
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from server_support import (TIMEOUT, ServerTestCase, ask_discovery, config_answer, free_udp_port,  # noqa: E402
                            login_session)
import schema_pb  # noqa: E402
from quarrox_standin import QuarroxStandin  # noqa: E402
from setrond_standin import make_settings  # noqa: E402

APP_SETROND, APP_VORREL, APP_QUARROX, APP_LATTOR = 1, 2, 3, 52
APP_LINUX_SKARN, APP_OVSCAN = 201, 400
# The server's statistics codes on Linux: 61 LinuxSkarn, 62 OvScan, 128 Vorrel, 129 Quarrox, 130 Setrond.
SKARN_PID = 4242
THREATS_SCHEMA = ('CREATE TABLE threat (threat_id INTEGER PRIMARY KEY, moment, sha1, owner_uid, owner_user, '
                  'remote_ip, remote_user, remote_domain, sha256);'
                  'CREATE TABLE history (history_id INTEGER PRIMARY KEY, threat_id INTEGER, moment, origin, '
                  'origin_pid, event, scanreport, neutralized, error_code, error_what);')
# The statistics lines: the commands of the statistics manager, the mesh manager and the reports.
STAT_KEYWORDS = ('INSTALLED', 'MODULES', 'CSTART', 'CEND', 'VIRUSBASES', 'BASESTATUS', 'AGENTSTATUS', 'BEGIN',
                 'END', 'VIRUS', 'STATISTICS', 'STATIONLINK')
UUID = re.compile(r'^[0-9a-fA-F]{8}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{12}$')
# The texts of the root information below.
INSTALLED = ('INSTALLED 130 20231114221320000 local /opt/zelvor/bin/setrond '
             '129 20231114221320000 local /opt/zelvor/bin/quarrox 62 20231114221320000 local /opt/zelvor/bin/quarrox')
MODULES = ('MODULES setrond root 2048 %Z 20231114221320000 20231114221420000 11.1 %Z '
           'quarrox root 2048 12AB 20231114221320000 20231114221420000 11.1 %Z')
ENGINE = ['VIRUSBASES drwtoday.vdb 7 202311142213 1234 0011EEFF', 'BASESTATUS 16843009 %Z', 'AGENTSTATUS SUJ 0']
EICAR = ('VIRUS {t} {skarn} 61 0 1 1025 EICAR%STest%SFile%S(NOT%Sa%SVirus!) /srv/share/eicar.com root '
         '192.0.2.7:bob DEAD %Z')
# What every connection announces again: the installation, the running components and their runs.
# Each run's BEGIN is queued right after its CSTART; the queue sends the next one when the server
# has accepted the one before.
ANNOUNCED = [INSTALLED, MODULES, 'CSTART {t} 100 8 130 %Z %Z', 'BEGIN {t} {setrond} 130 %Z 1101 1234',
             'CSTART {t} 77 8 128 %Z %Z', 'CSTART {t} 4242 8 61 root %Z', 'BEGIN {t} {vorrel} 128 %Z 1101 1234',
             'BEGIN {t} {skarn} 61 root 1101 1234']
RECONFIGURED = ('Starting reconfiguration with new enterprise network configuration',
                'Starting reconfiguration with new enterprise unix agent configuration',
                'Starting reconfiguration with new enterprise agent configuration')


def msg(name, **fields):
    m = schema_pb.message_class(name)()
    for key, value in fields.items():
        setattr(m, key, value)
    return m


def app_info(app, pid, **fields):
    return msg('zl.AppInfo', app=app, pid=pid, **fields)


def server_runs(central):
    """The runs as the server keeps them from the BEGIN and END reports it accepted: run identifier
    -> [code, state, exit code]. A BEGIN of a known run leaves it as it is."""
    runs = {}
    for r in central.events('report', accepted=True):
        if r['keyword'] == 'BEGIN':
            runs.setdefault(r['params'][1], [r['params'][2], 'running', None])
        elif r['keyword'] == 'END':
            runs[r['params'][1]][1:] = ['ended', r['params'][3]]
    return runs


class Statistics(ServerTestCase):
    directory_prefix = 'ovagent-stat-'

    def setUp(self):
        super().setUp()
        self.began = time.time()
        self.runs = {}

    # ---- the lines on the wire

    def wait_lines(self, central, connection, count):
        """The statistics lines of that connection once there are count of them."""
        deadline = time.monotonic() + TIMEOUT
        while True:
            found = central.lines(STAT_KEYWORDS, connection)
            if len(found) >= count:
                return found
            if time.monotonic() > deadline:
                self.fail(f'{len(found)} of {count} statistics lines on connection {connection}: {found}')
            time.sleep(0.05)

    def placed(self, name, value):
        """The checked value of a named place of an expected line."""
        if name == 't':
            self.assertRegex(value, r'^\d{17}$')
            moment = datetime.datetime.strptime(value[:14], '%Y%m%d%H%M%S').replace(
                tzinfo=datetime.timezone.utc).timestamp() + int(value[14:]) / 1000
            self.assertTrue(self.began - 1 <= moment <= time.time() + 1, f'time text {value} out of the test')
        elif name == 's':
            # One period of one minute; not one per announcement of the run.
            self.assertTrue(60 <= int(value) < 120, f'{value} seconds of statistics')
        else:
            self.assertRegex(value, UUID)
            self.assertEqual(self.runs.setdefault(name, value), value, f'run identifier of {name}')
        return value

    def assertLines(self, central, connection, expected):
        """The statistics lines of the connection are the expected ones, in order, byte for byte."""
        received = self.wait_lines(central, connection, len(expected))
        self.assertEqual(len(received), len(expected), received)
        for got, line in zip(received, expected):
            words = got.decode('latin-1').split(' ')
            filled = []
            for index, word in enumerate(line.split(' ')):
                if word.startswith('{') and word.endswith('}') and index < len(words):
                    word = self.placed(word[1:-1], words[index])
                filled.append(word)
            self.assertEqual(got, ' '.join(filled).encode(), line)

    def wait_reports(self, central, connection, count):
        """Waits until the stand-in has accepted count reports on the connection."""
        central.wait_event('report', count=count, connection=connection, accepted=True)

    def connected(self, d, count):
        """Waits until the agent's count-th session is ready."""
        d.expect_log('[Connector] on_connected result: 0: ', timeout=TIMEOUT, count=count)

    def appinfo(self, d, *infos):
        d.send(d.message('APPINFO_NOTIFICATION', appinfo=list(infos)))

    # ---- what the daemon forwards

    def root_info(self):
        info = app_info(APP_SETROND, 100)
        root = info.Extensions[schema_pb.extension('zl.root_info')]
        root.config_mode = 0
        for app, path, version, md5 in ((APP_SETROND, '/opt/zelvor/bin/setrond.real', '11.1', b''),
                                         (APP_QUARROX, '/opt/zelvor/bin/quarrox', '11.1', b'\x12\xab')):
            entry = root.installed_app.add()
            entry.app = app
            entry.exe_path = path
            entry.install_time = 1700000000
            entry.ini_section = 'x'
            entry.version = version
            entry.exe_md5 = md5
            entry.exe_owner = b'root'
            entry.exe_size = 2048
            entry.modification_time = 1700000060
        return info

    def skarn(self):
        info = app_info(APP_LINUX_SKARN, SKARN_PID)
        generic = info.Extensions[schema_pb.extension('zl.generic_info')]
        generic.exe_path = '/opt/zelvor/bin/skarn'
        generic.uid = 0
        return info

    def engine(self, version, fingerprint):
        info = app_info(APP_VORREL, 77)
        vr = info.Extensions[schema_pb.extension('zl.vr_info')]
        vr.core_engine_version = version
        vr.core_fingerprint = fingerprint
        base = vr.virus_base.add()
        base.path = '/var/opt/zelvor/bases/drwtoday.vdb'
        base.virus_records = 1234
        base.version = 7
        base.timestamp = 1700000000  # 2023-11-14 22:13 UTC
        base.md5 = b'\x00\x11\xee\xff'
        base.load_result = 0
        return info

    def threat(self, with_history=True):
        t = msg('zl.FileThreat', detection_time=1, uid=0, sha1=b'\xde\xad')
        t.who.ip = '192.0.2.7'
        t.who.user = 'bob'
        if with_history:
            e = t.history.add()
            e.event = 1
            e.event_time = 1
            e.origin = APP_LINUX_SKARN
            e.origin_pid = SKARN_PID
            e.report.object = b'/srv/share/eicar.com'
            v = e.report.virus.add()
            v.type = 1
            v.name = 'EICAR Test File (NOT a Virus!)'
            q = t.history.add()
            q.event = 3
            q.event_time = 2
            q.origin = APP_LINUX_SKARN
            q.origin_pid = SKARN_PID
        return t

    def test_component_runs_engine_installation_and_viruses(self):
        port = free_udp_port()
        network = config_answer(145, Discovery=[f'udp/127.0.0.1:{port}'])

        def session(*steps):
            return login_session(network, ('accept_reports',), *steps)
        # Three connections the stand-in closes when the test says, then one that reports
        # statistics every minute.
        central = self.central(*[session(('wait_file', self.gate('close-%d' % n)), ('close',)) for n in range(3)],
                               session(config_answer(39, SkarnStatistics=['1'])), linger=300)
        self.settings.discovery = True
        d = self.start_agent()
        self.connect(d, central)
        self.connected(d, 1)
        self.appinfo(d, self.root_info(), self.skarn(), self.engine('11.21', b'fp1'))
        self.assertLines(central, 0, [INSTALLED, MODULES, 'CSTART {t} 100 8 130 %Z %Z', 'CSTART {t} 4242 8 61 root %Z',
                                      'CSTART {t} 77 8 128 %Z %Z'] + ENGINE + [
            'BEGIN {t} {setrond} 130 %Z 1101 1234', 'BEGIN {t} {vorrel} 128 %Z 1101 1234',
            'BEGIN {t} {skarn} 61 root 1101 1234'])
        self.assertEqual(len(set(self.runs.values())), 3)
        # The discovery answer carries the installed components' codes: 130, 129 and 62.
        deadline = time.monotonic() + TIMEOUT
        answer = b''
        while not answer and time.monotonic() < deadline:
            answer = ask_discovery(port)
        self.assertEqual((answer[:2], answer[38:]), (b'\x00\x01', bytes.fromhex('00000082000000810000003e')))

        # A threat of that run, and one without history: logged and dropped, the agent goes on.
        d.send(d.message('THREATS_NOTIFICATION', threat=[self.threat(False), self.threat()]))
        d.expect_log('Threat dropped: threat has no history, virus db is probably corrupted', timeout=TIMEOUT)
        # A malformed engine version: logged, that description dropped, the agent goes on.
        self.appinfo(d, self.engine('beta', b'fp2'))
        d.expect_log('Cannot parse core engine version: beta', timeout=TIMEOUT)
        d.expect_log('Application information dropped: core engine version', timeout=TIMEOUT)
        self.assertLines(central, 0, [INSTALLED, MODULES, 'CSTART {t} 100 8 130 %Z %Z',
                                      'CSTART {t} 4242 8 61 root %Z', 'CSTART {t} 77 8 128 %Z %Z'] + ENGINE + [
            'BEGIN {t} {setrond} 130 %Z 1101 1234', 'BEGIN {t} {vorrel} 128 %Z 1101 1234',
            'BEGIN {t} {skarn} 61 root 1101 1234', EICAR])
        self.wait_reports(central, 0, 4)

        # Three reconnections: INSTALLED, MODULES and each run again, under its one identifier;
        # VIRUSBASES, BASESTATUS and AGENTSTATUS not.
        for n in range(1, 4):
            self.open_gate('close-%d' % (n - 1))
            d.expect_log('[Connector] Will try to reconnect after', timeout=TIMEOUT, count=n)
            self.connect(d, central)
            self.connected(d, n + 1)
            self.assertLines(central, n, ANNOUNCED)
            self.wait_reports(central, n, 3)
        # The server keeps one record per run: one running for the file monitor.
        runs = server_runs(central)
        self.assertEqual(sorted(runs.values()), [['128', 'running', None], ['130', 'running', None],
                                                 ['61', 'running', None]])
        self.assertEqual(runs[self.runs['skarn']], ['61', 'running', None])

        # Statistics every minute from the last configuration on: the next threat is counted
        # (a virus of type 1 and a quarantine) and reported once for the run, with its VIRUS.
        for line in RECONFIGURED:
            d.expect_log(line, timeout=TIMEOUT, count=4)
        d.send(d.message('THREATS_NOTIFICATION', threat=[self.threat()]))
        self.assertLines(central, 3, ANNOUNCED + [
            EICAR, 'STATISTICS {t} {skarn} 61 0 1 0 0 0 0 0 1 0 0 0 0 {s} root'])
        self.wait_reports(central, 3, 5)

        # The component stops: one END, one CEND; the server's record of the run ends.
        stopped = self.skarn()
        stopped.exit_time = 1700000100
        stopped.exit_code = 0
        self.appinfo(d, stopped)
        self.wait_reports(central, 3, 6)
        self.assertEqual(server_runs(central)[self.runs['skarn']], ['61', 'ended', '0'])
        self.assertEqual([run for run in server_runs(central).values() if run[0] == '61'], [['61', 'ended', '0']])
        # Reports of a component nobody knows any more are dropped; the next component is announced.
        d.send(d.message('THREATS_NOTIFICATION', threat=[self.threat()]))
        self.appinfo(d, app_info(APP_OVSCAN, 5))
        self.assertLines(central, 3, ANNOUNCED + [
            EICAR, 'STATISTICS {t} {skarn} 61 0 1 0 0 0 0 0 1 0 0 0 0 {s} root', 'END {t} {skarn} 61 0',
            'CEND 4242', 'CSTART {t} 5 1 62 %Z %Z', 'BEGIN {t} {ovscan} 62 %Z 1101 1234'])
        self.assertEqual(d.stop(TIMEOUT), 107)

    def test_file_check_threats_and_scan_errors(self):
        db = os.path.join(self.dir, 'threats.db')
        subprocess.run(['sqlite3', db, THREATS_SCHEMA], check=True, capture_output=True)
        q = QuarroxStandin(os.path.join(self.dir, 'quarrox.sock'), db)
        self.addCleanup(q.close)
        central = self.central(login_session(('accept_reports',), ('wait_file', self.gate('scan')),
                                             ('send', 'OVSCAN', 'OvScanPaths /srv', '0')))
        d = self.start_agent(quarrox_socket_path=q.path)
        self.connect(d, central)
        self.connected(d, 1)
        self.appinfo(d, app_info(APP_QUARROX, 10))
        self.assertLines(central, 0, ['CSTART {t} 10 8 129 %Z %Z'])
        self.appinfo(d, self.engine('11.2', b'fp'))
        announced = ['CSTART {t} 10 8 129 %Z %Z', 'CSTART {t} 77 8 128 %Z %Z'] + ENGINE + [
            'BEGIN {t} {vorrel} 128 %Z 1102 1234', 'BEGIN {t} {quarrox} 129 %Z 1102 1234']
        self.assertLines(central, 0, announced)
        # A scan order from the server makes the file-check client connect.
        self.open_gate('scan')
        start = q.expect('START_SCAN_REQUEST', timeout=TIMEOUT)
        q.wait(lambda: start.serial in q.tasks, TIMEOUT, 'task id')
        task = q.tasks[start.serial]

        # A threat announced by the daemon: detected, then cured.
        detect = subprocess.run(
            ['protoc', '--encode=zl.ScanReport', '-I' + os.path.join(os.environ['AGENT_SOURCE_DIR'], 'schemas'),
             'scan_report.proto'], input=b'object: "/srv/both" virus { type: VR_KNOWN_VIRUS name: "K" }',
            capture_output=True, check=True).stdout.hex()
        subprocess.run(['sqlite3', db,
                        "INSERT INTO threat VALUES (1, 5, NULL, 0, 'root', '192.0.2.1', NULL, NULL, NULL);"
                        f"INSERT INTO history VALUES (7, 1, 5, 3, 10, 1, X'{detect}', 0, NULL, NULL);"
                        "INSERT INTO history VALUES (8, 1, 6, 3, 10, 2, NULL, 1, 0, NULL);"],
                       check=True, capture_output=True)
        q.notify_threat(7)
        announced.append('VIRUS {t} {quarrox} 129 0 1 9 K /srv/both root 192.0.2.1 %Z %Z')
        self.assertLines(central, 0, announced)

        # Scan information with a read error of a nested object and a time-out: one report,
        # under the top object's path, asked for by root.
        unreadable = msg('zl.ScanReport', object=b'/srv/missing.zip')
        inner = unreadable.item.add()
        inner.object = b'member'
        inner.error = 7
        slow = msg('zl.ScanReport', object=b'/srv/slow', error=40)
        m = q.message('SCAN_INFO_NOTIFICATION')
        info = m.info.add()
        info.task_id = task
        info.state = 2
        info.details.origin = APP_QUARROX
        info.details.origin_pid = 10
        info.details.origin_uid = 0
        info.details.enqueue_time = 1
        for report in (slow, unreadable):
            info.report.add().scanreport.CopyFrom(report)
        q.send(m)
        announced.append('VIRUS {t} {quarrox} 129 0 0 32 %Z /srv/missing.zip %Z root %Z %Z')
        self.assertLines(central, 0, announced)
        self.assertEqual(d.stop(TIMEOUT), 107)

    def test_mesh_section_orders(self):
        # The mesh daemon's section (156) is the agent's to ask for at 3.62 when it manages the
        # section Lattor: at each login, and again when the server says the primary group changed.
        join = config_answer(156, MeshEnabled=['1'], MeshUplinkAddress=['192.0.2.1'])
        leave = config_answer(156, MeshEnabled=['0'], MeshUplinkAddress=[''])
        central = self.central(
            login_session(join, version=(3, 62)),
            login_session(join, ('wait_file', self.gate('leave')), leave, ('send', 'PGROUPCHANGED'), version=(3, 62)))
        self.settings.managed_sections.item.append('Lattor')
        d = self.start_agent()
        self.connect(d, central)
        # Joining: the mesh use at once, the mode stored, a reconnection.
        d.expect_log('[Mesh Manager] Uplink address is 192.0.2.1', timeout=TIMEOUT)
        d.expect_log('[Connector] Reconnecting', timeout=TIMEOUT)
        self.assertEqual(d.stop(TIMEOUT), 107)

        # After a restart the mode read back is the last one saved; the agent connects from its
        # stored settings and reports the mesh daemon's link.
        d = self.start_agent()
        d.expect_log('[Mesh Manager] Mesh Manager is configured. Current mode is MESH_SLAVE', timeout=TIMEOUT)
        self.connected(d, 1)
        lattor = app_info(APP_LATTOR, 900)
        lattor.Extensions[schema_pb.extension('zl.lattor_info')].engine_ov_id = 'uplink-station'
        self.appinfo(d, lattor)
        self.assertLines(central, 1, ['STATIONLINK uplink-station {t} 1', 'CSTART {t} 900 8 156 %Z %Z'])
        # Leaving: a forced update of the bases first, the mode stored, a reconnection.
        d.expect_log('[Connector] Got new config for component: 156', timeout=TIMEOUT)
        self.open_gate('leave')
        d.expect_log('[Mesh Manager] Waiting for updates before changing Root.UseMesh', timeout=TIMEOUT)
        d.expect_log('[Connector] Reconnecting', timeout=TIMEOUT)
        self.assertEqual(d.stop(TIMEOUT), 107)
        d = self.start_agent()
        d.expect_log('[Mesh Manager] Mesh Manager is configured. Current mode is REGULAR', timeout=TIMEOUT)
        self.assertEqual(d.stop(TIMEOUT), 107)

    def test_bad_statistics_interval_is_logged_and_not_applied(self):
        for value in ('-5', '1a'):
            with self.subTest(value):
                self.settings = make_settings(os.path.join(self.dir, 'interval' + value))
                unix_agent = config_answer(39, SkarnStatistics=[value])
                central = self.central(
                    login_session(unix_agent, ('wait_file', self.gate('ping' + value)), ('send', 'PING', '7'),
                                  ('await', 'PONG')),
                    login_session(unix_agent))
                d = self.start_agent()
                self.connect(d, central)
                line = f'Statistics interval "{value}" dropped: not a number of minutes'
                d.expect_log(line, timeout=TIMEOUT)
                # The agent goes on: it answers the server and stops normally.
                self.open_gate('ping' + value)
                central.wait_received('PONG', connection=0)
                self.assertEqual(d.stop(TIMEOUT), 107)
                # The value is still in the cache: a restart logs it again, connects and runs.
                d = self.start_agent()
                d.expect_log(line, timeout=TIMEOUT)
                self.connected(d, 1)
                d.expect_log(line, timeout=TIMEOUT, count=2)
                self.assertEqual(d.stop(TIMEOUT), 107)
                self.assertNotIn('Cannot apply specified configuration', d.log_text())


if __name__ == '__main__':
    unittest.main()
