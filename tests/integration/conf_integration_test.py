#!/usr/bin/env python3
"""The configuration manager of the agent program, between the stand-in configuration daemon
and a scripted server connection.

The agent reads server events from the FIFO "commands" in the directory that
OVAGENT_SERVER_SCRIPT names, and appends what it sends to the server to "sent.jsonl" there,
announcing each record in its log. Every wait is for an event (a frame, a log line) with a
generous time-out.
"""

import json
import os
import sys
import unittest

sys.path.insert(0, os.path.join(os.environ['AGENT_SOURCE_DIR'], 'tests', 'peers'))
import schema_pb  # noqa: E402
from setrond_standin import StandinTestCase, make_settings  # noqa: E402

TIMEOUT = 90
LINUX_SKARN, LINUX_GUI = 61, 7   # the server's configuration codes on Linux


def lexmap_class():
    return schema_pb.message_class('zl.LexMap')


def lex_text(m):
    """The compact text of a LexMap: K, K=a|b, K{...}, options joined by ','."""
    parts = []
    for o in m.option:
        if o.HasField('map'):
            parts.append(f'{o.key}{{{lex_text(o.map)}}}')
        elif o.HasField('value'):
            parts.append(f'{o.key}=' + '|'.join(o.value.item))
        else:
            parts.append(o.key)
    return ','.join(parts)


def section_map(**sections):
    """A LexMap of sections, each a dict of key to value text."""
    m = lexmap_class()()
    for name, options in sections.items():
        section = m.option.add()
        section.key = name
        section.map.SetInParent()
        for key, value in options.items():
            option = section.map.option.add()
            option.key = key
            option.value.item.append(value)
    return m


