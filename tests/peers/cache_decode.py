#!/usr/bin/env python3
"""Opens the agent's sealed state file on its own, without the agent's code.

Usage: cache_decode.py SCHEMA_PYTHON_DIR STORE [KEY_FILE]

The key file defaults to STORE + ".key". Prints the State in protobuf text format, or a line
starting with "error:" and exits 1 when the file cannot be opened.
"""
import re
import sys

from cryptography.hazmat.primitives.ciphers.aead import AESGCM

# The nonce of files sealed before every save carried its own.
FIXED_NONCE = bytes([0x5a, 0x1c, 0x93, 0x27, 0xe4, 0x6b, 0x0d, 0xb8, 0x71, 0xc2, 0x3f, 0x96])


# In the archive of the stored report queue: each report's run identifier (every report has one).
QUEUED_RUN_ID = re.compile(rb' 36 [0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12} ')


def queued_reports(archive):
    """The number of reports in the archive of the stored report queue."""
    return len(QUEUED_RUN_ID.findall(archive))


def decode(store_path, key_path):
    from google.protobuf import text_format
    import cache_pb2
    data = open(store_path, 'rb').read()
    key = open(key_path, 'rb').read()
    if len(key) != 32:
        raise ValueError('key file is not 32 bytes')
    container = cache_pb2.Container()
    container.ParseFromString(data)
    if not container.IsInitialized() or container.version != 1 or not container.HasField('metadata') \
            or not container.HasField('payload'):
        raise ValueError('bad container')
    metadata = cache_pb2.Metadata()
    metadata.ParseFromString(container.metadata)
    if metadata.version != 1:
        raise ValueError('bad metadata')
    nonce = metadata.nonce if metadata.HasField('nonce') else FIXED_NONCE
    plain = AESGCM(key).decrypt(nonce, container.payload, container.metadata)
    state = cache_pb2.State()
    state.ParseFromString(plain)
    if state.version != 1:
        raise ValueError('bad state version')
    return text_format.MessageToString(state)


def main(argv):
    if len(argv) not in (3, 4):
        print(__doc__, file=sys.stderr)
        return 2
    sys.path.insert(0, argv[1])
    key_path = argv[3] if len(argv) == 4 else argv[2] + '.key'
    try:
        sys.stdout.write(decode(argv[2], key_path))
    except Exception as e:  # noqa: BLE001 - every failure is one error line
        print(f'error: {type(e).__name__}: {e}')
        return 1
    return 0


if __name__ == '__main__':
    sys.exit(main(sys.argv))
