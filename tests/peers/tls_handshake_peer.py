#!/usr/bin/env python3
"""The python side of the TLS start benchmark (bench/server_signature.cpp).

A TLS 1.2 server on loopback serving the central server's GOST certificate with the GOST suite,
as the stand-in central server does after SIGNATURE; every connection gets its handshake and is
closed once the client closes it. Python's own client handshake against the same server is the
benchmark's baseline.

  tls_handshake_peer.py PKI_DIR
      prints "PORT <n>", then for every line read from standard input:
        full      one handshake of a fresh python client session
        resumed   one handshake resuming the session of the previous one
      each answered with the seconds it took (TCP connected first; wrap and handshake timed);
      "error <text>" when it failed. Ends at the end of standard input.
"""

import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import c2s_channel  # noqa: E402

# Before ssl is imported: the GOST engine must be configured.
c2s_channel.engine_config()

import socket  # noqa: E402
import ssl  # noqa: E402
import threading  # noqa: E402
import time  # noqa: E402

CIPHERS = 'GOST2001-GOST89-GOST89'


def tls12(context):
    context.minimum_version = ssl.TLSVersion.TLSv1_2
    context.maximum_version = ssl.TLSVersion.TLSv1_2
    context.set_ciphers(CIPHERS)
    return context


def serve_one(context, sock):
    try:
        sock.settimeout(30)
        with context.wrap_socket(sock, server_side=True) as tls:
            while tls.recv(4096):
                pass
    except (OSError, ssl.SSLError):
        pass
    finally:
        sock.close()


def serve(context, listener):
    while True:
        sock, _ = listener.accept()
        threading.Thread(target=serve_one, args=(context, sock), daemon=True).start()


def main(pki):
    server = tls12(ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER))
    server.load_cert_chain(os.path.join(pki, 'central.crt'), os.path.join(pki, 'central.pem'))
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.bind(('127.0.0.1', 0))
    listener.listen(16)
    port = listener.getsockname()[1]
    threading.Thread(target=serve, args=(server, listener), daemon=True).start()

    # OpenSSL's client refuses a certificate without the TLS server purpose, and python cannot name
    # another: the chain is not validated, the certificate presented is compared with the trusted
    # one instead.
    client = tls12(ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT))
    client.check_hostname = False
    client.verify_mode = ssl.CERT_NONE
    with open(os.path.join(pki, 'central.crt')) as f:
        trusted = ssl.PEM_cert_to_DER_cert(f.read())
    print('PORT %d' % port, flush=True)
    session = None
    for line in sys.stdin:
        mode = line.strip()
        try:
            sock = socket.create_connection(('127.0.0.1', port))
            sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
            started = time.perf_counter()
            tls = client.wrap_socket(sock, session=session if mode == 'resumed' else None)
            if tls.getpeercert(binary_form=True) != trusted:
                raise ssl.SSLError('the server presented another certificate')
            took = time.perf_counter() - started
            session = tls.session
            tls.close()
            print('%.9f' % took, flush=True)
        except (OSError, ssl.SSLError) as e:
            print('error %s' % e, flush=True)
    return 0


if __name__ == '__main__':
    sys.exit(main(sys.argv[1]))
