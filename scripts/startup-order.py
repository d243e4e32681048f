#!/usr/bin/env python3
"""Writes agent/startup_order.ld: the code the agent runs from exec to the end of its first
configuration pass, laid out at the front of its text so that those pages are few and together.

    scripts/startup-order.py [BUILD_DIR]      (default: build; needs valgrind)

It links the agent of BUILD_DIR once more, without the list and with a link map (valgrind reads
the symbols of .text alone, not those the list moves out of it), runs that program under callgrind as
the agent start-up benchmark does (the settings, then a PUT_OV_CONFIG_REQUEST whose answer marks
the end of the pass), and lists every input section of the text that holds a function it ran:
a function's own section (the build gives every function one), else the text section of its
object, named by archive and member. The code run up to the first frame comes first, then the
rest of the pass, each part in link order, so that the first frame touches the fewest pages. A
name that a later change removes matches nothing and costs nothing; code added since is laid out
as before, so the list wants a new run after larger changes to the start-up.
"""
import bisect
import os
import re
import shlex
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
OUTPUT = os.path.join(ROOT, 'agent', 'startup_order.ld')
PLAIN = {'.text', '.text.unlikely', '.text.startup', '.text.hot', '.text.exit'}


def relink_with_map(build, work):
    """The agent's link command from the build, writing its program and map into `work`."""
    commands = subprocess.run(['ninja', '-C', build, '-t', 'commands', 'agent/zelvor-ovagent'], check=True,
                              capture_output=True, text=True).stdout.strip().splitlines()
    link = commands[-1]
    if ' -o agent/zelvor-ovagent ' not in link:
        sys.exit('unexpected link command: ' + link[:200])
    # Linked as it would be without the list: valgrind knows the symbols of .text alone.
    link = re.sub(r' -Wl,-T,\S*startup_order\.ld', '', link)
    program = os.path.join(work, 'zelvor-ovagent')
    link = link.replace(' -o agent/zelvor-ovagent ',
                        ' -o %s -Wl,-Map=%s ' % (shlex.quote(program), shlex.quote(program + '.map')))
    subprocess.run(['sh', '-c', link], cwd=build, check=True)
    return program


def read_exact(sock, count):
    data = b''
    while len(data) < count:
        chunk = sock.recv(count - len(data))
        if not chunk:
            sys.exit('the agent closed its link')
        data += chunk
    return data


def profile(build, program, work):
    """Names (mangled) of the functions of `program` run up to its first frame, and those run
    after it up to the end of its first configuration."""
    sys.path.insert(0, os.path.join(build, 'schemas', 'python'))
    import log_pb2
    import setrond_ovagent_ipc_pb2 as ipc

    def read_frame(sock):
        length, = struct.unpack('<I', read_exact(sock, 4))
        message = ipc.OVAgent2SetrondMessage()
        message.ParseFromString(read_exact(sock, length))
        return message

    def write_frame(sock, message):
        body = message.SerializeToString()
        sock.sendall(struct.pack('<I', len(body)) + body)

    out = os.path.join(work, 'callgrind.out')
    parent, child = socket.socketpair()
    env = dict(os.environ, COM_ZELVOR_MONITOR=str(child.fileno()))
    # The first dump is written as the frame's sender returns: exactly the code run up to the frame.
    agent = subprocess.Popen(['valgrind', '--tool=callgrind', '--demangle=no', '--callgrind-out-file=' + out,
                              '--dump-after=*send_get_config_request*', program],
                             env=env, pass_fds=[child.fileno()], stderr=subprocess.DEVNULL)
    child.close()
    try:
        read_frame(parent)
        first = written_dump(work, 1)
        settings = ipc.Setrond2OVAgentMessage(tag=ipc.Setrond2OVAgentMessage.GET_CONFIG_RESPONSE, config_revision=1)
        config = settings.config
        config.log_level = log_pb2.LOG_LEVEL_NOTICE
        config.actual_log.type = log_pb2.Log.FILE
        config.actual_log.path = '/dev/null'
        config.var_lib_dir = config.cache_dir = config.update_dir = work
        config.client_socket_path = os.path.join(work, 'client.sock')
        write_frame(parent, settings)
        write_frame(parent, ipc.Setrond2OVAgentMessage(tag=ipc.Setrond2OVAgentMessage.PUT_OV_CONFIG_REQUEST))
        while read_frame(parent).tag != ipc.OVAgent2SetrondMessage.PUT_OV_CONFIG_RESPONSE:
            pass
        subprocess.run(['callgrind_control', '--dump', str(agent.pid)], check=True, stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL)
        second = written_dump(work, 2)
    finally:
        agent.send_signal(signal.SIGKILL)
        agent.wait()
    return functions_of(first, program), functions_of(second, program)


