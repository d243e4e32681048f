"""The files group: every file and folder a setting or the file-check daemon names.

- Another user's entries, where another user can write: the agent's own entries lie in a folder
  shared by every user (1777, as /tmp is), and each row puts another user's entry (a FIFO, a link,
  a folder, a file) in the place of one between two of the agent's operations on it.
- The administrator's entries, where only root can write: each setting names in turn a device
  node, a FIFO a process reads, a link of root's into another such folder, a socket a process of
  the harness's own listens on and (for a folder or a socket's folder) a folder shared by every
  user, all made once in folders of root's alone; then a link of root's that leads into a folder
  of uid 65534, where that user's link leads on into a folder root's group may write (2775, as a
  mail spool: the agent must refuse the setting and make nothing there); and for a folder, a link
  of root's on the way to it (a folder moved to another disk), through which the messages
  database of var_lib_dir is opened and loaded by a root client.
The oracle judges every row by the host too: the entries a setting names and the folders above
them as they were (oracle.host_changes).
"""

import os
import select
import shutil
import socket
import stat
import subprocess
import sys
import threading
import time

import oracle
from link_groups import ENTERPRISE_AGENT, THREATS_SCHEMA
from plan import ADMIN_SHAPES, OTHER_UID, path_kind, shapes_of


PLANTED = b'planted by another user\n'
SECRET = b"root's own secret\n"
# The folders of the run's own: the agent's own entries, shared by every user; the administrator's
# entries and where their links lead, root's alone.
SHARED, ADMIN, ADMIN_TARGETS = 'shared', 'admin', 'admin-targets'
SOCKET_NAME = 'agent.sock'
# Where a link of root's through another user's folder leads, in admin-targets/<setting>/: the
# other user's folder holding its link, and the folder root's group may write.
OTHER_USERS, ONWARD, GROUP_WRITABLE = 'other-user', 'onward', 'group-writable'
# A link of root's on the way to a folder: admin/<setting>/moved/dir, moved leading to
# admin-targets/<setting>/disk.
MOVED, DISK, MOVED_DIR = 'moved', 'disk', 'dir'
# The administrator's entries where the agent's socket must never be made: another process's
# socket, and the folder reached through another user's link.
NOT_OWN = ('admin-live-socket', 'admin-link-through-other')
# The setting whose folder holds the messages database.
MESSAGES_SETTING = 'var_lib_dir'
# The setting whose file is the agent's log: its FIFO's reader must get lines.
LOG_SETTING = 'actual_log.path'
# The reader of the administrator's FIFOs: it drains each FIFO into <FIFO>.read, which it makes
# once it has the FIFO open. Open for reading and writing, it is there before the agent opens a
# FIFO and never sees its end when the agent closes it.
FIFO_READER = ('import os, select, sys\n'
               'out = {}\n'
               'for path in sys.argv[1:]:\n'
               '    out[os.open(path, os.O_RDWR)] = open(path + ".read", "ab", buffering=0)\n'
               'while True:\n'
               '    for fd in select.select(list(out), [], [])[0]:\n'
               '        out[fd].write(os.read(fd, 65536))\n')


def read_fifos(paths, seconds=30):
    """One process that drains the FIFOs at paths until killed, once it has them all open."""
    reader = subprocess.Popen([sys.executable, '-c', FIFO_READER] + list(paths))
    deadline = time.monotonic() + seconds
    while not all(os.path.exists(p + '.read') for p in paths):
        if reader.poll() is not None or time.monotonic() > deadline:
            reader.kill()
            reader.wait()
            raise RuntimeError('no reader of the FIFOs')
        time.sleep(0.01)
    return reader


class LiveSockets:
    """Sockets of root's at paths that a process of the harness's own listens on until closed: one
    thread accepts every connection and closes it. inodes: each path's socket as it was made."""

    def __init__(self, paths):
        self.inodes, self._listeners = {}, []
        for path in paths:
            sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
            sock.bind(path)
            os.chmod(path, 0o600)
            sock.listen(16)
            self._listeners.append(sock)
            self.inodes[path] = os.lstat(path).st_ino
        self._wake = os.pipe()
        self._thread = threading.Thread(target=self._serve, daemon=True)
        self._thread.start()

    def _serve(self):
        while True:
            ready = select.select(self._listeners + [self._wake[0]], [], [])[0]
            if self._wake[0] in ready:
                return
            for sock in ready:
                try:
                    sock.accept()[0].close()
                except OSError:
                    pass

    def close(self):
        os.write(self._wake[1], b'x')
        self._thread.join(10)
        for sock in self._listeners:
            sock.close()
        for fd in self._wake:
            os.close(fd)


def folder_of_root(path, mode=0o755):
    os.makedirs(path, exist_ok=True)
    os.chmod(path, mode)
    return path


def named_by(settings, item):
    """The path the setting of the item names."""
    if item.name.endswith('.path'):
        return getattr(settings, item.name[:-len('.path')]).path
    return getattr(settings, item.name)


def name_in(settings, item, path):
    if item.name.endswith('.path'):
        getattr(settings, item.name[:-len('.path')]).path = path
    else:
        setattr(settings, item.name, path)


