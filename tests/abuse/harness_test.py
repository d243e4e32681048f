#!/usr/bin/env python3
"""The abuse harness's own parts, without an agent: a new message tag or server keyword without a
row fails the coverage check, naming it; the oracle's verdicts; the shapes' frames.

Environment: AGENT_SCHEMA_PYTHON_DIR, AGENT_SOURCE_DIR and ABUSE_KEYWORDS, as ctest sets them.
"""

import os
import sys
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(os.environ['AGENT_SOURCE_DIR'], 'tests', 'peers'))
sys.path.insert(0, HERE)
import schema_pb  # noqa: E402
import inputs  # noqa: E402
import oracle  # noqa: E402
import shapes  # noqa: E402

from google.protobuf import descriptor_pb2, descriptor_pool  # noqa: E402

MiB = 1 << 20


class Row:
    def __init__(self, item, reached=True):
        self.input, self.reached = item, reached


def pool_with_extra_tag(message, tag_name, number):
    """A copy of the schemas' descriptors in which the message's tag enum has one value more."""
    def edit(m, target):
        enum = next(e for e in m.enum_type if e.name == target.fields_by_name['tag'].enum_type.name)
        enum.value.add(name=tag_name, number=number)
    return pool_with(message, edit)


def pool_with(message, edit):
    """A copy of the schemas' descriptors with the message's descriptor changed by edit(proto,
    descriptor)."""
    schema_pb.load()
    default = descriptor_pool.Default()
    target = default.FindMessageTypeByName(message)
    pool = descriptor_pool.DescriptorPool()
    added = set()

    def add(file_descriptor):
        if file_descriptor.name in added:
            return
        for dependency in file_descriptor.dependencies:
            add(dependency)
        proto = descriptor_pb2.FileDescriptorProto()
        file_descriptor.CopyToProto(proto)
        if file_descriptor.name == target.file.name:
            for m in proto.message_type:
                if m.name == target.name:
                    edit(m, target)
        pool.Add(proto)
        added.add(file_descriptor.name)
    for name in sorted(schema_pb.load()):
        add(default.FindFileByName(getattr(schema_pb.load()[name], 'DESCRIPTOR').name))
    return pool


