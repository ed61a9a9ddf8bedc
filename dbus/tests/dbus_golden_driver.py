#!/usr/bin/python3
"""Drives a private dbus-daemon for the wire golden test (python3-dbus).

  capture WORK   starts the daemon and dbus-monitor --binary, sends a table
                 of calls, returns, errors and signals, and leaves
                 WORK/capture.bin (the monitor's bytes), WORK/values.json
                 (what was sent, in order) and WORK/sender (our unique name).
  compare WORK   checks WORK/ours.jsonl (one JSON text per captured message,
                 written by the C++ side) against WORK/values.json.
  replay WORK    starts the daemon, sends WORK/replay-*.bin through a raw
                 socket (SASL EXTERNAL, then the bytes as they are) to a
                 python3-dbus receiver and writes WORK/received.json.
"""

import json
import math
import os
import socket
import subprocess
import sys
import time

import dbus
import dbus.lowlevel

IFACE = "org.example.Golden"
DEVNULL = os.open(os.devnull, os.O_RDONLY)
PATH = "/org/example/Golden"


def cases():
    nested = dbus.Dictionary({"n": dbus.Int32(1), "s": dbus.String("x"), "l": dbus.Array(["a", "b"], signature="s")},
                             signature="sv")
    return [
        ("y", [dbus.Byte(255)]),
        ("b", [dbus.Boolean(True)]),
        ("n", [dbus.Int16(-32768)]),
        ("q", [dbus.UInt16(65535)]),
        ("i", [dbus.Int32(-2147483648)]),
        ("u", [dbus.UInt32(4294967295)]),
        ("x", [dbus.Int64(-2**63)]),
        ("t", [dbus.UInt64(2**64 - 1)]),
        ("d", [dbus.Double(3.25)]),
        ("s", [dbus.String("Grüße 日本 🎉 \"q\" \\ \t")]),
        ("o", [dbus.ObjectPath("/org/example/Obj_1")]),
        ("g", [dbus.Signature("a{sv}(ii)")]),
        ("v", [dbus.Int32(7, variant_level=1)]),
        ("v", [dbus.String("inner", variant_level=2)]),
        ("(i(sd))", [dbus.Struct((1, ("two", 3.5)), signature="i(sd)")]),
        ("a{sv}", [nested]),
        ("ay", [dbus.Array([], signature="y")]),
        ("ay", [dbus.ByteArray(bytes(i % 251 for i in range(65536)))]),
        ("ai", [dbus.Array(list(range(-8192, 8192)), signature="i")]),
        ("a(sa{sv})", [dbus.Array([("u1", {"k": dbus.UInt64(5, variant_level=1)}), ("u2", {})], signature="(sa{sv})")]),
        ("sba{ss}", [dbus.String("é"), dbus.Boolean(False), dbus.Dictionary({"a": "b", "ö": "日"}, signature="ss")]),
        ("ad", [dbus.Array([0.0, -1.5, 1e300], signature="d")]),
        # A descriptor travels beside the bytes; the body holds its index.
        ("hu", [dbus.types.UnixFd(DEVNULL), dbus.UInt32(7)]),
    ]


def to_json(value):
    if isinstance(value, dbus.types.UnixFd):
        return 0  # the one descriptor of its message
    if isinstance(value, dbus.Boolean):
        return bool(value)
    if isinstance(value, (dbus.Byte, dbus.Int16, dbus.UInt16, dbus.Int32, dbus.UInt32, dbus.Int64, dbus.UInt64)):
        return int(value)
    if isinstance(value, dbus.Double):
        return float(value)
    if isinstance(value, (bytes, bytearray)):
        return list(value)
    if isinstance(value, str):
        return str(value)
    if isinstance(value, dict):
        # The text form writes a dictionary as a list of one-entry objects.
        return [{str(k): to_json(v)} for k, v in value.items()]
    if isinstance(value, (list, tuple)):
        return [to_json(v) for v in value]
    if isinstance(value, (int, float)):
        return value
    raise TypeError(type(value))


