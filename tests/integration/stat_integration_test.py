#!/usr/bin/env python3
"""Statistics of the agent program: the stand-in configuration daemon forwards application
information, statistics and threats, a scripted server connection connects and disconnects,
and what the agent hands to the server connection and the report queue is compared with lines
written by hand. The file-check daemon's stand-in announces threats and scan errors; the mesh section orders come
from the scripted server.

Every wait is for an event (a frame, a log line, a record) with a generous time-out.
"""

import json
import os
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.join(os.environ['AGENT_SOURCE_DIR'], 'tests', 'peers'))
import schema_pb  # noqa: E402
from quarrox_standin import QuarroxStandin  # noqa: E402
from setrond_standin import StandinTestCase, make_settings  # noqa: E402

TIMEOUT = 90

APP_SETROND, APP_VORREL, APP_QUARROX, APP_LATTOR = 1, 2, 3, 52
APP_LINUX_SKARN, APP_LINUX_SESSION, APP_OVSCAN = 201, 206, 400
# The server's statistics codes on Linux: 61 LinuxSkarn, 62 OvScan, 129 Quarrox, 130 Setrond.
SKARN_PID = 4242
THREATS_SCHEMA = ('CREATE TABLE threat (threat_id INTEGER PRIMARY KEY, moment, sha1, owner_uid, owner_user, '
                  'remote_ip, remote_user, remote_domain, sha256);'
                  'CREATE TABLE history (history_id INTEGER PRIMARY KEY, threat_id INTEGER, moment, origin, '
                  'origin_pid, event, scanreport, neutralized, error_code, error_what);')
# The records of this test's senders (the configuration manager asks for its sections too).
STAT_OPS = ('discovery_payload', 'installed', 'modules', 'virus_bases', 'base_status', 'agent_status',
            'c_start', 'c_end', 'station_link', 'add_begin', 'add_end', 'add_virus', 'add_statistics')


def msg(name, **fields):
    m = schema_pb.message_class(name)()
    for key, value in fields.items():
        setattr(m, key, value)
    return m


def app_info(app, pid, **fields):
    return msg('zl.AppInfo', app=app, pid=pid, **fields)