def written_dump(work, number):
    """The path of callgrind's dump `number` once it is whole."""
    # The dump is complete once its last line, the totals, is written.
    path = os.path.join(work, 'callgrind.out.%d' % number)
    for _ in range(600):
        if os.path.exists(path):
            with open(path, 'rb') as text:
                if re.search(rb'\ntotals: \d+\n$', text.read()):
                    return path
        time.sleep(0.1)
    sys.exit('callgrind wrote no profile')


def functions_of(path, program):
    """The functions of `program` with a cost in a callgrind profile (its names are compressed:
    "(id) name" the first time, "(id)" after)."""
    objects, names, current, found = {}, {}, None, set()
    pattern = re.compile(r'^(ob|cob|fn|cfn)=\((\d+)\)(?: (.*))?$')
    with open(path, errors='replace') as profile_text:
        for line in profile_text:
            match = pattern.match(line.rstrip('\n'))
            if not match:
                continue
            kind, number, name = match.groups()
            if kind in ('ob', 'cob'):
                if name is not None:
                    objects[number] = name
                if kind == 'ob':
                    current = objects.get(number)
            elif kind in ('fn', 'cfn'):
                if name is not None:
                    names[number] = name
                if kind == 'fn' and current == program:
                    found.add(names[number])
    return found


def text_sections(map_path):
    """Input sections of the program's text from a link map: (address, size, section, file)."""
    sections, inside = [], False
    with open(map_path, errors='replace') as map_text:
        lines = map_text.read().split('\n')
    index = 0
    while index < len(lines):
        line = lines[index]
        if line and not line.startswith(' '):
            inside = re.match(r'^\.text(\s|$)', line) is not None
        elif inside:
            one = re.match(r'^ (\.text\S*)\s+0x([0-9a-f]+)\s+0x([0-9a-f]+)\s+(.*)$', line)
            alone = re.match(r'^ (\.text\S*)\s*$', line)
            if one:
                sections.append((int(one.group(2), 16), int(one.group(3), 16), one.group(1), one.group(4)))
            elif alone and index + 1 < len(lines):
                rest = re.match(r'^\s+0x([0-9a-f]+)\s+0x([0-9a-f]+)\s+(.*)$', lines[index + 1])
                if rest:
                    sections.append((int(rest.group(1), 16), int(rest.group(2), 16), alone.group(1), rest.group(3)))
                    index += 1
        index += 1
    return sorted(section for section in sections if section[1] > 0)


def main():
    build = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else os.path.join(ROOT, 'build'))
    with tempfile.TemporaryDirectory(prefix='startup-order-') as work:
        program = relink_with_map(build, work)
        phases = profile(build, program, work)
        symbols = {}
        listing = subprocess.run(['nm', '--defined-only', program], check=True, capture_output=True,
                                 text=True).stdout
        for line in listing.splitlines():
            fields = line.split()
            if len(fields) == 3 and fields[1] in 'tTwW':
                symbols.setdefault(fields[2], int(fields[0], 16))
        sections = text_sections(program + '.map')
    starts = [section[0] for section in sections]
    order = []
    for ran in phases:
        chosen = set()
        for name in ran:
            if name not in symbols:
                continue
            at = bisect.bisect_right(starts, symbols[name]) - 1
            if at >= 0 and sections[at][0] <= symbols[name] < sections[at][0] + sections[at][1]:
                chosen.add(at)
        order.extend(sorted(chosen))
    rules, seen, size = [], set(), 0
    for at in order:
        _, length, section, origin = sections[at]
        if section in PLAIN:
            member = re.match(r'^(.*)\((.*)\)$', origin)
            if member:
                rule = '*%s:%s(%s)' % (os.path.basename(member.group(1)), member.group(2), section)
            else:
                rule = '*%s(%s)' % (os.path.basename(origin), section)
        else:
            rule = '*(%s)' % section
        if rule not in seen:
            seen.add(rule)
            rules.append(rule)
            size += length
    with open(OUTPUT, 'w') as out:
        out.write('/* The code the agent runs from exec to the end of its first configuration pass, laid out\n'
                  '   together at the front of its text. Made by scripts/startup-order.py; do not edit. */\n')
        out.write('SECTIONS\n{\n  .text.ordered :\n  {\n')
        for rule in rules:
            out.write('    %s\n' % rule)
        out.write('  }\n}\nINSERT BEFORE .text;\n')
    print('%s: %d sections, %d bytes' % (os.path.relpath(OUTPUT, ROOT), len(rules), size))


if __name__ == '__main__':
    main()
