#!/usr/bin/env python3
"""cmake --install of the build into a fresh prefix leaves the agent program in the binaries
folder (GNUInstallDirs), executable and the program that was built, and nothing else."""

import argparse
import os
import stat
import subprocess
import sys
import tempfile
import unittest

ARGS = None


class AgentInstall(unittest.TestCase):

    def test_install_leaves_the_program_and_nothing_else(self):
        with tempfile.TemporaryDirectory() as prefix:
            subprocess.run([ARGS.cmake, '--install', ARGS.build_dir, '--prefix', prefix], check=True,
                           capture_output=True, text=True)
            installed = sorted(os.path.relpath(os.path.join(root, name), prefix)
                               for root, _, names in os.walk(prefix) for name in names)
            program = os.path.join(ARGS.bindir, 'zelvor-ovagent')
            self.assertEqual(installed, [program])
            path = os.path.join(prefix, program)
            mode = os.stat(path).st_mode
            self.assertTrue(stat.S_ISREG(mode))
            self.assertEqual(mode & 0o7777, 0o755)
            version = subprocess.run([path, '--version'], capture_output=True, text=True, timeout=60)
            self.assertEqual((version.returncode, version.stdout.strip()),
                             (0, 'zelvor-ovagent ' + ARGS.version_text))


if __name__ == '__main__':
    parser = argparse.ArgumentParser()
    parser.add_argument('--cmake', required=True)
    parser.add_argument('--build-dir', required=True)
    parser.add_argument('--bindir', required=True)
    parser.add_argument('--version-text', required=True)
    ARGS, rest = parser.parse_known_args()
    unittest.main(argv=[sys.argv[0], *rest])
