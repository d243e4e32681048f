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
The server's forced updates need no step of their own: ('send', 'FORCEUPDATE', 'A'|'F'|...) and
('send', 'WRONGBASES').

product_states(params) reads the parameters of a received ANF_STATE or PRODUCTSTATUS line.
"""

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


STEPS = {'update_offer': step_update_offer, 'serve_update': step_serve_update}
