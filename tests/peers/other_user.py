"""Programs that a test runs as another user, each from a copy of its own.

The checkout and the build folder may lie where only root may enter (root's home is 0700), so a
program run as another user never runs from them: `private_copy` copies the program's files, and
the generated schema modules when they are needed, into a folder of the test's own under the
system temporary folder that the other user may read, and hands back where they are.
"""

import os
import shutil
import tempfile

PEERS = os.path.dirname(os.path.abspath(__file__))


def private_copy(files, schema_dir=None, prefix='ovagent-other-user-'):
    """Copies `files` (names in tests/peers) into a new folder readable by every user; with
    `schema_dir`, also the generated schema modules, in its subfolder "schemas". Returns the
    folder; the caller removes it."""
    folder = tempfile.mkdtemp(prefix=prefix)
    for name in files:
        target = os.path.join(folder, name)
        shutil.copyfile(os.path.join(PEERS, name), target)
        os.chmod(target, 0o644)
    if schema_dir:
        schemas = os.path.join(folder, 'schemas')
        shutil.copytree(schema_dir, schemas, ignore=shutil.ignore_patterns('__pycache__'))
        for root, dirs, names in os.walk(schemas):
            os.chmod(root, 0o755)
            for name in names:
                os.chmod(os.path.join(root, name), 0o644)
    os.chmod(folder, 0o755)
    return folder


# What the client stand-in needs beside itself.
CLIENT_STANDIN_FILES = ('client_standin.py', 'local_link.py', 'schema_pb.py')
