"""The soak run's file-check daemon and local clients, over the stand-ins of tests/peers.

SoakQuarrox answers the agent's scans by itself: each scan runs for a few progress notifications
and ends with a result, unless its mode says otherwise: 'delayed' (the start response and the
notifications come seconds late, within the agent's patience), 'cut' (the daemon closes the
connection half-way) or 'never' (the daemon stops answering anything on that connection).

Clients opens local client sessions on the agent's client socket, one after the other, from a
thread: most subscribe, load a page and read what comes for a while; some subscribe and never
read a byte.
"""

import random
import socket
import threading
import time
from collections import Counter

from client_standin import LocalClient, client_class
from local_link import frame
from quarrox_standin import QuarroxStandin
import schema_pb

MODES = ('normal', 'delayed', 'cut', 'never')
MODE_WEIGHTS = (70, 15, 8, 7)
MAX_OPEN = 8   # local client sessions open at once at most


class SoakQuarrox(QuarroxStandin):
    def __init__(self, path, dbpath, seed):
        super().__init__(path, dbpath)
        self.rng = random.Random(seed)
        self.modes = Counter()
        self.forced_mode = None       # every scan in this mode while set
        self.active = 0               # scans being played
        self._silent_connection = None

    def choose_mode(self):
        if self.forced_mode:
            return self.forced_mode
        # Each mode once first, then by weight.
        for mode in MODES:
            if not self.modes[mode]:
                return mode
        return self.rng.choices(MODES, MODE_WEIGHTS)[0]

    def _answer(self, cls, m):
        if self._silent_connection == self.connections:
            return
        if m.tag != cls.START_SCAN_REQUEST:
            super()._answer(cls, m)
            return
        mode = self.choose_mode()
        with self._cond:
            self.modes[mode] += 1
        if mode == 'never':
            self._silent_connection = self.connections
            return
        if mode == 'delayed':
            time.sleep(self.rng.uniform(1, 4))
        with self._cond:
            task_id = self.next_task_id
            self.next_task_id += 1
            self.active += 1
        self.send(self.message('START_SCAN_RESPONSE', serial=m.serial, task_id=task_id))
        threading.Thread(target=self._play, args=(task_id, mode, self.connections), daemon=True).start()

    def _play(self, task_id, mode, connection):
        try:
            files = self.rng.randint(3, 8)
            for done in range(files):
                time.sleep(self.rng.uniform(2, 4) if mode == 'delayed' else 0.3)
                if self.connections != connection:
                    return
                if mode == 'cut' and done == files // 2:
                    self.fault('close')
                    return
                report = schema_pb.message_class('zl.ScanReport')()
                report.object = b'/srv/soak/file-%d' % done
                report.size = 100 + done
                self.scan_info(task_id, progress=(files, done + 1), reports=[(report, None)])
            self.scan_info(task_id, result=0)
        except (OSError, AttributeError):
            pass  # the connection went away
        finally:
            with self._cond:
                self.active -= 1
                self._cond.notify_all()


class Clients:
    """Local client sessions from a thread, paced to `per_hour`; `never_read` of them never read."""

    def __init__(self, path, per_hour, seed, never_read=0.2):
        self.path = path
        self.interval = 3600.0 / per_hour
        self.never_read = never_read
        self.rng = random.Random(seed)
        self.counts = Counter()      # 'reading', 'never_read', 'failed'
        self.open = 0
        self._cond = threading.Condition()
        self._paused = False
        self._stopping = False
        self._thread = threading.Thread(target=self._run, daemon=True)
        self._thread.start()

    def pause(self, timeout=120):
        """No session starts any more; returns once the open ones are closed."""
        with self._cond:
            self._paused = True
            end = time.monotonic() + timeout
            while self.open and time.monotonic() < end:
                self._cond.wait(0.2)
            return self.open == 0

    def resume(self):
        with self._cond:
            self._paused = False
            self._cond.notify_all()

    def stop(self):
        self._stopping = True
        self.pause()

    def _run(self):
        """Starts the sessions on a fixed timetable from the first one: the time lost in pauses
        is made up afterwards, with at most MAX_OPEN sessions open at once."""
        began = time.monotonic()
        started = 0
        while not self._stopping:
            with self._cond:
                while (self._paused or self.open >= MAX_OPEN) and not self._stopping:
                    self._cond.wait(0.5)
                if self._stopping:
                    return
                self.open += 1
            started += 1
            silent = self.rng.random() < self.never_read
            hold = self.rng.uniform(0.5, 3.0) if not silent else self.rng.uniform(5, 20)
            threading.Thread(target=self._session, args=(silent, hold), daemon=True).start()
            time.sleep(max(0.0, began + started * self.interval - time.monotonic()))

    def _session(self, silent, hold):
        began = time.monotonic()
        try:
            if silent:
                self._silent_session(hold)
            else:
                self._reading_session(hold)
            self.counts['never_read' if silent else 'reading'] += 1
            self.counts['extra_ms'] += int((time.monotonic() - began - hold) * 1000)
        except (OSError, AssertionError) as e:
            self.counts['failed'] += 1
            self.counts['failed: ' + type(e).__name__] += 1
        finally:
            with self._cond:
                self.open -= 1
                self._cond.notify_all()

    def _reading_session(self, hold):
        with LocalClient(self.path) as c:
            c.send('SUBSCRIBE_TO_SHOW_NOTIFICATIONS')
            c.send('SUBSCRIBE_TO_ADMIN_MESSAGES')
            c.load_page(limit=100)
            time.sleep(hold)

    def _silent_session(self, hold):
        """Subscribes and asks for pages of every notification, then reads nothing until it closes."""
        with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as s:
            s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
            s.settimeout(30)
            s.connect(self.path)
            cls = client_class()
            for tag in ('SUBSCRIBE_TO_SHOW_NOTIFICATIONS', 'SUBSCRIBE_TO_ADMIN_MESSAGES'):
                m = cls()
                m.tag = cls.ClientMessageTag.Value(tag)
                s.sendall(frame(m.SerializeToString()))
            for serial in range(1, 21):
                # A whole request (serial, filter and limit): the agent answers each one, and the
                # answers pile up unread.
                m = cls()
                m.tag = cls.LOAD_NOTIFICATIONS
                m.serial = serial
                m.filter.SetInParent()
                m.limit = 1000
                try:
                    s.sendall(frame(m.SerializeToString()))
                except (socket.timeout, OSError):
                    break  # the agent stopped reading a client that does not read
            time.sleep(hold)
