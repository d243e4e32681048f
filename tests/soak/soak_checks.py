"""The soak run's end checks that judge what a run recorded: each is a function of the recorded
figures, so that soak_checks_test.py can show on a made-up run that it fails.

- rss_slope: the resident size's growth in KiB an hour, least squares over the 15-second samples
  of the run's second half (one agent process; the closing quiet point left out), against
  SLOPE_BOUND. A second half shorter than SLOPE_SHORTEST seconds is printed but not judged: in
  its first half hour the agent still fills its heap and caches (a 20-minute run's second half
  rose by some 6 MiB an hour, to the level a two-hour run holds in its second hour), and the
  samples swing by a few hundred KiB with the clients' and sessions' buffers.
- live_children: children of the agent still there at the end (any state, zombies too), from two
  readings some time apart, so that a job's program that just started and ends at once is not
  counted.
- restart_delivery: after a SIGTERM with reports queued and a start over the same state folders,
  the exit status was the one of SIGTERM and every report queued then came exactly once after
  it and was accepted.
- judged: the reports whose repeats report_acceptance.py judges: start and end records and job
  results (each carries the moment it was queued, to the millisecond) and the threats' reports
  (each names an object of its own); statistics and other VIRUS reports may well repeat a text.
- support_reports: every support report order had its result in time, unless the session had
  withheld a report's ACCEPTED before it (the agent writes one command awaiting an answer at a
  time on a channel, and the order's reports share the channel with the queued reports), and at
  least one order played had its OK.
- not_played: the signs in the agent's log that the run did not play what it claims to
  (a local client's request refused as malformed, an update whose bytes were not the ones the
  soak offered, the support script missing, a cut refused at the command's header).
"""

import os
import re

SLOPE_BOUND = 1024   # KiB an hour
SLOPE_SHORTEST = 1800  # seconds of second half
SIGTERM_STATUS = 107
JUDGED_REPORTS = ('BEGIN', 'END', 'JOBEXECUTED')
THREAT_PREFIX = '/srv/soak/threat-'
HELD_BACK = 'held back behind a report'  # support report orders without a result, by why
NO_RESULT = 'no result'

NOT_PLAYED = (
    ('local client requests refused as malformed', re.compile(rb'Client 0x[0-9a-f]+: Protocol violation')),
    ('downloads that did not match their offer', re.compile(rb"Downloaded file doesn't match offered")),
    ('support scripts not found', re.compile(rb'execve failed')),
    ('SFTP cuts refused at the header', re.compile(rb'Unknown VFS ')),
)


def least_squares_slope(points):
    """The slope of the least squares line through (x, y) points; None for fewer than two x."""
    n = len(points)
    if n < 2:
        return None
    mean_x = sum(x for x, _ in points) / n
    mean_y = sum(y for _, y in points) / n
    sxx = sum((x - mean_x) ** 2 for x, _ in points)
    if sxx == 0:
        return None
    return sum((x - mean_x) * (y - mean_y) for x, y in points) / sxx


def rss_slope(samples, seconds):
    """samples: (seconds since the start, process id, KiB) every 15 s; seconds: the run's length.
    Returns (slope in KiB an hour or None, bound in KiB an hour or None when not judged, failure
    text or None)."""
    half = seconds / 2.0
    late = [s for s in samples if half <= s[0] <= seconds]
    pid = late[-1][1] if late else None
    points = [(t / 3600.0, kib) for t, p, kib in late if p == pid]
    bound = SLOPE_BOUND if half >= SLOPE_SHORTEST else None
    slope = least_squares_slope(points) if len(points) >= 3 else None
    if slope is None:
        return None, bound, 'resident size: %d samples in the second half, too few for a slope' % len(points)
    if bound is None:
        return slope, None, None
    if slope > bound:
        return slope, bound, 'resident size grew by %.0f KiB an hour in the second half (bound %.0f)' % (slope, bound)
    return slope, bound, None


def children(pid, proc='/proc'):
    """The agent's children as {pid: 'pid (name) state'}."""
    found = {}
    for entry in os.listdir(proc):
        if not entry.isdigit():
            continue
        try:
            with open(os.path.join(proc, entry, 'stat')) as f:
                stat = f.read()
        except OSError:
            continue
        name, _, rest = stat.partition(' (')[2].rpartition(')')
        fields = rest.split()
        if len(fields) > 1 and int(fields[1]) == pid:
            found[int(entry)] = '%s (%s) %s' % (entry, name, fields[0])
    return found


def live_children(first, second):
    """The children found in both readings (first and second as children() returns them)."""
    return [second[p] for p in sorted(second) if p in first]


def restart_delivery(status, pending, stored, before, after):
    """status: the exit status at SIGTERM; pending: the reports queued then (names); stored: the
    state file's queue once the agent had ended; before and after: name -> [times received, times
    accepted] just before the SIGTERM and once the first session after the start is over.
    Returns the failure texts."""
    failures = []
    if status != SIGTERM_STATUS:
        failures.append('exit status %s at SIGTERM, not %d' % (status, SIGTERM_STATUS))
    if not pending:
        failures.append('no report was queued at SIGTERM')
    missing = [name for name in pending if name.encode() not in stored]
    if missing:
        failures.append('%d of the %d reports queued at SIGTERM not in the stored queue after it, e.g. %s' % (
            len(missing), len(pending), missing[:3]))
    wrong = []
    for name in pending:
        was, now = before.get(name, [0, 0]), after.get(name, [0, 0])
        came, accepted = now[0] - was[0], now[1] - was[1]
        if (came, accepted) != (1, 1):
            wrong.append('%s came %d times, accepted %d' % (name, came, accepted))
    if wrong:
        failures.append('%d of the %d reports queued at SIGTERM not delivered once after the restart: %s' % (
            len(wrong), len(pending), wrong[:3]))
    return failures


def support_reports(results):
    """results: SYSINFORC status (OK, FAIL, STOP), HELD_BACK or NO_RESULT -> count of the support
    report orders. Returns the failure texts."""
    failures = []
    if results.get(NO_RESULT):
        failures.append('%d support report orders had no result, though no report held the agent back' %
                        results[NO_RESULT])
    if sum(results.values()) and not results.get('OK'):
        failures.append('none of the %d support report orders had its OK' % sum(results.values()))
    return failures


def not_played(lines):
    """The counts of each sign of NOT_PLAYED in the agent's log lines (bytes)."""
    counts = {name: 0 for name, _ in NOT_PLAYED}
    for line in lines:
        for name, pattern in NOT_PLAYED:
            if pattern.search(line):
                counts[name] += 1
    return counts


def judged(text):
    """Whether a report text names one report only, so that it may come again only after a cut."""
    return text.split(' ', 1)[0] in JUDGED_REPORTS or (text.startswith('VIRUS ') and THREAT_PREFIX in text)
