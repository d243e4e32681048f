#!/usr/bin/env python3
"""The rule for a program a test needs (tools.py): skipped where it is missing, failed there under
CI=true, run where it is found. The child case runs in a copy of this program with PATH naming an
empty folder where the program is to be missing."""

import os
import shutil
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from tools import REQUIRED_NOTE, needs_tool  # noqa: E402


class Child(unittest.TestCase):
    def test_needs_sh(self):
        if 'TOOLS_TEST_CHILD' not in os.environ:
            self.skipTest('runs only as a child of NeedsTool')
        needs_tool(self, shutil.which('sh'), 'sh is not installed')
        print('went on with sh', file=sys.stderr)


class NeedsTool(unittest.TestCase):
    def test_skips_outside_ci_and_fails_under_it(self):
        with tempfile.TemporaryDirectory(prefix='tools-test-path-') as empty:
            # (sh found, CI, exit status, what unittest says of the case, went on)
            cases = [
                (False, None, 0, "skipped 'sh is not installed'", False),
                (False, 'false', 0, "skipped 'sh is not installed'", False),
                (False, 'true', 1, 'AssertionError: sh is not installed' + REQUIRED_NOTE, False),
                (True, 'true', 0, 'ok', True),
            ]
            for found, ci, status, verdict, went_on in cases:
                env = {k: v for k, v in os.environ.items() if k != 'CI'}
                env['TOOLS_TEST_CHILD'] = '1'
                if ci is not None:
                    env['CI'] = ci
                if not found:
                    env['PATH'] = empty
                run = subprocess.run([sys.executable, os.path.abspath(__file__), '-v', 'Child'], env=env,
                                     capture_output=True, text=True, timeout=60)
                which = f'found={found} CI={ci}\n{run.stderr}'
                self.assertEqual(run.returncode, status, which)
                self.assertIn(verdict, run.stderr, which)
                self.assertEqual('went on with sh' in run.stderr, went_on, which)


if __name__ == '__main__':
    unittest.main()
