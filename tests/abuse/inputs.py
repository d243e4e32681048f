"""The inputs a peer can send the agent, enumerated from where they are defined, and the check that
every one of them had a row that reached the agent.

- Local links: every value of the tag enum of the message the agent reads on the link, from the
  generated descriptors of schemas/*.proto (the configuration daemon's, the file-check daemon's and
  the local clients' messages to the agent).
- Server commands: every keyword of every layer's handler table, as the abuse_keywords program
  lists them ("*": the layer's handler of keywords it does not know).
- The network: discovery datagrams.
- DNS answers: every record type the agent's resolver asks for and parses (its queries by type
  constant, its address lookups by family: SRV, and the A and AAAA lookups of the SRV targets),
  from the resolver's source; the run also fails naming a type the agent asked that is no input.
- Files and folders: every setting that names one (the string fields of the agent's settings whose
  names end in _dir or _path, the path of each log target among them), and the path of the
  file-check daemon's threats database its messages name.
"""

import collections
import os
import re
import subprocess

# The links and the message the agent reads on each.
LINKS = (('daemon', 'zl.Setrond2OVAgentMessage'), ('filecheck', 'qx.ServerMessage'), ('client', 'ov.ClientMessage'))
NETWORK = (('discovery', 'datagram'),)
# The messages whose fields name files and folders the agent reads or writes: its settings (as the
# configuration daemon sends them) and the file-check daemon's messages.
PATH_MESSAGES = (('settings', 'zl.OVAgentConfig'), ('filecheck', 'qx.ServerMessage'))
LOG_TARGET = 'zl.Log'


class Input(collections.namedtuple('Input', 'kind link name')):
    """One input: kind 'link', 'server', 'network', 'path' or 'dns'; link the link, layer, sender
    or the message naming the path ('dns' for a DNS answer); name the tag, keyword, datagram, field
    (<field>.path for the path of a log target) or record type."""

    @property
    def key(self):
        return '%s:%s' % (self.link, self.name)


def link_inputs(pool):
    out = []
    for link, message in LINKS:
        tags = pool.FindMessageTypeByName(message).fields_by_name['tag'].enum_type
        out += [Input('link', link, value.name) for value in tags.values]
    return out


def server_inputs(listing):
    """The keywords of the listing ("<layer> <keyword>" lines)."""
    out = []
    for line in listing.splitlines():
        if line.strip():
            layer, keyword = line.split()
            out.append(Input('server', layer, keyword))
    return out


def keyword_listing(program):
    return subprocess.run([program], check=True, capture_output=True, text=True, timeout=60).stdout


def network_inputs():
    return [Input('network', link, name) for link, name in NETWORK]


# The agent's resolver: its queries (ares_query with a type_<name> constant) and its address lookups
# (ares_gethostbyname of a family).
RESOLVER = os.path.join('libs', 'network', 'dns', 'src', 'cares.cpp')
FAMILY_TYPES = {'AF_INET': 'A', 'AF_INET6': 'AAAA'}


def dns_inputs(source):
    """The record types of the resolver's source text."""
    types = []
    for constant in re.findall(r'ares_query\([^;]*?\b(type_\w+)\b', source, re.S):
        types.append(constant[len('type_'):].upper())
    for family in re.findall(r'ares_gethostbyname\([^;]*?\b(AF_INET6?)\b', source, re.S):
        types.append(FAMILY_TYPES[family])
    return [Input('dns', 'dns', t) for t in dict.fromkeys(types)]


def resolver_source(root):
    with open(os.path.join(root, RESOLVER)) as f:
        return f.read()


def path_inputs(pool):
    out = []
    for link, message in PATH_MESSAGES:
        for field in pool.FindMessageTypeByName(message).fields:
            if field.message_type is not None and field.message_type.full_name == LOG_TARGET:
                out.append(Input('path', link, field.name + '.path'))
            elif field.type == field.TYPE_STRING and (field.name.endswith('_dir') or field.name.endswith('path')):
                out.append(Input('path', link, field.name))
    return out


def enumerate_inputs(pool, listing, resolver=None):
    """Every input; resolver: the resolver's source text (dns_inputs)."""
    return link_inputs(pool) + server_inputs(listing) + network_inputs() + path_inputs(pool) + (
        dns_inputs(resolver) if resolver is not None else [])


def unasked(inputs, asked):
    """The record types the agent asked (asked: type names) that are no input, each with why."""
    known = {i.name for i in inputs if i.kind == 'dns'}
    return [(Input('dns', 'dns', t), 'asked by the agent, no input') for t in sorted(set(asked) - known)]


def uncovered(inputs, rows):
    """The inputs no row reached (rows: objects with .input and .reached), each with why."""
    reached = {r.input.key for r in rows if r.reached}
    tried = {r.input.key for r in rows}
    out = []
    for i in inputs:
        if i.key not in tried:
            out.append((i, 'no row'))
        elif i.key not in reached:
            out.append((i, 'no row reached the agent'))
    return out
