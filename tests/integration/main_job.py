#!/usr/bin/env python3
"""The agent's main job under the stand-in peers, for a person to watch (scripts/run-agent.sh).

The stand-in configuration daemon (tests/peers/setrond_standin.py) starts the agent and configures
it; it then asks the agent to connect to the stand-in central server (tests/peers/central_standin.py),
which signs its opening, lets the station log in and answers the agent's requests (configuration,
rights, schedule) with its canned replies. The script prints each step and the commands the agent
sent to the server, stops the agent with SIGTERM (exit status 107) and shows the agent's log.

    main_job.py AGENT SIGN_TOOL SCHEMA_PYTHON_DIR [--run-for SECONDS]
"""

import argparse
import os
import shutil
import sys
import tempfile
import time

SOURCE = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))


def main(argv):
    parser = argparse.ArgumentParser(description='Runs the agent under the stand-in daemon and central server.')
    parser.add_argument('agent')
    parser.add_argument('sign_tool', help='the stand-in central server\'s signing helper (central_sign_tool)')
    parser.add_argument('schema_python_dir', help='the generated python schema modules')
    parser.add_argument('--run-for', type=float, default=5.0, help='seconds to stay connected')
    args = parser.parse_args(argv)
    os.environ.setdefault('AGENT_SOURCE_DIR', SOURCE)
    os.environ['AGENT_SCHEMA_PYTHON_DIR'] = os.path.abspath(args.schema_python_dir)
    os.environ['CENTRAL_SIGN_TOOL'] = os.path.abspath(args.sign_tool)
    sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
    import server_support
    from setrond_standin import Standin, make_settings
    import schema_pb

    directory = tempfile.mkdtemp(prefix='ovagent-main-')
    central = None
    try:
        central = server_support.CentralServer(os.path.join(directory, 'central'),
                                               [server_support.login_session()], linger=args.run_for + 30)
        print(f'stand-in central server on {central.address}', flush=True)
        with Standin(os.path.abspath(args.agent), make_settings(directory), capture_stderr=True) as daemon:
            daemon.start()
            daemon.expect('GET_CONFIG_REQUEST', timeout=60)
            print(f'agent {daemon.pid}: asked for its configuration', flush=True)
            request = schema_pb.message_class('zl.OVConnection')()
            request.server = central.address
            request.certificate = central.certificate()
            request.login, request.password = server_support.STATION, server_support.PASSWORD
            daemon.send(daemon.message('CONNECT_TO_OV_REQUEST', ov_data=request))
            answer = daemon.expect('CONNECT_TO_OV_RESPONSE', timeout=60)
            if answer.HasField('error'):
                print(f'agent {daemon.pid}: connect request refused: {answer.error.what}', flush=True)
                return 1
            print(f'agent {daemon.pid}: connect request answered', flush=True)
            central.wait_event('login', timeout=60)
            print(f'agent {daemon.pid}: logged in as {server_support.STATION}', flush=True)
            time.sleep(args.run_for)
            sent = [r['keyword'] for r in central.records() if r.get('event') == 'received']
            print(f'agent {daemon.pid}: sent the server ' + ' '.join(sent), flush=True)
            status = daemon.stop(timeout=60)
            print('--- agent log ---')
            print(daemon.log_text())
            print(f'--- agent exited with status {status} ---')
            return 0 if status == 107 else 1
    finally:
        if central:
            central.stop()
        shutil.rmtree(directory, ignore_errors=True)


if __name__ == '__main__':
    sys.exit(main(sys.argv[1:]))
