#!/usr/bin/env python3
"""The agent's connection to the central server: the real agent program between the stand-in
configuration daemon and the stand-in central server (server_support.py). Every wait is for an
event (a frame, a log line, a record of the stand-in) with a generous time-out.

An idle agent on a ready session keeps no timer that wakes it each second: its event-loop thread's
wake-ups (voluntary context switches) are counted over windows of 10 s until one holds fewer than
0.6 a second of the window; a timer armed for good would wake it at least once a second in every
window. What is judged is a count of events over the window, and a busy machine does not add any.
"""

import glob
import os
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from server_support import TIMEOUT, STATION, ServerTestCase, login_session, config_body  # noqa: E402

sys.path.insert(0, os.path.join(os.environ['AGENT_SOURCE_DIR'], 'tests', 'peers'))
import schema_pb  # noqa: E402


LINUX_SKARN, LINUX_GUI = 61, 7   # the server's configuration codes on Linux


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


def sections(m):
    """The sections of a LexMap in compact text, sorted: the order follows the answers' arrival."""
    return sorted(lex_text(type(m)(option=[o])) for o in m.option)


def section_map(**sections):
    """A LexMap of sections, each a dict of key to value text."""
    m = schema_pb.message_class('zl.LexMap')()
    for name, options in sections.items():
        section = m.option.add()
        section.key = name
        section.map.SetInParent()
        for key, value in options.items():
            option = section.map.option.add()
            option.key = key
            option.value.item.append(value)
    return m


def wakeups(pid):
    """The voluntary context switches of the process's main thread, which runs its event loop."""
    with open(f'/proc/{pid}/task/{pid}/status') as f:
        for line in f:
            if line.startswith('voluntary_ctxt_switches:'):
                return int(line.split()[1])
    raise AssertionError('no voluntary_ctxt_switches')


