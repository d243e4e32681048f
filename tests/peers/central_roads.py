#!/usr/bin/env python3
"""The stand-in central server's roads from the opening exchange to the ready session (login,
registration, placement by group), their failures, and the steps that serve a ready session.
central_standin.py adds the steps to its STEPS and the scenarios to its SCENARIOS.

Steps:
  ('challenge', [text])               send CHALLENGE (a fresh random text when none is given)
  ('login',)                          read LOGIN; records 'login' with whether its response is the
                                      HMAC-MD5 of the challenge under the password the stand-in
                                      knows for the station
  ('authorized', [iv0, iv1])          AUTHORIZE OK iv0 iv1 (below 3.1 the channel starts, keyed by
                                      the station's password); the session is ready from here
  ('goaway', reason...)               AUTHORIZE goaway with the reason words
  ('authorize_word', word...)         AUTHORIZE with any words (bad input)
  ('newbie',)                         read NEWBIE (from 3.1 with the key-exchange body)
  ('gotit', word)                     GOTIT with one word (wait, goaway or anything)
  ('gotit_ok', station, password)     GOTIT OK: from 3.1 the password sealed as the body (by the
                                      helper's seal, HMAC keyed by the newbie ID from 3.62), below
                                      3.1 enciphered as the third parameter
  ('gotit_body', body, param...)      GOTIT with that body as it is (bad input)
  ('emplace',)                        read EMPLACE (from 3.1 with its body); records 'emplace'
  ('emplaced', station, password, final)  EMPLACED OK below 3.1 (password enciphered)
  ('emplaced_ok', station, password, final)
                                      EMPLACED OK in the form of the negotiated version; the
                                      station's LOGIN then answers the final value
  ('await', keyword)                  read until the keyword, handing every other command of the
                                      ready session to READY_HANDLERS
  ('trickle', keyword, size, pieces, pause)
                                      a command with a body of size bytes sent in that many pieces,
                                      pause seconds apart (records 'trickle_end' after the last)
  ('pause', seconds)                  read and record what the agent sends meanwhile

login_road(), register_road() and emplace_road() are the steps after the opening exchange (ROADS
names them for the JSON scenario files); ready_and_stop(steps) ends a road with PING and STOP.
"""

import hmac
import secrets
import time

import c2s_channel
import c2s_wire

STATION, ASSIGNED, FINAL = 'station-7', 'assigned pass word', 'final-value'

# Agent commands that carry a data descriptor from 3.1.
SESSION_BODY_KEYWORDS = {'NEWBIE', 'EMPLACE'}


def login_road():
    return [('expect', 'START'), ('challenge',), ('login',), ('authorized',)]


def register_road(station=STATION, password=ASSIGNED):
    return [('newbie',), ('gotit', 'wait'), ('gotit_ok', station, password)] + login_road()


def emplace_road(station=STATION, password=ASSIGNED, final=FINAL):
    return [('expect', 'START'), ('challenge',), ('emplace',), ('emplaced_ok', station, password, final),
            ('login',), ('authorized',)]


def ready_and_stop(steps):
    """The road, one PING through the ready channel, then STOP (application commands of the
    ready session are answered from READY_HANDLERS meanwhile)."""
    return steps + [('send', 'PING', '7'), ('await', 'PONG'), ('send', 'STOP'), ('await', 'STOP'), ('close',)]


ROADS = {'login': login_road, 'register': register_road, 'emplace': emplace_road}


