#!/usr/bin/env python3
"""The agent's ELF carries every hardening flag the build adds (cmake/hardening.cmake), read with
readelf as a distribution's checker reads it:
- a position-independent executable: type DYN, PIE in FLAGS_1;
- -Wl,-z,relro: a GNU_RELRO segment; -Wl,-z,now: BIND_NOW in FLAGS or NOW in FLAGS_1;
- -fstack-protector-strong: a reference to __stack_chk_fail;
- -D_FORTIFY_SOURCE=2: references to the checked forms (__*_chk) of the C library's calls;
- -fstack-clash-protection and -fcf-protection leave no mark of their own every program shows:
  every compile command of the build carries them (compile_commands.json), as it carries the two
  above.
A build that added none of them (sanitizer, fuzz, or the environment's own flags) skips.
"""

import argparse
import json
import re
import shlex
import subprocess
import sys
import unittest

ARGS = None


def readelf(*options):
    return subprocess.run([ARGS.readelf, '-W', *options, ARGS.binary], check=True, capture_output=True,
                          text=True).stdout


def dynamic_flags():
    """The words of the FLAGS and FLAGS_1 entries of the dynamic section."""
    flags = {}
    for line in readelf('-d').splitlines():
        match = re.match(r'\s*0x[0-9a-f]+\s+\((FLAGS(?:_1)?)\)\s+(?:Flags:)?\s*(.*)$', line)
        if match:
            flags[match.group(1)] = set(match.group(2).split())
    return flags


def undefined_symbols():
    """The names the program takes from shared libraries (version suffixes dropped)."""
    names = set()
    for line in readelf('--dyn-syms').splitlines():
        fields = line.split()
        if len(fields) >= 8 and fields[6] == 'UND':
            names.add(fields[7].split('@')[0])
    return names


class AgentHardening(unittest.TestCase):

    def setUp(self):
        self.added = set(ARGS.added.split(';')) - {''}
        if not self.added:
            self.skipTest('this build adds no hardening flags of its own')

    def test_position_independent(self):
        self.assertRegex(readelf('-h'), r'Type:\s+DYN ')
        self.assertIn('PIE', dynamic_flags().get('FLAGS_1', set()))

    def test_relocations_read_only_and_bound_at_start(self):
        if 'link' not in self.added:
            self.skipTest('the environment gives the link flags')
        self.assertRegex(readelf('-l'), r'\n\s*GNU_RELRO\s', 'no GNU_RELRO segment: -Wl,-z,relro dropped')
        flags = dynamic_flags()
        self.assertTrue('BIND_NOW' in flags.get('FLAGS', set()) or 'NOW' in flags.get('FLAGS_1', set()),
                        'no immediate binding (-Wl,-z,now dropped): %s' % flags)

    def test_stack_protector(self):
        if 'compile' not in self.added:
            self.skipTest('the environment gives the compile flags')
        self.assertTrue('__stack_chk_fail' in undefined_symbols(),
                        'no reference to __stack_chk_fail: -fstack-protector-strong dropped')

    def test_fortified_calls(self):
        if 'fortify' not in self.added:
            self.skipTest('no source fortification without optimisation')
        checked = sorted(n for n in undefined_symbols() if re.fullmatch(r'__\w+_chk', n) and n != '__stack_chk_fail')
        # The agent formats and copies through the C library in many places: a handful at least.
        self.assertGreaterEqual(len(checked), 3, '-D_FORTIFY_SOURCE=2 dropped: %s' % checked)

    def test_every_compile_command_carries_the_flags(self):
        if 'compile' not in self.added:
            self.skipTest('the environment gives the compile flags')
        wanted = set(ARGS.compile_flags.split(';')) - {''}
        if 'fortify' in self.added:
            wanted.add('-D_FORTIFY_SOURCE=2')
        self.assertIn('-fstack-protector-strong', wanted)
        with open(ARGS.compile_commands) as f:
            commands = json.load(f)
        self.assertTrue(commands)
        for entry in commands:
            words = set(shlex.split(entry['command'])) if 'command' in entry else set(entry['arguments'])
            missing = wanted - words
            self.assertFalse(missing, '%s is compiled without %s' % (entry['file'], sorted(missing)))


if __name__ == '__main__':
    parser = argparse.ArgumentParser()
    parser.add_argument('--readelf', required=True)
    parser.add_argument('--binary', required=True)
    parser.add_argument('--compile-commands', required=True)
    parser.add_argument('--added', default='')
    parser.add_argument('--compile-flags', default='')
    ARGS, rest = parser.parse_known_args()
    result = unittest.main(argv=[sys.argv[0], *rest], exit=False).result
    if not result.wasSuccessful():
        sys.exit(1)
    sys.exit(77 if result.skipped and len(result.skipped) == result.testsRun else 0)
