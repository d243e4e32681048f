#!/usr/bin/env python3
"""A peer of the text protocol layer's tests that switches to TLS mid-stream.

Listens on 127.0.0.1 at any free port and writes "port N" once it listens.
Serves one connection: sends "0 READY" (CR LF), reads numbered lines until
one whose keyword is STARTTLS, peeks at the bytes that follow that line
without taking them and writes "after <hex of the first 6>", wraps the socket
in TLS as a server (--cert, --key), writes "handshake done", sends "1 SECURE"
over TLS and then writes every line it reads as "tls <line>".  Every read
waits at most 10 seconds.
"""

import argparse
import socket
import ssl
import sys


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
    return data.rstrip(b"\r\n").decode("latin-1")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--cert", required=True)
    parser.add_argument("--key", required=True)
    args = parser.parse_args()
    server = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    server.bind(("127.0.0.1", 0))
    server.listen(1)
    server.settimeout(10)
    log("port %d" % server.getsockname()[1])
    conn, _ = server.accept()
    conn.settimeout(10)
    try:
        conn.sendall(b"0 READY\r\n")
        while True:
            line = read_line(conn)
            if line is None:
                log("closed before STARTTLS")
                return
            log("plain " + line)
            if line.split(" ")[1:2] == ["STARTTLS"]:
                break
        ahead = b""
        while len(ahead) < 6:
            ahead = conn.recv(6, socket.MSG_PEEK)
            if not ahead:
                log("closed before the handshake")
                return
        log("after " + ahead[:6].hex())
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(args.cert, args.key)
        conn = context.wrap_socket(conn, server_side=True)
        log("handshake done")
        conn.sendall(b"1 SECURE\r\n")
        while True:
            line = read_line(conn)
            if line is None:
                break
            log("tls " + line)
    except (OSError, ssl.SSLError) as error:
        log("error %s" % error)
    finally:
        log("closed")
        conn.close()


if __name__ == "__main__":
    main()