def scenarios(handshake):
    """The roads at each version and flavour, and their failures; handshake(major, minor, words,
    [signature]) is the opening exchange up to the started channel."""
    table = {}
    for road, steps in ROADS.items():
        for version in ((3, 0), (3, 1), (3, 63)):
            for suffix, words in (('', ''), ('-comp', ',COMP'), ('-crypt', ',CRYPT'), ('-both', ',COMP,CRYPT')):
                table['%s-%d.%d%s' % ((road,) + version + (suffix,))] = ready_and_stop(
                    handshake(*version, 'AGENT,FL:OVSUITE' + words) + steps())
    # LOGIN's parameters at older versions (below 2.30 the signature is the 24-word form).
    for version in ((2, 32), (2, 33), (3, 60), (3, 62)):
        table['login-%d.%d' % version] = ready_and_stop(handshake(*version, 'AGENT') + login_road())
    # The machine name the server asks for.
    for kind in ('DNS', 'FQDN'):
        table['login-' + kind.lower()] = ready_and_stop(handshake(3, 63, 'AGENT,CNAME:' + kind) + login_road())
    before_authorize = handshake(3, 63, 'AGENT') + login_road()[:3]
    table.update({
        # AUTHORIZE goaway: the stand-in closes; the reason picks the code.
        'goaway-expired': before_authorize + [('goaway', 'Expired'), ('close',)],
        'goaway-blocked': before_authorize + [('goaway', 'Blocked', 'from', '198.51.100.0/24'), ('close',)],
        'goaway-already': before_authorize + [('goaway', 'Already logged in'), ('close',)],
        'goaway-failed': before_authorize + [('goaway', 'Authorization failed'), ('close',)],
        'goaway-overload': before_authorize + [('goaway', 'Server', 'overloaded'), ('close',)],
        'goaway-other': before_authorize + [('goaway', 'Expired', 'now'), ('close',)],
        'goaway-bare': before_authorize + [('authorize_word', 'goaway')],
        'later': before_authorize + [('line', 'VIOLATION Please try later')],
        # Registration refused, before and after the wait; a second wait.
        'gotit-goaway': handshake(3, 63, 'AGENT') + [('newbie',), ('gotit', 'goaway')],
        'gotit-wait-goaway': handshake(3, 63, 'AGENT') + [('newbie',), ('gotit', 'wait'), ('gotit', 'goaway')],
        'gotit-wait-twice': handshake(3, 63, 'AGENT') + [('newbie',), ('gotit', 'wait'), ('gotit', 'wait')],
        'emplace-nowhere': handshake(3, 63, 'AGENT') + [('expect', 'START'), ('challenge',), ('emplace',),
                                                        ('body', 'EMPLACED', b'', 'nowhere',
                                                         'Group authorization failed')],
        # Bad input at each step.
        'challenge-two': handshake(3, 63, 'AGENT') + [('expect', 'START'), ('send', 'CHALLENGE', 'a', 'b')],
        'challenge-bytes': handshake(3, 63, 'AGENT') + [('expect', 'START'), ('bytes', bytes(range(256)) * 4)],
        'authorize-one': before_authorize + [('authorize_word', 'OK', '1')],
        'authorize-hex-3.0': handshake(3, 0, 'AGENT') + login_road()[:3] + [('authorize_word', 'OK', 'x1', '2')],
        'authorize-word': before_authorize + [('authorize_word', 'ok', '1', '2')],
        'gotit-word': handshake(3, 63, 'AGENT') + [('newbie',), ('gotit', 'maybe')],
        'gotit-no-body': handshake(3, 63, 'AGENT') + [('newbie',), ('gotit_body', b'', 'OK', STATION)],
        'gotit-bad-body': handshake(3, 63, 'AGENT') + [('newbie',), ('gotit_body', bytes(range(64)), 'OK', STATION)],
        'early-command': before_authorize + [('send', 'CONFIG', '1')],
        'tampered-session': handshake(3, 63, 'AGENT,COMP,CRYPT', 'tampered'),
        # The agent's first application command of the ready session (PROBE) comes before the
        # stand-in's PING and STOP: the stand-in ends the session only once it has read it.
        'login-probe': ready_and_stop(handshake(3, 63, 'AGENT,FL:OVSUITE') + login_road() + [('await', 'PROBE')]),
        # A command whose body trickles in over the ready session; the agent keeps it alive.
        'trickle': ready_and_stop(handshake(3, 63, 'AGENT,COMP,CRYPT') + login_road() + [
            ('trickle', 'TRICKLE', 6000, 6, 0.2), ('pause', 0.6)]),
    })
    return table


def step_authorized(session, iv0=0x01234567, iv1=0x89abcdef):
    session.send('AUTHORIZE', 'OK', '%x' % iv0, '%x' % iv1)
    session.ready = True
    if session.negotiated() >= (3, 1):
        return
    if 'COMP' in session.agent_words:
        session.start_zlib()
    if 'CRYPT' in session.agent_words:
        session.start_gost(iv0, iv1)


