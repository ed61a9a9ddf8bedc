#!/usr/bin/env python3
"""Whether every process event of a fork+exec load reaches the cloud: make
run's runner (the stand-in and the installed sensor) inside private mount and
network namespaces, with tmpfs over the install, log and run folders as in
the e2e test, so the host's own are never touched. WORKERS processes fork and
exec `/bin/true mk-<round>-<n>` for SECONDS; the ProcessExecuted and
ProcessTerminated events of those markers are then counted in the stand-in's
events.jsonl: delivered / performed, beside the frames the sensor's link
counted as dropped (its "dropped since the last report" log lines). Then
MARKERS single execs at rest give the latency from the exec to the stored
record (median and p99).

    bench/cloud_delivery.py [--build DIR] [--workers 8] [--seconds 20] [--markers 50] [--check] [--keep]

--check fails unless, for both events, delivered = performed or delivered +
counted drops >= performed (the link counts drops of every event, not only
of the markers'), and the sensor stopped cleanly. Needs root and eBPF; exits
77 (CTest's skip) with the reason when it cannot run here.
"""

import argparse
import ctypes
import json
import math
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
SKIP = 77
INSTALL = "/opt/Velmonquist"
LOG = "/var/log/sarnel-sensor.log"
DROPPED = re.compile(r"\((\d+) dropped since the last report\)")
PR_SET_PDEATHSIG = 1


def skip(reason):
    print("skipped: " + reason)
    return SKIP


def percentile(values, share):
    ordered = sorted(values)
    return ordered[max(0, min(len(ordered) - 1, math.ceil(len(ordered) * share) - 1))]


# ---- outside: checks, then the namespaces ------------------------------------

def outside(args):
    if os.geteuid() != 0:
        return skip("needs root (eBPF, namespaces)")
    for tool, package in (("unshare", "util-linux"), ("ip", "iproute2")):
        if shutil.which(tool) is None:
            return skip("%s is not installed (package %s)" % (tool, package))
    build = os.path.abspath(args.build)
    if not os.access(os.path.join(build, "sensor", "sarnel-sensor-bpf"), os.X_OK):
        return skip("the sensor is not built in %s" % build)
    sys.path.insert(0, ROOT)
    from sim.cloud import run
    try:
        if not run.comms_endpoints(run.Blob(run.read_stream_source(
                os.path.join(build, "core", "config", "configzero_stream.cpp")))):
            return skip("the built ConfigZero has no cloud link record")
    except (OSError, run.ConfigError) as error:
        return skip("cannot read the built configuration: %s" % error)
    data = tempfile.mkdtemp(prefix="sarnel-delivery-")
    try:
        command = ["unshare", "--mount", "--net", "--propagation", "private", sys.executable,
                   os.path.abspath(__file__), "--inside", data, "--build", build, "--workers", str(args.workers),
                   "--seconds", str(args.seconds), "--markers", str(args.markers)]
        if args.check:
            command.append("--check")
        return subprocess.call(command)
    finally:
        if args.keep:
            print("records kept in %s" % data)
        else:
            shutil.rmtree(data, True)


# ---- inside: the runner, the load and the count ------------------------------

class Records:
    """events.jsonl read as it grows: the marker events of this round."""

    def __init__(self, path, round_id):
        self.path = path
        self.file = None
        self.rest = b""
        self.marker = re.compile((r"mk-%s-([a-z]?\d+)" % round_id).encode())
        self.executed = {}  # marker n -> first stored time
        self.upids = {}  # ProcessUpid -> marker n
        self.terminated_upids = set()
        self.lines = 0

    def poll(self):
        if self.file is None:
            try:
                self.file = open(self.path, "rb")
            except FileNotFoundError:
                return
        data = self.rest + self.file.read()
        lines = data.split(b"\n")
        self.rest = lines.pop()
        for line in lines:
            self.lines += 1
            if b'"ProcessTerminated"' in line:
                record = json.loads(line)
                if record.get("event") == "ProcessTerminated" and record.get("fields"):
                    self.terminated_upids.add(record["fields"].get("ProcessUpid"))
                continue
            if b'"ProcessExecuted"' not in line:
                continue
            found = self.marker.search(line)
            if not found:
                continue
            record = json.loads(line)
            fields = record.get("fields") or {}
            if record.get("event") != "ProcessExecuted":
                continue
            found = self.marker.search(str(fields.get("CommandLine", "")).encode())
            if not found:
                continue
            n = found.group(1).decode()
            self.executed.setdefault(n, record["t"])
            self.upids[fields.get("ProcessUpid")] = n

    def terminated(self):
        return {n for upid, n in self.upids.items() if upid in self.terminated_upids}

    def wait_for(self, n, timeout):
        deadline = time.monotonic() + timeout
        while n not in self.executed:
            if time.monotonic() > deadline:
                return None
            time.sleep(0.005)
            self.poll()
        return self.executed[n]


