#!/usr/bin/env python3
"""The configuration daemon's connect and disconnect requests, seen from the stand-in daemon
and from an independent decoder of the agent's state file.

Run by ctest with AGENT_BINARY, AGENT_SOURCE_DIR and AGENT_SCHEMA_PYTHON_DIR set. The agent of
this build has no protocol client: it stores the connection settings and reports the attempt,
but never reaches a server. Every wait is for an event with a generous time-out.
"""

import os
import re
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.join(os.environ['AGENT_SOURCE_DIR'], 'tests', 'peers'))
sys.path.insert(0, os.environ['AGENT_SCHEMA_PYTHON_DIR'])
import cache_decode  # noqa: E402
import schema_pb  # noqa: E402
from setrond_standin import StandinTestCase  # noqa: E402

TIMEOUT = 90
# The private certificate extension that names the key of a certificate.
UUID_EXTENSION = '1.3.6.1.4.1.99999.3.1.2'
SERVER = 'ov.example:2193'


def make_certificate(directory, name, uuid=None):
    """A self-signed GOST certificate (PEM bytes) made by the openssl command line, with the
    key-naming extension when uuid is given."""
    key = os.path.join(directory, name + '.key')
    pem = os.path.join(directory, name + '.pem')
    command = ['openssl', 'req', '-x509', '-engine', 'gost', '-newkey', 'gost2001', '-pkeyopt', 'paramset:A',
               '-nodes', '-keyout', key, '-out', pem, '-subj', '/CN=' + name, '-days', '2']
    if uuid is not None:
        command += ['-addext', UUID_EXTENSION + '=DER:' + uuid.encode().hex()]
    subprocess.run(command, check=True, capture_output=True, timeout=TIMEOUT)
    with open(pem, 'rb') as f:
        return f.read()


def setUpModule():
    global CERT_DIR, CERTIFICATE, CERTIFICATE_UUID, PLAIN_CERTIFICATE
    CERT_DIR = tempfile.TemporaryDirectory(prefix='ovagent-certs-')
    CERTIFICATE_UUID = '0f1e2d3c-aaaa-4bbb-8ccc-123456789abc'
    CERTIFICATE = make_certificate(CERT_DIR.name, 'server', CERTIFICATE_UUID)
    PLAIN_CERTIFICATE = make_certificate(CERT_DIR.name, 'plain')


def tearDownModule():
    CERT_DIR.cleanup()


def connection(server=SERVER, certificate=None, **fields):
    c = schema_pb.message_class('zl.OVConnection')()
    c.server = server
    if certificate is not None:
        c.certificate = certificate
    for key, value in fields.items():
        setattr(c, key, value)
    return c


class ConnectionTestCase(StandinTestCase):
    directory_prefix = 'ovagent-connection-'

    def start(self):
        """A new agent over the test's directory, configured."""
        d = self.daemon()
        d.start()
        d.expect('GET_CONFIG_REQUEST', timeout=TIMEOUT)
        self.round_trip(d)
        return d

    def round_trip(self, d):
        """Every message sent before it has been handled once its answer is back."""
        count = d.count('PUT_OV_CONFIG_RESPONSE') + 1
        d.send(d.message('PUT_OV_CONFIG_REQUEST'))
        d.expect('PUT_OV_CONFIG_RESPONSE', timeout=TIMEOUT, count=count)

    def connect(self, d, request):
        count = d.count('CONNECT_TO_OV_RESPONSE') + 1
        d.send(d.message('CONNECT_TO_OV_REQUEST', ov_data=request))
        return d.expect('CONNECT_TO_OV_RESPONSE', timeout=TIMEOUT, count=count)

    def notification(self, d, predicate):
        """Waits for a MY_INFO_NOTIFICATION for which the predicate holds."""
        count = 1
        while True:
            note = d.expect('MY_INFO_NOTIFICATION', timeout=TIMEOUT, count=count)
            if predicate(note):
                return note
            count += 1

    def state(self):
        """The State as the independent decoder reads it from the store."""
        from google.protobuf import text_format
        import cache_pb2
        path = os.path.join(self.dir, 'var_lib_dir', 'store')
        return text_format.Parse(cache_decode.decode(path, path + '.key'), cache_pb2.State())


