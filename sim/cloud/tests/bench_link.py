"""Events per second through the stand-in's link: a sender on one TLS
connection keeps a window of unacknowledged event frames (the sensor keeps
600) and the stand-in receives, stores and acknowledges them. It prints the
stand-in's own figures (received, acknowledged, stored and their rate, from
its stats command), the acknowledgements the sender saw, and the lines in
events.jsonl.

    python3 -m sim.cloud.tests.bench_link [--events N] [--window W] [--decoder process|inline] [--decoders N]
        [--link-cpu C --decoder-cpus C,C,...]
    python3 -m sim.cloud.tests.bench_link --events 3000 --check   (CTest's smoke run)
    python3 -m sim.cloud.tests.bench_link --manifest M --sample RECORD   (a real event)

--decoder process has the stand-in decode in a second process, so that its
own only receives, stores and acknowledges; inline (the default, as in
make run) does it all in one. The figures give each process's CPU time.

--decoders N has N decoder processes take the batches in turn (as make
run's runner does). --link-cpu and --decoder-cpus place the stand-in's own
process on one CPU and its decoders on others once they run, so that the
figures are those of the link's process on one core.

--check fails unless every event was received, acknowledged and stored
once, decoded, with nothing else wrong; it times nothing.
"""

import argparse
import fcntl
import json
import os
import queue
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import time

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__)))))
sys.path.insert(0, ROOT)

from sim.cloud import codec  # noqa: E402
from sim.cloud.tests import support  # noqa: E402

PROBE_ID = 0x31000001
SKIP = 77


def probe_message(manifest):
    # About the size of a small process event: text, tags, every scalar kind.
    return manifest.encode("Probe", {
        "Count": 150, "Name": "/usr/bin/true mk-17-3 --a-few-arguments of-a-command-line",
        "Tags": [0x1800000003A2, 0x180000000761], "Word": 0xDEADBEEF, "Wide": 0x0123456789ABCDEF,
        "Blob": "00112233445566778899aabbccddeeff", "Short": 7, "Time": 133500000000000000})


class Cloud:
    """The stand-in on stdio; its event notifications are counted unparsed,
    so that reading them never holds the stand-in back."""

    def __init__(self, folder, manifest_path, decoder="inline", decoders=1):
        self.data = os.path.join(folder, "data")
        command = [sys.executable, "-m", "sim.cloud", "serve", "--control", "stdio", "--pki", support.PKI,
                   "--listener", "name=a,chain=leaf1+ca1", "--data", self.data, "--manifest", manifest_path]
        if decoder == "process":
            command += ["--decoder", "--decoders", str(decoders)]
        self.process = subprocess.Popen(command, cwd=ROOT, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                        env=dict(os.environ, PYTHONDONTWRITEBYTECODE="1"))
        try:
            # A roomier pipe (F_SETPIPE_SZ): a reader a moment late never
            # stalls the stand-in's flush.
            fcntl.fcntl(self.process.stdout.fileno(), 1031, 1 << 20)
        except OSError:
            pass
        self.notified = 0
        self.others = queue.Queue()
        threading.Thread(target=self._read, daemon=True).start()
        ready = self.wait_for("ready", 20)
        self.port = ready["ports"]["a"]

    def _read(self):
        for line in self.process.stdout:
            if line.startswith(b'{"event": "event"'):
                self.notified += 1
            else:
                self.others.put(json.loads(line))
        self.others.put(None)

    def wait_for(self, name, timeout=support.TIMEOUT, **match):
        deadline = time.monotonic() + timeout
        while True:
            try:
                note = self.others.get(timeout=max(0.0, deadline - time.monotonic()))
            except queue.Empty:
                raise AssertionError("no %s notification within %s s" % (name, timeout)) from None
            if note is None:
                raise AssertionError("the stand-in ended")
            if note["event"] == "protocol_error":
                raise AssertionError("protocol error: %s" % note["reason"])
            if note["event"] == name and all(note.get(k) == v for k, v in match.items()):
                return note

    def children(self):
        """The stand-in's child processes (its decoders), by /proc."""
        pids = []
        try:
            for task in os.listdir("/proc/%d/task" % self.process.pid):
                with open("/proc/%d/task/%s/children" % (self.process.pid, task), encoding="ascii") as f:
                    pids += [int(pid) for pid in f.read().split()]
        except OSError:
            pass
        return pids

    def place(self, link_cpu, decoder_cpus, decoders):
        """The stand-in's process on link_cpu, its decoders on decoder_cpus
        (in turn); waits for the decoders to run."""
        deadline = time.monotonic() + 20
        children = self.children()
        while len(children) < decoders:
            if time.monotonic() > deadline:
                raise AssertionError("%d of %d decoder processes ran" % (len(children), decoders))
            time.sleep(0.01)
            children = self.children()
        for index, child in enumerate(children):
            os.sched_setaffinity(child, {decoder_cpus[index % len(decoder_cpus)]})
        for task in os.listdir("/proc/%d/task" % self.process.pid):
            os.sched_setaffinity(int(task), {link_cpu})

    def cpu_seconds(self):
        """User and system CPU time of the stand-in so far (Linux /proc)."""
        try:
            with open("/proc/%d/stat" % self.process.pid, encoding="ascii") as f:
                fields = f.read().rsplit(")", 1)[1].split()
        except OSError:
            return None
        return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")

    def stats(self):
        self.process.stdin.write(b'{"command": "stats", "id": "stats"}\n')
        self.process.stdin.flush()
        return self.wait_for("result", id="stats")

    def close(self):
        self.process.stdin.close()
        try:
            self.process.wait(10)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()


