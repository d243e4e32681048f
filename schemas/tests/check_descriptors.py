#!/usr/bin/env python3
"""Compares a compiled descriptor set with the schema table (schema_table_*.txt, read as one).

Usage: check_descriptors.py DESCRIPTOR_SET TABLE...

The descriptor set is what `protoc --include_imports --descriptor_set_out` writes for the suite's
schema files. Every difference is printed, one per line; the exit status is 1 when there is any,
0 (and no output) when the compiled schemas are exactly what the table says.
"""

import re
import shlex
import sys

from google.protobuf import descriptor_pb2

F = descriptor_pb2.FieldDescriptorProto
SCALARS = {
    F.TYPE_DOUBLE: 'double', F.TYPE_FLOAT: 'float', F.TYPE_INT64: 'int64', F.TYPE_UINT64: 'uint64',
    F.TYPE_INT32: 'int32', F.TYPE_FIXED64: 'fixed64', F.TYPE_FIXED32: 'fixed32', F.TYPE_BOOL: 'bool',
    F.TYPE_STRING: 'string', F.TYPE_BYTES: 'bytes', F.TYPE_UINT32: 'uint32',
    F.TYPE_SFIXED32: 'sfixed32', F.TYPE_SFIXED64: 'sfixed64', F.TYPE_SINT32: 'sint32',
    F.TYPE_SINT64: 'sint64',
}
LABELS = {F.LABEL_OPTIONAL: 'optional', F.LABEL_REQUIRED: 'required', F.LABEL_REPEATED: 'repeated'}

# Numbers of the suite's custom options, as the annotation schema declares them.
OPT_APP, OPT_INI_SECTION = 50001, 50002       # message options
OPT_HINT = 50001                              # field options
OPT_LEX, OPT_FORBIDDEN = 50001, 50002         # enum value options


# --- the table --------------------------------------------------------------------------------

class Table:
    def __init__(self):
        self.files = {}          # name -> dict
        self.file_order = []
        self.unchecked = set()   # files of the descriptor set that another table covers
        self.messages = {}       # full name -> dict
        self.enums = {}          # full name -> dict


def parse_table(paths):
    """The table from its parts, read in turn as one text; a part begins with a file line."""
    t = Table()
    for path in paths:
        parse_part(t, path)
    return t


def parse_part(t, path):
    cur_file = cur = None
    for lineno, raw in enumerate(open(path, encoding='utf-8'), 1):
        line = raw.rstrip('\n')
        if not line.strip() or line.lstrip().startswith('#'):
            continue
        where = f'{path}:{lineno}'
        words = line.split()
        if line.startswith('unchecked '):
            t.unchecked.update(words[1:])
        elif line.startswith('file '):
            name, package, prefix = words[1], words[2], words[3]
            cur_file = {'name': name, 'package': package, 'prefix': None if prefix == '-' else prefix,
                        'imports': words[4:], 'messages': [], 'enums': [], 'extensions': []}
            t.files[name] = cur_file
            t.file_order.append(name)
            cur = None
        elif line.startswith('message '):
            cur = {'kind': 'message', 'name': words[1], 'file': cur_file['name'], 'fields': [],
                   'extensions': [], 'reserved': [], 'options': {}, 'where': where}
            t.messages[words[1]] = cur
            cur_file['messages'].append(words[1])
        elif line.startswith('enum '):
            cur = {'kind': 'enum', 'name': words[1], 'file': cur_file['name'], 'values': [], 'where': where}
            t.enums[words[1]] = cur
            cur_file['enums'].append(words[1])
        elif line.startswith('extend '):
            extendee, number, name, label, typ = words[1:6]
            cur_file['extensions'].append({'extendee': extendee, 'number': int(number), 'name': name,
                                           'label': label, 'type': typ})
            cur = None
        elif line.startswith('  ') and cur is not None and cur['kind'] == 'message':
            if words[0] == 'extensions':
                lo, hi = words[1].split('-')
                cur['extensions'].append((int(lo), int(hi)))
            elif words[0] == 'reserved':
                cur['reserved'].append(int(words[1]))
            elif words[0] == 'option':
                key, value = words[1].split('=', 1)
                cur['options'][key] = value
            else:
                field = {'number': int(words[0]), 'name': words[1], 'label': words[2], 'type': words[3],
                         'default': None, 'oneof': None, 'hint': None}
                for extra in words[4:]:
                    key, value = extra.split('=', 1)
                    field[key] = value
                cur['fields'].append(field)
        elif line.startswith('  ') and cur is not None and cur['kind'] == 'enum':
            m = re.match(r'\s+(-?\d+) (\w+) (.*)$', line)
            if not m:
                raise SystemExit(f'{where}: bad enum value line')
            lex = m.group(3).strip()
            lex = None if lex == '-' else shlex.split(lex)[0] if lex != '""' else ''
            cur['values'].append({'number': int(m.group(1)), 'name': m.group(2), 'lex': lex})
        else:
            raise SystemExit(f'{where}: cannot read this line')


