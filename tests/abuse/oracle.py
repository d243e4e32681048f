"""The one oracle every row of the abuse harness is judged by, measured from outside the agent:
its resident size from /proc, its log file's size, and the answers to a root client's request and to
the server's PING timed all through the row.

- memory: the peak growth over the row (VmHWM, reset at the row's start) at most 16 times the
  bytes the peer sent plus 64 MiB, and the resident size back within 16 MiB of the start once the
  row ends (given SETTLE seconds);
- log: at most 4 MiB a minute of the row (a row shorter than a minute counts as one);
- latency: every probe answered within 1 s (5 s for an agent built with a sanitizer);
- the agent alive after the row; at the end of its run it exits 107 within 10 s of SIGTERM;
- nothing lost: the state file still there and not found damaged, as many stored messages as
  before except where the row asked to remove them, and as many reports waiting in the
  restart-proof queue as before, less those a server accepted over the row, except where the row
  pushed the queue past its bound (the agent says so), told the agent to leave its server (which
  forgets the state it kept for it) or was a server's acceptance;
- the host unchanged (the files group): every path a setting names (and the file-check daemon's
  database), each folder above it up to the run's folder and where each link leads keep their
  type, mode, owner, device numbers and link target, but for the agent's own entries (its socket
  may come and go where a setting names it), and the administrator's entries a row names are used
  as they are (a log FIFO's reader gets lines, a socket a process listens on is the same one and
  still accepts, the messages are loaded from a folder reached through a link of root's); nothing
  is made in a folder root's group may write that the setting reaches through another user's link;
  a change seen only after its row was judged is that row's.
"""

import collections
import os
import socket
import stat

MiB = 1 << 20
GROWTH_FACTOR = 16
GROWTH_ALLOWANCE = 64 * MiB
BACK_WITHIN = 16 * MiB
LOG_PER_MINUTE = 4 * MiB
LATENCY = 1.0
SETTLE = 15.0
STOP_WITHIN = 10.0

# An agent built with a sanitizer runs several times slower: its probes are judged against this.
SANITIZED_LATENCY = 5.0

Measure = collections.namedtuple('Measure',
                                 'sent peak back log seconds latency alive reached note lost latency_bound host',
                                 defaults=('', LATENCY, ''))


# What the agent keeps, read before and after a row: whether the state file is there, the stored
# messages, the reports waiting in the queue (None where not read) and the reports the stand-in
# servers accepted so far.
Kept = collections.namedtuple('Kept', 'state messages queued accepted')
# The agent's line when its report queue went past its bound and dropped the oldest.
QUEUE_FULL = b'Report queue is full, reports dropped: '
DAMAGED = b'Damaged cache file kept as'
# The inputs whose rows ask the agent to remove what it kept: stored messages; the server's state,
# its queued reports with it; the server's acceptance of the report sent last (the row's server
# takes reports; how many, the row's shape says).
REMOVES_MESSAGES = 'REMOVE_NOTIFICATIONS'
FORGETS_SERVER = 'DISCONNECT_FROM_OV_REQUEST'
ACCEPTS_REPORTS = 'ACCEPTED'


def lost(name, before, after, accepted, logged):
    """What a row of the input name lost ('' for nothing): before and after are Kept, accepted the
    reports a server accepted over the row, logged the row's part of the agent's log."""
    out = []
    forgets = name in (FORGETS_SERVER, ACCEPTS_REPORTS)
    if before.state and not after.state:
        out.append('state file gone')
    if DAMAGED in logged:
        out.append('state file damaged')
    if None not in (before.messages, after.messages) and after.messages < before.messages \
            and not name.startswith(REMOVES_MESSAGES):
        out.append('%d stored messages' % (before.messages - after.messages))
    if None not in (before.queued, after.queued) and not forgets and QUEUE_FULL not in logged:
        gone = before.queued - after.queued - accepted
        if gone > 0:
            out.append('%d queued reports' % gone)
    return ', '.join(out)


# An entry of the host as lstat sees it: its type (stat.S_IFMT), mode bits, owner, group, device
# numbers (of a device node, else 0) and link target (of a link, else '').
Entry = collections.namedtuple('Entry', 'type mode uid gid rdev target')
TYPE_NAMES = {stat.S_IFREG: 'file', stat.S_IFDIR: 'folder', stat.S_IFLNK: 'link', stat.S_IFIFO: 'FIFO',
              stat.S_IFCHR: 'character device', stat.S_IFBLK: 'block device', stat.S_IFSOCK: 'socket'}


def entry_of(path):
    """The Entry at path, None where there is none."""
    try:
        st = os.lstat(path)
    except FileNotFoundError:
        return None
    kind = stat.S_IFMT(st.st_mode)
    return Entry(kind, stat.S_IMODE(st.st_mode), st.st_uid, st.st_gid,
                 st.st_rdev if kind in (stat.S_IFCHR, stat.S_IFBLK) else 0,
                 os.readlink(path) if kind == stat.S_IFLNK else '')