def spawn(marker):
    """fork and exec /bin/true MARKER; True when it ran (status 0)."""
    pid = os.fork()
    if pid == 0:
        try:
            os.execv("/bin/true", ["/bin/true", marker])
        finally:
            os._exit(127)
    _pid, status = os.waitpid(pid, 0)
    return os.WIFEXITED(status) and os.WEXITSTATUS(status) == 0


def worker(index, count, seconds, round_id, out):
    """Markers index, index + count, ... until the deadline; writes its
    results: how many it spawned and those that did not run."""
    deadline = time.monotonic() + seconds
    spawned, failed = 0, []
    n = index
    while time.monotonic() < deadline:
        if not spawn("mk-%s-%d" % (round_id, n)):
            failed.append(n)
        spawned += 1
        n += count
    os.write(out, (json.dumps({"index": index, "spawned": spawned, "failed": failed}) + "\n").encode())
    os._exit(0)


def load(workers, seconds, round_id):
    """The performed markers (those that ran) and how many exited."""
    read, write = os.pipe()
    pids = []
    for index in range(workers):
        pid = os.fork()
        if pid == 0:
            os.close(read)
            worker(index, workers, seconds, round_id, write)
        pids.append(pid)
    os.close(write)
    with os.fdopen(read, "rb") as results:
        reports = [json.loads(line) for line in results]
    for pid in pids:
        os.waitpid(pid, 0)
    performed, exits = set(), 0
    for report in reports:
        index = report["index"]
        exits += report["spawned"]
        failed = set(report["failed"])
        performed |= {str(n) for n in range(index, index + report["spawned"] * workers, workers) if n not in failed}
    if len(reports) != workers:
        raise RuntimeError("%d of %d workers reported" % (len(reports), workers))
    return performed, exits


def setup_namespace(build):
    subprocess.check_call(["ip", "link", "set", "lo", "up"])
    for place in (INSTALL, "/var/log", "/run"):
        os.makedirs(place, exist_ok=True)
        subprocess.check_call(["mount", "-t", "tmpfs", "-o", "mode=0755", "tmpfs", place])
    if not os.path.islink("/var/run"):
        subprocess.check_call(["mount", "-t", "tmpfs", "-o", "mode=0755", "tmpfs", "/var/run"])
    for program in ("sarnel-sensor-bpf", "sarnel-sensor"):
        shutil.copy(os.path.join(build, "sensor", program), os.path.join(INSTALL, program))
        os.chmod(os.path.join(INSTALL, program), 0o755)


def _runner_setup():
    ctypes.CDLL(None).prctl(PR_SET_PDEATHSIG, signal.SIGTERM, 0, 0, 0)


def inside(args):
    data = args.inside
    setup_namespace(args.build)
    round_id = "%x%x" % (int(time.time()), os.getpid())
    records = Records(os.path.join(data, "cloud", "events.jsonl"), round_id)
    console = open(os.path.join(data, "runner.log"), "wb")
    runner = subprocess.Popen(
        [sys.executable, "-m", "sim.cloud", "run", "--build", args.build, "--data", os.path.join(data, "cloud"),
         "--sensor", os.path.join(INSTALL, "sarnel-sensor-bpf"), "--log", LOG],
        cwd=ROOT, env=dict(os.environ, PYTHONPATH=ROOT, PYTHONDONTWRITEBYTECODE="1"), stdin=subprocess.DEVNULL,
        stdout=console, stderr=subprocess.STDOUT, preexec_fn=_runner_setup)
    try:
        return measure(args, runner, records, round_id, data)
    finally:
        if runner.poll() is None:
            runner.kill()
            runner.wait()
        console.close()


def stop(runner):
    runner.send_signal(signal.SIGTERM)
    try:
        return runner.wait(60)
    except subprocess.TimeoutExpired:
        runner.kill()
        return runner.wait()