class ConfigurationManager(StandinTestCase):
    directory_prefix = 'ovagent-conf-'

    def setUp(self):
        super().setUp()
        self.script_dir = os.path.join(self.dir, 'script')
        os.makedirs(self.script_dir)
        os.mkfifo(os.path.join(self.script_dir, 'commands'))
        # Held open for reading and writing: writes never block and survive an agent restart.
        self.commands = os.open(os.path.join(self.script_dir, 'commands'), os.O_RDWR)
        self.settings = make_settings(self.dir)
        self.settings.managed_sections.item.append('LinuxSkarn')

    def tearDown(self):
        super().tearDown()
        os.close(self.commands)

    def start(self):
        d = self.daemon(self.settings, env={'OVAGENT_SERVER_SCRIPT': self.script_dir})
        d.start()
        d.expect('GET_CONFIG_REQUEST', timeout=TIMEOUT)
        return d

    def command(self, **fields):
        os.write(self.commands, (json.dumps(fields) + '\n').encode())

    def records(self):
        path = os.path.join(self.script_dir, 'sent.jsonl')
        if not os.path.exists(path):
            return []
        with open(path, encoding='utf-8') as f:
            return [json.loads(line) for line in f]

    def op_texts(self, records):
        # The updater's product reports follow its own scans of the installed files, at any
        # moment; they are not the configuration's.
        return [r['op'] + (f" {r['code']}" if 'code' in r else '') for r in records if r['op'] != 'product_state']

    def config_received(self, code, **attributes):
        self.command(signal='component_config_received', code=code, attributes=attributes)

    def test_server_configuration_local_changes_rights_and_restart(self):
        d = self.start()
        # Stored connection settings keep the state cache across the restart below; the answer
        # also tells that the first configuration pass is over.
        ov_data = schema_pb.message_class('zl.OVConnection')()
        ov_data.server = 'ov.example:2193'
        ov_data.certificate = b'not a certificate'
        d.send(d.message('CONNECT_TO_OV_REQUEST', ov_data=ov_data))
        self.assertFalse(d.expect('CONNECT_TO_OV_RESPONSE', timeout=TIMEOUT).HasField('error'))

        # Connected: everything is asked for, once more with the managed section.
        self.command(signal='connected')
        d.expect_log(f'[Server script] Recorded get_config {LINUX_SKARN}', timeout=TIMEOUT)
        self.assertEqual(self.op_texts(self.records()), [
            'get_config 145', 'get_config 30', 'get_config 39', 'get_rights', 'get_schedule',
            'get_config 145', 'get_config 30', 'get_config 39', f'get_config {LINUX_SKARN}'])

        # The managed section, then the agent section with its ini text: the ini goes to the
        # daemon, and one merged map follows its answer (ini over server).
        d.parse_ini_answer = section_map(LinuxSkarn={'LogLevel': 'Debug'})
        self.config_received(LINUX_SKARN, Log=['Syslog:Daemon'], LogLevel=['Info'], Start=['Yes'])
        self.config_received(39, LogLevel=['Info'], **{'zelvor.ini': ['"[LinuxSkarn]\nLogLevel = Debug"']})
        request = d.expect('PARSE_INI_REQUEST', timeout=TIMEOUT)
        self.assertEqual(request.ini, '[LinuxSkarn]\nLogLevel = Debug')
        note = d.expect('OV_CONFIG_NOTIFICATION', timeout=TIMEOUT)
        self.assertEqual(lex_text(note.lexmap),
                         'LinuxSkarn{Log=Syslog:Daemon,LogLevel=Debug,Start=Yes},OVAgent{LogLevel=Info}')
        self.assertLess(d.received.index(request), d.received.index(note))

        # Rights reach the daemon.
        self.command(signal='rights_changed', rights='2 50 1 48 1')  # start_skarn, setup_scanner
        rights = d.expect('OV_RIGHTS_NOTIFICATION', timeout=TIMEOUT).rights
        self.assertTrue(rights.start_skarn)
        self.assertTrue(rights.setup_scanner)

        # Local changes: the permitted sections go back as differences, each followed by a
        # request for the server's configuration; the daemon's request is answered.
        before = len(self.records())
        d.send(d.message('PUT_OV_CONFIG_REQUEST', lexmap=section_map(
            LinuxSkarn={'ScanTimeout': '1m', 'Start': 'Yes'}, LinuxGUI={'AutoApplying': 'Yes'},
            Root={'LogLevel': 'Debug'})))
        d.expect('PUT_OV_CONFIG_RESPONSE', timeout=TIMEOUT)
        d.expect_log(f'[Server script] Recorded get_config {LINUX_SKARN}', timeout=TIMEOUT, count=2)
        sent = self.records()[before:]
        self.assertEqual(self.op_texts(sent), [
            f'save_config_diff {LINUX_GUI}', f'get_config {LINUX_GUI}',
            f'save_config_diff {LINUX_SKARN}', f'get_config {LINUX_SKARN}'])
        attributes = [list(r['config']['slaves'].values())[0]['attributes'] for r in sent[0::2]]
        self.assertEqual(attributes, [{'AutoApplying': ['Yes']}, {'ScanTimeout': ['60'], 'Start': ['Yes']}])
        self.assertIn("Skip user's Root config: Permission denied", d.log_text())
        self.assertEqual(d.count('OV_CONFIG_NOTIFICATION'), 1)

        # The server's answers end the wait: one more merged map.
        self.config_received(LINUX_GUI, AutoApplying=['Yes'])
        self.config_received(LINUX_SKARN, Log=['Syslog:Daemon'], LogLevel=['Info'], Start=['Yes'],
                             ScanTimeout=['60'])
        note = d.expect('OV_CONFIG_NOTIFICATION', timeout=TIMEOUT, count=2)
        merged = lex_text(note.lexmap)
        self.assertEqual(merged, 'LinuxSkarn{Log=Syslog:Daemon,LogLevel=Debug,Start=Yes,ScanTimeout=60},'
                                 'LinuxGUI{AutoApplying=Yes},OVAgent{LogLevel=Info}')
        self.assertEqual(d.stop(TIMEOUT), 107)

        # After a restart the layers and the rights are still there: a local change while
        # offline gives the same map with the change on top.
        d = self.start()
        d.send(d.message('PUT_OV_CONFIG_REQUEST', lexmap=section_map(LinuxGUI={'CheckArchives': 'No'})))
        note = d.expect('OV_CONFIG_NOTIFICATION', timeout=TIMEOUT)
        self.assertEqual(lex_text(note.lexmap), merged.replace('AutoApplying=Yes', 'CheckArchives=No,AutoApplying=Yes'))
        # The stored rights still let the file monitor be started (the defaults would not).
        d.send(d.message('PUT_OV_CONFIG_REQUEST', lexmap=section_map(LinuxSkarn={'Start': 'Yes'})))
        d.expect('OV_CONFIG_NOTIFICATION', timeout=TIMEOUT, count=2)
        self.assertNotIn("Skip user's LinuxSkarn config: Permission denied", d.log_text())
        self.assertEqual(d.stop(TIMEOUT), 107)


if __name__ == '__main__':
    unittest.main(verbosity=2)
