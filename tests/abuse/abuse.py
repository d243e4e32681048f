#!/usr/bin/env python3
"""The abuse harness: every input a peer can send (inputs.py), in the shapes a hostile peer would
send it (shapes.py), through the real agent program under the stand-in peers, each row judged by
one oracle (oracle.py) from outside, and a table row printed for each input and shape.

  abuse.py [--group NAME]... [--all-shapes] [--only REGEX] [--table FILE] [--plan]

Groups (one agent each, its rows in sequence; groups run in processes of their own, in parallel):
  client     the local client socket: every request tag, sent as uid 65534 on sessions that never
             read, into a messages store the server filled
  daemon     the configuration daemon's link: every message tag (the settings it carries stay the
             harness's own: they are the daemon's to choose)
  filecheck  the file-check daemon's link: every message tag
  server     every keyword of every handler table, one logged-in session a row
  network    discovery datagrams
  files      every file and folder a setting or the file-check daemon names, the entry (in a folder
             every user may write) swapped for a FIFO, a symbolic link, a directory or another
             user's file between two of the agent's operations on it (a new revision of its
             settings and a configuration change; the database named again); and each setting
             naming in turn the administrator's entries, in folders only root may write: a device
             node, a FIFO a process reads, a link of root's, a socket a process listens on,
             (folders) a folder every user shares and a link of root's on the way, and a link of
             root's on through another user's folder and link into a group-writable folder; each
             row judged by the host too (nothing the settings name changed, nothing made in the
             group-writable folder, the socket the same and still accepting)
  dns        DNS answers: each record type the agent's resolver asks for, its answer shaped by the
             DNS stand-in (dns_responder.py) while the agent is told to connect to the servers an
             SRV name names; the group runs in a network and mount namespace of its own, whose
             /etc/resolv.conf names the stand-in (skipped, 77, where one cannot be made); a record
             type the agent asked that is no input fails the run, naming it
Every group runs in such a namespace where one can be made: a row naming a host (a server "x")
has the agent ask the namespace's resolver, never the host's.
Without --group every group runs. The short pass (the test command's) sends one or two shapes an
input; --all-shapes every shape. The run fails when a row fails the oracle, when an input had no
row, or when no row of an input reached the agent (a refusal by the agent counts as reached, one
by the stand-in does not); --plan only checks that every input has a group and shapes.

Its parts: plan.py (each input's group and shapes), agent_run.py (one agent under the stand-ins,
its probes and each row judged), wire.py (the harness's side of a stream socket), and the groups'
rows in link_groups.py (client, daemon, filecheck), network_groups.py (server, network, dns) and
files_group.py (files).

Environment: AGENT_BINARY, AGENT_SOURCE_DIR, AGENT_SCHEMA_PYTHON_DIR, CENTRAL_SIGN_TOOL and
ABUSE_KEYWORDS (the abuse_keywords program), as ctest sets them.
"""

import argparse
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.environ.get('AGENT_SOURCE_DIR', os.path.dirname(os.path.dirname(HERE)))
os.environ.setdefault('AGENT_SOURCE_DIR', SOURCE)
sys.path.insert(0, os.path.join(SOURCE, 'tests', 'integration'))
sys.path.insert(0, os.path.join(SOURCE, 'tests', 'peers'))
sys.path.insert(0, HERE)

import inputs  # noqa: E402
import oracle  # noqa: E402
from agent_run import Row, Run  # noqa: E402
from files_group import run_files  # noqa: E402
from link_groups import run_client, run_daemon, run_filecheck  # noqa: E402
from network_groups import run_dns, run_network, run_server  # noqa: E402
from plan import GROUPS, OTHER_UID, all_inputs, group_of, shapes_of  # noqa: E402

RUNNERS = {'client': run_client, 'daemon': run_daemon, 'filecheck': run_filecheck, 'server': run_server,
           'network': run_network, 'files': run_files, 'dns': run_dns}


def run_group(group, items, length, out):
    directory = tempfile.mkdtemp(prefix='ovagent-abuse-%s-' % group)
    cwd = os.getcwd()
    os.chdir(directory)   # paths a shape names relative to the agent's folder stay in the run's folder
    run = Run(group, directory)
    status = None
    try:
        RUNNERS[group](run, items, length)
    finally:
        status = run.finish()
        os.chdir(cwd)
    with open(out, 'w') as f:
        for row in run.rows:
            f.write(row.to_json() + '\n')
        if run.asked is not None:
            f.write(json.dumps({'asked': sorted(run.asked)}) + '\n')
        f.write(json.dumps({'exit': status}) + '\n')
    if status == 107 and not os.environ.get('ABUSE_KEEP'):
        shutil.rmtree(directory, ignore_errors=True)
    else:
        print('agent run of %s kept in %s' % (group, directory), flush=True)
    return status


