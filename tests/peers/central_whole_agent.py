#!/usr/bin/env python3
"""The stand-in central server's sessions with the whole agent, paced by its test: the JSON scenario
files the tests write (tests/integration/server_support.py) and their steps. central_standin.py
loads a --scenario that ends in ".json" with load_steps and adds the steps to its STEPS.

A JSON scenario file is a JSON list of step lists, in which an object {"hex": "..."} stands for
bytes, and the step ["road", ROAD, MAJOR, MINOR, WORDS] stands for the opening exchange at that
version followed by one of the session's roads (ROADS of central_roads.py: login, register,
emplace). Steps for them:
  ('wait_file', path, [seconds])      serve the ready session until the file exists (the test
                                      creates it when the stand-in may go on); at most 60 s by
                                      default, then the connection ends as unexpected
  ('answer_with', keyword, first, steps)
                                      from now on this session answers the agent's command of that
                                      keyword (and that first parameter, any when null) by running
                                      the steps (('send', ...), ('body', ...)) instead of the
                                      canned answer; a later rule for the same command wins
"""

import json
import os
import time

from central_roads import ROADS

# The stand-in's error for what the scenario did not expect (central_standin.py sets its own).
Unexpected = ValueError


def step_wait_file(session, path, seconds=60):
    deadline = time.monotonic() + seconds
    while not os.path.exists(path):
        if time.monotonic() > deadline:
            raise Unexpected('no %s within %g s' % (path, seconds))
        try:
            session.serve_ready(session.receive(0.1))
        except TimeoutError:
            pass
    session.record('file_seen', path=path)


def step_answer_with(session, keyword, first, steps):
    if not hasattr(session, 'answers'):
        session.answers = []
    session.answers.append((keyword, first, [tuple(step) for step in steps]))


STEPS = {'wait_file': step_wait_file, 'answer_with': step_answer_with}


def load_steps(path, handshake):
    """The steps of a JSON scenario file; handshake(major, minor, words) is the opening exchange
    up to the started channel."""
    def value(item):
        if isinstance(item, dict) and set(item) == {'hex'}:
            return bytes.fromhex(item['hex'])
        if isinstance(item, list):
            return [value(x) for x in item]
        return item
    with open(path, encoding='utf-8') as f:
        listed = json.load(f)
    steps = []
    for step in listed:
        if step and step[0] == 'road':
            _, road, major, minor, words = step
            steps += handshake(major, minor, words) + ROADS[road]()
        else:
            steps.append(tuple(value(item) for item in step))
    return steps
