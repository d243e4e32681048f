"""Shapes of an input, generated from its descriptor (a local link's message) or its grammar (a
server command line, a datagram): what a hostile peer sends.

Messages (fill_* take the message class and give a message of it):
  smallest  the tag and every other field that is not repeated at its smallest (a limit of 0:
            none, an empty filter: all)
  numbers   every field set once, each number at one extreme (0, -1, 2^63, 2^64-1, clamped to the
            field's type), enums at their last value, texts and bytes one byte, nested messages
            filled the same way down to MAX_DEPTH
  wide      the same, and then every repeated field at every depth filled with its smallest entries
            until the frame has the byte budget (shared out among the repeated fields)
  dense     the same with the whole budget in the one repeated field whose smallest entries cost
            the most once parsed (of the message type with the most fields, nested deepest)
  largest   numbers, with one text or bytes field (a repeated one first) grown to the budget
  deep      the deepest nesting the format allows along a field of a message type that holds
            itself again (the parser's 100 levels), else numbers
Server command lines (a keyword and its parameter texts):
  numbers   the four extremes as its parameters
  longest   one parameter making the line the longest the parser takes
  many      single-letter parameters up to the longest line
"""

import struct

from google.protobuf import descriptor as _descriptor

EXTREMES = {'0': 0, '-1': -1, '2^63': 1 << 63, '2^64-1': (1 << 64) - 1}
MAX_DEPTH = 4
# The depth of nested messages the agent's parser takes (protobuf's default recursion limit).
PARSER_DEPTH = 100
# The longest command line the agent's parser takes (cmd_parser::max_header_size).
MAX_COMMAND_LINE = 4 << 20

FD = _descriptor.FieldDescriptor
RANGES = {
    FD.TYPE_INT32: (-(1 << 31), (1 << 31) - 1), FD.TYPE_SINT32: (-(1 << 31), (1 << 31) - 1),
    FD.TYPE_SFIXED32: (-(1 << 31), (1 << 31) - 1), FD.TYPE_INT64: (-(1 << 63), (1 << 63) - 1),
    FD.TYPE_SINT64: (-(1 << 63), (1 << 63) - 1), FD.TYPE_SFIXED64: (-(1 << 63), (1 << 63) - 1),
    FD.TYPE_UINT32: (0, (1 << 32) - 1), FD.TYPE_FIXED32: (0, (1 << 32) - 1),
    FD.TYPE_UINT64: (0, (1 << 64) - 1), FD.TYPE_FIXED64: (0, (1 << 64) - 1),
}


def number_for(field, value):
    """The extreme as the field's type can hold it: wrapped into an unsigned type (-1 is its
    largest value), clamped for a signed one."""
    low, high = RANGES[field.type]
    if low == 0:
        return value % (high + 1)
    return max(low, min(high, value))


def scalar(field, value, smallest=False):
    if field.type == FD.TYPE_MESSAGE or field.type == FD.TYPE_GROUP:
        raise ValueError('not a scalar')
    if field.type == FD.TYPE_ENUM:
        values = field.enum_type.values
        return values[0].number if smallest or value == 0 else values[-1].number
    if field.type == FD.TYPE_BOOL:
        return not smallest and value != 0
    if field.type in (FD.TYPE_FLOAT, FD.TYPE_DOUBLE):
        return 0.0 if smallest else float(value if field.type == FD.TYPE_DOUBLE else min(value, 3e38))
    if field.type == FD.TYPE_STRING:
        return '' if smallest else 'x'
    if field.type == FD.TYPE_BYTES:
        return b'' if smallest else b'x'
    return 0 if smallest else number_for(field, value)


def _set(message, field, value):
    if field.label == FD.LABEL_REPEATED:
        getattr(message, field.name).append(value)
    else:
        setattr(message, field.name, value)


def fill_numbers(message, value, fixed=None, depth=0):
    """Every field of the message set once (fixed: message full names -> the message to use as it
    is, for the types whose content the sending peer owns)."""
    for field in message.DESCRIPTOR.fields:
        if field.type == FD.TYPE_MESSAGE:
            if depth >= MAX_DEPTH and field.label != FD.LABEL_REQUIRED:
                continue
            if field.label == FD.LABEL_REPEATED:
                target = getattr(message, field.name).add()
            else:
                target = getattr(message, field.name)
            name = field.message_type.full_name
            if fixed and name in fixed:
                target.CopyFrom(fixed[name])
            else:
                fill_numbers(target, value, fixed, depth + 1)
                target.SetInParent()
        else:
            _set(message, field, scalar(field, value))
    return message


