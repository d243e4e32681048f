#!/usr/bin/env python3
"""The stand-in central server's side of the agent's updates: the offer of a product revision, the
answer to the agent's download request (ARQ_UPDATE) with a body read from a file, in pieces, and
the decoding of the agent's product state lines. central_standin.py adds the steps to its STEPS.

Steps:
  ('update_offer', product, revision, tag, files)
                                    SNF_UPDATE "product" whose body is "revision tag" and a line
                                    "size md5 name" per file; files is a list of [name, size, md5]
  ('serve_update', path, chunk, [after, ending])
                                    reads until ARQ_UPDATE, serving the ready session meanwhile,
                                    and records 'update_request' with its product, revision, tag
                                    and wanted-file flags (the request body "revision tag flags");
                                    then sends the bytes of the file at path (read now) as
                                    SRS_UPDATE pieces of chunk bytes (0: one piece), each after the
                                    agent's ACK_RANGE of the one before: from 3.1 flag I, the last
                                    one L; before, the ranged form R<start>:<end> T<total>. With
                                    after, only that many pieces go, then ending 'error' sends
                                    SNF_ERROR product 2 "transfer failed" and 'hold' nothing more.
                                    Records 'update_served' with the pieces sent and the ending
                                    ('complete', 'error' or 'hold')
  ('resume_update', [forever, interval])
                                    goes on with the transfer a 'hold' ending left: from 3.1, its
                                    remaining pieces as 'serve_update' sends them, the last one L,
                                    then records 'update_resumed' with the pieces sent; with
                                    forever, its pieces over and over with flag I, interval
                                    seconds apart, until the agent closes. An ARQ_UPDATE the agent
                                    sends meanwhile is recorded ('early_request') and kept for the
                                    next 'serve_update'
  ('keep_request',)                 reads until ARQ_UPDATE, serving the ready session meanwhile,
                                    records 'early_request' with its parameters and revision and
                                    keeps it for the next 'serve_update' (after a 'resume_update')
The server's forced updates need no step of their own: ('send', 'FORCEUPDATE', 'A'|'F'|...) and
('send', 'WRONGBASES').

product_states(params) reads the parameters of a received ANF_STATE or PRODUCTSTATUS line.
"""

import time

from central_roads import receive_until

TIMEOUT = 60


def product_states(params):
    """The products of an ANF_STATE or PRODUCTSTATUS line (the platform, then per product its
    revision, its state letter with the flag digit, the needed revision unless the state is S, and
    its name): name -> {'revision', 'state', 'need_revision' (None for S)}."""
    products = {}
    at = 1
    while at < len(params):
        revision, state = int(params[at]), params[at + 1]
        at += 2
        need = None
        if not state.startswith('S'):
            need = int(params[at])
            at += 1
        products[params[at]] = {'revision': revision, 'state': state[:1], 'need_revision': need}
        at += 1
    return products


def step_update_offer(session, product, revision, tag, files):
    body = '%d %d\n' % (revision, tag) + ''.join('%d %s %s\n' % (size, md5, name) for name, size, md5 in files)
    session.send_body('SNF_UPDATE', body.encode(), product)


def step_serve_update(session, path, chunk, after=None, ending='error'):
    request = receive_until(session, 'ARQ_UPDATE', TIMEOUT)
    params = request.texts()
    product = params[0] if params else ''
    revision, tag, flags = (request.body or b'').decode('utf-8', 'replace').split(' ', 2)
    session.record('update_request', product=product, revision=int(revision), tag=int(tag), flags=flags)
    with open(path, 'rb') as f:
        send_pieces(session, product, f.read(), chunk, after, ending)


def send_pieces(session, product, data, chunk, after=None, ending='error'):
    """The download answer of 'serve_update' (see the module's comment)."""
    size = chunk or max(len(data), 1)
    starts = list(range(0, len(data), size)) or [0]
    for index, start in enumerate(starts):
        if after is not None and index == after:
            if ending == 'error':
                session.send('SNF_ERROR', product, '2', 'transfer failed')
            if ending == 'hold':
                session.held_update = (data, size, start)
            session.record('update_served', pieces=index, ending=ending)
            return
        end = min(start + size, len(data))
        if session.negotiated() >= (3, 1):
            marks = ('L' if end == len(data) else 'I',)
        else:
            marks = ('update', 'R%d:%d' % (start, end), 'T%d' % len(data), 'x')
        session.send_body('SRS_UPDATE', data[start:end], *marks)
        receive_until(session, 'ACK_RANGE', TIMEOUT)
    session.record('update_served', pieces=len(starts), ending='complete')


def serve_keeping_requests(session, seconds, until, kept, early=True):
    """Serves the ready session for at most seconds (None: until the keyword `until` comes); an
    ARQ_UPDATE is kept in kept instead, and recorded as 'early_request' when early. Returns how
    many were early."""
    deadline = time.monotonic() + (TIMEOUT if seconds is None else seconds)
    count = 0
    while True:
        left = deadline - time.monotonic()
        if left <= 0 and seconds is not None:
            return count
        try:
            command = session.receive(max(left, 0.001))
        except TimeoutError:
            if seconds is None:
                raise
            return count
        if command.name == until:
            return count
        if command.name == 'ARQ_UPDATE':
            if early:
                session.record('early_request', params=command.texts())
                count += 1
            kept.append(command)
        else:
            session.serve_ready(command)


def step_resume_update(session, forever=False, interval=0):
    data, size, at = session.held_update
    session.held_update = None
    if session.negotiated() < (3, 1):
        raise ValueError('resume_update needs the flag form of 3.1')
    kept, session.kept_requests = getattr(session, 'kept_requests', []), []
    pieces = early = 0
    try:
        while forever or at < len(data):
            if at >= len(data):
                at = 0
            end = min(at + size, len(data))
            last = end == len(data) and not forever
            session.send_body('SRS_UPDATE', data[at:end], 'L' if last else 'I')
            pieces += 1
            at = end
            # Once the last piece went, the agent may ask for its next transfer at once.
            early += serve_keeping_requests(session, None, 'ACK_RANGE', kept, not last)
            if interval:
                early += serve_keeping_requests(session, interval, None, kept)
    finally:
        # The requests that came meanwhile wait for the next step, in order.
        session.pending[0:0] = kept
    session.record('update_resumed', pieces=pieces, early=early)


def step_keep_request(session):
    request = receive_until(session, 'ARQ_UPDATE', TIMEOUT)
    revision = (request.body or b'').decode('utf-8', 'replace').split(' ', 1)[0]
    session.record('early_request', params=request.texts(), revision=int(revision))
    session.kept_requests = getattr(session, 'kept_requests', []) + [request]


STEPS = {'update_offer': step_update_offer, 'serve_update': step_serve_update, 'resume_update': step_resume_update,
         'keep_request': step_keep_request}
