#!/usr/bin/env python3
"""Self-test of schema_pb: the generated modules load, also from many threads at once,
extensions are registered, required fields are checked on parse, and lexical texts are read
from the lex option."""

import glob
import os
import subprocess
import sys
import textwrap
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from google.protobuf.message import DecodeError  # noqa: E402

import schema_pb  # noqa: E402


class SchemaPbTest(unittest.TestCase):
    def test_every_module_loads(self):
        modules = schema_pb.load()
        for name in ('annotation_pb2', 'error_pb2', 'setrond_ovagent_ipc_pb2', 'quarrox_client_ipc_pb2',
                     'ovagent_client_ipc_pb2', 'quarrox_appstat_pb2'):
            self.assertIn(name, modules)

    def test_message_classes_by_full_name(self):
        error = schema_pb.message_class('zl.Error')(code=7, what='x')
        self.assertEqual(error.SerializeToString(), b'\x08\x07\x12\x01x')
        self.assertEqual(schema_pb.message_class('qx.ServerMessage').DESCRIPTOR.full_name, 'qx.ServerMessage')

    def test_parse_checks_required_fields(self):
        self.assertEqual(schema_pb.parse('zl.Error', b'\x08\x00').code, 0)
        with self.assertRaises(DecodeError):
            schema_pb.parse('zl.Error', b'\x12\x01x')
        # A missing field inside an extension counts as well.
        with self.assertRaises(DecodeError):
            schema_pb.parse('zl.AppStat', b'\x1a\x00\xc0\x3e\x03\xc8\x3e\x01')

    def test_extensions_are_typed(self):
        stat = schema_pb.parse('zl.AppStat', b'\x1a\x08\x12\x06\x08\x01\x10\x02\x18\x03\xc0\x3e\x03\xc8\x3e\x01')
        quarrox = schema_pb.extension('zl.quarrox_stat')
        self.assertTrue(stat.HasExtension(quarrox))
        self.assertEqual(stat.Extensions[quarrox].clients.base, 1)

    def test_enum_lex(self):
        self.assertEqual(schema_pb.enum_lex('zl.ErrorCode', 7), 'Invalid IPC message size')
        self.assertEqual(schema_pb.enum_lex('zl.ErrorCode', 14), '14')
        self.assertEqual(schema_pb.enum_lex('zl.Application', 99), 'APP_GENERIC')
        self.assertEqual(schema_pb.enum_lex('ov.NotificationType', 42), '')

    def test_first_load_from_many_threads_at_once(self):
        # A stand-in's reader and the test's own wait may both be the first to ask. Each run is a
        # fresh interpreter, where nothing is loaded yet, with threads started one after another
        # while the first of them loads: every thread must get the whole table and the message.
        expected = len(glob.glob(os.path.join(schema_pb.python_dir(), '*_pb2.py')))
        child = textwrap.dedent('''
            import sys
            import threading
            sys.path.insert(0, sys.argv[1])
            import schema_pb
            # The threads take turns as often as the interpreter lets them.
            sys.setswitchinterval(1e-6)
            seen = []

            def first_use():
                try:
                    modules = len(schema_pb.load())
                    name = schema_pb.message_class('zl.OVAgent2SetrondMessage').DESCRIPTOR.full_name
                    seen.append('%d %s' % (modules, name))
                except Exception as e:
                    seen.append(repr(e))

            threads = [threading.Thread(target=first_use) for _ in range(50)]
            for t in threads:
                t.start()
            for t in threads:
                t.join()
            print('\\n'.join(seen))
        ''')
        for _ in range(5):
            run = subprocess.run([sys.executable, '-c', child, os.path.dirname(os.path.abspath(__file__))],
                                 capture_output=True, text=True, timeout=120)
            self.assertEqual(run.returncode, 0, run.stderr)
            self.assertEqual(run.stdout.splitlines(), ['%d zl.OVAgent2SetrondMessage' % expected] * 50)


if __name__ == '__main__':
    unittest.main()
