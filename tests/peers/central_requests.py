#!/usr/bin/env python3
"""The stand-in central server's side of the agent's requests in a ready session: a canned answer
per request keyword, in the form of the negotiated protocol version. central_standin.py adds them to
its READY_HANDLERS; every command received is recorded by the session as usual (keyword, parameters
read by the stand-in's own parser, body), so tests read the requests from the record and the
answers' effects from the agent.

The canned answers:
  GETCONFIG n                CONFIG 41 n, the tree {Server: central:2193} (JSON body from 3.50,
                             the plain form on the line before)
  GETPERUSERCFG, GETPROFILECFG  PERUSERCFG / PROFILECFG 41 n with the same tree
  GETRIGHTS                  RIGHTS 2 1 1 5 0 (right 1 on, right 5 off)
  GETINSTALL                 INSTALLLIST zlvagent "zlv bases"
  GETMYSCHEDULE              SCHEDULE daily 03:00
  SAVECONFIGDIFF, SAVECONFIG CONFIGACCEPTED OK, CONFIGACCEPTED Refused
  GETPROXYLOGIN              PROXYLOGIN proxy-user, the proxy password sealed for the agent's
                             key-exchange message (HMAC keyed with the station's password from
                             3.62), in base64
  SIGNCERT                   SIGNEDCERT: the request signed by the central key with openssl (valid
                             for two days, or the session's sign_days), then the central
                             certificate, HMAC-MD5 of the body under the station's password as
                             the parameter from 3.62
  GETTIME t                  TIME t and the server's clock, which runs SERVER_CLOCK_BEHIND behind
  ARQ_UPDATE                 one SRS_UPDATE carrying DOWNLOAD (flag E from 3.1; the ranged
                             four-parameter form before)
  GETPRODUCTSMETA            PRODUCTSMETA with PRODUCTS_META as its body
  SYSINFORC                  ACCEPTED
A request whose answer cannot be made (a key exchange or certificate request that does not open)
is recorded as 'answer_failed' and left unanswered.
"""

import base64
import hmac
import os
import subprocess
import tempfile
import time

# The environment openssl runs in (set by central_standin.py: its tool environment).
TOOL_ENVIRONMENT = None

SEQ_REF = '41'
CONFIG_JSON = b'{"mstr":["s"],"slav":{"s":{"attr":{"Server":["central:2193"]}}}}'
CONFIG_PLAIN = 'Server central:2193'
PROXY_USER = 'proxy-user'
PROXY_PASSWORD = 'proxy pass word'
PRODUCTS_META = b'{"products":["zlvagent"]}'
DOWNLOAD = b'update bytes'
SERVER_CLOCK_BEHIND = 5  # seconds
# The agent's clock: 10-ns ticks since 0001-01-01.
TICKS_PER_SECOND = 100000000
EPOCH_TICKS = 62135596800 * TICKS_PER_SECOND


def answer_config(keyword):
    def answer(session, command):
        params = command.texts()
        component = params[0] if params else '0'
        if session.negotiated() >= (3, 50):
            session.send_body(keyword, CONFIG_JSON, SEQ_REF, component)
        else:
            session.send_line('%s %s %s %s' % (keyword, SEQ_REF, component, CONFIG_PLAIN))
    return answer


def answer_rights(session, command):
    session.send('RIGHTS', '2', '1', '1', '5', '0')


def answer_install(session, command):
    session.send('INSTALLLIST', 'zlvagent', 'zlv bases')


def answer_schedule(session, command):
    session.send('SCHEDULE', 'daily', '03:00')


def answer_saved(word):
    def answer(session, command):
        session.send('CONFIGACCEPTED', word)
    return answer


def answer_proxy_login(session, command):
    session.envelope = command.body
    mac_key = session.password if session.negotiated() >= (3, 62) else None
    try:
        sealed = session.seal(mac_key, PROXY_PASSWORD)
    except subprocess.CalledProcessError as e:
        session.record('answer_failed', keyword='GETPROXYLOGIN', text=e.stderr)
        return
    session.send('PROXYLOGIN', PROXY_USER, base64.b64encode(sealed).decode())


def answer_sign_certificate(session, command):
    pki = session.server.pki
    with tempfile.TemporaryDirectory() as work:
        request, signed = os.path.join(work, 'request.pem'), os.path.join(work, 'signed.pem')
        with open(request, 'wb') as f:
            f.write(command.body or b'')
        done = subprocess.run(['openssl', 'x509', '-req', '-engine', 'gost', '-in', request,
                               '-CA', os.path.join(pki, 'central.crt'), '-CAkey', os.path.join(pki, 'central.pem'),
                               '-set_serial', '7', '-days', str(getattr(session, 'sign_days', 2)), '-out', signed],
                              capture_output=True, text=True, env=TOOL_ENVIRONMENT)
        if done.returncode != 0:
            session.record('answer_failed', keyword='SIGNCERT', text=done.stderr)
            return
        with open(signed, 'rb') as f:
            body = f.read()
    with open(os.path.join(pki, 'central.crt'), 'rb') as f:
        body += b'\n' + f.read()
    params = []
    if session.negotiated() >= (3, 62):
        params.append(hmac.new(session.password.encode(), body, 'md5').hexdigest())
    session.send_body('SIGNEDCERT', body, *params)


def answer_time(session, command):
    params = command.texts()
    now = EPOCH_TICKS + int((time.time() - SERVER_CLOCK_BEHIND) * TICKS_PER_SECOND)
    session.send('TIME', params[0] if params else '0', str(now))


def answer_download(session, command):
    if session.negotiated() >= (3, 1):
        session.send_body('SRS_UPDATE', DOWNLOAD, 'E')
    else:
        size = len(DOWNLOAD)
        session.send_body('SRS_UPDATE', DOWNLOAD, 'update', 'R0:%d' % size, 'T%d' % size, 'x')


def answer_products_meta(session, command):
    session.send_body('PRODUCTSMETA', PRODUCTS_META)


def answer_accepted(session, command):
    session.send('ACCEPTED')


ANSWERS = {
    'GETCONFIG': answer_config('CONFIG'),
    'GETPERUSERCFG': answer_config('PERUSERCFG'),
    'GETPROFILECFG': answer_config('PROFILECFG'),
    'GETRIGHTS': answer_rights,
    'GETINSTALL': answer_install,
    'GETMYSCHEDULE': answer_schedule,
    'SAVECONFIGDIFF': answer_saved('OK'),
    'SAVECONFIG': answer_saved('Refused'),
    'GETPROXYLOGIN': answer_proxy_login,
    'SIGNCERT': answer_sign_certificate,
    'GETTIME': answer_time,
    'ARQ_UPDATE': answer_download,
    'GETPRODUCTSMETA': answer_products_meta,
    'SYSINFORC': answer_accepted,
}
