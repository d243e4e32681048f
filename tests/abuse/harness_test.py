#!/usr/bin/env python3
"""The abuse harness's own parts, without an agent: a new message tag or server keyword without a
row fails the coverage check, naming it; the oracle's verdicts, the host unchanged among them (what
is made in a group-writable folder, a live socket replaced or no longer accepting); the shapes'
frames and the administrator's FIFO with its reader.

Environment: AGENT_SCHEMA_PYTHON_DIR, AGENT_SOURCE_DIR and ABUSE_KEYWORDS, as ctest sets them.
"""

import os
import socket
import stat
import sys
import tempfile
import time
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
            ({'host': 'a/fifo: FIFO 0600 0:0, now none'}, 'FAIL(host: a/fifo: FIFO 0600 0:0, now none)'),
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


E = oracle.Entry
FOLDER = E(stat.S_IFDIR, 0o755, 0, 0, 0, '')
SOCKET = E(stat.S_IFSOCK, 0o666, 0, 0, 0, '')


class HostUnchanged(unittest.TestCase):
    HOST = {'/r': FOLDER, '/r/a': FOLDER, '/r/a/device': E(stat.S_IFCHR, 0o666, 0, 0, os.makedev(1, 3), ''),
            '/r/a/fifo': E(stat.S_IFIFO, 0o600, 0, 0, 0, ''), '/r/a/link': E(stat.S_IFLNK, 0o777, 0, 0, 0, '/r/t/f'),
            '/r/a/shared': FOLDER._replace(mode=0o1777), '/r/s': FOLDER, '/r/s/agent.sock': None,
            '/r/a/sock-device': E(stat.S_IFCHR, 0o666, 0, 0, os.makedev(1, 3), '')}
    # The agent's socket may come and go where a socket setting names it (the own entry's place, an
    # administrator's device there), as long as there is none or a socket on each side.
    OWN = {'/r/s/agent.sock': stat.S_IFSOCK, '/r/a/sock-device': stat.S_IFSOCK}

    def test_table(self):
        cases = [
            # (what the row did: path -> entry after it, what the oracle says)
            ({}, ''),
            ({'/r/s/agent.sock': SOCKET}, ''),
            ({'/r/a/device': E(stat.S_IFREG, 0o600, 0, 0, 0, '')},
             'a/device: character device 0666 0:0 1,3, now file 0600 0:0'),
            ({'/r/a/device': self.HOST['/r/a/device']._replace(rdev=os.makedev(1, 5))},
             'a/device: character device 0666 0:0 1,3, now character device 0666 0:0 1,5'),
            ({'/r/a/fifo': None}, 'a/fifo: FIFO 0600 0:0, now none'),
            ({'/r/a/fifo': self.HOST['/r/a/fifo']._replace(uid=65534)}, 'a/fifo: FIFO 0600 0:0, now FIFO 0600 65534:0'),
            ({'/r/a/link': self.HOST['/r/a/link']._replace(target='/r/victim')},
             'a/link: link 0777 0:0 -> /r/t/f, now link 0777 0:0 -> /r/victim'),
            ({'/r/a/shared': FOLDER._replace(mode=0o1755)}, 'a/shared: folder 1777 0:0, now folder 1755 0:0'),
            ({'/r/a': FOLDER._replace(mode=0o700), '/r/s/agent.sock': SOCKET},
             'a: folder 0755 0:0, now folder 0700 0:0'),
            # Where the agent's socket may be, an administrator's entry is still no socket of its own.
            ({'/r/a/sock-device': SOCKET}, 'a/sock-device: character device 0666 0:0 1,3, now socket 0666 0:0'),
            ({'/r/a/sock-device': None}, 'a/sock-device: character device 0666 0:0 1,3, now none'),
            ({'/r/s/agent.sock': FOLDER}, 's/agent.sock: none, now folder 0755 0:0'),
        ]
        for change, expected in cases:
            with self.subTest(change=change):
                after = dict(self.HOST, **change)
                self.assertEqual(oracle.host_changes(self.HOST, after, self.OWN, '/r'), expected)
        # The agent's own socket made anew with another mode, between two rows.
        made = dict(self.HOST, **{'/r/s/agent.sock': SOCKET})
        again = dict(made, **{'/r/s/agent.sock': SOCKET._replace(mode=0o755)})
        self.assertEqual(oracle.host_changes(made, again, self.OWN), '')

    def test_the_paths_watched_and_their_entries_read_from_a_folder(self):
        with tempfile.TemporaryDirectory() as root:
            def at(*parts):
                return os.path.join(root, *parts)
            for folder in ('admin/x', 'targets/x/folder', 'shared', 'other'):
                os.makedirs(at(folder))
            os.mkfifo(at('admin', 'x', 'fifo'), 0o600)
            os.symlink(at('targets', 'x', 'folder'), at('admin', 'x', 'link'))
            os.symlink('../../shared', at('admin', 'x', 'relative'))
            os.symlink('/', at('admin', 'x', 'outside'))
            paths = oracle.host_paths([at('admin', 'x', n) for n in ('fifo', 'link', 'relative', 'outside')] +
                                      [at('shared', 'gone')], root)
            # Each named path, the folders above it up to the root, where its link leads within the
            # root; never a sibling nor anything outside.
            self.assertEqual([os.path.relpath(p, root) for p in paths],
                             ['.', 'admin', 'admin/x', 'admin/x/fifo', 'admin/x/link', 'admin/x/outside',
                              'admin/x/relative', 'shared', 'shared/gone', 'targets', 'targets/x', 'targets/x/folder'])
            before = oracle.host(paths)
            self.assertEqual(before[at('admin', 'x', 'fifo')],
                             E(stat.S_IFIFO, 0o600, os.geteuid(), os.getegid(), 0, ''))
            self.assertEqual(before[at('admin', 'x', 'relative')].target, '../../shared')
            self.assertIsNone(before[at('shared', 'gone')])
            os.chmod(at('targets', 'x', 'folder'), 0o700)
            os.unlink(at('admin', 'x', 'fifo'))
            with open(at('admin', 'x', 'fifo'), 'w'):
                pass
            with open(at('shared', 'gone'), 'w'):
                pass
            os.mkdir(at('other', 'new'))
            changes = oracle.host_changes(before, oracle.host(paths), {}, root).split('; ')
            self.assertEqual([c.split(':')[0] for c in changes], ['admin/x/fifo', 'shared/gone', 'targets/x/folder'])