class ConnectRequest(ConnectionTestCase):
    def test_request_without_certificate_is_refused(self):
        d = self.start()
        for request in (connection(), connection(certificate=b'')):
            answer = self.connect(d, request)
            self.assertTrue(answer.HasField('error'))
            self.assertEqual(answer.error.what, 'No server certificate provided')
            self.assertEqual(answer.error.code, 125)
        self.assertEqual(d.stop(TIMEOUT), 107)
        self.assertFalse(self.state().HasField('connection_settings'))
        self.assertIn('new_connect_request: No server certificate provided', d.log_text())

    def test_request_is_stored_and_loaded_after_a_restart(self):
        d = self.start()
        answer = self.connect(d, connection(certificate=CERTIFICATE, login='station-7', password='pw',
                                            compress=True, wrong_public_key=True))
        self.assertFalse(answer.HasField('error'), answer)
        # The agent reports that it connects to the server, with the attempt in its log.
        note = self.notification(d, lambda n: n.info.connecting_with_server)
        self.assertEqual(note.info.connecting_with_server, SERVER)
        self.assertTrue(any(e.endpoint == SERVER and e.HasField('connecting') for e in note.info.log))
        self.round_trip(d)
        self.assertEqual(d.stop(TIMEOUT), 107)
        log = d.log_text()
        self.assertIn('[Connector] Starting connection to: ' + SERVER, log)
        self.assertIn('[Connector] Station will be connected in 0 mode', log)

        state = self.state()
        self.assertTrue(state.HasField('connection_settings'))
        settings = state.connection_settings
        self.assertEqual(settings.version, 1)
        self.assertEqual(settings.server, SERVER)
        self.assertEqual(list(settings.certificate), [CERTIFICATE])
        self.assertEqual(settings.login, 'station-7')
        self.assertTrue(settings.HasField('password'))
        self.assertTrue(settings.compress)
        self.assertFalse(settings.HasField('encrypt'))
        self.assertFalse(settings.HasField('wrong_public_key'))
        self.assertEqual([(c.server, c.id) for c in state.credentials_cache.credentials], [(SERVER, 'station-7')])
        self.assertEqual(state.my_info.state, state.my_info.CONNECTING)

        d = self.start()
        self.round_trip(d)
        self.assertEqual(d.stop(TIMEOUT), 107)
        log = d.log_text()
        self.assertIn('Loaded connection settings', log)
        self.assertIn('[Connector] Starting connection to: ' + SERVER, log)
        self.assertEqual(self.state().connection_settings.server, SERVER)

    def test_failing_request_leaves_the_record_held_before(self):
        d = self.start()
        self.assertFalse(self.connect(d, connection(certificate=CERTIFICATE)).HasField('error'))
        answer = self.connect(d, connection(server='other.example'))
        self.assertEqual(answer.error.what, 'No server certificate provided')
        # The record held before is still the one the agent uses.
        self.assertFalse(self.connect(d, connection(server='third.example', certificate=b'garbage'))
                         .HasField('error'))
        answer = self.connect(d, connection(server='fourth.example', certificate=b''))
        self.assertTrue(answer.HasField('error'))
        self.assertEqual(d.stop(TIMEOUT), 107)
        self.assertEqual(self.state().connection_settings.server, 'third.example')
        self.assertIn('Cannot use certificate: ', d.log_text())

        d = self.start()
        self.assertEqual(d.stop(TIMEOUT), 107)
        self.assertIn('Loaded connection settings', d.log_text())
        self.assertEqual(self.state().connection_settings.server, 'third.example')

    def test_certificate_without_identifier_is_stored(self):
        d = self.start()
        self.assertFalse(self.connect(d, connection(certificate=PLAIN_CERTIFICATE)).HasField('error'))
        self.assertEqual(d.stop(TIMEOUT), 107)
        self.assertIn('Cannot use certificate: unable to find UUID X509 extension', d.log_text())
        self.assertEqual(list(self.state().connection_settings.certificate), [PLAIN_CERTIFICATE])

    def test_disconnect_forgets_the_settings(self):
        d = self.start()
        self.assertFalse(self.connect(d, connection(certificate=CERTIFICATE)).HasField('error'))
        d.send(d.message('DISCONNECT_FROM_OV_REQUEST'))
        d.expect('DISCONNECT_FROM_OV_RESPONSE', timeout=TIMEOUT)
        self.assertEqual(d.stop(TIMEOUT), 107)
        self.assertFalse(self.state().HasField('connection_settings'))
        d = self.start()
        self.assertEqual(d.stop(TIMEOUT), 107)
        self.assertNotIn('Loaded connection settings', d.log_text())
        self.assertNotIn('Starting connection to', d.log_text())


class StationIdentity(ConnectionTestCase):
    def test_newbie_id_stays_the_same_after_a_restart(self):
        d = self.start()
        self.assertFalse(self.connect(d, connection(certificate=CERTIFICATE)).HasField('error'))
        self.assertEqual(d.stop(TIMEOUT), 107)
        first = self.state()
        self.assertTrue(first.HasField('newbie_id'))
        self.assertEqual(first.newbie_id.version, 1)
        newbie = first.newbie_id.id
        self.assertRegex(newbie, r'^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$')
        self.assertIn('Generated newbie ID: ' + newbie, d.log_text())

        for _ in range(2):
            d = self.start()
            self.assertEqual(d.stop(TIMEOUT), 107)
            self.assertEqual(self.state().newbie_id.id, newbie)
            log = d.log_text()
            self.assertIn('Loaded newbie ID: ' + newbie, log)
            self.assertNotIn('Generated newbie ID: ', log)

    def test_fresh_registration_makes_a_new_newbie_id(self):
        d = self.start()
        self.assertFalse(self.connect(d, connection(certificate=CERTIFICATE)).HasField('error'))
        self.assertFalse(self.connect(d, connection(certificate=CERTIFICATE, newbie=True)).HasField('error'))
        self.assertEqual(d.stop(TIMEOUT), 107)
        generated = re.findall(r'Generated newbie ID: (\S+)', d.log_text())
        self.assertEqual(len(generated), 2)
        state = self.state()
        self.assertEqual(state.newbie_id.id, generated[1])
        self.assertFalse(state.connection_settings.newbie)


if __name__ == '__main__':
    unittest.main(verbosity=2)