class Statistics(StandinTestCase):
    directory_prefix = 'ovagent-stat-'

    def setUp(self):
        super().setUp()
        self.script_dir = os.path.join(self.dir, 'script')
        os.makedirs(self.script_dir)
        os.mkfifo(os.path.join(self.script_dir, 'commands'))
        self.commands = os.open(os.path.join(self.script_dir, 'commands'), os.O_RDWR)
        self.settings = make_settings(self.dir)

    def tearDown(self):
        super().tearDown()
        os.close(self.commands)

    def start(self, settings=None, quarrox=None):
        d = self.daemon(settings or self.settings, env={'OVAGENT_SERVER_SCRIPT': self.script_dir})
        if quarrox:
            d.quarrox_socket_path = quarrox.path
        d.start()
        d.expect('GET_CONFIG_REQUEST', timeout=TIMEOUT)
        # Stored connection settings keep the state cache across restarts.
        ov_data = msg('zl.OVConnection', server='ov.example:2193', certificate=b'not a certificate')
        d.send(d.message('CONNECT_TO_OV_REQUEST', ov_data=ov_data))
        d.expect('CONNECT_TO_OV_RESPONSE', timeout=TIMEOUT)
        return d

    def command(self, **fields):
        os.write(self.commands, (json.dumps(fields) + '\n').encode())

    def signal(self, d, name, count, **fields):
        self.command(signal=name, **fields)
        d.expect_log('[Server script] Emitting ' + name, timeout=TIMEOUT, count=count)

    def records(self, *ops):
        path = os.path.join(self.script_dir, 'sent.jsonl')
        if not os.path.exists(path):
            return []
        with open(path, encoding='utf-8') as f:
            found = [json.loads(line) for line in f]
        return [r for r in found if r['op'] in (ops or STAT_OPS)]

    def wait_records(self, d, count, *ops):
        deadline = time.monotonic() + TIMEOUT
        while time.monotonic() < deadline:
            found = self.records(*ops)
            if len(found) >= count:
                return found
            time.sleep(0.02)
        self.fail(f'timed out waiting for {count} records {ops}: {self.records()}\nlog:\n' + d.log_text()[-6000:])

    def appinfo(self, d, *infos):
        d.send(d.message('APPINFO_NOTIFICATION', appinfo=list(infos)))

    # What the daemon forwards.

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
        d = self.start()
        self.signal(d, 'connected', 1)
        self.appinfo(d, self.root_info(), self.skarn(), self.engine('11.21', b'fp1'))
        found = self.wait_records(d, 12)
        runs = {r['app_code']: r.get('run_id', '') for r in found if r['op'] == 'add_begin'}
        run_id = runs.get('61', '')
        self.assertEqual(len(run_id), 36)
        self.assertEqual(found, [
            {'op': 'discovery_payload', 'payload': '00000082000000810000003e'},
            {'op': 'installed', 'text': '130 20231114221320000 local /opt/zelvor/bin/setrond '
                                        '129 20231114221320000 local /opt/zelvor/bin/quarrox '
                                        '62 20231114221320000 local /opt/zelvor/bin/quarrox'},
            {'op': 'modules', 'text': 'setrond root 2048 %Z 20231114221320000 20231114221420000 11.1 %Z '
                                      'quarrox root 2048 12AB 20231114221320000 20231114221420000 11.1 %Z'},
            {'op': 'c_start', 'pid': '100', 'kind': '8', 'app_code': '130', 'user': '', 'second': ''},
            {'op': 'c_start', 'pid': '4242', 'kind': '8', 'app_code': '61', 'user': 'root', 'second': ''},
            {'op': 'c_start', 'pid': '77', 'kind': '8', 'app_code': '128', 'user': '', 'second': ''},
            {'op': 'virus_bases', 'text': 'drwtoday.vdb 7 202311142213 1234 0011EEFF'},
            {'op': 'base_status', 'text': '16843009 %Z'},
            {'op': 'agent_status', 'text': 'SUJ'},
            {'op': 'add_begin', 'run_id': runs.get('130'), 'app_code': '130', 'user': '', 'engine_version': '1101',
             'virus_records': '1234'},
            {'op': 'add_begin', 'run_id': runs.get('128'), 'app_code': '128', 'user': '', 'engine_version': '1101',
             'virus_records': '1234'},
            {'op': 'add_begin', 'run_id': run_id, 'app_code': '61', 'user': 'root', 'engine_version': '1101',
             'virus_records': '1234'},
        ])
        self.assertEqual(len(set(runs.values())), 3)

        # A threat of that run, and one without history: logged and dropped, the agent goes on.
        d.send(d.message('THREATS_NOTIFICATION', threat=[self.threat(False), self.threat()]))
        virus = self.wait_records(d, 1, 'add_virus')
        self.assertEqual(virus, [{'op': 'add_virus', 'run_id': run_id, 'app_code': '61', 'virus_type': '1',
                                  'flags': str(1024 | 1), 'name': 'EICAR Test File (NOT a Virus!)',
                                  'object': '/srv/share/eicar.com', 'owner': 'root', 'remote': '192.0.2.7:bob',
                                  'sha1': 'DEAD', 'sha256': ''}])
        d.expect_log('Threat dropped: threat has no history, virus db is probably corrupted', timeout=TIMEOUT)

        # A malformed engine version: logged, that description dropped, the agent goes on.
        self.appinfo(d, self.engine('beta', b'fp2'))
        d.expect_log('Cannot parse core engine version: beta', timeout=TIMEOUT)
        d.expect_log('Application information dropped: core engine version', timeout=TIMEOUT)

        # Three reconnections: each run is announced again each time, under its one identifier.
        for i in range(3):
            self.signal(d, 'disconnected', i + 1)
            self.signal(d, 'connected', i + 2)
        begins = self.wait_records(d, 12, 'add_begin')
        self.assertEqual({(b['app_code'], b['run_id']) for b in begins}, set(runs.items()))
        self.assertEqual(len(self.wait_records(d, 12, 'c_start')), 12)
        # INSTALLED and MODULES again at each connection; VIRUSBASES not.
        self.assertEqual(len(self.records('modules')), 4)
        self.assertEqual(len(self.records('virus_bases')), 1)

        # The component stops: one END, one CEND.
        stopped = self.skarn()
        stopped.exit_time = 1700000100
        stopped.exit_code = 0
        self.appinfo(d, stopped)
        ends = self.wait_records(d, 2, 'add_end', 'c_end')
        self.assertEqual(ends, [{'op': 'add_end', 'run_id': run_id, 'app_code': '61', 'exit_code': '0'},
                                {'op': 'c_end', 'pid': '4242'}])
        # Reports of a component nobody knows any more are dropped.
        d.send(d.message('THREATS_NOTIFICATION', threat=[self.threat()]))
        d.send(d.message('APPINFO_NOTIFICATION', appinfo=[app_info(APP_OVSCAN, 5)]))
        self.wait_records(d, 13, 'c_start')
        self.assertEqual(len(self.records('add_virus')), 1)
        self.assertIsNone(d._proc.poll())

    def test_file_check_threats_and_scan_errors(self):
        db = os.path.join(self.dir, 'threats.db')
        subprocess.run(['sqlite3', db, THREATS_SCHEMA], check=True, capture_output=True)
        q = QuarroxStandin(os.path.join(self.dir, 'quarrox.sock'), db)
        try:
            d = self.start(quarrox=q)
            self.signal(d, 'connected', 1)
            self.appinfo(d, app_info(APP_QUARROX, 10))
            self.wait_records(d, 1, 'c_start')
            self.appinfo(d, self.engine('11.2', b'fp'))
            begins = self.wait_records(d, 2, 'add_begin')
            run_id = {b['app_code']: b['run_id'] for b in begins}.get('129')
            # A scan makes the file-check client connect.
            self.command(signal='ovscan', settings='OvScanPaths /srv')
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
            self.assertEqual(self.wait_records(d, 1, 'add_virus'), [
                {'op': 'add_virus', 'run_id': run_id, 'app_code': '129', 'virus_type': '1', 'flags': str(8 | 1),
                 'name': 'K', 'object': '/srv/both', 'owner': 'root', 'remote': '192.0.2.1', 'sha1': '',
                 'sha256': ''}])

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
            self.assertEqual(self.wait_records(d, 2, 'add_virus')[1], {
                'op': 'add_virus', 'run_id': run_id, 'app_code': '129', 'virus_type': '0', 'flags': '32',
                'name': '', 'object': '/srv/missing.zip', 'owner': '', 'remote': 'root', 'sha1': '', 'sha256': ''})
        finally:
            q.close()

    def test_mesh_section_orders(self):
        d = self.start()
        self.signal(d, 'connected', 1, protocol=[3, 62])
        # Joining: the mesh use at once, a reconnection, the mesh daemon's link reported.
        self.command(signal='component_config_received', code=156, attributes={'MeshEnabled': ['1'],
                                                                     'MeshUplinkAddress': ['192.0.2.1']})
        d.expect_log('[Mesh Manager] Uplink address is 192.0.2.1', timeout=TIMEOUT)
        d.expect_log('[Connector] Reconnecting', timeout=TIMEOUT)
        lattor = app_info(APP_LATTOR, 900)
        lattor.Extensions[schema_pb.extension('zl.lattor_info')].engine_ov_id = 'uplink-station'
        self.appinfo(d, lattor)
        self.assertEqual(self.wait_records(d, 2, 'station_link', 'c_start'), [
            {'op': 'station_link', 'link_id': 'uplink-station', 'linked': '1'},
            {'op': 'c_start', 'pid': '900', 'kind': '8', 'app_code': '156', 'user': '', 'second': ''}])
        d.stop(timeout=TIMEOUT)

        # After a restart the mode read back is the last one saved.
        d = self.start()
        d.expect_log('[Mesh Manager] Mesh Manager is configured. Current mode is MESH_SLAVE', timeout=TIMEOUT)
        # Leaving: a forced update of the bases first, the mode stored, a reconnection.
        self.signal(d, 'connected', 1, protocol=[3, 62])
        self.command(signal='component_config_received', code=156, attributes={'MeshEnabled': ['0'],
                                                                     'MeshUplinkAddress': ['']})
        d.expect_log('[Mesh Manager] Waiting for updates before changing Root.UseMesh', timeout=TIMEOUT)
        d.expect_log('[Connector] Reconnecting', timeout=TIMEOUT)
        d.stop(timeout=TIMEOUT)
        d = self.start()
        d.expect_log('[Mesh Manager] Mesh Manager is configured. Current mode is REGULAR', timeout=TIMEOUT)

    def test_bad_statistics_interval_is_logged_and_not_applied(self):
        for value in ('-5', '1a'):
            with self.subTest(value):
                d = self.start()
                self.signal(d, 'connected', 1)
                self.command(signal='component_config_received', code=39, attributes={'SkarnStatistics': [value]})
                line = f'Statistics interval "{value}" dropped: not a number of minutes'
                d.expect_log(line, timeout=TIMEOUT)
                # The agent goes on: it handles the next event and stops normally.
                self.signal(d, 'connected', 2)
                self.assertEqual(d.stop(TIMEOUT), 107)
                # The value is still in the cache: a restart logs it again and runs.
                d = self.start()
                d.expect_log(line, timeout=TIMEOUT)
                self.signal(d, 'connected', 1)
                self.assertEqual(d.stop(TIMEOUT), 107)
                self.assertNotIn('Cannot apply specified configuration', d.log_text())


if __name__ == '__main__':
    unittest.main()