# --- raw option decoding (extensions that this module does not know) ----------------------------

def _varint(data, pos):
    result = shift = 0
    while True:
        b = data[pos]
        pos += 1
        result |= (b & 0x7F) << shift
        shift += 7
        if not b & 0x80:
            return result, pos


def raw_fields(message):
    """Field number -> list of (wire type, value) of a serialised options message."""
    data = message.SerializeToString()
    fields = {}
    pos = 0
    while pos < len(data):
        key, pos = _varint(data, pos)
        number, wire = key >> 3, key & 7
        if wire == 0:
            value, pos = _varint(data, pos)
        elif wire == 2:
            length, pos = _varint(data, pos)
            value = data[pos:pos + length]
            pos += length
        elif wire == 1:
            value = data[pos:pos + 8]
            pos += 8
        elif wire == 5:
            value = data[pos:pos + 4]
            pos += 4
        else:
            raise ValueError('unexpected wire type')
        fields.setdefault(number, []).append((wire, value))
    return fields


def signed32(value):
    value &= (1 << 64) - 1
    return value - (1 << 64) if value >= 1 << 63 else value


# --- comparison -------------------------------------------------------------------------------

class Checker:
    def __init__(self, table, fds):
        self.t = table
        self.fds = fds
        self.problems = []
        self.hint_names = {}
        hints = table.enums.get('zl.LexHint')
        if hints:
            self.hint_names = {v['number']: v['name'] for v in hints['values']}

    def report(self, text):
        self.problems.append(text)

    def run(self):
        compiled = {fd.name: fd for fd in self.fds.file if not fd.name.startswith('google/protobuf/')}
        for name in self.t.file_order:
            if name not in compiled:
                self.report(f'{name}: file missing from the descriptor set')
        for name in compiled:
            if name not in self.t.files and name not in self.t.unchecked:
                self.report(f'{name}: file not in the table')
        for name in self.t.file_order:
            if name in compiled:
                self.check_file(self.t.files[name], compiled[name])
        return self.problems

    def check_file(self, tf, fd):
        n = tf['name']
        if fd.syntax not in ('', 'proto2'):
            self.report(f'{n}: syntax {fd.syntax}, expected proto2')
        if fd.package != tf['package']:
            self.report(f'{n}: package {fd.package}, expected {tf["package"]}')
        prefix = fd.options.objc_class_prefix if fd.options.HasField('objc_class_prefix') else None
        if prefix != tf['prefix']:
            self.report(f'{n}: objc_class_prefix {prefix!r}, expected {tf["prefix"]!r}')
        if list(fd.dependency) != tf['imports']:
            self.report(f'{n}: imports {list(fd.dependency)}, expected {tf["imports"]}')

        pkg = fd.package + '.'
        # Collect every message and enum of the file by full name, nested ones included.
        msgs, enums = {}, {}

        def walk(prefix_name, descs, enum_descs):
            for e in enum_descs:
                enums[prefix_name + e.name] = e
            for d in descs:
                full = prefix_name + d.name
                msgs[full] = d
                walk(full + '.', d.nested_type, d.enum_type)
        walk(pkg, fd.message_type, fd.enum_type)

        top_msgs = [m for m in tf['messages'] if m.count('.') == pkg.count('.')]
        top_enums = [e for e in tf['enums'] if e.count('.') == pkg.count('.')]
        if [pkg + d.name for d in fd.message_type] != top_msgs:
            self.report(f'{n}: messages {[pkg + d.name for d in fd.message_type]}, expected {top_msgs}')
        if [pkg + e.name for e in fd.enum_type] != top_enums:
            self.report(f'{n}: enums {[pkg + e.name for e in fd.enum_type]}, expected {top_enums}')
        for name in sorted(set(msgs) - set(tf['messages'])):
            self.report(f'{n}: message {name} not in the table')
        for name in sorted(set(enums) - set(tf['enums'])):
            self.report(f'{n}: enum {name} not in the table')
        for name in tf['messages']:
            if name not in msgs:
                self.report(f'{n}: message {name} missing')
            else:
                self.check_message(self.t.messages[name], msgs[name])
        for name in tf['enums']:
            if name not in enums:
                self.report(f'{n}: enum {name} missing')
            else:
                self.check_enum(self.t.enums[name], enums[name])
        self.check_extensions(n, tf['extensions'], fd.extension)
        for name, d in msgs.items():
            if d.extension:
                self.report(f'{n}: message {name} declares extensions inside it')

    def type_of(self, fdp):
        if fdp.type in SCALARS:
            return SCALARS[fdp.type]
        name = fdp.type_name.lstrip('.')
        if fdp.type == F.TYPE_MESSAGE and name not in self.t.messages:
            return 'message:' + name
        if fdp.type == F.TYPE_ENUM and name not in self.t.enums:
            return 'enum:' + name
        return name

    def check_message(self, tm, d):
        where = f'{tm["file"]}: message {tm["name"]}'
        fields = list(d.field)
        names = [f.name for f in fields]
        expected = [f['name'] for f in tm['fields']]
        if names != expected:
            self.report(f'{where}: fields {names}, expected {expected}')
        by_name = {f.name: f for f in fields}
        for tf in tm['fields']:
            f = by_name.get(tf['name'])
            if f is None:
                continue
            fw = f'{where}: field {tf["name"]}'
            if f.number != tf['number']:
                self.report(f'{fw}: number {f.number}, expected {tf["number"]}')
            if LABELS[f.label] != tf['label']:
                self.report(f'{fw}: label {LABELS[f.label]}, expected {tf["label"]}')
            typ = self.type_of(f)
            if typ != tf['type']:
                self.report(f'{fw}: type {typ}, expected {tf["type"]}')
            default = f.default_value if f.HasField('default_value') else None
            if default != tf['default']:
                self.report(f'{fw}: default {default!r}, expected {tf["default"]!r}')
            oneof = d.oneof_decl[f.oneof_index].name if f.HasField('oneof_index') else None
            if oneof != tf['oneof']:
                self.report(f'{fw}: oneof {oneof!r}, expected {tf["oneof"]!r}')
            opts = raw_fields(f.options)
            hint = None
            if OPT_HINT in opts:
                number = signed32(opts.pop(OPT_HINT)[-1][1])
                hint = self.hint_names.get(number, str(number))
            if hint != tf['hint']:
                self.report(f'{fw}: hint {hint!r}, expected {tf["hint"]!r}')
            if f.options.packed:
                self.report(f'{fw}: declared packed')
            if f.options.HasField('deprecated'):
                self.report(f'{fw}: carries the deprecated option')
        ranges = [(r.start, r.end - 1) for r in d.extension_range]
        if ranges != tm['extensions']:
            self.report(f'{where}: extension ranges {ranges}, expected {tm["extensions"]}')
        reserved = []
        for r in d.reserved_range:
            reserved.extend(range(r.start, r.end))
        if reserved != tm['reserved'] or list(d.reserved_name):
            self.report(f'{where}: reserved {reserved} {list(d.reserved_name)}, expected {tm["reserved"]}')
        opts = raw_fields(d.options)
        got = {}
        # protoc marks the entry message of a map field with map_entry (option 7); the table
        # declares it through the map's own entry message.
        if d.options.map_entry:
            opts.pop(7, None)
        if OPT_APP in opts:
            got['app'] = str(signed32(opts.pop(OPT_APP)[-1][1]))
        if OPT_INI_SECTION in opts:
            got['ini_section'] = opts.pop(OPT_INI_SECTION)[-1][1].decode('utf-8')
        if got != tm['options']:
            self.report(f'{where}: options {got}, expected {tm["options"]}')
        if opts:
            self.report(f'{where}: further message options {sorted(opts)}')

    def check_enum(self, te, e):
        where = f'{te["file"]}: enum {te["name"]}'
        got = [(v.number, v.name) for v in e.value]
        expected = [(v['number'], v['name']) for v in te['values']]
        if got != expected:
            self.report(f'{where}: values {got}, expected {expected}')
        by_name = {v.name: v for v in e.value}
        for tv in te['values']:
            v = by_name.get(tv['name'])
            if v is None:
                continue
            opts = raw_fields(v.options)
            lex = opts.pop(OPT_LEX)[-1][1].decode('utf-8') if OPT_LEX in opts else None
            if lex != tv['lex']:
                self.report(f'{where}: value {tv["name"]}: lex {lex!r}, expected {tv["lex"]!r}')
            if OPT_FORBIDDEN in opts:
                self.report(f'{where}: value {tv["name"]} carries the forbidden option')
                opts.pop(OPT_FORBIDDEN)
            if opts:
                self.report(f'{where}: value {tv["name"]}: further options {sorted(opts)}')
        if raw_fields(e.options):
            self.report(f'{where}: carries enum options')

    def check_extensions(self, n, expected, got):
        got_list = [{'extendee': x.extendee.lstrip('.'), 'number': x.number, 'name': x.name,
                     'label': LABELS[x.label], 'type': self.type_of(x)} for x in got]
        # The table names an extension with its package; the descriptor holds the bare name.
        exp = [dict(x, name=x['name'].split('.')[-1]) for x in expected]
        if got_list != exp:
            self.report(f'{n}: extensions {got_list}, expected {exp}')


def main(argv):
    if len(argv) < 3:
        print(__doc__.strip(), file=sys.stderr)
        return 2
    fds = descriptor_pb2.FileDescriptorSet()
    with open(argv[1], 'rb') as f:
        fds.ParseFromString(f.read())
    problems = Checker(parse_table(argv[2:]), fds).run()
    for p in problems:
        print(p)
    return 1 if problems else 0


if __name__ == '__main__':
    sys.exit(main(sys.argv))
