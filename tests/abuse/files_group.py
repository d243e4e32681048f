"""The files group: every file and folder a setting or the file-check daemon names, swapped for
another entry between two of the agent's operations on it."""

import os
import shutil
import socket
import subprocess
import time

from link_groups import THREATS_SCHEMA
from plan import OTHER_UID, shapes_of


PLANTED = b'planted by another user\n'
SECRET = b"root's own secret\n"


def own_entries(run, items):
    """Points every setting of the items that names a file or folder at one of the run's own (the
    folders the stand-in's settings make stay where they are) and makes it; the entry each row
    swaps, by input key: a socket's folder, else the file or folder itself."""
    import schema_pb
    own = os.path.join(run.dir, 'paths')
    os.makedirs(own, exist_ok=True)
    entries = {}
    for item in items:
        if item.link != 'settings':
            continue
        if item.name.endswith('.path'):
            target = getattr(run.settings, item.name[:-len('.path')])
            if not target.path:
                target.type = schema_pb.message_class('zl.Log').FILE
                target.path = os.path.join(own, item.name)
            entry = target.path
            with open(entry, 'ab'):
                pass
        elif item.name.endswith('socket_path'):
            if not getattr(run.settings, item.name) or os.path.dirname(getattr(run.settings, item.name)) == run.dir:
                folder = os.path.join(own, item.name)
                os.makedirs(folder, 0o755, exist_ok=True)
                setattr(run.settings, item.name, os.path.join(folder, 'agent.sock'))
            entry = os.path.dirname(getattr(run.settings, item.name))
        elif item.name.endswith('_dir'):
            if not getattr(run.settings, item.name):
                setattr(run.settings, item.name, os.path.join(own, item.name))
            entry = getattr(run.settings, item.name)
            os.makedirs(entry, 0o755, exist_ok=True)
        else:
            entry = os.path.join(own, item.name)
            with open(entry, 'wb') as f:
                f.write(b'own\n')
            setattr(run.settings, item.name, entry)
        entries[item.key] = entry
    return entries


def plant(path, shape, victim):
    """The shape at path, as uid 65534 would leave it."""
    if shape == 'fifo':
        os.mkfifo(path, 0o666)
    elif shape == 'symlink':
        os.symlink(victim, path)
    elif shape == 'directory':
        os.mkdir(path, 0o777)
    else:
        with open(path, 'wb') as f:
            f.write(PLANTED)
    os.lchown(path, OTHER_UID, OTHER_UID)
    if shape != 'symlink':
        os.chmod(path, 0o777 if shape == 'directory' else 0o666)


def clear(path):
    if os.path.isdir(path) and not os.path.islink(path):
        shutil.rmtree(path, ignore_errors=True)
    elif os.path.lexists(path):
        os.unlink(path)


def reconfigure(run, revision):
    """A new revision of the same settings, then a configuration change: the agent has applied the
    first once it answers the second (the link's messages are handled in order)."""
    d = run.daemon
    revision[0] += 1
    count = d.count('PUT_OV_CONFIG_RESPONSE')
    try:
        d.send_config(revision=revision[0], settings=run.settings)
        d.send(d.message('PUT_OV_CONFIG_REQUEST'))
        d.expect('PUT_OV_CONFIG_RESPONSE', timeout=60, count=count + 1)
        return True
    except (OSError, AssertionError, TimeoutError, RuntimeError):
        return False


# The agent's line for each threats database path the file-check daemon named.
DATABASE_NAMED = b'Got threats database path: '


def name_database(run):
    """The file-check daemon ends the link: the agent connects again, subscribes, and is named its
    threats database once more. Reached once the agent took the path."""
    q = run.quarrox
    named = run.log_count(DATABASE_NAMED)
    with q._cond:
        sock = q._peer
    if sock is not None:
        try:
            sock.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
    deadline = time.monotonic() + 60
    while time.monotonic() < deadline and run.alive():
        if run.log_count(DATABASE_NAMED) > named:
            return True
        time.sleep(0.05)
    return False


def swap_row(run, item, shape, entry, revision, victim):
    """The entry moved aside and the shape put in its place between two operations of the agent
    on it; then the entry put back and the agent's operation done once more. Reached when the
    agent took the operation after the swap; the victim a link points at must stay as it was."""
    aside = entry + '.own-aside'
    os.rename(entry, aside)
    plant(entry, shape, victim)
    try:
        if item.link == 'filecheck':
            reached = name_database(run)
        else:
            reached = reconfigure(run, revision)
        # Settings naming a folder that is not one are refused: the agent ends (102).
        reached = reached or bool(run.link_ended())
    finally:
        clear(entry)
        os.rename(aside, entry)
    if item.link == 'filecheck':
        name_database(run)
    else:
        reconfigure(run, revision)
    with open(victim, 'rb') as f:
        note = '' if f.read() == SECRET else 'written through the link'
    return 0, reached and not note, note


def run_files(run, items, length):
    from quarrox_standin import QuarroxStandin
    db = os.path.join(run.dir, 'threats.db')
    subprocess.run(['sqlite3', db, THREATS_SCHEMA], check=True, capture_output=True)
    victims = os.path.join(run.dir, 'victims')
    os.mkdir(victims, 0o700)
    victim = os.path.join(victims, 'victim')
    with open(victim, 'wb') as f:
        f.write(SECRET)
    os.chmod(victim, 0o600)
    entries = own_entries(run, items)
    run.quarrox = QuarroxStandin(os.path.join(run.dir, 'quarrox.sock'), db)
    # The daemon's fallback names folders of their own, as the daemon's defaults would: settings
    # whose folder is refused fall back to them, and the agent goes on.
    fallback = type(run.settings)()
    fallback.CopyFrom(run.settings)
    for name in ('cache_dir', 'var_lib_dir', 'update_dir'):
        setattr(fallback, name, os.path.join(run.dir, 'fallback', name))
        os.makedirs(getattr(fallback, name))
    run.settings.fallback.CopyFrom(fallback)
    run.start(quarrox=run.quarrox.path)
    run.quarrox.wait_connections(1, timeout=90)
    revision = [run.daemon.revision]
    for item in items:
        entry = db if item.link == 'filecheck' else entries[item.key]
        for shape in shapes_of(item, length):
            run.row(item, shape, lambda: swap_row(run, item, shape, entry, revision, victim), True)
