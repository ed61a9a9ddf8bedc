#!/usr/bin/env python3
"""A reference for the TLS fingerprint: makes the ClientHello that Python's
ssl module sends for a context (through memory BIOs, nothing on the
network) and computes its fingerprint independently of the sensor's parser.

Prints three lines: the hello record in hex, the fingerprint text and its
MD5 in hex. With --server-name NAME the hello carries that SNI."""
import argparse
import hashlib
import ssl
import struct


def make_context():
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    context.check_hostname = False
    context.verify_mode = ssl.CERT_NONE
    return context


def client_hello(server_name):
    context = make_context()
    incoming, outgoing = ssl.MemoryBIO(), ssl.MemoryBIO()
    tls = context.wrap_bio(incoming, outgoing, server_hostname=server_name)
    try:
        tls.do_handshake()
    except ssl.SSLWantReadError:
        pass
    return outgoing.read()


def fingerprint(record):
    assert record[0] == 22
    length = struct.unpack(">H", record[3:5])[0]
    body = record[5:5 + length]
    assert body[0] == 1
    hello = body[4:4 + int.from_bytes(body[1:4], "big")]
    at = 0
    legacy = struct.unpack(">H", hello[at:at + 2])[0]
    at += 2 + 32
    at += 1 + hello[at]
    suites_length = struct.unpack(">H", hello[at:at + 2])[0]
    suites = [struct.unpack(">H", hello[at + 2 + i:at + 4 + i])[0] for i in range(0, suites_length, 2)]
    at += 2 + suites_length
    at += 1 + hello[at]
    extensions_length = struct.unpack(">H", hello[at:at + 2])[0]
    extensions = hello[at + 2:at + 2 + extensions_length]
    types, groups, formats = [], [], []
    at = 0
    while at + 4 <= len(extensions):
        kind, size = struct.unpack(">HH", extensions[at:at + 4])
        data = extensions[at + 4:at + 4 + size]
        types.append(kind)
        if kind == 10:
            count = struct.unpack(">H", data[:2])[0]
            groups = [struct.unpack(">H", data[2 + i:4 + i])[0] for i in range(0, count, 2)]
        elif kind == 11:
            formats = list(data[1:1 + data[0]])
        at += 4 + size
    parts = [str(legacy)] + ["-".join(str(v) for v in values) for values in (suites, types, groups, formats)]
    return ",".join(parts)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--server-name", default="reference.test")
    parser.add_argument("--connect", type=int, default=0,
                        help="also open a TLS connection with the same context to 127.0.0.1:PORT")
    args = parser.parse_args()
    if args.connect:
        import socket
        with socket.create_connection(("127.0.0.1", args.connect), timeout=5) as raw:
            try:
                with make_context().wrap_socket(raw, server_hostname=args.server_name) as tls:
                    tls.do_handshake()
            except (ssl.SSLError, OSError):
                pass
    record = client_hello(args.server_name)
    text = fingerprint(record)
    print(record.hex())
    print(text)
    print(hashlib.md5(text.encode()).hexdigest())


if __name__ == "__main__":
    main()
