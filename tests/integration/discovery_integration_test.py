#!/usr/bin/env python3
"""The agent program answers discovery datagrams: the agent setting turns the responder on, the
enterprise network section from the server (played by the scripted server connection) says
where it listens, and socat asks as the central server would. The answer is 0x00 0x01 and the
station's newbie ID; the text NONE switches the responder off again.

Every wait is for an event (a log line, an answer) with a generous time-out.
"""

import os
import re
import socket
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.join(os.environ['AGENT_SOURCE_DIR'], 'tests', 'peers'))
from setrond_standin import StandinTestCase, make_settings  # noqa: E402

TIMEOUT = 90
ENTERPRISE_NETWORK = 145


def free_udp_port():
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        s.bind(('127.0.0.1', 0))
        return s.getsockname()[1]


def ask(port):
    """What comes back to one request sent with socat (b'' when nothing does). The request's
    bytes do not matter; socat sends no datagram at all for empty input."""
    return subprocess.run(['socat', '-t1', '-', f'UDP:127.0.0.1:{port}'], input=b'?', capture_output=True,
                          timeout=30).stdout


class Discovery(StandinTestCase):
    directory_prefix = 'ovagent-discovery-'

    def setUp(self):
        super().setUp()
        self.script_dir = os.path.join(self.dir, 'script')
        os.makedirs(self.script_dir)
        os.mkfifo(os.path.join(self.script_dir, 'commands'))
        self.commands = os.open(os.path.join(self.script_dir, 'commands'), os.O_RDWR)

    def tearDown(self):
        super().tearDown()
        os.close(self.commands)

    def discovery_setting(self, d, text, count):
        """The server's enterprise network section with the discovery text; returns once the
        agent has started to apply it."""
        line = '{"signal": "component_config_received", "code": %d, "attributes": {"Discovery": ["%s"]}}\n' % (
            ENTERPRISE_NETWORK, text)
        os.write(self.commands, line.encode())
        d.expect_log('Starting reconfiguration with new enterprise network configuration', timeout=TIMEOUT,
                     count=count)

    def ask_until(self, port, done):
        """Asks until the answer satisfies done; the last answer."""
        deadline = time.monotonic() + TIMEOUT
        while True:
            answer = ask(port)
            if done(answer) or time.monotonic() > deadline:
                return answer

    def test_answers_with_the_newbie_id_until_switched_off(self):
        settings = make_settings(self.dir)
        settings.discovery = True
        d = self.daemon(settings, env={'OVAGENT_SERVER_SCRIPT': self.script_dir})
        d.start()
        d.expect('GET_CONFIG_REQUEST', timeout=TIMEOUT)
        port = free_udp_port()
        self.discovery_setting(d, f'udp/127.0.0.1:{port}', 1)
        answer = self.ask_until(port, lambda a: a != b'')
        # The ID is made (or loaded) at the latest for the first answer.
        d.expect_log('Generated newbie ID: ', timeout=TIMEOUT)
        newbie = re.search(r'Generated newbie ID: (\S+)', d.log_text()).group(1)
        self.assertEqual(len(newbie), 36)
        self.assertEqual(answer, b'\x00\x01' + newbie.encode(), d.log_text()[-4000:])
        self.assertIn('Agent discovery service reply', d.log_text())

        self.discovery_setting(d, 'None', 2)
        self.assertEqual(self.ask_until(port, lambda a: a == b''), b'')
        self.assertNotIn("Couldn't run discovery service", d.log_text())
        self.assertEqual(d.stop(TIMEOUT), 107)


if __name__ == '__main__':
    unittest.main()
