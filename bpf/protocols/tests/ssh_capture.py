#!/usr/bin/env python3
"""Captures a real SSH client's identification line and KEXINIT on loopback
and makes keys with ssh-keygen; prints one `name value` line each, with
the expected HASSH and fingerprints computed here, independently of the
sensor's parser. Usage: ssh_capture.py <work folder>"""

import base64
import hashlib
import os
import socket
import struct
import subprocess
import sys

SERVER_LINE = b"SSH-2.0-SarnelCapture_1.0"


def read_exact(conn, size):
    data = b""
    while len(data) < size:
        chunk = conn.recv(size - len(data))
        if not chunk:
            raise EOFError("client closed after %d of %d bytes" % (len(data), size))
        data += chunk
    return data


def capture():
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.bind(("127.0.0.1", 0))
    listener.listen(1)
    listener.settimeout(20)
    port = listener.getsockname()[1]
    client = subprocess.Popen(
        ["ssh", "-F", "/dev/null", "-o", "BatchMode=yes", "-o", "StrictHostKeyChecking=no",
         "-o", "UserKnownHostsFile=/dev/null", "-o", "ConnectTimeout=10", "-p", str(port), "tester@127.0.0.1",
         "true"],
        stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        conn, _ = listener.accept()
        conn.settimeout(20)
        conn.sendall(SERVER_LINE + b"\r\n")
        line = b""
        while not line.endswith(b"\n"):
            line += read_exact(conn, 1)
        length = struct.unpack(">I", read_exact(conn, 4))[0]
        packet = struct.pack(">I", length) + read_exact(conn, length)
        conn.close()
    finally:
        client.kill()
        client.wait()
        listener.close()
    return line.rstrip(b"\r\n"), packet


def hassh(packet):
    at = 4 + 1 + 1 + 16
    lists = []
    for _ in range(7):
        size = struct.unpack(">I", packet[at:at + 4])[0]
        lists.append(packet[at + 4:at + 4 + size])
        at += 4 + size
    text = b";".join([lists[0], lists[2], lists[4], lists[6]])
    return hashlib.md5(text).hexdigest()


def keys(folder):
    for kind, bits in (("ed25519", None), ("ecdsa", "256"), ("rsa", "2048")):
        path = os.path.join(folder, "id_" + kind)
        command = ["ssh-keygen", "-q", "-t", kind, "-N", "", "-C", "sarnel-test", "-f", path]
        if bits:
            command += ["-b", bits]
        subprocess.run(command, check=True, stdout=subprocess.DEVNULL)
        blob = base64.b64decode(open(path + ".pub").read().split()[1])
        listed = subprocess.run(["ssh-keygen", "-lf", path + ".pub"], check=True, capture_output=True,
                                text=True).stdout.split()[1]
        yield kind, blob, listed


def main():
    folder = sys.argv[1]
    server = SERVER_LINE
    client, packet = capture()
    print("server", server.hex())
    print("client", client.hex())
    print("kexinit", packet.hex())
    print("hassh", hassh(packet))
    for kind, blob, listed in keys(folder):
        print("key_" + kind, blob.hex())
        print("fp_" + kind, listed)


if __name__ == "__main__":
    main()
