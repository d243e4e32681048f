#!/usr/bin/env python3
"""The soak's account of the agent's queued reports (report_acceptance.py): a report that comes
again after an ACCEPTED the agent showed it had read is a fault, after one lost with its session a
resend."""

import os
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from report_acceptance import Acceptances  # noqa: E402


def sent(connection, keyword, *params):
    return {'event': 'sent', 'connection': connection, 'keyword': keyword, 'params': list(params)}


def received(connection, keyword):
    return {'event': 'received', 'connection': connection, 'keyword': keyword}


def report(connection, name, accepted=True):
    """The stand-in reads a VIRUS report and, when it accepts it, sends ACCEPTED."""
    events = [received(connection, 'VIRUS'),
              {'event': 'report', 'connection': connection, 'keyword': 'VIRUS', 'params': [name],
               'accepted': accepted}]
    return events + ([sent(connection, 'ACCEPTED')] if accepted else [])


class AcceptancesTest(unittest.TestCase):
    # (what happened on the first connection after 'a' was accepted there, whether the agent had
    # shown it read that ACCEPTED); then 'a' comes again on the next connection.
    CASES = [
        ('the last thing before the cut', [], False),
        ('commands of the agent that answer nothing sent after it',
         [received(0, 'ISCANSTATE'), received(0, 'PONG')], False),
        ('a PONG to a PING sent after it',
         [sent(0, 'PING', 'soak'), received(0, 'PONG'), received(0, 'PONG')], True),
        ('the agent next report', report(0, 'b', accepted=False), True),
        ('a STOP answering a STOP sent after it', [sent(0, 'STOP'), received(0, 'STOP')], True),
        ('a PING sent after it not answered', [sent(0, 'PING', 'soak'), sent(0, 'MESSAGE')], False),
        ('a PING as a line of text',
         [received(0, 'PONG'), {'event': 'sent', 'connection': 0, 'line': 'PING 9'}, received(0, 'PONG')], True),
    ]

    def test_a_report_again_after_its_accepted_read_or_not(self):
        for name, after, read in self.CASES:
            with self.subTest(name):
                acceptances = Acceptances()
                # A PING before the report: its PONG, the first, shows nothing of the ACCEPTED.
                for fields in [sent(0, 'PING', '1')] + report(0, 'a') + after + report(1, 'a'):
                    acceptances.record(fields)
                self.assertEqual(acceptances.after_acceptance, ['VIRUS a'] if read else [])
                self.assertEqual(acceptances.resent_unread, [] if read else ['VIRUS a'])
                self.assertEqual(acceptances.reports['VIRUS a'], [2, 2])

    def test_again_on_the_same_connection_and_after_a_second_acceptance(self):
        acceptances = Acceptances()
        for fields in report(0, 'a') + report(0, 'a'):
            acceptances.record(fields)
        self.assertEqual(acceptances.after_acceptance, ['VIRUS a'])
        # Two copies sent before the agent could read the first one's ACCEPTED (both read by the
        # server at once): no cut lies between them, so nothing excuses the second.
        acceptances = Acceptances()
        both = [received(0, 'VIRUS'), received(0, 'VIRUS')] + report(0, 'a')[1:] + report(0, 'a')[1:]
        for fields in both:
            acceptances.record(fields)
        self.assertEqual((acceptances.after_acceptance, acceptances.resent_unread), (['VIRUS a'], []))
        # Lost once, then accepted again and read: the third time is a fault.
        acceptances = Acceptances()
        for fields in report(0, 'a') + report(1, 'a') + [sent(1, 'PING', 'x'), received(1, 'PONG')] + report(2, 'a'):
            acceptances.record(fields)
        self.assertEqual((acceptances.resent_unread, acceptances.after_acceptance), (['VIRUS a'], ['VIRUS a']))
        # Withheld reports come again as often as they like; texts that are not unique are not judged.
        acceptances = Acceptances(unique=lambda text: text != 'VIRUS b')
        for fields in report(0, 'a', accepted=False) + report(1, 'a') + report(1, 'b') + report(2, 'b'):
            acceptances.record(fields)
        self.assertEqual((acceptances.resent_unread, acceptances.after_acceptance), ([], []))


if __name__ == '__main__':
    unittest.main()