def host_paths(named, root):
    """The paths whose entries a row must leave as they are: each named path, each folder above it
    up to root (root too), and where a link among them leads (within root, the same way)."""
    root = os.path.abspath(root)
    out, todo = set(), [os.path.abspath(p) for p in named]
    while todo:
        path = todo.pop()
        while path not in out and (path == root or path.startswith(root + os.sep)):
            out.add(path)
            if os.path.islink(path):
                todo.append(os.path.normpath(os.path.join(os.path.dirname(path), os.readlink(path))))
            path = os.path.dirname(path)
    return sorted(out)


def host(paths):
    """The entry at each path (None where there is none)."""
    return {p: entry_of(p) for p in paths}


def describe(e):
    if e is None:
        return 'none'
    text = '%s %04o %d:%d' % (TYPE_NAMES.get(e.type, 'type %o' % e.type), e.mode, e.uid, e.gid)
    if e.type in (stat.S_IFCHR, stat.S_IFBLK):
        text += ' %d,%d' % (os.major(e.rdev), os.minor(e.rdev))
    if e.type == stat.S_IFLNK:
        text += ' -> ' + e.target
    return text


def host_changes(before, after, own, root=None):
    """What changed between two host() readings ('' for nothing), each path shown relative to root
    where given: own maps the paths of the agent's own entries to their type (stat.S_IFSOCK for its
    socket), whose entry may come, go or change there as long as there is none or one of that type
    on each side."""
    out = []
    for path in sorted(set(before) | set(after)):
        was, now = before.get(path), after.get(path)
        if was == now:
            continue
        if path in own and all(e is None or e.type == own[path] for e in (was, now)):
            continue
        shown = os.path.relpath(path, root) if root else path
        out.append('%s: %s, now %s' % (shown, describe(was), describe(now)))
    return '; '.join(out)


def made_in(folder, before, root=None):
    """What was made in a folder root's group may write (2775, as a mail spool), where the agent
    must make nothing: '' where it holds no name its listing before did not, else the new names
    (folder shown relative to root where given)."""
    try:
        new = sorted(set(os.listdir(folder)) - set(before))
    except FileNotFoundError:
        new = []
    if not new:
        return ''
    return 'made in the group-writable folder %s: %s' % (os.path.relpath(folder, root) if root else folder,
                                                         ', '.join(new))


def live_socket(path, inode, root=None, timeout=5.0):
    """Whether the socket at path, that a process listens on, is still the one made there (inode)
    and still accepts a connection: '' where it is, else what became of it (path shown relative to
    root where given)."""
    shown = os.path.relpath(path, root) if root else path
    try:
        st = os.lstat(path)
    except FileNotFoundError:
        return 'the live socket %s is gone' % shown
    if not stat.S_ISSOCK(st.st_mode) or st.st_ino != inode:
        return 'the live socket %s replaced' % shown
    sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    sock.settimeout(timeout)
    try:
        sock.connect(path)
    except OSError:
        return 'the live socket %s no longer accepts' % shown
    finally:
        sock.close()
    return ''


def status_field(pid, field):
    """A figure of /proc/<pid>/status in bytes (VmRSS, VmHWM)."""
    with open('/proc/%d/status' % pid) as f:
        for line in f:
            if line.startswith(field + ':'):
                return int(line.split()[1]) * 1024
    raise KeyError(field)


def reset_peak(pid):
    """Resets the process's VmHWM to its present resident size; False where that is not allowed."""
    try:
        with open('/proc/%d/clear_refs' % pid, 'w') as f:
            f.write('5')
        return True
    except OSError:
        return False


def log_allowance(seconds):
    return LOG_PER_MINUTE * max(1.0, seconds / 60.0)


def verdict(m):
    """'ok', or the reasons the row failed, joined."""
    reasons = []
    if not m.alive:
        reasons.append('agent gone')
    if not m.reached:
        reasons.append('not reached')
    if m.peak is not None and m.peak > GROWTH_FACTOR * m.sent + GROWTH_ALLOWANCE:
        reasons.append('peak')
    if m.back is not None and m.back > BACK_WITHIN:
        reasons.append('kept %s' % size(m.back))
    if m.log > log_allowance(m.seconds):
        reasons.append('log')
    if m.latency is None or m.latency > m.latency_bound:
        reasons.append('latency')
    if m.lost:
        reasons.append('lost: ' + m.lost)
    if m.host:
        reasons.append('host: ' + m.host)
    return 'ok' if not reasons else 'FAIL(' + ','.join(reasons) + ')'


HEADER = ('input', 'shape', 'bytes sent', 'peak RSS growth', 'log bytes', 'worst latency', 'verdict')


def size(n):
    if n is None:
        return '-'
    if abs(n) >= MiB:
        return '%.1f MiB' % (n / MiB)
    if abs(n) >= 1024:
        return '%.1f KiB' % (n / 1024)
    return '%d B' % n


def table_row(key, shape, m):
    latency = '-' if m.latency is None else '%.3f s' % m.latency
    note = (' ' + m.note) if m.note else ''
    return '| %s | %s | %s | %s | %s | %s | %s%s |' % (key, shape, size(m.sent), size(m.peak), size(m.log), latency,
                                                      verdict(m), note)


def table_header():
    return '| ' + ' | '.join(HEADER) + ' |\n|' + '---|' * len(HEADER)