def run(count, window, manifest_path=None, sample=None, decoder="inline", decoders=1, placement=None):
    """The probe event of the tests' manifest, or the stored record sample
    encoded with manifest_path (a configuration's real events)."""
    folder = tempfile.mkdtemp(prefix="standin-bench-")
    try:
        if sample is None:
            manifest_path = support.write_manifest(folder)
            manifest = codec.Manifest.load(manifest_path)
            event_id, message = PROBE_ID, probe_message(manifest)
        else:
            manifest = codec.Manifest.load(manifest_path)
            event_id = manifest.event(sample["event"])["id"]
            message = manifest.encode(event_id, sample["fields"])
        cloud = Cloud(folder, manifest_path, decoder, decoders)
        try:
            return drive(cloud, count, window, event_id, message, sample["fields"] if sample else None,
                         placement and (lambda: cloud.place(placement[0], placement[1], decoders)))
        finally:
            cloud.close()
    finally:
        shutil.rmtree(folder, True)


def drive(cloud, count, window, event_id, message, expected, place=None):
    client = support.Client(cloud.port)
    # As the sensor's link: its sends are never held back for the peer's TCP ack.
    client.sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    word, _version, _frame = client.handshake()
    if word != 0x8F02:
        raise AssertionError("handshake answered %04X" % word)
    if place is not None:
        place()
    # One thread: an ssl socket is not to be read and written at once.
    acked = 0
    acked_ids = set()
    header = support.frame_header(3, 1, 20 + len(message))
    tail = event_id.to_bytes(4, "big") + message
    sent = 0
    buffer = b""
    client.sock.settimeout(60)
    decoder_started = cloud.stats().get("decoder_cpu_seconds")
    cpu_started = cloud.cpu_seconds()
    sender_started = time.process_time()
    started = time.monotonic()
    while acked < count:
        room = min(window - (sent - acked), count - sent, 64)
        if room > 0:
            client.send(b"".join(header + txid.to_bytes(8, "big") + tail
                                 for txid in range(sent + 1, sent + room + 1)))
            sent += room
            if sent - acked < window and sent < count:
                continue
        chunk = client.sock.recv(1 << 18)
        if not chunk:
            raise AssertionError("the stand-in closed the connection after %d acks" % acked)
        buffer += chunk
        whole = len(buffer) - len(buffer) % 16
        for at in range(0, whole, 16):
            if buffer[at:at + 8] != b"\x8f\x04\x00\x01\x00\x00\x00\x10":
                raise AssertionError("not an ack: %s" % buffer[at:at + 16].hex())
            acked_ids.add(int.from_bytes(buffer[at + 8:at + 16], "big"))
        acked += whole // 16
        buffer = buffer[whole:]
    acked_at = time.monotonic()
    sender_cpu = time.process_time() - sender_started
    cpu = cloud.cpu_seconds()
    cpu = cpu - cpu_started if cpu is not None and cpu_started is not None else None
    stats_at_end = cloud.stats()
    client.close()
    cloud.wait_for("link_closed")
    stats = cloud.stats()
    decoder_cpu = stats_at_end.get("decoder_cpu_seconds")
    if decoder_cpu is not None and decoder_started is not None:
        decoder_cpu -= decoder_started
    with open(os.path.join(cloud.data, "events.jsonl"), encoding="utf-8") as f:
        records = [json.loads(line) for line in f]
    return {"count": count, "window": window, "seconds": acked_at - started, "acked": acked,
            "acked_ids": len(acked_ids), "stats": stats, "records": records, "notified": cloud.notified, "cpu": cpu, "sender_cpu": sender_cpu,
            "decoder_cpu": decoder_cpu,
            "expected": expected or {"Count": 150}, "bytes": len(message)}


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--events", type=int, default=200000)
    parser.add_argument("--window", type=int, default=600, help="unacknowledged frames the sender allows")
    parser.add_argument("--check", action="store_true", help="fail unless every event got through exactly once")
    parser.add_argument("--decoder", choices=["process", "inline"], default="inline",
                        help="where the stand-in decodes: its own process (default, as make run) or a second one")
    parser.add_argument("--decoders", type=int, default=1, help="with --decoder process: how many decoder processes")
    parser.add_argument("--link-cpu", type=int, help="with --decoder process: the CPU of the stand-in's own process")
    parser.add_argument("--decoder-cpus", help="with --link-cpu: the decoders' CPUs (C,C,...), taken in turn")
    parser.add_argument("--manifest", help="a configuration's manifest (build/core/config/configzero.manifest.json)")
    parser.add_argument("--sample", help="with --manifest: a file whose first line is a stored record (events.jsonl) "
                                         "to send instead of the probe event")
    args = parser.parse_args()
    if bool(args.manifest) != bool(args.sample):
        parser.error("--manifest and --sample go together")
    sample = None
    if args.sample:
        with open(args.sample, encoding="utf-8") as f:
            sample = json.loads(f.readline())
    if not os.path.exists(os.path.join(support.PKI, "ca1.crt")):
        print("the stand-in PKI is missing in %s (the build makes it; STANDIN_PKI names another)" % support.PKI)
        return SKIP
    placement = None
    if args.link_cpu is not None:
        if args.decoder != "process" or not args.decoder_cpus:
            parser.error("--link-cpu goes with --decoder process and --decoder-cpus")
        placement = (args.link_cpu, [int(cpu) for cpu in args.decoder_cpus.split(",")])
    result = run(args.events, args.window, args.manifest, sample, args.decoder, args.decoders, placement)
    stats, records = result["stats"], result["records"]
    seconds = result["seconds"]
    print("%d events of %d bytes, window %d, %.2f s from the first send to the last ack" %
          (args.events, result["bytes"], args.window, seconds))
    print("sender:   %8d acks        %9.0f events/s acknowledged (%.2f CPU s of its own)" %
          (result["acked"], result["acked"] / seconds, result["sender_cpu"]))
    busy = stats.get("seconds") or 0.0
    for key in ("received", "acked", "stored"):
        rate = stats[key] / busy if busy else 0.0
        print("stand-in: %8d %-11s %9.0f events/s (over its %.2f s from the first event to the last)" %
              (stats[key], key, rate, busy))
    print("stand-in: decoding %s%s" % (stats["decoder"], " in %d processes" % stats["decoders"]
                                       if stats.get("decoders", 0) > 1 else ""))
    if result["cpu"]:
        print("stand-in: %.2f CPU s receiving, storing, acknowledging%s: %.0f events per CPU second" %
              (result["cpu"], "" if args.decoder == "process" else " and decoding", args.events / result["cpu"]))
    if result["decoder_cpu"]:
        print("decoder:  %.2f CPU s decoding in %d process(es) of its own: %.0f events per CPU second" %
              (result["decoder_cpu"], args.decoders, args.events / result["decoder_cpu"]))
    if placement is not None:
        print("placement: the stand-in's process on CPU %d, its decoders on CPUs %s" %
              (placement[0], ",".join(str(cpu) for cpu in placement[1])))
    print("records:  %8d lines in events.jsonl, %d notifications" % (len(records), result["notified"]))
    if args.check:
        problems = []
        if result["acked"] != args.events or result["acked_ids"] != args.events:
            problems.append("%d acks for %d distinct txids" % (result["acked"], result["acked_ids"]))
        for key in ("received", "acked", "stored"):
            if stats[key] != args.events:
                problems.append("stand-in %s %d" % (key, stats[key]))
        if len(records) != args.events or result["notified"] != args.events:
            problems.append("%d records, %d notifications" % (len(records), result["notified"]))
        if sorted(int(r["txid"], 16) for r in records) != list(range(1, args.events + 1)):
            problems.append("the records' txids are not 1..%d" % args.events)
        expected = result["expected"]
        bad = [r for r in records if r["error"] or r["dup"] or
               any(r["fields"].get(k) != v for k, v in expected.items())]
        if bad:
            problems.append("%d records undecoded, dup or wrong, first %s" % (len(bad), bad[0]))
        if stats["errors"] or stats["protocol_errors"]:
            problems.append("errors %d, protocol errors %d" % (stats["errors"], stats["protocol_errors"]))
        for problem in problems:
            print("FAIL:", problem)
        return 1 if problems else 0
    return 0


if __name__ == "__main__":
    sys.exit(main())