class ServerConnection(ServerTestCase):

    def test_connect_request_logs_in_and_opens_the_session(self):
        central = self.central(login_session())
        d = self.start_agent()
        self.connect(d, central)
        login = central.wait_event('login')
        self.assertEqual(login['station'], STATION)
        self.assertTrue(login['response_ok'])
        # The client's opening lines come first, in this order, before any request.
        central.wait_received('NETADDRESS')
        received = [r['keyword'] for r in central.events('received') if r.get('keyword')]
        after_login = received[received.index('LOGIN') + 1:]
        self.assertEqual(after_login[:3], ['OFFLINEDONE', 'SFTPVFSLIST', 'NETADDRESS'])
        d.expect_log('[Connector] on_connected result: 0: ', timeout=TIMEOUT)
        # The agent's status tells the daemon it is accepted.
        self.assertEqual(d.stop(), 107)
        central.wait_received('STOP')

    def test_an_idle_agent_on_a_ready_session_keeps_no_timer_of_a_second(self):
        central = self.central(login_session(), linger=300)
        d = self.start_agent()
        self.connect(d, central)
        d.expect_log('[Connector] on_connected result: 0: ', timeout=TIMEOUT)
        # The session's opening work ends some time after ready: the first quiet window counts.
        windows = []
        for _ in range(8):
            before, start = wakeups(d.pid), time.monotonic()
            time.sleep(10)
            count, seconds = wakeups(d.pid) - before, time.monotonic() - start
            windows.append(f'{count} in {seconds:.1f} s')
            if count < 0.6 * seconds:
                break
        self.assertLess(count, 0.6 * seconds, 'wake-ups of the event loop: ' + ', '.join(windows))
        self.assertEqual(d.stop(), 107)

    def test_config_and_rights_reach_the_daemon(self):
        agent_section = config_body(LogLevel=['Info'], **{'zelvor.ini': ['"[LinuxSkarn]\nLogLevel = Debug"']})
        central = self.central(login_session(
            ('answer_with', 'GETCONFIG', '39', [('body', 'CONFIG', agent_section, '41', '39')]),
            # start_skarn (50), setup_scanner (48) and use_mobile_mode (15) on, stop_skarn (52) off,
            # and one right the station does not know.
            ('answer_with', 'GETRIGHTS', None, [('send', 'RIGHTS', '5', '50', '1', '48', '1', '15', '1', '52', '0',
                                                 '999', '1')])))
        d = self.start_agent()
        d.parse_ini_answer = section_map(LinuxSkarn={'LogLevel': 'Debug'})
        self.connect(d, central)
        # The agent's own section: its ini text goes to the daemon, the merged map follows.
        request = d.expect('PARSE_INI_REQUEST', timeout=TIMEOUT)
        self.assertEqual(request.ini, '[LinuxSkarn]\nLogLevel = Debug')
        note = d.expect('OV_CONFIG_NOTIFICATION', timeout=TIMEOUT)
        self.assertEqual(lex_text(note.lexmap), 'OVAgent{LogLevel=Info},LinuxSkarn{LogLevel=Debug}')
        # The rights by number, mapped onto the station's rights; the others keep their defaults.
        rights = d.expect('OV_RIGHTS_NOTIFICATION', timeout=TIMEOUT).rights
        self.assertTrue(rights.start_skarn)
        self.assertTrue(rights.setup_scanner)
        self.assertTrue(rights.use_mobile_mode)
        self.assertFalse(rights.stop_skarn)
        self.assertFalse(rights.HasField('start_gate'))
        self.assertFalse(rights.start_gate)
        self.assertEqual(d.stop(), 107)
        self.assertTrue(self.state().rights.rights.start_skarn)

    def test_managed_section_local_changes_and_restart(self):
        skarn = config_body(Log=['Syslog:Daemon'], LogLevel=['Info'], Start=['Yes'])
        agent_section = config_body(LogLevel=['Info'], **{'zelvor.ini': ['"[LinuxSkarn]\nLogLevel = Debug"']})
        central = self.central(login_session(
            ('answer_with', 'GETCONFIG', '39', [('body', 'CONFIG', agent_section, '41', '39')]),
            ('answer_with', 'GETCONFIG', str(LINUX_SKARN), [('body', 'CONFIG', skarn, '41', str(LINUX_SKARN))]),
            ('answer_with', 'GETRIGHTS', None, [('send', 'RIGHTS', '2', '50', '1', '48', '1')]),
            ('wait_file', self.gate('changes')),
            # The server's answers to the requests after the local changes.
            ('answer_with', 'GETCONFIG', str(LINUX_GUI),
             [('body', 'CONFIG', config_body(AutoApplying=['Yes']), '41', str(LINUX_GUI))]),
            ('answer_with', 'GETCONFIG', str(LINUX_SKARN),
             [('body', 'CONFIG', config_body(Log=['Syslog:Daemon'], LogLevel=['Info'], Start=['Yes'],
                                             ScanTimeout=['60']), '41', str(LINUX_SKARN))])))
        self.settings.managed_sections.item.append('LinuxSkarn')
        d = self.start_agent()
        d.parse_ini_answer = section_map(LinuxSkarn={'LogLevel': 'Debug'})
        self.connect(d, central)
        # The managed section and the agent's own one (with its ini text, over the server's).
        central.wait_received('GETCONFIG')
        note = d.expect('OV_CONFIG_NOTIFICATION', timeout=TIMEOUT)
        while 'LinuxSkarn{Log=' not in lex_text(note.lexmap):
            note = d.expect('OV_CONFIG_NOTIFICATION', timeout=TIMEOUT, count=d.count('OV_CONFIG_NOTIFICATION') + 1)
        self.assertEqual(sections(note.lexmap),
                         ['LinuxSkarn{Log=Syslog:Daemon,LogLevel=Debug,Start=Yes}', 'OVAgent{LogLevel=Info}'])
        d.expect('OV_RIGHTS_NOTIFICATION', timeout=TIMEOUT)

        # Local changes: the permitted sections go to the server as differences, each followed by
        # a request for the server's configuration.
        self.open_gate('changes')
        central.wait_event('file_seen')
        d.send(d.message('PUT_OV_CONFIG_REQUEST', lexmap=section_map(
            LinuxSkarn={'ScanTimeout': '1m', 'Start': 'Yes'}, LinuxGUI={'AutoApplying': 'Yes'},
            Root={'LogLevel': 'Debug'})))
        d.expect('PUT_OV_CONFIG_RESPONSE', timeout=TIMEOUT)
        diffs = [central.wait_received('SAVECONFIGDIFF', count=n) for n in (1, 2)]
        self.assertEqual(sorted(r['params'][0] for r in diffs), sorted([str(LINUX_GUI), str(LINUX_SKARN)]))
        self.assertIn("Skip user's Root config: Permission denied", d.log_text())
        # The server's answers: one more merged map.
        merged = ['LinuxGUI{AutoApplying=Yes}', 'LinuxSkarn{Log=Syslog:Daemon,LogLevel=Debug,Start=Yes,ScanTimeout=60}',
                  'OVAgent{LogLevel=Info}']
        count = d.count('OV_CONFIG_NOTIFICATION')
        while sections(note.lexmap) != merged:
            count += 1
            note = d.expect('OV_CONFIG_NOTIFICATION', timeout=TIMEOUT, count=count)
        self.assertEqual(d.stop(), 107)

        # After a restart (the stand-in gone) the layers and the rights are still there: a local
        # change gives the same map with the change on top.
        central.stop()
        d = self.start_agent()
        d.send(d.message('PUT_OV_CONFIG_REQUEST', lexmap=section_map(LinuxGUI={'CheckArchives': 'No'})))
        note = d.expect('OV_CONFIG_NOTIFICATION', timeout=TIMEOUT)
        self.assertEqual(sections(note.lexmap),
                         [merged[0].replace('AutoApplying=Yes', 'CheckArchives=No,AutoApplying=Yes')] + merged[1:])
        # The stored rights still let the file monitor be started (the defaults would not).
        d.send(d.message('PUT_OV_CONFIG_REQUEST', lexmap=section_map(LinuxSkarn={'Start': 'Yes'})))
        d.expect('OV_CONFIG_NOTIFICATION', timeout=TIMEOUT, count=2)
        self.assertNotIn("Skip user's LinuxSkarn config: Permission denied", d.log_text())
        self.assertEqual(d.stop(), 107)

    def test_restarted_agent_connects_from_its_stored_settings(self):
        central = self.central(login_session(), login_session())
        d = self.start_agent()
        self.connect(d, central)
        central.wait_event('login', connection=0)
        self.assertEqual(d.stop(), 107)

        again = self.start_agent()
        login = central.wait_event('login', connection=1)
        self.assertTrue(login['response_ok'])
        self.assertEqual(again.count('CONNECT_TO_OV_RESPONSE'), 0)
        central.wait_received('NETADDRESS', connection=1)
        self.assertEqual(again.stop(), 107)

    def test_after_a_disconnect_request_no_connection_follows(self):
        central = self.central(login_session(), login_session(), accept_timeout=10)
        d = self.start_agent()
        self.connect(d, central)
        central.wait_received('NETADDRESS', connection=0)
        d.send(d.message('DISCONNECT_FROM_OV_REQUEST'))
        d.expect('DISCONNECT_FROM_OV_RESPONSE', timeout=TIMEOUT)
        central.wait_received('STOP', connection=0)
        # The stand-in waits for a second connection that does not come.
        central.wait_event('no_connection', timeout=TIMEOUT)
        self.assertEqual(central.events('accepted', connection=1), [])
        self.assertFalse(self.state().HasField('connection_settings'))
        self.assertEqual(d.stop(), 107)

        # Nor after a restart: the station is standalone.
        again = self.start_agent()
        again.send(again.message('PUT_OV_CONFIG_REQUEST'))
        again.expect('PUT_OV_CONFIG_RESPONSE', timeout=TIMEOUT)
        self.assertNotIn('Starting connection to', again.log_text())
        self.assertEqual(again.stop(), 107)

    def test_find_retry_that_is_not_a_number_is_logged_and_the_agent_runs_on(self):
        network = config_body(FindRetry=['x'], FindTimeout=['2'])
        central = self.central(
            login_session(('answer_with', 'GETCONFIG', '145', [('body', 'CONFIG', network, '41', '145')])),
            login_session())
        d = self.start_agent()
        self.connect(d, central)
        central.wait_received('GETCONFIG', connection=0)
        # The section is kept; the connect request names the failure, the agent answers on.
        d.expect_log('[Connector] Reconnecting', timeout=TIMEOUT)
        self.assertEqual(d.stop(), 107)

        again = self.start_agent()
        again.expect_log('FindRetry "x" is not an unsigned decimal number, treated as absent', timeout=TIMEOUT)
        central.wait_event('login', connection=1)
        self.assertEqual(again.stop(), 107)


if __name__ == '__main__':
    unittest.main()