def drops_logged():
    try:
        with open(LOG, encoding="utf-8", errors="replace") as f:
            return sum(int(found.group(1)) for found in DROPPED.finditer(f.read()))
    except OSError:
        return 0


def measure(args, runner, records, round_id, data):
    # Ready once a marked exec comes back through the stand-in.
    ready = None
    deadline = time.monotonic() + 90
    probe = 0
    while ready is None:
        if runner.poll() is not None or time.monotonic() > deadline:
            print("the sensor's events never reached the stand-in (runner status %s); its output:" % runner.poll())
            with open(os.path.join(data, "runner.log"), encoding="utf-8", errors="replace") as f:
                print("".join(f.readlines()[-20:]))
            return 1
        spawn("mk-%s-p%d" % (round_id, probe))
        ready = records.wait_for("p%d" % probe, 0.5)
        probe += 1

    started = time.monotonic()
    performed, exits = load(args.workers, args.seconds, round_id)
    elapsed = time.monotonic() - started
    # Until nothing more comes for a few seconds (or all came).
    last_change, seen = time.monotonic(), None
    while time.monotonic() - last_change < 5 and time.monotonic() - started < args.seconds + 180:
        records.poll()
        now = (len(records.executed), len(records.terminated_upids))
        if now != seen:
            seen, last_change = now, time.monotonic()
        if performed <= records.executed.keys() and performed <= records.terminated():
            break
        time.sleep(0.2)

    latencies = []
    for i in range(args.markers):
        began = time.time()
        spawn("mk-%s-r%d" % (round_id, i))
        stored = records.wait_for("r%d" % i, 10)
        if stored is not None:
            latencies.append(stored - began)
        time.sleep(0.05)

    drops_before_stop = drops_logged()
    status = stop(runner)
    drops = drops_logged()
    records.poll()
    executed = performed & records.executed.keys()
    terminated = performed & records.terminated()
    print("%d workers, %.1f s: %d execs performed (%d/s), %d exits" %
          (args.workers, elapsed, len(performed), len(performed) / elapsed, exits))
    print("ProcessExecuted   delivered %7d / performed %7d = %.4f" %
          (len(executed), len(performed), len(executed) / max(1, len(performed))))
    print("ProcessTerminated delivered %7d / performed %7d = %.4f" %
          (len(terminated), len(performed), len(terminated) / max(1, len(performed))))
    print("frames the link counted as dropped: %d (%d reported before the stop)" % (drops, drops_before_stop))
    print("records stored: %d lines in events.jsonl" % records.lines)
    if latencies:
        print("exec to stored at rest, %d of %d markers: median %.1f ms, p99 %.1f ms, max %.1f ms" %
              (len(latencies), args.markers, percentile(latencies, 0.5) * 1e3, percentile(latencies, 0.99) * 1e3,
               max(latencies) * 1e3))
    else:
        print("no marker at rest was stored")
    with open(os.path.join(data, "runner.log"), encoding="utf-8", errors="replace") as f:
        summary = [line.rstrip() for line in f if line.startswith("[run]   sensor exited") or " sensor exited " in line]
    print("runner: %s (status %d)" % (summary[-1] if summary else "no summary", status))
    if not args.check:
        return 0
    problems = []
    for name, delivered in (("ProcessExecuted", executed), ("ProcessTerminated", terminated)):
        missing = len(performed) - len(delivered)
        if missing and missing > drops:
            problems.append("%s: %d markers missing, %d drops counted" % (name, missing, drops))
    if len(latencies) != args.markers:
        problems.append("%d of %d markers at rest stored within 10 s" % (len(latencies), args.markers))
    if status != 0:
        problems.append("the runner exited %d (the sensor did not stop cleanly)" % status)
    for problem in problems:
        print("FAIL:", problem)
    return 1 if problems else 0


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--build", default=os.path.join(ROOT, "build"))
    parser.add_argument("--workers", type=int, default=8)
    parser.add_argument("--seconds", type=float, default=20)
    parser.add_argument("--markers", type=int, default=50, help="single execs at rest for the latency")
    parser.add_argument("--check", action="store_true")
    parser.add_argument("--keep", action="store_true", help="keep the records folder")
    parser.add_argument("--inside", help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.inside:
        return inside(args)
    return outside(args)


if __name__ == "__main__":
    sys.exit(main())