def step_challenge(session, text=None):
    session.challenge_text = text or secrets.token_hex(16)
    session.send('CHALLENGE', session.challenge_text)


def response_to(key, message):
    return hmac.new(key.encode(), message.encode(), 'md5').hexdigest()


def response_ok(session, params):
    """Whether the third parameter is the HMAC-MD5 of the challenge under the station's password."""
    return len(params) > 2 and params[2] == response_to(session.password, session.challenge_text)


def enciphered_below_3_1(station, password):
    """The password as it travels below 3.1: the GOST stream keyed by the station id, started from
    two zero words as they are."""
    return c2s_channel.GostStream(station, 0, 0, True, turned=False).transform(password.encode())


def step_login(session):
    params = session.expect('LOGIN').texts()
    session.record('login', count=len(params), station=params[1] if len(params) > 1 else None,
                   response_ok=response_ok(session, params))


def step_goaway(session, *reason):
    session.send('AUTHORIZE', 'goaway', *reason)


def step_authorize_word(session, *words):
    session.send('AUTHORIZE', *words)


def step_newbie(session):
    command = session.expect('NEWBIE')
    params = command.texts()
    session.envelope = command.body
    session.newbie_id = params[2] if len(params) > 2 else ''
    session.record('newbie', count=len(params), newbie_id=session.newbie_id,
                   body=None if command.body is None else len(command.body))


def step_gotit(session, word):
    session.send('GOTIT', word)


def step_gotit_ok(session, station, password):
    if session.negotiated() >= (3, 1):
        mac_key = session.newbie_id if session.negotiated() >= (3, 62) else None
        session.send_body('GOTIT', session.seal(mac_key, password), 'OK', station)
    else:
        session.send('GOTIT', 'OK', station, enciphered_below_3_1(station, password))
    session.password = password


def step_gotit_body(session, body, *params):
    session.send_body('GOTIT', body, *params)


def step_emplace(session):
    command = session.expect('EMPLACE')
    params = command.texts()
    session.envelope = command.body
    session.record('emplace', count=len(params), group=params[0] if params else None,
                   response_ok=response_ok(session, params), body=None if command.body is None else len(command.body))


def step_emplaced_ok(session, station, password, final):
    if session.negotiated() >= (3, 1):
        mac_key = session.password if session.negotiated() >= (3, 62) else None
        session.send_body('EMPLACED', session.seal(mac_key, password), 'OK', station, final)
    else:
        step_emplaced(session, station, password, final)
    session.password = password
    session.challenge_text = final


def step_emplaced(session, station, password, final):
    """EMPLACED OK with the password enciphered as below 3.1."""
    session.send('EMPLACED', 'OK', station, enciphered_below_3_1(station, password), final)


def receive_until(session, keyword, timeout=10):
    """The next command of that keyword; the ready session's other commands are served meanwhile."""
    while True:
        command = session.receive(timeout)
        if command.name == keyword:
            return command
        session.serve_ready(command)


def step_await(session, keyword):
    receive_until(session, keyword)


def step_trickle(session, keyword, size, pieces, pause):
    data = c2s_wire.build(keyword, (), sequence=session.sent, body=b'x' * size)
    header = data.index(b'\r\n') + 2
    session._write(data[:header])
    session.record('sent', keyword=keyword, params=[], body=size)
    session.sent += 1
    body = data[header:]
    step = max(1, len(body) // pieces)
    for at in range(0, len(body), step):
        step_pause(session, pause)
        session._write(body[at:at + step])
    session.record('trickle_end')


def step_pause(session, seconds):
    deadline = time.monotonic() + seconds
    while True:
        left = deadline - time.monotonic()
        if left <= 0:
            return
        try:
            session.serve_ready(session.receive(left))
        except TimeoutError:
            return


STEPS = {'challenge': step_challenge, 'login': step_login, 'authorized': step_authorized, 'goaway': step_goaway,
         'authorize_word': step_authorize_word, 'newbie': step_newbie, 'gotit': step_gotit,
         'gotit_ok': step_gotit_ok, 'gotit_body': step_gotit_body, 'emplace': step_emplace,
         'emplaced': step_emplaced, 'emplaced_ok': step_emplaced_ok, 'await': step_await,
         'trickle': step_trickle, 'pause': step_pause}
