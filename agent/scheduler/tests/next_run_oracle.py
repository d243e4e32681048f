#!/usr/bin/env python3
"""The next runs of one periodic job, simulated from the scheduler's rules with Python's own
calendar and time zones (zoneinfo over the system's tzdata), as an independent oracle.

Usage: next_run_oracle.py CASES.json   (each case with its "offset" in seconds filled in)
Prints {name: [[run time, next run after it, run time in UTC], ...]} as JSON; times as
"2024-Jan-05 10:00:00", the first two local.

The simulated machine: a UTC clock t; the scheduler sees local wall-clock time, and UTC for a job
in UTC; it sleeps until the job's next run or at most 30 minutes (at least 1 second), measured on
the job's clock, and the sleep passes on the UTC clock. A "suspend" adds seconds to t once t
passes its local time.
"""
import calendar
import json
import sys
from datetime import datetime, timedelta, timezone
from zoneinfo import ZoneInfo

ZONE = ZoneInfo('Europe/Berlin')
LONGEST_SLEEP = timedelta(minutes=30)


def show(t):
    return t.strftime('%Y-%b-%d %H:%M:%S')


def local_of(epoch):
    return datetime.fromtimestamp(epoch, ZONE).replace(tzinfo=None)


def epoch_of_local(local):
    # A local time that a clock change skips counts as before the change (fold 0).
    return int(local.replace(tzinfo=ZONE, fold=0).timestamp())


def local_to_utc(local):
    return datetime.fromtimestamp(epoch_of_local(local), timezone.utc).replace(tzinfo=None)


def utc_to_local(utc):
    return utc.replace(tzinfo=timezone.utc).astimezone(ZONE).replace(tzinfo=None)


def utc_of(epoch):
    return datetime.fromtimestamp(epoch, timezone.utc).replace(tzinfo=None)


class Job:
    def __init__(self, case):
        self.policy = case['policy']
        time = case['time']
        self.utc = time.get('UseUTC', False)
        self.offset = timedelta(seconds=case['offset'])
        self.every = max(time.get('Every', 1), 1)
        self.minute = time.get('Minute', 0)
        self.hour = time.get('Hour', 0)
        self.day = time.get('Day', 0)
        self.next = None        # local
        self.next_utc = None    # for a job in UTC
        self.valid = True

    def day_in_month(self, year, month):
        day = min(self.day, calendar.monthrange(year, month)[1])
        if not 1 <= day <= 31:
            raise ValueError('Day of month value is out of range 1..31')
        return datetime(year, month, day)

    def first_run(self, base):
        midnight = datetime(base.year, base.month, base.day)
        tod = timedelta(hours=self.hour, minutes=self.minute)
        if self.policy == 'every_N_mins_job_t':
            return base
        if self.policy == 'hourly_job_t':
            return midnight + timedelta(hours=base.hour, minutes=self.minute) + self.offset
        if self.policy == 'daily_job_t':
            return midnight + tod + self.offset
        if self.policy == 'weekly_job_t':
            weekday = 6 if self.day == 6 else self.day   # Monday 0 .. Sunday 6, as Python counts
            return midnight + timedelta(days=(weekday - base.weekday()) % 7) + tod + self.offset
        return self.day_in_month(base.year, base.month) + tod + self.offset

    def next_run(self, t):
        if self.policy == 'every_N_mins_job_t':
            return t + timedelta(minutes=self.every)
        if self.policy == 'hourly_job_t':
            return t + timedelta(hours=1)
        if self.policy == 'daily_job_t':
            return t + timedelta(days=1)
        if self.policy == 'weekly_job_t':
            return t + timedelta(days=7)
        # The month of the run t: the time of day and the offset may carry it past midnight.
        run_day = t - timedelta(hours=self.hour, minutes=self.minute) - self.offset
        year, month = (run_day.year + 1, 1) if run_day.month == 12 else (run_day.year, run_day.month + 1)
        return self.day_in_month(year, month) + timedelta(hours=self.hour, minutes=self.minute) + self.offset

    def next_in_zone(self):
        return self.next_utc if self.utc else self.next

    def set_next(self, in_zone):
        if self.utc:
            self.next_utc = in_zone
            self.next = utc_to_local(in_zone)
        else:
            self.next = in_zone

    def schedule_afresh(self, base):
        first = self.first_run(base)
        if base >= first:
            first = self.next_run(first)
        self.set_next(first)

    def reschedule(self, now):
        after = self.next_run(self.next_in_zone())
        if now < after:
            self.set_next(after)
        else:
            self.schedule_afresh(now)


def simulate(case):
    job = Job(case)
    t = epoch_of_local(datetime.fromisoformat(case['start']))
    suspend = case.get('suspend')
    suspend_at = epoch_of_local(datetime.fromisoformat(suspend['at'])) if suspend else None
    now = local_of(t)

    def in_zone():
        return utc_of(t) if job.utc else now

    try:
        job.schedule_afresh(in_zone())
    except ValueError:
        job.valid = False
    runs = []
    wakes = 0
    while len(runs) < case['runs'] and wakes < case.get('wakes', 100000):
        delay = LONGEST_SLEEP
        if job.valid:
            delay = min(delay, job.next_in_zone() - in_zone())
        delay = max(delay, timedelta(seconds=1))
        t += int(delay.total_seconds())
        if suspend_at is not None and t >= suspend_at:
            t += suspend['seconds']
            suspend_at = None
        now = local_of(t)
        wakes += 1
        if job.valid and job.next_in_zone() <= in_zone():
            job.reschedule(in_zone())
            runs.append([show(now), show(job.next), show(utc_of(t))])
    return runs


def main(argv):
    with open(argv[1], encoding='utf-8') as f:
        cases = json.load(f)
    json.dump({case['name']: simulate(case) for case in cases}, sys.stdout, indent=1)
    print()
    return 0


if __name__ == '__main__':
    sys.exit(main(sys.argv))