def in_dns_namespace(work):
    """The command prefix that runs a command in a network and mount namespace of its own: the
    loopback up, and a resolver file naming the namespace's 127.0.0.1 (where the DNS group's
    stand-in listens) bound over /etc/resolv.conf inside it only."""
    resolv = os.path.join(work, 'resolv.conf')
    with open(resolv, 'w') as f:
        f.write('nameserver 127.0.0.1\n')
    return ['unshare', '-n', '-m', '--propagation', 'private', '--', '/bin/sh', '-c',
            'ip link set lo up && mount --bind "$0" /etc/resolv.conf && exec "$@"', resolv]


def dns_namespace_refused(work):
    """Why the DNS group's namespace cannot be made here ('' when it can)."""
    try:
        probe = subprocess.run(in_dns_namespace(work) + ['true'], capture_output=True, text=True, timeout=60)
    except (OSError, subprocess.TimeoutExpired) as e:
        return str(e)
    return '' if probe.returncode == 0 else (probe.stderr.strip() or 'exit %d' % probe.returncode)


def main(argv):
    parser = argparse.ArgumentParser(description='the abuse harness')
    parser.add_argument('--group', action='append', choices=GROUPS)
    parser.add_argument('--all-shapes', action='store_true')
    parser.add_argument('--only', help='only inputs whose key matches this regular expression')
    parser.add_argument('--table', help='also write the table to this file')
    parser.add_argument('--plan', action='store_true')
    parser.add_argument('--results', help=argparse.SUPPRESS)
    args = parser.parse_args(argv)
    length = 'all' if args.all_shapes else 'short'
    everything = all_inputs()
    groups = args.group or list(GROUPS)
    if args.plan:
        missing = [i for i in everything if group_of(i) is None or not shapes_of(i, length)]
        for i in missing:
            print('no row for input %s (%s)' % (i.key, i.kind))
        print('%d inputs, %d without rows' % (len(everything), len(missing)))
        return 1 if missing else 0
    selected = [i for i in everything if group_of(i) in groups and (not args.only or re.search(args.only, i.key))]
    if args.results:   # a group's own process
        (group,) = groups
        run_group(group, selected, length, args.results)
        return 0
    if os.geteuid() != 0:
        print('the harness connects as uid %d: root only' % OTHER_UID)
        return 77
    started = time.monotonic()
    work = tempfile.mkdtemp(prefix='ovagent-abuse-results-')
    skipped = []
    why = dns_namespace_refused(work)
    if 'dns' in groups and any(group_of(i) == 'dns' for i in selected):
        if why:
            skipped.append('group dns: skipped, no network and mount namespace of its own (%s)' % why)
            selected = [i for i in selected if group_of(i) != 'dns']
            if not selected:
                print(skipped[0])
                shutil.rmtree(work, ignore_errors=True)
                return 77
    processes = []
    print(oracle.table_header(), flush=True)
    for group in groups:
        if not any(group_of(i) == group for i in selected):
            continue
        out = os.path.join(work, group + '.jsonl')
        command = [sys.executable, os.path.abspath(__file__), '--group', group, '--results', out] + (
            ['--all-shapes'] if args.all_shapes else []) + (['--only', args.only] if args.only else [])
        # Every group where it can (a row that names a host has the agent ask the namespace's
        # resolver, not the host's); the DNS group only there.
        if not why:
            command = in_dns_namespace(work) + command
        processes.append((group, out, subprocess.Popen(command)))
    rows, exits, asked = [], {}, []
    for group, out, p in processes:
        p.wait()
        with open(out) if os.path.exists(out) else open(os.devnull) as f:
            for line in f:
                d = json.loads(line)
                if 'exit' in d:
                    exits[group] = d['exit']
                elif 'asked' in d:
                    asked += d['asked']
                else:
                    rows.append(Row.from_json(line))
    shutil.rmtree(work, ignore_errors=True)
    lines = [oracle.table_header()] + [oracle.table_row(r.input.key, r.shape, r.measure) for r in rows]
    failures = [r for r in rows if oracle.verdict(r.measure) != 'ok']
    gaps = inputs.uncovered(selected, rows) + inputs.unasked(everything, asked)
    summary = ['%d rows, %d failed; %d inputs, %d not covered; %.0f s' % (
        len(rows), len(failures), len(selected), len(gaps), time.monotonic() - started)]
    summary += skipped
    for group, status in sorted(exits.items()):
        if status != 107:
            summary.append('agent of group %s: exit %s at SIGTERM (107 wanted within 10 s)' % (group, status))
    for group, _, _ in processes:
        if group not in exits:
            summary.append('group %s: no result' % group)
    for item, why in gaps:
        summary.append('input %s: %s' % (item.key, why))
    print('\n' + '\n'.join(summary), flush=True)
    if args.table:
        with open(args.table, 'w') as f:
            f.write('\n'.join(lines + [''] + summary) + '\n')
    ok = not failures and not gaps and all(s == 107 for s in exits.values()) and len(exits) == len(processes)
    return 0 if ok else 1


if __name__ == '__main__':
    sys.exit(main(sys.argv[1:]))
