#!/usr/bin/env python3
"""The agent program answers discovery datagrams: the agent setting turns the responder on, the
enterprise network section from the stand-in central server (server_support.py) says where it
listens, and socat asks as the central server would. The answer is 0x00 0x01, the station's newbie
ID and the codes of the installed components the stand-in daemon announced; the text NONE, sent
after the server's CONFIGCHANGED, switches the responder off again.

Every wait is for an event (a log line, an answer, a record) with a generous time-out.
"""

import os
import re
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from server_support import (TIMEOUT, ServerTestCase, ask_discovery, config_answer, free_udp_port,  # noqa: E402
                            login_session)
import schema_pb  # noqa: E402

ENTERPRISE_NETWORK = 145
APP_SETROND, APP_QUARROX = 1, 3
# The server's codes of what is installed, 4 bytes each: 130 the configuration daemon, 129 the
# file-check daemon and 62 its on-demand scanner.
PAYLOAD = bytes.fromhex('00000082' '00000081' '0000003e')


def installed_components():
    """The daemon's application information naming itself and the file-check daemon as installed."""
    info = schema_pb.message_class('zl.AppInfo')()
    info.app = APP_SETROND
    info.pid = 100
    root = info.Extensions[schema_pb.extension('zl.root_info')]
    root.config_mode = 0
    for app, path in ((APP_SETROND, '/opt/zelvor/bin/setrond.real'), (APP_QUARROX, '/opt/zelvor/bin/quarrox')):
        entry = root.installed_app.add()
        entry.app = app
        entry.exe_path = path
        entry.install_time = 1700000000
        entry.ini_section = 'x'
        entry.version = '11.1'
        entry.exe_md5 = b''
        entry.exe_owner = b'root'
        entry.exe_size = 2048
        entry.modification_time = 1700000060
    return info


class Discovery(ServerTestCase):
    directory_prefix = 'ovagent-discovery-'

    def ask_until(self, port, done):
        """Asks until the answer satisfies done; the last answer."""
        deadline = time.monotonic() + TIMEOUT
        while True:
            answer = ask_discovery(port)
            if done(answer) or time.monotonic() > deadline:
                return answer

    def test_answers_with_the_newbie_id_and_the_installed_codes_until_switched_off(self):
        port = free_udp_port()
        central = self.central(login_session(
            config_answer(ENTERPRISE_NETWORK, Discovery=[f'udp/127.0.0.1:{port}']),
            ('wait_file', self.gate('off'), TIMEOUT),
            config_answer(ENTERPRISE_NETWORK, Discovery=['None']),
            ('send', 'CONFIGCHANGED', str(ENTERPRISE_NETWORK))), linger=TIMEOUT)
        self.settings.discovery = True
        d = self.start_agent()
        d.send(d.message('APPINFO_NOTIFICATION', appinfo=[installed_components()]))
        self.connect(d, central)
        central.wait_event('login')
        answer = self.ask_until(port, lambda a: a.endswith(PAYLOAD))
        # The ID is made (or loaded) at the latest for the first answer.
        d.expect_log('Generated newbie ID: ', timeout=TIMEOUT)
        newbie = re.search(r'Generated newbie ID: (\S+)', d.log_text()).group(1)
        self.assertEqual(len(newbie), 36)
        self.assertEqual(answer, b'\x00\x01' + newbie.encode() + PAYLOAD, d.log_text()[-4000:])
        self.assertIn('Agent discovery service reply', d.log_text())

        self.open_gate('off')
        d.expect_log('Starting reconfiguration with new enterprise network configuration', timeout=TIMEOUT,
                     count=2)
        self.assertEqual(self.ask_until(port, lambda a: a == b''), b'')
        self.assertNotIn("Couldn't run discovery service", d.log_text())
        self.assertEqual(d.stop(TIMEOUT), 107)


if __name__ == '__main__':
    unittest.main()
