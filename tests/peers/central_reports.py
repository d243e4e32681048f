#!/usr/bin/env python3
"""The stand-in central server's side of the agent's report queue. The queued reports (BEGIN, END,
VIRUS, STATISTICS, JOBEXECUTED) are recorded in order as 'report' events (keyword, parameters,
accepted) and answered with ACCEPTED while the session's allowance lasts; by default ACCEPTED is
withheld. central_standin.py adds ANSWERS to its READY_HANDLERS and the steps to its STEPS.

Steps:
  ('accept_reports', [count])         accept the next count reports (every one without a count)
  ('reports', count)                  read until that many reports have come on this connection
                                      (with ('close',) after it: the connection drops after them)
"""

REPORT_KEYWORDS = ('BEGIN', 'END', 'VIRUS', 'STATISTICS', 'JOBEXECUTED')


def answer_report(session, command):
    """Records the report ('report': keyword, parameters, whether accepted) and answers ACCEPTED
    while the session's allowance lasts; ACCEPTED is withheld by default."""
    allowance = session.accept_reports
    accepted = allowance is None or allowance > 0
    if accepted and allowance is not None:
        session.accept_reports = allowance - 1
    session.reports += 1
    session.record('report', keyword=command.name, params=command.texts(), accepted=accepted)
    if accepted:
        session.send('ACCEPTED')


def step_accept_reports(session, count=None):
    """From here the next count reports are accepted (None: every one; 0 withholds ACCEPTED)."""
    session.accept_reports = count


def step_reports(session, count, timeout=20):
    """Reads until that many reports have come on this connection, serving the other commands."""
    while session.reports < count:
        session.serve_ready(session.receive(timeout))


ANSWERS = {keyword: answer_report for keyword in REPORT_KEYWORDS}
STEPS = {'accept_reports': step_accept_reports, 'reports': step_reports}
