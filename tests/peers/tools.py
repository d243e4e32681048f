"""The programs a test runs as the other side or as a witness (strace, sqlite3, openssl, ...), and
what they need of the host (a mount namespace, a trace). Where one is missing the test is skipped;
under CI=true, where the set-up script installed every one of them and the tests run as root, a
missing one is a broken set-up and the test fails instead, so that a bound's test never turns into
a silent skip there. tests/support/include/test_support/tools.hpp is the same rule for C++.

    needs_tool(self, shutil.which('strace'), 'strace is not installed')
"""

import os

# What a failure under CI=true adds to the text of what is missing.
REQUIRED_NOTE = ' (CI=true: CI installs every program a test runs and runs the tests as root)'


def tools_required():
    """True under CI=true: every program a test needs must be there, and work."""
    return os.environ.get('CI') == 'true'


def needs_tool(test, available, what):
    """Skips the test (a unittest.TestCase, from its test or its setUp) when available is false,
    and fails it there under CI=true; what says which program is missing, or what it could not do
    here."""
    if available:
        return
    if tools_required():
        test.fail(what + REQUIRED_NOTE)
    test.skipTest(what)