def fill_smallest(message):
    """The smallest message of the type that is complete: its required fields at their smallest."""
    for field in message.DESCRIPTOR.fields:
        if field.label != FD.LABEL_REQUIRED:
            continue
        if field.type == FD.TYPE_MESSAGE:
            fill_smallest(getattr(message, field.name))
            getattr(message, field.name).SetInParent()
        else:
            setattr(message, field.name, scalar(field, 0, smallest=True))
    return message


def fill_present(message):
    """The message's own optional fields present at their smallest (numbers 0, empty texts, the
    smallest complete messages): what a reader that wants a field finds there."""
    for field in message.DESCRIPTOR.fields:
        if field.label != FD.LABEL_OPTIONAL or message.HasField(field.name):
            continue
        if field.type == FD.TYPE_MESSAGE:
            fill_smallest(getattr(message, field.name))
            getattr(message, field.name).SetInParent()
        else:
            setattr(message, field.name, scalar(field, 0, smallest=True))
    return message


def repeated_fields(message, path=()):
    """(path of (field, index) pairs to the holding message, field) for every repeated field of the
    filled message, at every depth."""
    out = []
    for field in message.DESCRIPTOR.fields:
        if field.label == FD.LABEL_REPEATED:
            out.append((path, field))
        if field.type == FD.TYPE_MESSAGE:
            values = getattr(message, field.name)
            items = list(values) if field.label == FD.LABEL_REPEATED else (
                [values] if message.HasField(field.name) else [])
            for index, item in enumerate(items[:1]):
                out += repeated_fields(item, path + ((field, index),))
    return out


def _holder(message, path):
    for field, index in path:
        value = getattr(message, field.name)
        message = value[index] if field.label == FD.LABEL_REPEATED else value
    return message


