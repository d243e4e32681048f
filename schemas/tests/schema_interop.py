#!/usr/bin/env python3
"""Python side of the schema interoperability tests.

  schema_interop.py decode TYPE FILE   parse FILE as TYPE (required fields checked) and print
                                       the message in text form
  schema_interop.py encode NAME FILE   write the sample message NAME to FILE
"""

import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), '..', '..', 'tests', 'peers'))

from google.protobuf import text_format  # noqa: E402

import schema_pb  # noqa: E402


def sample_scan_info():
    ServerMessage = schema_pb.message_class('qx.ServerMessage')
    m = ServerMessage()
    m.tag = ServerMessage.SCAN_INFO_NOTIFICATION
    info = m.info.add()
    info.task_id = 7
    info.state = schema_pb.load()['quarrox_client_ipc_pb2'].SCAN_STATE_RUNNING
    info.progress.traverse_done = False
    info.progress.files_to_scan = 10
    info.progress.files_scanned = 4
    info.progress.scanning_now = b'/srv/\xff.bin'
    report = info.report.add()
    report.threat_id = -3
    report.scanreport.object = b'/srv/a.zip'
    report.scanreport.size = 4096
    report.scanreport.archive.type = schema_pb.load()['scan_report_pb2'].VR_ARCHIVE
    report.scanreport.archive.name = 'zip'
    item = report.scanreport.item.add()
    item.object = b'doc/x.exe'
    virus = item.virus.add()
    virus.type = schema_pb.load()['scan_report_pb2'].VR_KNOWN_VIRUS
    virus.name = 'EICAR Test File'
    m.allow.extend([1, 300])
    return m


def sample_stat_notification():
    Msg = schema_pb.message_class('zl.Setrond2OVAgentMessage')
    m = Msg()
    m.tag = Msg.STAT_NOTIFICATION
    stat = m.stat.add()
    stat.app = 3
    stat.pid = 4242
    quarrox = stat.Extensions[schema_pb.extension('zl.quarrox_stat')]
    scan = quarrox.scan.add()
    scan.origin = 400
    scan.pid = 17
    scan.scanned_files = 10
    scan.scanned_bytes = 4096
    scan.cache_hit_files = 5
    error = scan.error.add()
    error.code = 7
    error.count = 2
    scan.cured = scan.quarantined = scan.deleted = 0
    quarrox.clients.base = 1
    setattr(quarrox.clients, 'in', 2)
    setattr(quarrox.clients, 'out', 3)
    return m


def sample_load_notifications():
    ClientMessage = schema_pb.message_class('ov.ClientMessage')
    m = ClientMessage()
    m.tag = ClientMessage.LOAD_NOTIFICATIONS
    m.serial = 18446744073709551615
    m.filter.servers.extend(['A', 'B'])
    m.filter.types.append(schema_pb.load()['ovagent_client_ipc_pb2'].OV_ALERT_INFECTION)
    m.filter.from_timestamp = 1700000000
    m.limit = 25
    s = m.sorting.add()
    s.field = s.SORT_TIMESTAMP
    s.order = s.SORT_DESCENDING
    return m


SAMPLES = {
    'scan_info': sample_scan_info,
    'stat_notification': sample_stat_notification,
    'load_notifications': sample_load_notifications,
}


def main(argv):
    if len(argv) != 4 or argv[1] not in ('decode', 'encode'):
        print(__doc__.strip(), file=sys.stderr)
        return 2
    if argv[1] == 'decode':
        with open(argv[3], 'rb') as f:
            msg = schema_pb.parse(argv[2], f.read())
        sys.stdout.write(text_format.MessageToString(msg))
    else:
        msg = SAMPLES[argv[2]]()
        with open(argv[3], 'wb') as f:
            f.write(msg.SerializeToString())
    return 0


if __name__ == '__main__':
    sys.exit(main(sys.argv))
