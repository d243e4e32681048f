#!/usr/bin/env python3
"""A stand-in for the suite's file-check daemon, for tests of the agent program.

It listens on a Unix stream socket and speaks the file-check client protocol (qx.ClientMessage
in, qx.ServerMessage out, 4-byte host-order length frames). It answers every request of the
agent: START_SCAN_REQUEST with a task id (or an error), INTERRUPT_SCAN_REQUEST, SUBSCRIBE_TO_THREATS
with the path of its threats database, THREAT_OP_REQUEST with the operation (or an error). Tests
drive the rest: scan information (progress, reports, results, foreign task ids), threat
notifications and scripted faults (a bad serial, an unknown tag, a garbage frame, a close, or
silence: with `silent` set it keeps reading and answers nothing).
Everything received is kept in order.

  quarrox_standin.py SOCKET DBPATH    serve until killed; one line per received message on stdout
"""

import os
import socket
import struct
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import schema_pb  # noqa: E402
from local_link import frame, read_frame, wait_for  # noqa: E402


def client_class():
    return schema_pb.message_class('qx.ClientMessage')


def server_class():
    return schema_pb.message_class('qx.ServerMessage')


class QuarroxStandin:
    def __init__(self, path, dbpath, on_message=None):
        self.path = path
        self.dbpath = dbpath
        self.received = []           # every message from the agent, in order
        self.connections = 0         # connections accepted so far
        self.start_error = None      # (code, what): START_SCAN_RESPONSE fails
        self.threat_op_error = None  # (code, what): THREATS_OP_RESPONSE fails
        self.interrupt_error = None  # (code, what): INTERRUPT_SCAN_RESPONSE fails
        self.silent = False          # requests are read and kept, never answered
        self.next_task_id = 100
        self.tasks = {}              # serial -> task id of the started scans
        self._on_message = on_message
        self._cond = threading.Condition()
        self._send_lock = threading.Lock()   # whole frames, from the test's and the reader's threads
        self._peer = None
        self._closed = False
        if os.path.exists(path):
            os.unlink(path)
        self._listener = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self._listener.bind(path)
        self._listener.listen(4)
        self._thread = threading.Thread(target=self._accept_loop, daemon=True)
        self._thread.start()

    def close(self):
        self._closed = True
        for s in (self._listener, self._peer):
            if s is not None:
                try:
                    s.shutdown(socket.SHUT_RDWR)
                except OSError:
                    pass
                s.close()
        if os.path.exists(self.path):
            os.unlink(self.path)

    # Sending.

    def send_raw(self, data):
        with self._cond:
            peer = self._peer
        with self._send_lock:
            peer.sendall(data)

    def send(self, message):
        body = message.SerializePartialToString()
        self.send_raw(frame(body))

    def message(self, tag_name, **fields):
        cls = server_class()
        m = cls()
        m.tag = cls.ServerMessageTag.Value(tag_name)
        for key, value in fields.items():
            if hasattr(value, 'SerializeToString'):
                getattr(m, key).CopyFrom(value)
            else:
                setattr(m, key, value)
        return m

    def scan_info(self, task_id, progress=None, reports=(), result=None, state=2):
        """One SCAN_INFO_NOTIFICATION with one info: progress (files_to_scan, files_scanned,
        scanning_now), reports [(zl.ScanReport, threat_id or None)], result (final status)."""
        m = self.message('SCAN_INFO_NOTIFICATION')
        info = m.info.add()
        info.task_id = task_id
        info.state = state
        if progress is not None:
            info.progress.traverse_done = True
            info.progress.files_to_scan, info.progress.files_scanned = progress[0], progress[1]
            if len(progress) > 2:
                info.progress.scanning_now = progress[2]
        for report, threat_id in reports:
            r = info.report.add()
            r.scanreport.CopyFrom(report)
            if threat_id is not None:
                r.threat_id = threat_id
        if result is not None:
            info.state = 4
            info.result.stop_time = int(time.time())
            info.result.final_status = result
        self.send(m)

    def notify_threat(self, history_id):
        self.send(self.message('THREATS_NOTIFICATION', history_id=history_id))

    def fault(self, kind):
        """'bad serial', 'unknown tag', 'garbage' or 'close' (of the connection there is, if any)."""
        if kind == 'bad serial':
            self.send(self.message('START_SCAN_RESPONSE', serial=4242, task_id=1))
        elif kind == 'unknown tag':
            self.send(self.message('LIST_DIR_RESPONSE'))
        elif kind == 'garbage':
            self.send_raw(struct.pack('=I', 5) + b'\xff\xff\xff\xff\xff')
        elif kind == 'close':
            with self._cond:
                peer, self._peer = self._peer, None
            if peer is None:
                return
            peer.shutdown(socket.SHUT_RDWR)
            peer.close()
        else:
            raise ValueError(kind)

    # Waiting.

    def of(self, tag_name):
        tag = client_class().ClientMessageTag.Value(tag_name)
        with self._cond:
            return [m for m in self.received if m.tag == tag]

    def expect(self, tag_name, count=1, timeout=60):
        """Waits for count messages with the tag; returns the last of them."""
        return self.wait(lambda: (lambda hits: hits[count - 1] if len(hits) >= count else None)(
            self.of(tag_name)), timeout, f'{tag_name} #{count}')

    def wait_connections(self, count, timeout=60):
        return self.wait(lambda: self.connections >= count, timeout, f'connection #{count}')

    def wait(self, predicate, timeout, what):
        return wait_for(self._cond, predicate, timeout,
                        lambda: f'file-check stand-in: timed out waiting for {what}', poll=0.2)

    # Serving.

    def _accept_loop(self):
        while not self._closed:
            try:
                peer, _ = self._listener.accept()
            except OSError:
                return
            with self._cond:
                if self._peer is not None:
                    self._peer.close()
                self._peer = peer
                self.connections += 1
                self._cond.notify_all()
            threading.Thread(target=self._read_loop, args=(peer,), daemon=True).start()

    def _read_loop(self, peer):
        cls = client_class()
        while True:
            body, _ = read_frame(peer, allow_empty=True)
            if body is None:
                return
            m = cls()
            m.ParseFromString(body)
            with self._cond:
                self.received.append(m)
                self._cond.notify_all()
            if self._on_message:
                self._on_message(m)
            if self.silent:
                continue
            try:
                self._answer(cls, m)
            except OSError:
                return

    def _with_error(self, m, error):
        m.error.code = error[0]
        if error[1] is not None:
            m.error.what = error[1]
        return m

    def _answer(self, cls, m):
        if m.tag == cls.START_SCAN_REQUEST:
            if self.start_error:
                self.send(self._with_error(self.message('START_SCAN_RESPONSE', serial=m.serial), self.start_error))
                return
            with self._cond:
                task_id = self.next_task_id
                self.next_task_id += 1
            # The task is known to the tests only once the agent has been told its id.
            self.send(self.message('START_SCAN_RESPONSE', serial=m.serial, task_id=task_id))
            with self._cond:
                self.tasks[m.serial] = task_id
                self._cond.notify_all()
        elif m.tag == cls.INTERRUPT_SCAN_REQUEST:
            answer = self.message('INTERRUPT_SCAN_RESPONSE', task_id=m.task_id)
            self.send(self._with_error(answer, self.interrupt_error) if self.interrupt_error else answer)
        elif m.tag == cls.SUBSCRIBE_TO_THREATS:
            self.send(self.message('THREATS_SUBSCRIBED', dbpath=self.dbpath, history_id=0))
        elif m.tag == cls.THREAT_OP_REQUEST:
            answer = self.message('THREATS_OP_RESPONSE', serial=m.serial)
            if self.threat_op_error:
                self._with_error(answer, self.threat_op_error)
            else:
                answer.op = m.op
            self.send(answer)


def main(argv):
    if len(argv) != 2:
        print(__doc__, file=sys.stderr)
        return 2
    from google.protobuf import text_format
    standin = QuarroxStandin(argv[0], argv[1], on_message=lambda m: print(
        text_format.MessageToString(m, as_one_line=True), flush=True))
    try:
        while True:
            time.sleep(3600)
    except KeyboardInterrupt:
        standin.close()
    return 0


if __name__ == '__main__':
    sys.exit(main(sys.argv[1:]))