def same(a, b):
    if isinstance(a, float) or isinstance(b, float):
        return isinstance(a, (int, float)) and isinstance(b, (int, float)) and math.isclose(a, b, rel_tol=1e-6)
    if isinstance(a, list) and isinstance(b, list):
        return len(a) == len(b) and all(same(x, y) for x, y in zip(a, b))
    if isinstance(a, dict) and isinstance(b, dict):
        return a.keys() == b.keys() and all(same(a[k], b[k]) for k in a)
    return type(a) == type(b) and a == b


def wait_for(condition, what, timeout=45.0):
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        if condition():
            return
        time.sleep(0.02)
    raise SystemExit("timed out waiting for " + what)


def start_daemon(work):
    socket_path = os.path.join(work, "bus")
    config = os.path.join(work, "bus.conf")
    with open(config, "w") as f:
        f.write(f"""<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:path={socket_path}</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow receive_sender="*" eavesdrop="true"/>
    <allow own="*"/>
    <allow user="*"/>
  </policy>
</busconfig>
""")
    # The socket's name appears at bind, before the daemon listens; the
    # address is printed once it listens.
    daemon = subprocess.Popen(["dbus-daemon", "--config-file=" + config, "--nofork", "--nosyslog", "--print-address=1"],
                              stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    if not daemon.stdout.readline():
        daemon.wait()
        raise SystemExit("dbus-daemon ended before it listened (status %s)" % daemon.returncode)
    daemon.stdout.close()
    return daemon, "unix:path=" + socket_path


def capture(work):
    daemon, address = start_daemon(work)
    capture_path = os.path.join(work, "capture.bin")
    out = open(capture_path, "wb")
    monitor = subprocess.Popen(["dbus-monitor", "--address", address, "--binary"], stdout=out,
                               stderr=subprocess.DEVNULL)
    try:
        bus = dbus.bus.BusConnection(address)
        me = bus.get_unique_name()
        service = dbus.bus.BusConnection(address)
        service_name = service.get_unique_name()

        def marker(member):
            bus.send_message(dbus.lowlevel.SignalMessage(PATH, IFACE, member))
            bus.flush()

        def monitor_saw(member):
            with open(capture_path, "rb") as f:
                return member.encode() in f.read()

        # The monitor is ready once it has seen a marker.
        def ready():
            marker("Ready")
            return monitor_saw("Ready")
        wait_for(ready, "dbus-monitor")
        log = []
        for index, (signature, values) in enumerate(cases()):
            call = dbus.lowlevel.MethodCallMessage(me, PATH, IFACE, "Case%d" % index)
            call.set_no_reply(True)
            call.append(*values, signature=signature)
            # Replies go from the service to calls the bus saw it receive.
            asks = []
            for ask in ("Ask%d" % index, "AskError%d" % index):
                reply_to = dbus.lowlevel.MethodCallMessage(service_name, PATH, IFACE, ask)
                bus.send_message(reply_to)
                asks.append(reply_to)
            ret = dbus.lowlevel.MethodReturnMessage(asks[0])
            ret.set_destination(me)
            ret.append(*values, signature=signature)
            err = dbus.lowlevel.ErrorMessage(asks[1], "org.example.Error.Case%d" % index, None)
            err.set_destination(me)
            err.append(*values, signature=signature)
            sig = dbus.lowlevel.SignalMessage(PATH, IFACE, "Signal%d" % index)
            sig.append(*values, signature=signature)
            keys = ("Case%d" % index, "return:%d" % asks[0].get_serial(), "org.example.Error.Case%d" % index,
                    "Signal%d" % index)
            for message, sender, key in zip((call, ret, err, sig), (bus, service, service, bus), keys):
                if sender is service:
                    bus.flush()
                sender.send_message(message)
                sender.flush()
                log.append({"key": key, "signature": signature, "values": [to_json(v) for v in values]})
        bus.flush()
        marker("Done")
        wait_for(lambda: monitor_saw("Done"), "the last message at the monitor")
        with open(os.path.join(work, "values.json"), "w") as f:
            json.dump(log, f)
        with open(os.path.join(work, "sender"), "w") as f:
            f.write(me + "\n" + service_name + "\n")
    finally:
        monitor.terminate()
        monitor.wait()
        out.close()
        daemon.terminate()
        daemon.wait()


def compare(work):
    with open(os.path.join(work, "values.json")) as f:
        expected = json.load(f)
    with open(os.path.join(work, "ours.jsonl"), encoding="utf-8") as f:
        ours = {}
        for line in f:
            if line.strip():
                key, _, text = line.rstrip("\n").partition("\t")
                ours[key] = json.loads(text)
    if len(ours) != len(expected):
        raise SystemExit("%d messages parsed, %d sent" % (len(ours), len(expected)))
    bad = 0
    for sent in expected:
        mine = ours.get(sent["key"])
        if mine is None or not same(mine, sent["values"]):
            bad += 1
            print("%s (%s): ours %s, sent %s" % (sent["key"], sent["signature"], json.dumps(mine)[:200],
                                               json.dumps(sent["values"])[:200]))
    if bad:
        raise SystemExit("%d messages differ" % bad)
    print("%d messages match" % len(ours))


def sasl_connect(path):
    s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    s.connect(path)
    s.sendall(b"\0AUTH EXTERNAL " + str(os.getuid()).encode().hex().encode() + b"\r\n")
    reply = b""
    while not reply.endswith(b"\r\n"):
        reply += s.recv(4096)
    if not reply.startswith(b"OK "):
        raise SystemExit("SASL refused: %r" % reply)
    s.sendall(b"BEGIN\r\n")
    return s


def replay(work):
    from dbus.mainloop.glib import DBusGMainLoop
    from gi.repository import GLib

    daemon, address = start_daemon(work)
    try:
        DBusGMainLoop(set_as_default=True)
        receiver = dbus.bus.BusConnection(address)
        receiver.request_name("org.example.Receiver")
        received = []

        def on_message(_conn, message):
            if message.get_interface() == IFACE:
                received.append({"member": message.get_member(), "signature": message.get_signature(),
                                 "values": [to_json(v) for v in message.get_args_list(byte_arrays=False)]})
            return dbus.lowlevel.HANDLER_RESULT_NOT_YET_HANDLED

        receiver.add_message_filter(on_message)
        receiver.add_match_string("type='signal',interface='%s'" % IFACE)
        receiver.add_match_string("type='method_call',interface='%s'" % IFACE)
        files = sorted(f for f in os.listdir(work) if f.startswith("replay-") and f.endswith(".bin"))
        raw = sasl_connect(address[len("unix:path="):])
        for name in files:
            with open(os.path.join(work, name), "rb") as f:
                raw.sendall(f.read())
        loop = GLib.MainLoop()
        end = time.monotonic() + 45

        def check():
            if len(received) >= len(files) - 1 or time.monotonic() > end:
                loop.quit()
                return False
            return True
        GLib.timeout_add(20, check)
        loop.run()
        raw.close()
        with open(os.path.join(work, "received.json"), "w") as f:
            json.dump(received, f)
        table = cases()
        expected = len(files) - 1  # all but the Hello
        if len(received) != expected:
            raise SystemExit("%d of %d messages arrived" % (len(received), expected))
        for message in received:
            index = int(message["member"][len("Signal"):])
            signature, values = table[index]
            if message["signature"] != signature or not same(message["values"], [to_json(v) for v in values]):
                raise SystemExit("%s arrived as %s" % (message["member"], json.dumps(message)[:300]))
        print("%d messages read back" % len(received))
    finally:
        daemon.terminate()
        daemon.wait()


if __name__ == "__main__":
    {"capture": capture, "compare": compare, "replay": replay}[sys.argv[1]](sys.argv[2])
