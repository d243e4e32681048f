"""A program that runs the agent (or any command) in a mount namespace of its own, after shell
lines of the test have mounted there what the agent is to find: a tmpfs on /opt holding the
support script, a copy of the package database over the host's, a small disk for the state
folder. The namespace's mounts propagate nowhere, so the host sees none of them, and they go with
the agent. Where no such namespace can be made the test is skipped, and fails under CI=true
(needs_tool, tools.py).

    self.agent_program = namespace_program(self, os.path.join(self.dir, 'in-namespace'),
                                           ['mount -t tmpfs -o mode=0755 zelvor-opt /opt'],
                                           'no mount namespace with a tmpfs on /opt')

A path in a shell line is the caller's to quote (shlex.quote).
"""

import os
import shlex
import subprocess

from tools import needs_tool

PROBE_TIMEOUT = 90


def unshared(script):
    """The command that runs the shell script in a mount namespace of its own whose mounts
    propagate nowhere."""
    return ['unshare', '-m', '--propagation', 'private', '--', '/bin/sh', '-c', script]


def namespace_program(test, path, setup, what, command=None, probe=None):
    """Writes at path a program that runs command (the program and its arguments; by default the
    agent, AGENT_BINARY) in a mount namespace of its own once the shell lines setup have run there
    (the first that fails ends it before the command), and returns path. First the shell lines
    probe (by default setup itself) run in such a namespace: where they fail the test (a
    unittest.TestCase) is skipped, failed under CI=true, with what and what the probe wrote to its
    standard error."""
    run = subprocess.run(unshared('\n'.join(['set -e'] + list(setup if probe is None else probe))),
                         capture_output=True, timeout=PROBE_TIMEOUT)
    needs_tool(test, run.returncode == 0, what + ': ' + run.stderr.decode(errors='replace').strip())
    if command is None:
        command = [os.environ['AGENT_BINARY']]
    script = '\n'.join(['set -e'] + list(setup) + ['exec "$@"'])
    with open(path, 'w') as f:
        f.write('#!/bin/sh\nexec %s\n' % shlex.join(unshared(script) + ['sh'] + list(command)))
    os.chmod(path, 0o755)
    return path
