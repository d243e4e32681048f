"""The suite's generated schema modules for the Python stand-ins and tests.

The build generates one *_pb2 module per schema file into <build>/schemas/python. This module
finds that folder (AGENT_SCHEMA_PYTHON_DIR, else AGENT_BINARY_DIR/schemas/python), imports every
generated module, so that all extensions are registered as they are in the agent, and hands out
message classes by their full names ("zl.Error", "qx.ServerMessage", "ov.ClientMessage").
"""

import glob
import importlib
import os
import sys
import threading

from google.protobuf import descriptor_pool
from google.protobuf.message import DecodeError
from google.protobuf import symbol_database

# The whole table once loaded, else None. Threads of one program (a stand-in's reader, the test's
# own wait) may ask at the same time: one loads under the lock and publishes the table only whole.
_modules = None
_load_lock = threading.Lock()


def python_dir():
    path = os.environ.get('AGENT_SCHEMA_PYTHON_DIR')
    if not path:
        binary_dir = os.environ.get('AGENT_BINARY_DIR')
        if not binary_dir:
            raise RuntimeError('set AGENT_SCHEMA_PYTHON_DIR or AGENT_BINARY_DIR')
        path = os.path.join(binary_dir, 'schemas', 'python')
    if not os.path.isdir(path):
        raise RuntimeError(f'no generated schema modules in {path}')
    return path


def load():
    """Imports every generated module once; returns them by module name ("error_pb2", ...)."""
    global _modules
    with _load_lock:
        if _modules is None:
            path = python_dir()
            if path not in sys.path:
                sys.path.insert(0, path)
            modules = {}
            for file in sorted(glob.glob(os.path.join(path, '*_pb2.py'))):
                name = os.path.splitext(os.path.basename(file))[0]
                modules[name] = importlib.import_module(name)
            _modules = modules
        return _modules


def message_class(full_name):
    """The generated class of a message, by its full name."""
    load()
    return symbol_database.Default().GetSymbol(full_name)


def parse(full_name, data):
    """Parses bytes as the message full_name and checks its required fields at every depth, as
    the agent's full parse does (the Python runtime's own parse does not check them)."""
    msg = message_class(full_name)()
    msg.ParseFromString(data)
    missing = msg.FindInitializationErrors()
    if missing:
        raise DecodeError(f'{full_name} is missing required fields: {", ".join(missing)}')
    return msg


def extension(full_name):
    """The field descriptor of an extension, by its full name ("zl.vr_info")."""
    load()
    return descriptor_pool.Default().FindExtensionByName(full_name)


def enum_lex(enum_full_name, number):
    """The lexical text of an enum value: its lex option, else its name; the number when undeclared."""
    mods = load()
    enum = descriptor_pool.Default().FindEnumTypeByName(enum_full_name)
    value = enum.values_by_number.get(number)
    if value is None:
        return str(number)
    options = value.GetOptions()
    lex = mods['annotation_pb2'].lex
    return options.Extensions[lex] if options.HasExtension(lex) else value.name