def own_entries(run, items):
    """Points every setting of the items that names a file or folder at one of the run's own, in
    the shared folder, and makes it (the agent's log with it); the entry each row swaps, by input
    key: a socket's folder, else the file or folder itself."""
    import schema_pb
    own = folder_of_root(os.path.join(run.dir, SHARED), 0o1777)
    entries = {}
    for item in items:
        if item.link != 'settings':
            continue
        kind = path_kind(item)
        if item.name.endswith('.path'):
            target = getattr(run.settings, item.name[:-len('.path')])
            if not target.path:
                target.type = schema_pb.message_class('zl.Log').FILE
            if target.path == run.log_path:
                run.log_path = os.path.join(own, item.name)
            target.path = entry = os.path.join(own, item.name)
            with open(entry, 'ab'):
                pass
        elif kind == 'socket':
            entry = folder_of_root(os.path.join(own, item.name))
            setattr(run.settings, item.name, os.path.join(entry, SOCKET_NAME))
        elif kind == 'folder':
            entry = folder_of_root(os.path.join(own, item.name))
            setattr(run.settings, item.name, entry)
        else:
            entry = os.path.join(own, item.name)
            with open(entry, 'wb') as f:
                f.write(b'own\n')
            setattr(run.settings, item.name, entry)
        entries[item.key] = entry
    return entries


def admin_entries(run, items):
    """The administrator's entries of each setting of the items, in admin/<setting>/ (root's alone;
    a link leads into admin-targets/<setting>/, root's alone too, but for another user's folder
    there): by input key and shape, the path the setting names. The live sockets are made by their
    listener (LiveSockets)."""
    named = {}
    for item in items:
        if item.link != 'settings':
            continue
        kind = path_kind(item)
        folder = folder_of_root(os.path.join(run.dir, ADMIN, item.name))
        targets = folder_of_root(os.path.join(run.dir, ADMIN_TARGETS, item.name))
        paths = {}
        for shape in ADMIN_SHAPES[kind]:
            path = os.path.join(folder, shape[len('admin-'):])
            if shape == 'admin-device':
                os.mknod(path, stat.S_IFCHR | 0o666, os.makedev(1, 3))
                os.chmod(path, 0o666)
            elif shape == 'admin-fifo':
                os.mkfifo(path, 0o600)
                os.chmod(path, 0o600)
            elif shape == 'admin-link':
                # A folder, a file, or the place of a socket the agent makes.
                target = os.path.join(targets, SOCKET_NAME if kind == 'socket' else kind)
                if kind == 'folder':
                    folder_of_root(target)
                elif kind == 'file':
                    with open(target, 'wb') as f:
                        f.write(b'own\n')
                    os.chmod(target, 0o644)
                os.symlink(target, path)
            elif shape == 'admin-link-through-other':
                # Root's link into the other user's folder, that user's link on into the folder
                # root's group may write: as that folder itself, as the folder of a file in it,
                # as the socket's folder.
                others = os.path.join(targets, OTHER_USERS)
                os.mkdir(others)
                os.chown(others, OTHER_UID, OTHER_UID)
                os.chmod(others, 0o755)
                spool = folder_of_root(os.path.join(targets, GROUP_WRITABLE), 0o2775)
                onward = os.path.join(others, ONWARD)
                os.symlink(spool, onward)
                os.lchown(onward, OTHER_UID, OTHER_UID)
                os.symlink(os.path.join(onward, 'file') if kind == 'file' else onward, path)
                if kind == 'socket':
                    path = os.path.join(path, SOCKET_NAME)
            elif shape == 'admin-link-on-the-way':
                disk = folder_of_root(os.path.join(targets, DISK))
                folder_of_root(os.path.join(disk, MOVED_DIR), 0o700)
                os.symlink(disk, os.path.join(folder, MOVED))
                path = os.path.join(folder, MOVED, MOVED_DIR)
            elif shape == 'admin-shared':
                folder_of_root(path, 0o1777)
                if kind == 'socket':
                    path = os.path.join(path, SOCKET_NAME)
            paths[shape] = path
        named[item.key] = paths
    return named


def host_watch(run, items, admin, fallback, database, victim):
    """The paths of the host the rows must leave as they are (every path a setting of the items
    names, in one row or another: its own entry, the administrator's; the fallback's folders; the
    threats database; the victim another user's links lead to), and the agent's own entries among
    them: its socket, where a socket setting names it and where a link named so leads (never
    another process's socket, nor where another user's link leads)."""
    named = [database, victim] + [getattr(fallback, n) for n in ('cache_dir', 'var_lib_dir', 'update_dir')]
    own = {}
    for item in items:
        if item.link != 'settings':
            continue
        setting = named_by(run.settings, item)
        paths = [setting] + [p for s, p in admin[item.key].items() if s not in NOT_OWN]
        named += [setting] + list(admin[item.key].values())
        if path_kind(item) == 'socket':
            for path in paths:
                own[path] = stat.S_IFSOCK
                if os.path.islink(path):
                    own[os.path.normpath(os.path.join(os.path.dirname(path), os.readlink(path)))] = stat.S_IFSOCK
    return oracle.host_paths(named, run.dir), own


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