class Coverage(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        schema_pb.load()
        cls.listing = inputs.keyword_listing(os.environ['ABUSE_KEYWORDS'])
        cls.resolver = inputs.resolver_source(os.environ['AGENT_SOURCE_DIR'])
        cls.known = inputs.enumerate_inputs(descriptor_pool.Default(), cls.listing, cls.resolver)

    def test_every_link_protocol_and_handler_table_gives_inputs(self):
        kinds = {(i.kind, i.link) for i in self.known}
        for link, _ in inputs.LINKS:
            self.assertIn(('link', link), kinds)
        for layer in ('base', 'session', 'application'):
            self.assertIn(('server', layer), kinds)
        keys = {i.key for i in self.known}
        for key in ('client:LOAD_NOTIFICATIONS', 'filecheck:SCAN_INFO_NOTIFICATION', 'daemon:GET_CONFIG_RESPONSE',
                    'application:SNF_UPDATE', 'application:*', 'base:PING', 'discovery:datagram'):
            self.assertIn(key, keys)
        self.assertEqual(len(keys), len(self.known), 'an input twice')

    def test_a_new_message_tag_or_keyword_without_a_row_fails_naming_it(self):
        rows = [Row(i) for i in self.known]
        self.assertEqual(inputs.uncovered(self.known, rows), [])
        for message, link in (('ov.ClientMessage', 'client'), ('qx.ServerMessage', 'filecheck'),
                              ('zl.Setrond2OVAgentMessage', 'daemon')):
            with self.subTest(message):
                grown = inputs.enumerate_inputs(pool_with_extra_tag(message, 'NEWLY_ADDED', 999),
                                                self.listing + 'application NEWCOMMAND\n', self.resolver)
                missing = inputs.uncovered(grown, rows)
                self.assertEqual(sorted((i.key, why) for i, why in missing),
                                 [('application:NEWCOMMAND', 'no row'), (link + ':NEWLY_ADDED', 'no row')])

    def test_a_new_setting_naming_a_file_or_folder_without_a_row_fails_naming_it(self):
        def edit(m, _):
            m.field.add(name='quarantine_dir', number=5000, type=descriptor_pb2.FieldDescriptorProto.TYPE_STRING,
                        label=descriptor_pb2.FieldDescriptorProto.LABEL_OPTIONAL)
            m.field.add(name='audit_log', number=5001, type=descriptor_pb2.FieldDescriptorProto.TYPE_MESSAGE,
                        type_name='.zl.Log', label=descriptor_pb2.FieldDescriptorProto.LABEL_OPTIONAL)
            m.field.add(name='locale_name', number=5002, type=descriptor_pb2.FieldDescriptorProto.TYPE_STRING,
                        label=descriptor_pb2.FieldDescriptorProto.LABEL_OPTIONAL)
        rows = [Row(i) for i in self.known]
        grown = inputs.enumerate_inputs(pool_with('zl.OVAgentConfig', edit), self.listing, self.resolver)
        self.assertEqual(sorted((i.key, why) for i, why in inputs.uncovered(grown, rows)),
                         [('settings:audit_log.path', 'no row'), ('settings:quarantine_dir', 'no row')])
        for key in ('settings:cache_dir', 'settings:var_lib_dir', 'settings:client_socket_path',
                    'settings:virus_base_dir', 'settings:actual_log.path', 'filecheck:dbpath'):
            self.assertIn(key, {i.key for i in self.known})

    def test_a_new_dns_record_type_without_a_row_fails_naming_it(self):
        self.assertEqual([i.key for i in self.known if i.kind == 'dns'], ['dns:SRV', 'dns:A', 'dns:AAAA'])
        rows = [Row(i) for i in self.known]
        # The resolver asks for one type more, and a type the agent asked is no input.
        grown = self.resolver.replace(
            'constexpr int type_srv = 33; // T_SRV',
            'constexpr int type_srv = 33; // T_SRV\nconstexpr int type_txt = 16;') + (
            '\nvoid txt() { ares_query(channel_, name.c_str(), class_in,\n type_txt, &txt_callback, &context); }\n')
        grown_inputs = inputs.enumerate_inputs(descriptor_pool.Default(), self.listing, grown)
        self.assertEqual([(i.key, why) for i, why in inputs.uncovered(grown_inputs, rows)], [('dns:TXT', 'no row')])
        self.assertEqual([(i.key, why) for i, why in inputs.unasked(self.known, ['SRV', 'A', 'AAAA', 'PTR'])],
                         [('dns:PTR', 'asked by the agent, no input')])

    def test_a_row_that_did_not_reach_the_agent_does_not_cover_its_input(self):
        rows = [Row(i, reached=i.key != 'client:LOAD_NOTIFICATIONS') for i in self.known]
        missing = inputs.uncovered(self.known, rows)
        self.assertEqual([(i.key, why) for i, why in missing],
                         [('client:LOAD_NOTIFICATIONS', 'no row reached the agent')])


class Verdicts(unittest.TestCase):
    def test_table(self):
        good = oracle.Measure(sent=MiB, peak=80 * MiB, back=MiB, log=MiB, seconds=10, latency=0.2, alive=True,
                              reached=True, note='')
        cases = [
            ({}, 'ok'),
            ({'peak': 16 * MiB + 64 * MiB + 1}, 'FAIL(peak)'),
            ({'back': 16 * MiB + 1}, 'FAIL(kept 16.0 MiB)'),
            ({'log': 4 * MiB + 1}, 'FAIL(log)'),
            ({'log': 8 * MiB, 'seconds': 120}, 'ok'),
            ({'latency': 1.5}, 'FAIL(latency)'),
            ({'latency': 1.5, 'latency_bound': 5.0}, 'ok'),
            ({'lost': '3 stored messages'}, 'FAIL(lost: 3 stored messages)'),
            ({'latency': None}, 'FAIL(latency)'),
            ({'alive': False, 'peak': None, 'back': None}, 'FAIL(agent gone)'),
            ({'reached': False}, 'FAIL(not reached)'),
        ]
        for change, expected in cases:
            with self.subTest(change):
                self.assertEqual(oracle.verdict(good._replace(**change)), expected)


    def test_nothing_lost(self):
        kept = oracle.Kept(state=True, messages=10, queued=22, accepted=0)
        full = oracle.QUEUE_FULL + b'5 (since start: 5)'
        cases = [
            # (input, after, reports accepted over the row, the row's log, what was lost)
            ('PING', {}, 0, b'', ''),
            ('PING', {'queued': 30, 'messages': 12}, 0, b'', ''),
            ('PING', {'queued': 19}, 0, b'', '3 queued reports'),
            ('PING', {'queued': 19}, 3, b'', ''),
            ('PING', {'queued': 19}, 2, b'', '1 queued reports'),
            ('THREATS_NOTIFICATION', {'queued': 17}, 0, full, ''),
            ('DISCONNECT_FROM_OV_REQUEST', {'queued': 0}, 0, b'', ''),
            ('ACCEPTED', {'queued': 12}, 0, b'', ''),
            ('PING', {'queued': None}, 0, b'', ''),
            ('PING', {'messages': 7}, 0, b'', '3 stored messages'),
            ('REMOVE_NOTIFICATIONS_ALL', {'messages': 0}, 0, b'', ''),
            ('DISCONNECT_FROM_OV_REQUEST', {'messages': 0}, 0, b'', '10 stored messages'),
            ('PING', {'state': False, 'queued': None}, 0, oracle.DAMAGED + b' x', 'state file gone, state file damaged'),
        ]
        for name, change, accepted, logged, expected in cases:
            with self.subTest(name=name, change=change, accepted=accepted):
                self.assertEqual(oracle.lost(name, kept, kept._replace(**change), accepted, logged), expected)


class Shapes(unittest.TestCase):
    def test_frames_fit_the_budget_and_parse_complete(self):
        budget = 256 * 1024
        for _, name in inputs.LINKS:
            cls = schema_pb.message_class(name)
            for shape in shapes.MESSAGE_SHAPES:
                with self.subTest(message=name, shape=shape):
                    data = shapes.message_bytes(cls, 1, shape, budget)
                    self.assertLessEqual(len(data), budget)
                    parsed = schema_pb.parse(name, data)
                    self.assertEqual(parsed.tag, 1)
                    if shape in ('wide', 'dense', 'largest'):
                        self.assertGreater(len(data), budget * 0.9)

    def test_deep_nests_to_the_parsers_depth_along_a_type_that_holds_itself(self):
        data = shapes.message_bytes(schema_pb.message_class('qx.ServerMessage'), 3, 'deep', 0)
        message = schema_pb.parse('qx.ServerMessage', data)
        depth, node = 0, message.info[0].report[0].scanreport
        while len(node.item):
            node, depth = node.item[0], depth + 1
        self.assertEqual(depth + 3, shapes.PARSER_DEPTH - 1)

    def test_extreme_numbers_as_each_type_holds_them(self):
        FD = shapes.FD
        cases = [(FD.TYPE_UINT64, -1, (1 << 64) - 1), (FD.TYPE_UINT32, -1, (1 << 32) - 1),
                 (FD.TYPE_UINT32, 1 << 63, 0), (FD.TYPE_INT64, 1 << 63, (1 << 63) - 1),
                 (FD.TYPE_INT32, -1, -1), (FD.TYPE_INT32, (1 << 64) - 1, (1 << 31) - 1)]
        for kind, value, expected in cases:
            with self.subTest(kind=kind, value=value):
                field = type('F', (), {'type': kind})
                self.assertEqual(shapes.number_for(field, value), expected)


if __name__ == '__main__':
    unittest.main(verbosity=2)
