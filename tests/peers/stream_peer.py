#!/usr/bin/env python3
"""A TCP server peer for the connection-layer tests.

Listens on --host (127.0.0.1) at --port (0: any free port) and writes
"port N" to standard output once it listens.  Every accepted connection is
served in its own thread, by mode:

  silent  reads and discards everything, never writes;
  hello   writes "hello\\n" at once, then reads and discards;
  tls     reads one plain line, wraps the socket in TLS as a server (--cert,
          --key), writes "plain <line>\\n" over TLS and answers every line
          read over TLS with "tls <line>\\n".

Each connection's end is logged as "closed". Runs until it is terminated.
"""

import argparse
import socket
import ssl
import sys
import threading


def log(text):
    sys.stdout.write(text + "\n")
    sys.stdout.flush()


def read_line(conn):
    data = b""
    while not data.endswith(b"\n"):
        piece = conn.recv(1)
        if not piece:
            return None
        data += piece
    return data


def serve(conn, args):
    try:
        if args.mode == "hello":
            conn.sendall(b"hello\n")
        if args.mode == "tls":
            line = read_line(conn)
            if line is None:
                return
            context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
            context.load_cert_chain(args.cert, args.key)
            conn = context.wrap_socket(conn, server_side=True)
            log("handshake done")
            conn.sendall(b"plain " + line)
            while True:
                line = read_line(conn)
                if line is None:
                    return
                conn.sendall(b"tls " + line)
        while conn.recv(4096):
            pass
    except (OSError, ssl.SSLError) as error:
        log("error %s" % error)
    finally:
        log("closed")
        conn.close()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--host", default="127.0.0.1")
    parser.add_argument("--port", type=int, default=0)
    parser.add_argument("--mode", choices=["silent", "hello", "tls"], default="silent")
    parser.add_argument("--cert")
    parser.add_argument("--key")
    args = parser.parse_args()
    family = socket.AF_INET6 if ":" in args.host else socket.AF_INET
    server = socket.socket(family, socket.SOCK_STREAM)
    server.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    server.bind((args.host, args.port))
    server.listen(8)
    log("port %d" % server.getsockname()[1])
    while True:
        conn, _ = server.accept()
        threading.Thread(target=serve, args=(conn, args), daemon=True).start()


if __name__ == "__main__":
    main()