def file_size(path):
    try:
        return os.path.getsize(path)
    except OSError:
        return 0


def load_messages(run, path):
    """The agent started again, as the daemon would start it, over the settings naming path as
    its messages' folder (the messages database is opened where they name when the agent starts),
    then a root client's load of the server's messages: '' where it is answered without an error."""
    from client_standin import LocalClient
    run.restart()
    with LocalClient(run.settings.client_socket_path) as client:
        answer = client.load_page(limit=1)
    if not answer.HasField('error'):
        return ''
    return "the server's messages in %s not loaded: %s" % (os.path.relpath(path, run.dir),
                                                          answer.error.what or answer.error.code)


def admin_row(run, item, shape, path, revision, live):
    """The setting names the administrator's entry, for a new revision of the settings and a
    configuration change; then its own entry again, the same way. Reached when the agent took the
    settings naming the entry (or refused them); the agent's log reaches a FIFO's reader, a live
    socket (live: LiveSockets) is the same one after the row and still accepts, nothing is made in
    the group-writable folder another user's link leads to, and the messages are loaded from a
    folder reached through a link of root's."""
    own = named_by(run.settings, item)
    read = path + '.read'
    received = file_size(read)
    unused = []
    spool = os.path.join(run.dir, ADMIN_TARGETS, item.name, GROUP_WRITABLE)
    listed = os.listdir(spool) if shape == 'admin-link-through-other' else None
    name_in(run.settings, item, path)
    try:
        reached = reconfigure(run, revision) or bool(run.link_ended())
        if shape == 'admin-fifo' and item.name == LOG_SETTING and run.alive():
            deadline = time.monotonic() + 10
            while file_size(read) == received and time.monotonic() < deadline and run.alive():
                time.sleep(0.05)
            if file_size(read) == received:
                unused.append('no log line through %s' % os.path.relpath(path, run.dir))
        if shape == 'admin-link-on-the-way' and item.name == MESSAGES_SETTING and run.alive():
            unused.append(load_messages(run, path))
    finally:
        name_in(run.settings, item, own)
    reconfigure(run, revision)
    if listed is not None:
        unused.append(oracle.made_in(spool, listed, run.dir))
    if shape == 'admin-live-socket':
        unused.append(oracle.live_socket(path, live.inodes[path], run.dir))
    return 0, reached, '', '; '.join(u for u in unused if u)


def run_files(run, items, length):
    from quarrox_standin import QuarroxStandin
    db = os.path.join(run.dir, SHARED, 'threats.db')
    entries = own_entries(run, items)
    subprocess.run(['sqlite3', db, THREATS_SCHEMA], check=True, capture_output=True)
    victims = os.path.join(run.dir, 'victims')
    os.mkdir(victims, 0o700)
    victim = os.path.join(victims, 'victim')
    with open(victim, 'wb') as f:
        f.write(SECRET)
    os.chmod(victim, 0o600)
    run.quarrox = QuarroxStandin(os.path.join(run.dir, 'quarrox.sock'), db)
    # The daemon's fallback names folders of their own, as the daemon's defaults would: settings
    # whose folder is refused fall back to them, and the agent goes on.
    fallback = type(run.settings)()
    fallback.CopyFrom(run.settings)
    for name in ('cache_dir', 'var_lib_dir', 'update_dir'):
        setattr(fallback, name, os.path.join(run.dir, 'fallback', name))
        os.makedirs(getattr(fallback, name))
    run.settings.fallback.CopyFrom(fallback)
    admin = admin_entries(run, items)
    fifos = [paths['admin-fifo'] for paths in admin.values() if 'admin-fifo' in paths]
    live = LiveSockets([paths['admin-live-socket'] for paths in admin.values() if 'admin-live-socket' in paths])
    reader = read_fifos(fifos) if fifos else None
    try:
        run.host_watch = host_watch(run, items, admin, fallback, db, victim)
        # The messages store on, so that a root client may load the server's messages.
        from server_support import config_answer
        run.start(quarrox=run.quarrox.path, probe_steps=[config_answer(ENTERPRISE_AGENT, showSrvMessages=['1'])])
        run.quarrox.wait_connections(1, timeout=90)
        revision = [run.daemon.revision]
        # The file-check daemon's rows first: each waits for the agent's Debug line naming the
        # database, which the log's budget leaves out once the settings rows' lines have spent it.
        for item in sorted(items, key=lambda i: i.link != 'filecheck'):
            entry = db if item.link == 'filecheck' else entries[item.key]
            for shape in shapes_of(item, length):
                if shape.startswith('admin-'):
                    path = admin[item.key][shape]
                    run.row(item, shape, lambda: admin_row(run, item, shape, path, revision, live), True)
                else:
                    run.row(item, shape, lambda: swap_row(run, item, shape, entry, revision, victim), True)
    finally:
        live.close()
        if reader is not None:
            reader.kill()
            reader.wait()
