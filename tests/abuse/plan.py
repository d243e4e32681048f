"""Which group of the abuse harness drives each input, and in which shapes: the short pass (the test
command's) and every shape (--all-shapes)."""

import os

import inputs

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.environ.get('AGENT_SOURCE_DIR', os.path.dirname(os.path.dirname(HERE)))

MiB = 1 << 20
OTHER_UID = 65534
FLOOD_SECONDS = 20
TRICKLE_SECONDS = 30
# The largest frame each local link takes (the client socket's request bound; the daemons' links
# take the framing's 64 MiB).
LINK_FRAME = {'client': 1 * MiB, 'daemon': 64 * MiB, 'filecheck': 64 * MiB}
SHORT_BUDGET = 4 * MiB

LINK_SHAPES = {'short': ('numbers', 'dense'),
               'all': ('zeros', 'minus-one', '2^63', 'numbers', 'wide', 'dense', 'largest', 'deep', 'flood',
                       'trickle')}
# The client socket's answers and pushes go to users who may not read them.
CLIENT_SHAPES = {'short': ('dense', 'unread'), 'all': LINK_SHAPES['all'] + ('unread',)}
SERVER_SHAPES = {'short': ('numbers', 'body'), 'all': ('numbers', 'longest', 'many', 'body', 'largest-body', 'flood',
                                                     'trickle')}
NETWORK_SHAPES = {'discovery': {'short': ('largest', 'flood'), 'all': ('smallest', 'largest', 'flood')}}
# The entry a row puts where the agent expects its own file or folder, between two operations.
SWAP_SHAPES = ('fifo', 'symlink', 'directory', 'other-user')
FILE_SHAPES = {'short': SWAP_SHAPES, 'all': SWAP_SHAPES}
# The administrator's entries a setting names, in folders only root can write: a device node, a
# FIFO a process reads, a link of root's into another such folder, a socket a process listens on
# and, for a folder (or the folder of a socket), a folder shared by every user (1777); the agent
# uses them as they are, and never replaces the socket. A link of root's that leads on through
# another user's folder and that user's link into a folder root's group may write (2775, as a
# mail spool) is refused: nothing is made or re-moded there. For a folder too, a link of root's on
# the way to it (admin/<setting>/moved/dir, moved being a link to another disk), followed.
ADMIN_SHAPES = {'file': ('admin-device', 'admin-fifo', 'admin-link', 'admin-live-socket', 'admin-link-through-other'),
                'folder': ('admin-device', 'admin-fifo', 'admin-link', 'admin-shared', 'admin-live-socket',
                           'admin-link-through-other', 'admin-link-on-the-way'),
                'socket': ('admin-device', 'admin-fifo', 'admin-link', 'admin-shared', 'admin-live-socket',
                           'admin-link-through-other')}
# DNS answers to the agent's resolver: each record type's answer in every part a hostile server
# may shape (dns_responder.py); flood and trickle take their seconds.
DNS_SHAPES = {'short': {'SRV': ('smallest', 'numbers', 'longest-name', 'most', 'largest', 'deep', 'loop', 'bad-count',
                                'truncated'),
                        'A': ('smallest', 'numbers', 'most', 'loop'), 'AAAA': ('smallest', 'most', 'loop')},
              'all': {t: ('smallest', 'numbers', 'longest-name', 'most', 'largest', 'udp-full', 'deep', 'loop',
                          'bad-count', 'truncated', 'flood', 'trickle') for t in ('SRV', 'A', 'AAAA')}}
GROUPS = ('client', 'daemon', 'filecheck', 'server', 'network', 'files', 'dns')


def group_of(item):
    if item.kind == 'link' and item.link in LINK_FRAME:
        return item.link
    if item.kind == 'server':
        return 'server'
    if item.kind == 'network' and item.link in NETWORK_SHAPES:
        return 'network'
    if item.kind == 'path':
        return 'files'
    if item.kind == 'dns':
        return 'dns'
    return None


def shapes_of(item, length):
    group = group_of(item)
    if group == 'client':
        return CLIENT_SHAPES[length]
    if group in LINK_FRAME:
        return LINK_SHAPES[length]
    if group == 'server':
        return SERVER_SHAPES[length]
    if group == 'network':
        return NETWORK_SHAPES[item.link][length]
    if group == 'files':
        return FILE_SHAPES[length] + (ADMIN_SHAPES[path_kind(item)] if item.link == 'settings' else ())
    if group == 'dns':
        return DNS_SHAPES[length].get(item.name, ())
    return ()


def path_kind(item):
    """What a path input names: 'folder' (a setting ending in _dir), 'socket' (one ending in
    socket_path; the agent makes the socket in its folder) or 'file'."""
    if item.name.endswith('_dir'):
        return 'folder'
    if item.name.endswith('socket_path'):
        return 'socket'
    return 'file'


def all_inputs():
    import schema_pb
    from google.protobuf import descriptor_pool
    schema_pb.load()
    return inputs.enumerate_inputs(descriptor_pool.Default(), inputs.keyword_listing(os.environ['ABUSE_KEYWORDS']),
                                   inputs.resolver_source(SOURCE))
