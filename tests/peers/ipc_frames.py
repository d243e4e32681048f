#!/usr/bin/env python3
"""Writes and reads the length-prefixed protobuf frames of the suite's local links.

  ipc_frames.py encode            write the fixed test frames (zl.Error messages) to stdout
  ipc_frames.py decode MESSAGE    read frames from stdin until EOF; one line per frame:
                                  <length> <md5 of the body> <one-line text of the message>
                                  (cut to 200 characters; "-" for bodies over 4 KiB); exits 1 on a bad frame

MESSAGE is a message name of the generated modules, e.g. error_pb2.Error. The generated
modules are found through PYTHONPATH.
"""
import hashlib
import importlib
import struct
import sys

from google.protobuf import text_format

MAX_MESSAGE_SIZE = 64 * 1024 * 1024


def encode():
    import error_pb2

    out = sys.stdout.buffer
    for code, what in ((7, "split"), (0, None), (125, "x" * 1000)):
        message = error_pb2.Error()
        message.code = code
        if what is not None:
            message.what = what
        body = message.SerializeToString()
        out.write(struct.pack("=I", len(body)) + body)
    out.flush()


def read_exact(stream, count):
    chunks = []
    while count:
        chunk = stream.read(count)
        if not chunk:
            return None
        chunks.append(chunk)
        count -= len(chunk)
    return b"".join(chunks)


def decode(name):
    module_name, class_name = name.split(".")
    message_class = getattr(importlib.import_module(module_name), class_name)
    stream = sys.stdin.buffer
    while True:
        header = stream.read(4)
        if not header:
            return 0
        if len(header) < 4:
            header += read_exact(stream, 4 - len(header)) or b""
        if len(header) != 4:
            print("bad: truncated header")
            return 1
        (length,) = struct.unpack("=I", header)
        if length == 0 or length > MAX_MESSAGE_SIZE:
            print("bad: length %d" % length)
            return 1
        body = read_exact(stream, length)
        if body is None:
            print("bad: truncated body")
            return 1
        message = message_class()
        message.ParseFromString(body)
        if not message.IsInitialized():
            print("bad: incomplete message")
            return 1
        text = "-"
        if length <= 4096:
            text = text_format.MessageToString(message, as_one_line=True)[:200]
        print(length, hashlib.md5(body).hexdigest(), text)
        sys.stdout.flush()


def main(argv):
    if len(argv) >= 2 and argv[1] == "encode":
        encode()
        return 0
    if len(argv) >= 3 and argv[1] == "decode":
        return decode(argv[2])
    sys.stderr.write(__doc__)
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv))