class AdministratorsFolderAndSocket(unittest.TestCase):
    def test_what_is_made_in_the_group_writable_folder_is_named(self):
        with tempfile.TemporaryDirectory() as root:
            folder = os.path.join(root, 'spool')
            os.mkdir(folder)
            with open(os.path.join(folder, 'mail'), 'w'):
                pass
            before = os.listdir(folder)
            self.assertEqual(oracle.made_in(folder, before, root), '')
            os.mkdir(os.path.join(folder, 'update'))
            with open(os.path.join(folder, 'store'), 'w'):
                pass
            os.unlink(os.path.join(folder, 'mail'))
            self.assertEqual(oracle.made_in(folder, before, root),
                             'made in the group-writable folder spool: store, update')

    def test_the_live_socket_is_the_same_one_and_still_accepts(self):
        def listening(path):
            sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
            sock.bind(path)
            sock.listen(4)
            return sock

        # Each change is given the path and the listening sockets held.
        def plain(path, held):
            os.unlink(path)
            with open(path, 'w'):
                pass

        def closed(path, held):
            held.pop(0).close()

        def replaced(path, held):
            os.unlink(path)
            held.append(listening(path))

        cases = [
            # (what became of the socket, what the oracle says)
            (lambda path, held: None, ''),
            (closed, 'the live socket live no longer accepts'),
            (replaced, 'the live socket live replaced'),
            (plain, 'the live socket live replaced'),
            (lambda path, held: os.unlink(path), 'the live socket live is gone'),
        ]
        for change, expected in cases:
            with self.subTest(expected=expected), tempfile.TemporaryDirectory() as root:
                path = os.path.join(root, 'live')
                held = [listening(path)]
                try:
                    inode = os.lstat(path).st_ino
                    change(path, held)
                    self.assertEqual(oracle.live_socket(path, inode, root), expected)
                finally:
                    for sock in held:
                        sock.close()


class AdministratorsFifos(unittest.TestCase):
    def test_their_reader_is_there_before_a_writer_opens_one_without_blocking_and_gets_every_line(self):
        import files_group
        with tempfile.TemporaryDirectory() as root:
            fifos = [os.path.join(root, name) for name in ('log', 'other')]
            for fifo in fifos:
                os.mkfifo(fifo, 0o600)
            reader = files_group.read_fifos(fifos)
            try:
                # As a log's file is opened: for appending, without blocking (with no reader: ENXIO).
                for fifo, lines in zip(fifos, ((b'one\n', b'two\n'), (b'three\n',))):
                    for line in lines:
                        fd = os.open(fifo, os.O_WRONLY | os.O_APPEND | os.O_NONBLOCK)
                        os.write(fd, line)
                        os.close(fd)
                deadline = time.monotonic() + 30
                while (files_group.file_size(fifos[0] + '.read'), files_group.file_size(fifos[1] + '.read')) != (8, 6) \
                        and time.monotonic() < deadline:
                    time.sleep(0.01)
                for fifo, expected in zip(fifos, (b'one\ntwo\n', b'three\n')):
                    with open(fifo + '.read', 'rb') as f:
                        self.assertEqual(f.read(), expected)
            finally:
                reader.kill()
                reader.wait()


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
