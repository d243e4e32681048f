#!/usr/bin/env python3
"""The agent program answers discovery datagrams: the agent setting turns the responder on, the
enterprise network section from the stand-in central server (server_support.py) says where it
listens, and socat asks as the central server would. The answer is 0x00 0x01, the station's newbie
ID and the codes of the installed components the stand-in daemon announced; the text NONE, sent
after the server's CONFIGCHANGED, switches the responder off again. A sender that floods the responder with large datagrams at full
speed makes a bounded log: an excerpt of each datagram, and no more than the log's budget of that
sender, with a count of what was left out once each window is over.

Every wait is for an event (a log line, an answer, a record) with a generous time-out.
"""

import os
import re
import socket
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

    def test_a_flood_of_large_datagrams_keeps_the_log_within_its_budget(self):
        port = free_udp_port()
        central = self.central(login_session(
            config_answer(ENTERPRISE_NETWORK, Discovery=[f'udp/127.0.0.1:{port}'])), linger=TIMEOUT)
        self.settings.discovery = True
        log_path = os.path.join(self.dir, 'agent.log')
        self.settings.actual_log.type = self.settings.actual_log.FILE
        self.settings.actual_log.path = log_path
        d = self.start_agent()
        d.send(d.message('APPINFO_NOTIFICATION', appinfo=[installed_components()]))
        self.connect(d, central)
        central.wait_event('login')
        self.assertTrue(self.ask_until(port, lambda a: a.endswith(PAYLOAD)).endswith(PAYLOAD))

        # 60,000 bytes of 0xff, as fast as one socket sends them, for 15 s.
        before = os.path.getsize(log_path)
        datagram = b'\xff' * 60000
        sent = 0
        start = time.monotonic()
        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
            while time.monotonic() - start < 15:
                try:
                    s.sendto(datagram, ('127.0.0.1', port))
                    sent += 1
                except OSError:
                    time.sleep(0.001)
        # The count of the last window comes once it is over, without a further line of the sender.
        deadline = time.monotonic() + 30
        while True:
            with open(log_path, 'rb') as f:
                f.seek(before)
                grown = f.read()
            counts = re.findall(rb'Log budget: (\d+) lines \(\d+ bytes\) left out: '
                                rb'\[Discovery/Server\] udp 127\.0\.0\.1\n', grown)
            if len(counts) >= 2 and time.monotonic() - start > 25 or time.monotonic() > deadline:
                break
            time.sleep(0.5)
        elapsed = time.monotonic() - start
        requests = grown.count(b': request from udp://127.0.0.1:')
        figures = (f'{sent} datagrams sent in 15 s, {requests} logged, {len(grown)} bytes of log in {elapsed:.0f} s, '
                   f'counts {[int(c) for c in counts]}')
        print(figures, file=sys.stderr)
        # At most 4 MiB a minute, with room for a window that begins late in the span.
        self.assertLessEqual(len(grown), 4 * 1024 * 1024 * elapsed / 60 + 512 * 1024, figures)
        longest = max(grown.split(b'\n'), key=len)
        self.assertLessEqual(len(longest), 1024, longest[:300])
        self.assertGreaterEqual(len(counts), 2, figures)
        self.assertGreater(requests, 0, figures)
        self.assertTrue(self.ask_until(port, lambda a: a.endswith(PAYLOAD)).endswith(PAYLOAD))
        self.assertEqual(d.stop(TIMEOUT), 107)


if __name__ == '__main__':
    unittest.main()
