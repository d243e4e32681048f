#!/usr/bin/env python3
"""The program of mount_namespace.py: its command runs, arguments whole, after the mounts, which
the host never sees; a mount that fails ends it before the command; a probe that fails skips the
test, and fails it under CI=true."""

import os
import shlex
import subprocess
import sys
import tempfile
import unittest
from unittest import mock

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from mount_namespace import namespace_program  # noqa: E402


class NamespaceProgram(unittest.TestCase):
    def setUp(self):
        tmp = tempfile.TemporaryDirectory(prefix='mount-namespace-test-')
        self.addCleanup(tmp.cleanup)
        self.dir = tmp.name
        self.mounted = os.path.join(self.dir, "a folder's own")
        os.mkdir(self.mounted)

    def program(self, setup, command, probe=None):
        return namespace_program(self, os.path.join(self.dir, 'in-namespace'), setup, 'no mount namespace here',
                                 command, probe)

    def test_the_command_runs_after_the_mounts_and_the_host_sees_none(self):
        quoted = shlex.quote(self.mounted)
        program = self.program(['mount -t tmpfs -o size=64k mount-namespace-test ' + quoted,
                                'echo made > %s/inside' % quoted],
                               ['sh', '-c', 'cat "$1/inside" && echo "$2"', 'sh', self.mounted,
                                'two  words "and" \'a quote'])
        run = subprocess.run([program], capture_output=True, text=True, timeout=60)
        self.assertEqual((run.returncode, run.stdout), (0, 'made\ntwo  words "and" \'a quote\n'), run.stderr)
        self.assertEqual(os.listdir(self.mounted), [])

    def test_a_failed_mount_ends_it_before_the_command(self):
        program = self.program(['mount -t tmpfs none /nonexistent/mount-namespace-test', 'true'],
                               ['touch', os.path.join(self.dir, 'ran')], probe=['true'])
        run = subprocess.run([program], capture_output=True, text=True, timeout=60)
        self.assertNotEqual(run.returncode, 0)
        self.assertIn('/nonexistent/mount-namespace-test', run.stderr)
        self.assertFalse(os.path.exists(os.path.join(self.dir, 'ran')))

    def test_a_failed_probe_skips_or_fails_under_ci(self):
        self.program(['true'], ['true'])  # skipped where no namespace can be made at all
        for ci, raised in (('', unittest.SkipTest), ('true', self.failureException)):
            with self.subTest(ci=ci), mock.patch.dict(os.environ, {'CI': ci}):
                with self.assertRaises(raised) as caught:
                    self.program(['true'], ['true'], probe=['echo refused here >&2', 'false'])
                self.assertIn('no mount namespace here: refused here', str(caught.exception))


if __name__ == '__main__':
    result = unittest.main(exit=False).result
    if not result.wasSuccessful():
        sys.exit(1)
    sys.exit(77 if result.skipped and len(result.skipped) == result.testsRun else 0)
