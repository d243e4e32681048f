#!/usr/bin/env python3
"""The stand-in central server's scenarios for the agent's protocol client over the session: its
opening lines at each version and flavour, an application command it does not know, sends from a
second thread of the agent, and its side of the smart disconnect. central_standin.py adds the
steps to its STEPS and the scenarios to its SCENARIOS.

Steps:
  ('await_count', keyword, count)     read until the agent has sent that many commands of the
                                      keyword on this connection, serving the ready session
                                      meanwhile; records 'counted'
  ('hold', seconds)                   read and record what the agent sends (its STOP included) and
                                      never close: the agent has to close by itself; records
                                      'hold_over' when it has not within the seconds
"""

import time

from central_roads import login_road, ready_and_stop, receive_until

# The stand-in's error for a connection that ended (central_standin.py sets its own).
Closed = EOFError


def opening(handshake, major, minor, words):
    """A logged-in session at that version: the client's opening lines come right after
    AUTHORIZE OK, then one PING and STOP."""
    return ready_and_stop(handshake(major, minor, words) + login_road())


def scenarios(handshake, session_start):
    """The client's scenarios; handshake(major, minor, words) is the opening exchange up to the
    started channel, session_start(major, minor, words) the same with the session's START
    answered and one PING."""
    return {
        # Below 2.18 the agent refuses the server: no session, no opening lines.
        'opening-2.3': [('protocol', 2, 3, 'AGENT,FL:OVSUITE')],
        'opening-2.32': opening(handshake, 2, 32, 'AGENT,FL:OVSUITE'),
        'opening-3.11-fl1': opening(handshake, 3, 11, 'AGENT,FL:VENNIX'),
        'opening-3.11-fl2': opening(handshake, 3, 11, 'AGENT,FL:OVSUITE'),
        'opening-3.12': opening(handshake, 3, 12, 'AGENT,FL:OVSUITE,COMP'),
        'opening-3.62': opening(handshake, 3, 62, 'AGENT,FL:OVSUITE,COMP,CRYPT'),
        # The opening lines, then an application command the client does not know.
        'client-3.63': handshake(3, 63, 'AGENT,FL:OVSUITE,COMP,CRYPT') + login_road() + [
            ('await', 'NETADDRESS'), ('send', 'PING', '7'), ('await', 'PONG'), ('send', 'HELLO', 'there'),
            ('await', 'VIOLATION')],
        # Sends from a second thread of the agent while its loop answers the stand-in's PINGs: the
        # opening OFFLINEDONE and 200 more, then STOP.
        'threads': ready_and_stop(
            handshake(3, 63, 'AGENT,FL:OVSUITE,COMP,CRYPT') + login_road() +
            [('send', 'PING', str(n)) for n in range(50)] + [('await_count', 'OFFLINEDONE', 201)]),
        # The server's STOP answered, then the server keeps the socket open.
        'stop-held': session_start(3, 63, 'AGENT') + [('send', 'STOP'), ('hold', 8)],
        # An unknown first command: VIOLATION and STOP, and again the server keeps the socket open.
        'violation-held': [('send', 'HELLO', 'there'), ('hold', 8)],
    }


def step_await_count(session, keyword, count):
    for _ in range(count):
        receive_until(session, keyword, 20)
    session.record('counted', keyword=keyword, count=count)


def step_hold(session, seconds):
    deadline = time.monotonic() + seconds
    while True:
        left = deadline - time.monotonic()
        try:
            if left <= 0:
                raise TimeoutError()
            session.receive(left)
        except TimeoutError:
            session.record('hold_over')
            raise Closed('held for %g s' % seconds)


STEPS = {'await_count': step_await_count, 'hold': step_hold}
