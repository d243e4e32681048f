"""The soak's account of the agent's queued reports, from the stand-in central server's record
events: for every report text the times it came and the times it was accepted, and the reports
that came again after they were accepted, split by whether the agent had read that ACCEPTED.

A report whose ACCEPTED the agent read must never come again: that is a fault of its queue. But an
ACCEPTED can be lost with the session that carried it. The stand-in closes a session with whatever
the agent sent last still unread, and such a close resets the connection; the agent, whose next
send then fails, drops what it had received and not read yet, ACCEPTED included, and the report
that was out comes again on a later connection, as a sound queue does (it carries its UUID for the
server to drop the copy). So a report counts as read by the agent only once the agent has shown it
in the same session by answering something the server sent after the ACCEPTED, which it answers in
the order it reads them:
- a PONG to a PING sent after the ACCEPTED (the agent answers every PING, in order);
- a STOP after the server's STOP sent after the ACCEPTED (the session ended normally);
- its next queued report: reports go one at a time, the next only once the one before is answered.
A report that comes again after an ACCEPTED shown read is a fault (`after_acceptance`); after one
never shown read it is a resend (`resent_unread`), told in the summary, but only when a cut lies
between the two copies: a copy again on the connection whose ACCEPTED the agent had not read yet
is a fault too (nothing on that connection was lost).
"""

REPORT_KEYWORDS = ('BEGIN', 'END', 'VIRUS', 'STATISTICS', 'JOBEXECUTED')


class Acceptances:
    def __init__(self, unique=lambda text: True):
        self.unique = unique          # whether a report's text names one report only
        self.reports = {}             # report text -> [times received, times accepted]
        self.after_acceptance = []    # reports that came again after an ACCEPTED the agent read
        self.resent_unread = []       # reports that came again after an ACCEPTED it may not have read
        self._read = set()            # report texts whose ACCEPTED the agent read
        self._accepted_on = {}        # report text -> the connection of its last acceptance
        self._connection = None
        self._sent = 0                # commands the server sent on this connection
        self._pings = []              # the indexes of this connection's PINGs not answered yet
        self._stop = None             # the index of the server's STOP on this connection
        self._unread = []             # (index of the ACCEPTED, report text) not shown read yet

    def record(self, fields):
        """One record event of the stand-in ('sent', 'received', 'report'; others are ignored)."""
        event = fields.get('event')
        if event not in ('sent', 'received', 'report'):
            return
        if fields.get('connection') != self._connection:
            self._connection = fields.get('connection')
            self._sent, self._pings, self._stop, self._unread = 0, [], None, []
        keyword = fields.get('keyword') or (fields.get('line') or '').split(' ')[0]
        if event == 'sent':
            if keyword == 'PING':
                self._pings.append(self._sent)
            elif keyword == 'STOP':
                self._stop = self._sent
            self._sent += 1
        elif event == 'received':
            if keyword == 'PONG' and self._pings:
                self._shown_read_before(self._pings.pop(0))
            elif keyword == 'STOP' and self._stop is not None:
                self._shown_read_before(self._stop)
            elif keyword in REPORT_KEYWORDS:
                self._shown_read_before(self._sent)
        else:
            self._report(keyword + ' ' + ' '.join(fields['params']), fields['accepted'])

    def _report(self, text, accepted):
        counts = self.reports.setdefault(text, [0, 0])
        if counts[1] and self.unique(text):
            shown = text in self._read or self._accepted_on.get(text) == self._connection
            (self.after_acceptance if shown else self.resent_unread).append(text)
        counts[0] += 1
        if accepted:
            counts[1] += 1
            self._accepted_on[text] = self._connection
            # The ACCEPTED is the next command the server sends.
            self._unread.append((self._sent, text))

    def _shown_read_before(self, index):
        """The agent has read every command the server sent on this connection before that index."""
        self._read.update(text for at, text in self._unread if at < index)
        self._unread = [(at, text) for at, text in self._unread if at >= index]
