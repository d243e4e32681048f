"""The inputs a peer can send the agent, enumerated from where they are defined, and the check that
every one of them had a row that reached the agent.

- Local links: every value of the tag enum of the message the agent reads on the link, from the
  generated descriptors of schemas/*.proto (the configuration daemon's, the file-check daemon's and
  the local clients' messages to the agent).
- Server commands: every keyword of every layer's handler table, as the abuse_keywords program
  lists them ("*": the layer's handler of keywords it does not know).
- The network: discovery datagrams.
"""

import collections
import subprocess

# The links and the message the agent reads on each.
LINKS = (('daemon', 'zl.Setrond2OVAgentMessage'), ('filecheck', 'qx.ServerMessage'), ('client', 'ov.ClientMessage'))
NETWORK = (('discovery', 'datagram'),)


class Input(collections.namedtuple('Input', 'kind link name')):
    """One input: kind 'link', 'server' or 'network'; link the link, layer or sender; name the tag,
    keyword or datagram."""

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


def enumerate_inputs(pool, listing):
    return link_inputs(pool) + server_inputs(listing) + network_inputs()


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
