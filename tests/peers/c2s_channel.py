#!/usr/bin/env python3
"""The channel transforms of the agent protocol on the central server's side: the zlib stream
(one stream per direction, a sync flush after every send), the GOST 28147-89 stream cipher
(libcrypto and its GOST engine through ctypes) and TLS over the same socket (python's ssl).

OpenSSL reads its configuration once, when python's ssl module is first imported: call
engine_config() before that import so that the GOST engine serves both TLS and the cipher.
"""

import ctypes
import os
import re
import subprocess
import tempfile
import zlib

_CONFIG = """openssl_conf = openssl_init
[openssl_init]
engines = engine_section
[engine_section]
gost = gost_section
[gost_section]
engine_id = gost
dynamic_path = %s
default_algorithms = ALL
"""


def engines_dir():
    out = subprocess.run(['openssl', 'version', '-e'], capture_output=True, text=True).stdout
    match = re.search(r'ENGINESDIR: "([^"]*)"', out)
    return match.group(1) if match else '/usr/lib/x86_64-linux-gnu/engines-3'


def engine_config():
    """Points OPENSSL_CONF at a configuration that loads the GOST engine (written once into a
    temporary file) unless the environment already names one. Returns the path."""
    path = os.environ.get('OPENSSL_CONF')
    if path and os.path.exists(path):
        return path
    handle, path = tempfile.mkstemp(prefix='gost-', suffix='.cnf')
    with os.fdopen(handle, 'w') as f:
        f.write(_CONFIG % os.path.join(engines_dir(), 'gost.so'))
    os.environ['OPENSSL_CONF'] = path
    return path


class Zlib:
    """The zlib stream of one direction pair: compress() gives the bytes of one batch ending on a
    sync-flush boundary; decompress() takes received bytes in any pieces."""

    def __init__(self, level=8):
        self._out = zlib.compressobj(level, zlib.DEFLATED, 15, 7)
        self._in = zlib.decompressobj()

    def compress(self, data):
        return self._out.compress(data) + self._out.flush(zlib.Z_SYNC_FLUSH)

    def decompress(self, data):
        return self._in.decompress(data)


class _Crypto:
    """libcrypto with the GOST engine, loaded once."""
    _lib = None

    @classmethod
    def get(cls):
        if cls._lib is None:
            cls._lib = cls()
        return cls._lib

    def __init__(self):
        lc = ctypes.CDLL('libcrypto.so.3')
        vp = ctypes.c_void_p
        lc.OPENSSL_init_crypto.argtypes = [ctypes.c_uint64, vp]
        lc.OPENSSL_init_crypto(0x40, None)  # OPENSSL_INIT_LOAD_CONFIG
        lc.ENGINE_by_id.restype = vp
        lc.ENGINE_by_id.argtypes = [ctypes.c_char_p]
        lc.ENGINE_init.argtypes = [vp]
        lc.EVP_get_cipherbyname.restype = vp
        lc.EVP_get_cipherbyname.argtypes = [ctypes.c_char_p]
        lc.EVP_get_digestbyname.restype = vp
        lc.EVP_get_digestbyname.argtypes = [ctypes.c_char_p]
        lc.EVP_Digest.argtypes = [ctypes.c_char_p, ctypes.c_size_t, ctypes.c_char_p, ctypes.POINTER(ctypes.c_uint),
                                  vp, vp]
        lc.EVP_CIPHER_CTX_new.restype = vp
        lc.EVP_CIPHER_CTX_free.argtypes = [vp]
        lc.EVP_CIPHER_CTX_set_padding.argtypes = [vp, ctypes.c_int]
        lc.EVP_CipherInit_ex.argtypes = [vp, vp, vp, ctypes.c_char_p, ctypes.c_char_p, ctypes.c_int]
        lc.EVP_CipherUpdate.argtypes = [vp, ctypes.c_char_p, ctypes.POINTER(ctypes.c_int), ctypes.c_char_p,
                                        ctypes.c_int]
        self.lc = lc
        self.engine = lc.ENGINE_by_id(b'gost')
        if not self.engine or lc.ENGINE_init(self.engine) != 1:
            raise RuntimeError('the GOST engine does not load')
        self.stream = lc.EVP_get_cipherbyname(b'gost89')
        self.block = lc.EVP_get_cipherbyname(b'gost89-cbc')
        self.digest = lc.EVP_get_digestbyname(b'md_gost94')
        if not (self.stream and self.block and self.digest):
            raise RuntimeError('the GOST engine gives no gost89 / md_gost94')

    def md_gost94(self, data):
        out = ctypes.create_string_buffer(32)
        size = ctypes.c_uint()
        if self.lc.EVP_Digest(data, len(data), out, ctypes.byref(size), self.digest, self.engine) != 1:
            raise RuntimeError('GOST digest failed')
        return out.raw[:size.value]

    def context(self, cipher, key, iv, encrypt):
        ctx = self.lc.EVP_CIPHER_CTX_new()
        if self.lc.EVP_CipherInit_ex(ctx, cipher, self.engine, key, iv, 1 if encrypt else 0) != 1:
            self.lc.EVP_CIPHER_CTX_free(ctx)
            raise RuntimeError('GOST cipher set-up failed')
        self.lc.EVP_CIPHER_CTX_set_padding(ctx, 0)
        return ctx

    def update(self, ctx, data):
        out = ctypes.create_string_buffer(len(data) + 16)
        size = ctypes.c_int()
        if data and self.lc.EVP_CipherUpdate(ctx, out, ctypes.byref(size), data, len(data)) != 1:
            raise RuntimeError('GOST cipher failed')
        return out.raw[:size.value]


def gost_key(password):
    """The cipher key of a connection: the GOST R 34.11-94 digest of the password bytes."""
    if isinstance(password, str):
        password = password.encode('utf-8')
    return _Crypto.get().md_gost94(password)


def turned_iv(key, iv0, iv1):
    """The stream's start value: the two transmitted words (little-endian, word 0 first)
    enciphered by one raw block under the key."""
    crypto = _Crypto.get()
    ctx = crypto.context(crypto.block, key, b'\0' * 8, True)
    try:
        return crypto.update(ctx, iv0.to_bytes(4, 'little') + iv1.to_bytes(4, 'little'))
    finally:
        crypto.lc.EVP_CIPHER_CTX_free(ctx)


class GostStream:
    """One direction of the GOST stream: transform() enciphers (or deciphers) bytes in any pieces
    as one continuous stream. The connection's stream turns its two start words by one raw block;
    a password sealed below 3.1 starts from its words as they are (turned False)."""

    def __init__(self, password, iv0, iv1, encrypt, turned=True):
        crypto = _Crypto.get()
        key = gost_key(password)
        plain_iv = iv0.to_bytes(4, 'little') + iv1.to_bytes(4, 'little')
        self.key, self.iv = key, turned_iv(key, iv0, iv1) if turned else plain_iv
        self._ctx = crypto.context(crypto.stream, key, self.iv, encrypt)

    def transform(self, data):
        return _Crypto.get().update(self._ctx, data)

    def __del__(self):
        ctx, self._ctx = getattr(self, '_ctx', None), None
        if ctx and _Crypto._lib:
            _Crypto._lib.lc.EVP_CIPHER_CTX_free(ctx)