def fill_wide(message_class, budget, value=(1 << 64) - 1, fixed=None, deepest=False):
    """numbers, then every repeated field's smallest entries up to budget bytes in all; deepest:
    only those of the repeated field whose entries cost the most once parsed (the message type
    with the most fields, the most deeply nested of them)."""
    message = fill_numbers(message_class(), value, fixed)
    fields = [(p, f) for p, f in repeated_fields(message) if not (
        fixed and f.type == FD.TYPE_MESSAGE and f.message_type.full_name in fixed)]
    if deepest and fields:
        # The entries that cost the most once parsed: of the message type with the most fields.
        fields = [max(fields, key=lambda pf: (pf[1].type == FD.TYPE_MESSAGE, len(pf[1].message_type.fields)
                                              if pf[1].type == FD.TYPE_MESSAGE else 0, len(pf[0])))]
    room = budget - message.ByteSize()
    if not fields or room <= 0:
        return message
    share = room // len(fields)
    for path, field in fields:
        holder = _holder(message, path)
        values = getattr(holder, field.name)
        if field.type == FD.TYPE_MESSAGE:
            one = fill_smallest(values.add())
            cost = max(2, one.ByteSize() + 2)
            count = max(0, share // cost - 1)
            blob = one.SerializeToString()
            for _ in range(count):
                values.add().MergeFromString(blob)
        else:
            entry = scalar(field, 0, smallest=True)
            probe = type(holder)()
            getattr(probe, field.name).append(entry)
            cost = max(1, probe.ByteSize())
            values.extend([entry] * max(0, share // cost))
    # The entries' costs were estimates: the longest lists give back what passes the budget.
    for _ in range(16):
        over = message.ByteSize() - budget
        if over <= 0:
            break
        holder, field = max(((_holder(message, p), f) for p, f in fields),
                            key=lambda hf: len(getattr(hf[0], hf[1].name)))
        values = getattr(holder, field.name)
        if not len(values):
            break
        cost = values[-1].ByteSize() + 2 if field.type == FD.TYPE_MESSAGE else 2
        del values[max(0, len(values) - max(1, -(-over // cost))):]
    return message


def fill_largest(message_class, budget, value=(1 << 64) - 1, fixed=None):
    """numbers, with the first text or bytes field (a repeated one first) grown to the budget."""
    message = fill_numbers(message_class(), value, fixed)
    room = budget - message.ByteSize() - 16
    candidates = []

    def walk(m, depth):
        for field in m.DESCRIPTOR.fields:
            if field.type in (FD.TYPE_BYTES, FD.TYPE_STRING):
                candidates.append((field.label != FD.LABEL_REPEATED, depth, m, field))
            elif field.type == FD.TYPE_MESSAGE and not (fixed and field.message_type.full_name in fixed):
                values = getattr(m, field.name)
                if field.label == FD.LABEL_REPEATED:
                    if len(values):
                        walk(values[0], depth + 1)
                elif m.HasField(field.name):
                    walk(values, depth + 1)
    walk(message, 0)
    if candidates and room > 0:
        _, _, holder, field = sorted(candidates, key=lambda c: (c[0], c[1]))[0]
        big = ('x' * room) if field.type == FD.TYPE_STRING else (b'x' * room)
        if field.label == FD.LABEL_REPEATED:
            getattr(holder, field.name)[0] = big
        else:
            setattr(holder, field.name, big)
    return message


def _cycle(descriptor):
    """The fields to the first type that holds itself, and the fields of one turn of it."""
    names, fields = [], []

    def walk(d, depth):
        for field in d.fields:
            if field.type != FD.TYPE_MESSAGE:
                continue
            inner = field.message_type.full_name
            if inner in names + [d.full_name]:
                return names + [d.full_name], fields + [field]
            if depth < 8:
                names.append(d.full_name)
                fields.append(field)
                got = walk(field.message_type, depth + 1)
                if got:
                    return got
                names.pop()
                fields.pop()
        return None
    found = walk(descriptor, 0)
    if not found:
        return None
    types, path = found
    start = types.index(path[-1].message_type.full_name)
    return path[:start], path[start:]


def _step(node, field):
    value = getattr(node, field.name)
    node = value.add() if field.label == FD.LABEL_REPEATED else value
    node.SetInParent()
    return node


def fill_deep(message_class, value=(1 << 64) - 1, fixed=None):
    """Nesting as deep as the parser takes along a self-holding type, else numbers."""
    message = message_class()
    found = _cycle(message.DESCRIPTOR)
    if not found:
        return fill_numbers(message, value, fixed)
    prefix, cycle = found
    node, depth = message, 0
    for field in prefix:
        fill_smallest(node)
        node = _step(node, field)
        depth += 1
    while depth < PARSER_DEPTH - 1:
        for field in cycle:
            fill_smallest(node)
            node = _step(node, field)
            depth += 1
    fill_smallest(node)
    return message


def set_tag(message, tag_number):
    message.tag = tag_number
    return message


MESSAGE_SHAPES = {
    'smallest': lambda cls, budget, fixed: fill_present(fill_smallest(cls())),
    'numbers': lambda cls, budget, fixed: fill_numbers(cls(), (1 << 64) - 1, fixed),
    'zeros': lambda cls, budget, fixed: fill_numbers(cls(), 0, fixed),
    'minus-one': lambda cls, budget, fixed: fill_numbers(cls(), -1, fixed),
    '2^63': lambda cls, budget, fixed: fill_numbers(cls(), 1 << 63, fixed),
    'wide': lambda cls, budget, fixed: fill_wide(cls, budget, fixed=fixed),
    'dense': lambda cls, budget, fixed: fill_wide(cls, budget, fixed=fixed, deepest=True),
    'largest': lambda cls, budget, fixed: fill_largest(cls, budget, fixed=fixed),
    'deep': lambda cls, budget, fixed: fill_deep(cls, fixed=fixed),
}


def message_bytes(cls, tag_number, shape, budget, fixed=None):
    """The serialized message of that shape with the tag."""
    message = MESSAGE_SHAPES[shape](cls, budget, fixed)
    set_tag(message, tag_number)
    return message.SerializeToString()


def frame(body):
    return struct.pack('=I', len(body)) + body


def command_params(shape):
    """The parameters of a server command of that shape."""
    if shape == 'numbers':
        return ['0', '-1', str(1 << 63), str((1 << 64) - 1)]
    if shape == 'longest':
        return ['x' * (MAX_COMMAND_LINE - 256)]
    if shape == 'many':
        return ['x'] * ((MAX_COMMAND_LINE - 256) // 2)
    raise ValueError(shape)
