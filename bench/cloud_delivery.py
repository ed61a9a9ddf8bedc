#!/usr/bin/env python3
"""Whether every process event of a fork+exec load reaches the cloud: make
run's runner (the stand-in and the installed sensor) inside private mount and
network namespaces, with tmpfs over the install, log and run folders as in
the e2e test, so the host's own are never touched. WORKERS processes fork and
exec `/bin/true mk-<round>-<n>` for SECONDS; the ProcessExecuted and
ProcessTerminated events of those markers are then counted in the stand-in's
events.jsonl: delivered / performed, beside the frames the sensor's link
counted as dropped. The drops are read at the stand-in, from the link's
counters in the telemetry reports the stand-in asks for before and after
the load (the report tag is among the system tags it gives the sensor),
and beside them from the link's "dropped since the last report" log lines.
Then MARKERS single execs at rest give the latency from the exec to the
stored record (median and p99). The sensor's CPU time (utime + stime of
every process of its session, sampled from /proc) from the load's start
until the last marker came is given per exec performed, per delivered
marker event and per event the stand-in received.

    bench/cloud_delivery.py [--build DIR] [--workers 8] [--seconds 20] [--markers 50] [--check] [--keep]
                            [--content pack|none] [--sigma RULES]... [--compare none|pack] [--no-bpftrace]
    bench/cloud_delivery.py --soak 600 [--rate 500] [--file-rate 200] [--trace debug] [--check]
    either with [--spawner native|python]

--sigma RULES (a Sigma rule file or folder, repeatable) has the stand-in
compile them with `qvcontent sigma` (make run's --sigma: beside the pack's
content, over its compiled rules), together with one rule of the bench's
own, written into the records folder, that matches a command line holding
"sarnel-bench-marker"; the storm starts once the sensor reports channel
1725 loaded at the compiled version (ChannelVersionRequired). The markers at
rest, and a prober's marker every 20 ms during the storm, carry that text
(the storm's own markers do not, so that the storm's events are the same
with and without rules); their latency from the exec to the stored
ProcessExecuted and to the stored BehaviorDetected of the bench rule's
pattern id are given (median and p99). --compare none|pack then runs the
same storm again in fresh namespaces with that content and no Sigma rules
and prints the ratio of the sensor's CPU per delivered marker event.

After the storm (never with --soak), the same storm again with the sensor
stopped and a bpftrace one-liner printing every sched_process_exec and
sched_process_exit to a file instead, the reference a user compares with:
its CPU (utime + stime of bpftrace) per exec performed, and the sensor's
per exec against it (--no-bpftrace leaves it out; skipped with the reason
where bpftrace or tracefs is absent).

--soak SECONDS runs a steady load instead: RATE marked execs per second
(spread over two paced workers of proc_spawn_workers, or of this script
with --spawner python) and a file loop (create, write, rename,
delete) at FILE_RATE per second, with the sensor's trace level set to TRACE
(sarnelctl) so that its log grows and its cap at LOG_MAX_MIB (the settings
store's "LogMaxMiB"), so that it rotates within minutes; every 30 s it prints the markers
delivered so far, the log's size and rotated files, and the sensor's
resident memory without its mappings of files and shared memory (RssAnon,
the eBPF maps' mappings being shared). At the end: delivered / performed
of both events, as for the storm.

--check fails unless both telemetry reports came with the link's counters,
for both events delivered = performed or delivered + the drops those
counters show >= performed (the link counts drops of every event, not only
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
if ROOT not in sys.path:
    sys.path.insert(0, ROOT)  # the stand-in's modules, also in the namespaced run

from sim.cloud.summary import stored_number as number  # noqa: E402

SKIP = 77
INSTALL = "/opt/Velmonquist"
LOG = "/var/log/sarnel-sensor.log"
DROPPED = re.compile(r"\((\d+) dropped since the last report\)")
PR_SET_PDEATHSIG = 1
# The system tag that lets the sensor send telemetry reports to the cloud.
TELEMETRY_REPORT_TAG = "0x1800000009FC"
LINK_DROPS = "CountOfDroppedEvents"
# The text in the command lines of the markers the bench's own Sigma rule
# detects, and that rule.
RULE_MARK = "sarnel-bench-marker"
RULE_ID = "5a7e1b3c-0d4f-4e2a-9b61-8c3f2d7e4a10"
BENCH_RULE = """title: Bench marker start
id: %s
status: test
description: The delivery bench's marker execs, for the exec-to-detection latency.
logsource:
    product: linux
    category: process_creation
detection:
    selection:
        CommandLine|contains: '%s'
    condition: selection
level: low
""" % (RULE_ID, RULE_MARK)
SIGMA_CHANNEL = 1725
# The figures a run leaves in its records folder for --compare.
RESULT = "result.json"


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
    if args.spawner == "native" and not os.access(spawner_path(build), os.X_OK):
        return skip("proc_spawn_workers is not built in %s (or --spawner python)" % build)
    sys.path.insert(0, ROOT)
    from sim.cloud import run
    try:
        if not run.comms_endpoints(run.Blob(run.read_stream_source(
                os.path.join(build, "core", "config", "configzero_stream.cpp")))):
            return skip("the built ConfigZero has no cloud link record")
    except (OSError, run.ConfigError) as error:
        return skip("cannot read the built configuration: %s" % error)
    for rules in args.sigma:
        if not os.path.exists(rules):
            print("--sigma: %s does not exist" % rules)
            return 2
    if args.compare and (args.soak > 0 or not args.sigma):
        print("--compare pairs a storm with --sigma against one without")
        return 2
    runs = [(args.content, [os.path.abspath(rules) for rules in args.sigma])]
    if args.compare:
        runs.append((args.compare, []))
    pairs = []
    last_results = None
    figures = [[], []]  # CPU per delivered marker event of each side's runs
    status = 0
    # The host's own activity reaches the sensor too: the pair is repeated
    # (alternating) so that its ratio is a median over changing load.
    for turn in range(args.repeat if args.compare else 1):
        results = [None] * len(runs)
        # Every other pair runs the baseline first: no order's drift favours either.
        for index in (range(len(runs)) if turn % 2 == 0 else reversed(range(len(runs)))):
            content, sigma = runs[index]
            if len(runs) > 1:
                print("==== %s--content %s%s" % ("pair %d: " % (turn + 1) if args.repeat > 1 else "", content,
                                                  "".join(" --sigma " + rules for rules in sigma)), flush=True)
            run_status, result = outside_run(args, build, content, sigma)
            status = status or run_status
            results[index] = result
        last_results = results
        if len(runs) > 1:
            pairs.append(print_comparison(runs, results))
            for index, result in enumerate(results):
                if result is not None and result.get("cpu_seconds") is not None:
                    figures[index].append(result["cpu_per_delivered_us"])
    if args.soak <= 0 and args.bpftrace:
        reference = bpftrace_reference(args, build)
        for index, (content, sigma) in enumerate(runs):
            if len(runs) > 1:
                print("--content %s%s against the reference:" % (content, " with Sigma rules" if sigma else ""))
            print_against_bpftrace(last_results[index] if last_results else None, reference)
    ratios = [ratio for ratio in pairs if ratio is not None]
    if len(pairs) > 1 and ratios:
        print("sensor CPU per delivered marker event, median ratio of %d pairs: %.2f (%s)" % (
            len(ratios), percentile(ratios, 0.5), " ".join("%.2f" % ratio for ratio in ratios)))
        # The least disturbed run of each side: the host's activity only adds.
        if figures[0] and figures[1]:
            print("sensor CPU per delivered marker event, the lowest of each side: %.1f us / %.1f us = %.2f" % (
                min(figures[0]), min(figures[1]), min(figures[0]) / min(figures[1])))
    return status


def outside_run(args, build, content, sigma):
    """One run of the bench in namespaces of its own: its status and the
    figures it left (None without)."""
    data = tempfile.mkdtemp(prefix="sarnel-delivery-")
    try:
        command = ["unshare", "--mount", "--net", "--propagation", "private", sys.executable,
                   os.path.abspath(__file__), "--inside", data, "--build", build, "--workers", str(args.workers),
                   "--seconds", str(args.seconds), "--markers", str(args.markers),
                   "--host-workers", str(args.host_workers), "--soak", str(args.soak),
                   "--rate", str(args.rate), "--file-rate", str(args.file_rate), "--trace", args.trace,
                   "--log-max-mib", str(args.log_max_mib), "--spawner", args.spawner, "--content", content]
        for rules in sigma:
            command += ["--sigma", rules]
        if args.profile:
            command += ["--profile", os.path.abspath(args.profile)]
        if args.check:
            command.append("--check")
        status = subprocess.call(command)
        try:
            with open(os.path.join(data, RESULT), encoding="utf-8") as f:
                result = json.load(f)
        except (OSError, ValueError):
            result = None
        return status, result
    finally:
        if args.keep:
            print("records kept in %s" % data)
        else:
            shutil.rmtree(data, True)


# The reference a user compares the sensor with: a bpftrace one-liner that
# prints every exec and exit, in the storm's own shape.
BPFTRACE_LOGGER = (
    'tracepoint:sched:sched_process_exec { printf("exec %d %s\\n", pid, str(args->filename)); } '
    'tracepoint:sched:sched_process_exit { printf("exit %d\\n", pid); }')


def bpftrace_reference(args, build):
    """The same storm with the bpftrace exec logger instead of the sensor:
    its figures ({"cpu_per_exec_us", ...}), or None (the reason printed)."""
    tool = shutil.which("bpftrace")
    if tool is None:
        print("bpftrace reference: skipped, bpftrace is not installed (package bpftrace)")
        return None
    out = tempfile.NamedTemporaryFile(prefix="sarnel-bpftrace-", suffix=".txt", delete=False)
    out.close()
    # bpftrace reads the tracepoints' formats from tracefs: where the host
    # has none mounted, one is mounted in a mount namespace of its own (the
    # same process then execs bpftrace, whose CPU is what is measured).
    command = [tool, "-o", out.name, "-e", BPFTRACE_LOGGER]
    if not os.path.isdir("/sys/kernel/tracing/events/sched"):
        command = ["unshare", "--mount", "--propagation", "private", "sh", "-c",
                   'mount -t tracefs nodev /sys/kernel/tracing || exit 3; ulimit -l unlimited; exec "$@"', "sh"
                   ] + command
    logger = subprocess.Popen(command, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
                              start_new_session=True)
    try:
        # Attached once its first line is out ("Attaching 2 probes...").
        deadline = time.monotonic() + 60
        while os.path.getsize(out.name) == 0 and logger.poll() is None and time.monotonic() < deadline:
            time.sleep(0.05)
        if logger.poll() is not None or os.path.getsize(out.name) == 0:
            print("bpftrace reference: skipped, bpftrace did not attach (no tracefs with the sched tracepoints?): "
                  "%s" % (logger.stdout.read() or "").strip())
            return None
        start = stat_of(logger.pid)
        started = time.monotonic()
        if args.spawner == "native":
            performed, _exits = native_load(build, args.workers, args.seconds, "bt")
        else:
            performed, _exits = load(args.workers, args.seconds, "bt")
        elapsed = time.monotonic() - started
        # Its output drained: the file stops growing.
        size, steady = -1, time.monotonic()
        while time.monotonic() - steady < 1.0 and time.monotonic() - started < args.seconds + 60:
            now = os.path.getsize(out.name)
            if now != size:
                size, steady = now, time.monotonic()
            time.sleep(0.1)
        end = stat_of(logger.pid)
    finally:
        os.killpg(logger.pid, signal.SIGINT)
        try:
            logger.wait(10)
        except subprocess.TimeoutExpired:
            os.killpg(logger.pid, signal.SIGKILL)
            logger.wait()
    execs = lost = 0
    with open(out.name, encoding="utf-8", errors="replace") as f:
        for line in f:
            if line.startswith("exec "):
                execs += 1
            elif "Lost" in line and "events" in line:
                lost += int(([word for word in line.split() if word.isdigit()] or ["0"])[0])
    os.unlink(out.name)
    cpu = (end[1] - start[1]) / os.sysconf("SC_CLK_TCK") if start and end else None
    if cpu is None:
        print("bpftrace reference: no CPU figures (bpftrace ended)")
        return None
    result = {"performed": len(performed), "cpu_seconds": cpu, "cpu_per_exec_us": 1e6 * cpu / max(1, len(performed)),
              "printed": execs, "lost": lost}
    print("bpftrace exec logger, %d workers, %.1f s: %d execs performed, %d exec lines printed, %d lost; CPU %.2f s, "
          "%.1f us per exec" % (args.workers, elapsed, len(performed), execs, lost, cpu, result["cpu_per_exec_us"]))
    return result


def print_against_bpftrace(result, reference):
    if result is None or result.get("cpu_seconds") is None or reference is None:
        return
    # Per event delivered: every event the stand-in received in the time,
    # of every kind (an exec gives four or so).
    print("sensor CPU per exec %.1f us / bpftrace exec logger's %.1f us = %.2f; per event delivered %.1f us" % (
        result["cpu_per_exec_us"], reference["cpu_per_exec_us"],
        result["cpu_per_exec_us"] / max(1e-9, reference["cpu_per_exec_us"]),
        1e6 * result["cpu_seconds"] / max(1, result.get("received") or 0)))


def print_comparison(runs, results):
    """Prints the pair's ratios of the sensor's CPU; the one per delivered
    marker event, or None without figures."""
    names = ["--content %s%s" % (content, " with Sigma rules" if sigma else "") for content, sigma in runs]
    if any(result is None or result.get("cpu_seconds") is None for result in results):
        print("comparison: no CPU figures from %s" % " and ".join(
            name for name, result in zip(names, results) if result is None or result.get("cpu_seconds") is None))
        return None
    for key, what in (("cpu_per_delivered_us", "per delivered marker event"),
                      ("cpu_per_exec_us", "per exec performed")):
        first, second = results[0][key], results[1][key]
        print("sensor CPU %s: %.1f us (%s) / %.1f us (%s) = %.2f" % (
            what, first, names[0], second, names[1], first / second if second else float("nan")))
    second = results[1]["cpu_per_delivered_us"]
    return results[0]["cpu_per_delivered_us"] / second if second else None


# ---- inside: the runner, the load and the count ------------------------------

class Records:
    """events.jsonl read as it grows: the marker events of this round."""

    def __init__(self, path, round_id):
        self.path = path
        self.pattern = None  # the bench rule's pattern id, once known
        self.detected = {}  # marker n -> first stored BehaviorDetected of the pattern
        self.channels = {}  # channel id -> the highest version the sensor reported it loaded
        self.file = None
        self.rest = b""
        self.marker = re.compile((r"mk-%s-([a-z]?\d+)" % round_id).encode())
        self.executed = {}  # marker n -> first stored time
        self.upids = {}  # ProcessUpid -> marker n
        self.terminated_upids = set()
        self.lines = 0
        self.link_reports = []  # the link's counters of each telemetry report, in arrival order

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
            if b'"TelemetryInformation"' in line:
                self.take_report(json.loads(line))
                continue
            if b'"BehaviorDetected"' in line:
                self.take_detection(json.loads(line))
                continue
            if b'"ChannelVersionRequired"' in line:
                record = json.loads(line)
                fields = record.get("fields") or {}
                if record.get("event") == "ChannelVersionRequired":
                    channel, version = number(fields.get("ChannelId")), number(fields.get("ChannelVersion"))
                    if channel is not None and version is not None:
                        self.channels[channel] = max(version, self.channels.get(channel, version))
                continue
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

    def take_detection(self, record):
        fields = record.get("fields") or {}
        if record.get("event") != "BehaviorDetected" or record.get("dup") or self.pattern is None:
            return
        if number(fields.get("TagsEntryValue")) != self.pattern or number(fields.get("BehaviorMatchCount")):
            return
        found = self.marker.search(str(fields.get("CommandLine", "")).encode())
        if found:
            self.detected.setdefault(found.group(1).decode(), record["t"])

    def take_report(self, record):
        sys.path.insert(0, ROOT)
        from sim.cloud import telemetry
        if record.get("event") != "TelemetryInformation" or record.get("dup"):
            return
        try:
            counters = telemetry.link_counters(record.get("fields") or {})
        except (ValueError, telemetry.CodecError) as failure:
            print("a telemetry report the stand-in could not read: %s" % failure)
            return
        if counters is not None:
            self.link_reports.append(counters)

    def terminated(self):
        return {n for upid, n in self.upids.items() if upid in self.terminated_upids}

    def wait_for(self, n, timeout, table=None):
        """The stored time of marker n's ProcessExecuted (or of its entry in
        table), or None when it did not come within timeout."""
        table = self.executed if table is None else table
        deadline = time.monotonic() + timeout
        while n not in table:
            if time.monotonic() > deadline:
                return None
            time.sleep(0.005)
            self.poll()
        return table[n]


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


def prober(seconds, round_id, out):
    """During the storm: a marker the bench rule detects every 20 ms
    (markers d0, d1, ...); writes each one's exec time."""
    deadline = time.monotonic() + seconds
    times = {}
    n = 0
    while time.monotonic() < deadline:
        times["d%d" % n] = time.time()
        spawn("%s-mk-%s-d%d" % (RULE_MARK, round_id, n))
        n += 1
        time.sleep(0.02)
    os.write(out, (json.dumps(times) + "\n").encode())
    os._exit(0)


def start_prober(seconds, round_id):
    read, write = os.pipe()
    pid = os.fork()
    if pid == 0:
        os.close(read)
        prober(seconds, round_id, write)
    os.close(write)
    return pid, read


def prober_times(pid, read):
    with os.fdopen(read, "rb") as results:
        text = results.read()
    os.waitpid(pid, 0)
    return json.loads(text) if text.strip() else {}


def spawner_path(build):
    return os.path.join(build, "bench", "proc_spawn_workers")


def native_load(build, workers, seconds, round_id, tag="", rate=None):
    """As load (or the paced workers with a rate), by proc_spawn_workers:
    markers mk-<round>-<tag><n>; the performed markers ("<tag><n>") and how
    many exited."""
    command = [spawner_path(build), str(workers), str(seconds), "--marker", "mk-%s-%s" % (round_id, tag)]
    if rate:
        command += ["--rate", str(rate)]
    spawner = subprocess.Popen(command, stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    spawner.stdout.readline()  # ready
    spawner.stdin.write("go\n")
    spawner.stdin.close()
    out = spawner.stdout.read()
    if spawner.wait() != 0:
        raise RuntimeError("proc_spawn_workers exited %d" % spawner.returncode)
    performed, exits = set(), 0
    for line in out.splitlines():
        words = line.split()
        if words[:1] == ["worker"]:
            index, spawned = int(words[1]), int(words[2])
            failed = {int(w) for w in words[3:]}
            performed |= {"%s%d" % (tag, n) for n in range(index, index + spawned * workers, workers)
                          if n not in failed}
        elif words[:1] == ["performed"]:
            exits = int(words[2])
    return performed, exits


def paced_worker(index, count, rate, seconds, round_id, out):
    """As worker, at rate spawns per second (markers s<index>, s<index +
    count>, ...)."""
    started = time.monotonic()
    deadline = started + seconds
    spawned, failed = 0, []
    n = index
    while True:
        due = started + spawned / rate
        now = time.monotonic()
        # A machine slower than the rate ends at the deadline, behind it.
        if due >= deadline or now >= deadline:
            break
        if due > now:
            time.sleep(due - now)
        if not spawn("mk-%s-s%d" % (round_id, n)):
            failed.append(n)
        spawned += 1
        n += count
    os.write(out, (json.dumps({"index": index, "spawned": spawned, "failed": failed}) + "\n").encode())
    os._exit(0)


def file_loop(rate, seconds, folder):
    """Creates, writes, renames and deletes a file rate times per second."""
    os.makedirs(folder, exist_ok=True)
    started = time.monotonic()
    done = 0
    block = b"x" * 4096
    while True:
        due = started + done / rate
        now = time.monotonic()
        if due >= started + seconds or now >= started + seconds:
            break
        if due > now:
            time.sleep(due - now)
        path = os.path.join(folder, "f%d" % (done % 64))
        with open(path, "wb") as f:
            f.write(block)
        os.rename(path, path + ".done")
        os.unlink(path + ".done")
        done += 1
    os._exit(0)


def sensor_pid():
    for place in ("/var/run/sarnel-sensor.pid", "/run/sarnel-sensor.pid"):
        try:
            with open(place, encoding="ascii") as f:
                return int(f.read().split()[0])
        except (OSError, ValueError, IndexError):
            continue
    return None


def memory_of(pid):
    """{VmRSS, RssAnon, RssFile, RssShmem} in KiB."""
    figures = {}
    try:
        with open("/proc/%d/status" % pid, encoding="ascii") as f:
            for line in f:
                key, _, value = line.partition(":")
                if key in ("VmRSS", "RssAnon", "RssFile", "RssShmem"):
                    figures[key] = int(value.split()[0])
    except (OSError, TypeError):
        pass
    return figures


def read_stat(place):
    """(name, the fields after it) of a /proc stat file; OSError when it is gone."""
    with open(place, encoding="ascii", errors="replace") as f:
        head, _, tail = f.read().rpartition(")")
    return head.partition("(")[2], tail.split()


def stat_of(pid, with_name=False):
    """(session id, utime + stime in ticks) of a process, its name last
    with with_name; None when it is gone."""
    try:
        name, fields = read_stat("/proc/%d/stat" % pid)
        stat = (int(fields[3]), int(fields[11]) + int(fields[12]))
    except (OSError, IndexError, ValueError):
        return None
    return stat + (name,) if with_name else stat


def threads_of(pid):
    """{thread name: (ticks, voluntary switches)} of a process's threads,
    threads of one name summed ("bpfrb/0", the link's, ...)."""
    figures = {}
    try:
        tids = os.listdir("/proc/%d/task" % pid)
    except OSError:
        return figures
    for tid in tids:
        place = "/proc/%d/task/%s/" % (pid, tid)
        try:
            name, fields = read_stat(place + "stat")
            used = int(fields[11]) + int(fields[12])
            with open(place + "status", encoding="ascii", errors="replace") as f:
                switches = sum(int(line.split()[1]) for line in f if line.startswith("voluntary_ctxt_switches"))
        except (OSError, IndexError, ValueError):
            continue
        ticks, count = figures.get(name, (0, 0))
        figures[name] = (ticks + used, count + switches)
    return figures


def print_threads(before, after, top=8):
    """The sensor's threads by CPU between two threads_of snapshots."""
    tick = os.sysconf("SC_CLK_TCK")
    rows = sorted(((ticks - before.get(name, (0, 0))[0], switches - before.get(name, (0, 0))[1], name)
                   for name, (ticks, switches) in after.items()), reverse=True)
    print("  by thread (CPU s, voluntary switches): %s" % ", ".join(
        "%s %.2f/%d" % (name, ticks / tick, switches) for ticks, switches, name in rows[:top]))


class SensorCpu:
    """The CPU time of the sensor's processes: every process of the session
    the sensor leads (make run starts it in a session of its own), its
    threads included, sampled from /proc every 0.2 s by a thread, each
    process counted at its last sample (a process that ended keeps the
    time it had then)."""

    def __init__(self, session):
        import threading
        self.session = session
        self.ticks = {}  # pid -> utime + stime at the last sample
        self.names = {}  # pid -> its name at the last sample
        self.lock = threading.Lock()
        self.stopped = threading.Event()
        self.sample()
        self.thread = threading.Thread(target=self.run, daemon=True)
        self.thread.start()

    def sample(self):
        found = {}
        for entry in os.listdir("/proc"):
            if entry.isdigit():
                stat = stat_of(int(entry), with_name=True)
                if stat is not None and stat[0] == self.session:
                    found[int(entry)] = stat[1:]
        with self.lock:
            for pid, (ticks, name) in found.items():
                self.ticks[pid] = ticks
                self.names[pid] = name

    def run(self):
        while not self.stopped.wait(0.2):
            self.sample()

    def seconds(self):
        """The CPU seconds so far (sampled now)."""
        self.sample()
        with self.lock:
            return sum(self.ticks.values()) / os.sysconf("SC_CLK_TCK")

    def processes(self):
        with self.lock:
            return len(self.ticks)

    def snapshot(self):
        """{pid: ticks} at the last sample."""
        with self.lock:
            return dict(self.ticks)

    def shares(self, since):
        """'name pid: seconds' of each process's CPU after the snapshot
        since, the largest first."""
        with self.lock:
            rows = sorted(((ticks - since.get(pid, 0), pid) for pid, ticks in self.ticks.items()), reverse=True)
            tick = os.sysconf("SC_CLK_TCK")
            return ", ".join("%s %d: %.2f s" % (self.names.get(pid, "?"), pid, ticks / tick) for ticks, pid in rows)

    def stop(self):
        self.stopped.set()
        self.thread.join()


def sensor_session(runner):
    """The session the sensor leads: the pid file's process's, else that of
    the runner's child leading its own session; None when neither is seen."""
    pid = sensor_pid()
    stat = stat_of(pid) if pid is not None else None
    if stat is not None:
        return stat[0]
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            fields = read_stat("/proc/%s/stat" % entry)[1]
        except OSError:
            continue
        if int(fields[1]) == runner.pid and int(fields[3]) == int(entry):
            return int(entry)
    return None


def log_files():
    """Sizes of the log and its rotated files, by name."""
    sizes = {}
    for suffix in [""] + [".%d" % i for i in range(1, 10)]:
        try:
            sizes[os.path.basename(LOG) + suffix] = os.path.getsize(LOG + suffix)
        except OSError:
            pass
    return sizes


STORE = INSTALL + "/sarnelstore"
STORE_SLOT, STORE_SLOTS = 282, 29


def store_write_u32(name, value):
    """Sets a u32 setting in the sensor's settings store (8192 bytes of
    282-byte slots after a header slot: u16 name length, UTF-16 name, at 24
    u16 data length, at 26 the data), under the file lock the sensor takes."""
    import fcntl
    encoded = name.encode("utf-16-le")
    with open(STORE, "r+b") as f:
        fcntl.flock(f, fcntl.LOCK_EX)
        image = bytearray(f.read())
        target = None
        for index in range(1, STORE_SLOTS):
            at = index * STORE_SLOT
            length = int.from_bytes(image[at:at + 2], "little")
            if length == len(encoded) and image[at + 2:at + 2 + length] == encoded:
                target = at
                break
            if length == 0 and target is None:
                target = at
        if target is None:
            raise RuntimeError("the settings store is full")
        slot = bytearray(STORE_SLOT)
        slot[0:2] = len(encoded).to_bytes(2, "little")
        slot[2:2 + len(encoded)] = encoded
        slot[24:26] = (4).to_bytes(2, "little")
        slot[26:30] = value.to_bytes(4, "little")
        image[target:target + STORE_SLOT] = slot
        f.seek(0)
        f.write(image)
        f.flush()
        os.fsync(f.fileno())


def settle(sensor_cpu, quiet=0.05, windows=2, limit=60.0):
    """Waits until the sensor's start-up work (the uprobe rundown's program
    loads, the first channel files) is over: WINDOWS seconds in a row in
    which it used under QUIET of one core, LIMIT seconds at most. Without
    it the storm's figures would carry a share of the start-up that depends
    on how soon the storm began."""
    began = time.monotonic()
    first = sensor_cpu.seconds()
    calm = 0
    last = first
    while calm < windows and time.monotonic() - began < limit:
        time.sleep(1.0)
        now = sensor_cpu.seconds()
        calm = calm + 1 if now - last < quiet else 0
        last = now
    print("sensor %s %.1f s after it was up, its CPU meanwhile %.2f s" % (
        "settled" if calm >= windows else "still busy (the storm starts anyway)", time.monotonic() - began,
        last - first))


def set_trace(build, level):
    ctl = os.path.join(build, "tools", "ctl", "sarnelctl")
    result = subprocess.run([ctl, "-s", "--trace=" + level, "--update"], capture_output=True, text=True)
    print("trace level %s: sarnelctl exited %d %s" % (level, result.returncode,
                                                      (result.stdout + result.stderr).strip()[:200]))


def soak(args, runner, records, round_id, data):
    if args.log_max_mib:
        # A small cap, so that a soak of minutes sees the log rotate.
        store_write_u32("LogMaxMiB", args.log_max_mib)
        print("LogMaxMiB set to %d" % args.log_max_mib)
    if args.trace:
        set_trace(args.build, args.trace)
    control = os.path.join(data, "cloud", "control.sock")
    report_before = link_report(control, records)
    read, write = os.pipe()
    pids = []
    native = args.spawner == "native"
    if native:
        # The spawner runs in a child of its own, so that this process keeps
        # the figures every 30 s; its performed markers come back on the pipe.
        pid = os.fork()
        if pid == 0:
            os.close(read)
            try:
                done, _exits = native_load(args.build, 2, args.soak, round_id, "s", args.rate)
                os.write(write, (json.dumps({"performed": sorted(done)}) + "\n").encode())
            finally:
                os._exit(0)
        pids.append(pid)
    else:
        for index in range(2):
            pid = os.fork()
            if pid == 0:
                os.close(read)
                paced_worker(index, 2, args.rate / 2.0, args.soak, round_id, write)
            pids.append(pid)
    os.close(write)
    files = os.fork()
    if files == 0:
        os.close(read)
        file_loop(args.file_rate, args.soak, os.path.join(data, "soak-files"))
    started = time.monotonic()
    pid = sensor_pid()
    at_start = standin_stats(control)
    session = sensor_session(runner)
    sensor_cpu = SensorCpu(session) if session is not None else None
    sensor_cpu_start = sensor_cpu.seconds() if sensor_cpu is not None else None
    print("%6s %9s %9s %9s %10s  %s" % ("t s", "executed", "exits", "stored", "RssAnon MiB", "log files (MiB)"))
    rotations_seen = set()
    next_report = started
    results = os.fdopen(read, "rb")
    os.set_blocking(read, False)
    while time.monotonic() < started + args.soak + 1:
        time.sleep(max(0.0, min(1.0, next_report - time.monotonic())))
        records.poll()
        if time.monotonic() < next_report:
            continue
        next_report += 30
        memory = memory_of(pid)
        logs = log_files()
        rotations_seen |= {name for name in logs if name != os.path.basename(LOG)}
        print("%6.0f %9d %9d %9d %10.1f  %s" % (
            time.monotonic() - started, sum(1 for n in records.executed if n.startswith("s")),
            sum(1 for n in records.terminated() if n.startswith("s")), records.lines,
            memory.get("RssAnon", 0) / 1024.0, " ".join("%s=%.1f" % (k, v / 2**20) for k, v in sorted(logs.items()))),
            flush=True)
    at_load_end = standin_stats(control)
    sensor_cpu_end = None
    if sensor_cpu is not None:
        sensor_cpu_end = sensor_cpu.seconds()
        sensor_cpu.stop()
    load_seconds = time.monotonic() - started
    os.set_blocking(read, True)
    reports = [json.loads(line) for line in results]
    for child in pids + [files]:
        os.waitpid(child, 0)
    performed = set()
    for report in reports:
        if "performed" in report:
            performed |= set(report["performed"])
            continue
        failed = set(report["failed"])
        performed |= {"s%d" % n for n in range(report["index"], report["index"] + report["spawned"] * 2, 2)
                      if n not in failed}
    if native and not reports:
        raise RuntimeError("proc_spawn_workers reported nothing")
    # Until every marker came, nothing more came for 10 s, or 180 s passed:
    # the host's own processes keep the counts moving.
    ended = last_change = time.monotonic()
    seen = None
    while time.monotonic() - last_change < 10 and time.monotonic() - ended < 180:
        records.poll()
        now = (len(performed & records.executed.keys()), len(performed & records.terminated()))
        if now != seen:
            seen, last_change = now, time.monotonic()
        if now == (len(performed), len(performed)):
            break
        time.sleep(0.2)
    memory = memory_of(pid)
    report_after = link_report(control, records)
    status = stop(runner)
    records.poll()
    executed = performed & records.executed.keys()
    terminated = performed & records.terminated()
    drops, drops_text = link_drops(report_before, report_after)
    print("soak %.0f s at %d execs/s asked and %d file loops/s: %d execs performed (%.0f/s)" %
          (args.soak, args.rate, args.file_rate, len(performed), len(performed) / args.soak))
    print("ProcessExecuted   delivered %7d / performed %7d = %.4f" %
          (len(executed), len(performed), len(executed) / max(1, len(performed))))
    print("ProcessTerminated delivered %7d / performed %7d = %.4f" %
          (len(terminated), len(performed), len(terminated) / max(1, len(performed))))
    print("frames the link counted as dropped, its telemetry at the stand-in: %s; logged: %d; records stored: %d"
          % (drops_text, drops_logged(), records.lines))
    print("sensor at the end: VmRSS %.1f MiB, RssAnon %.1f MiB, RssFile %.1f MiB, RssShmem %.1f MiB" % tuple(
        memory.get(k, 0) / 1024.0 for k in ("VmRSS", "RssAnon", "RssFile", "RssShmem")))
    if sensor_cpu_end is not None:
        print("sensor CPU during the load: %.1f s (%.0f%% of one core)" % (
            sensor_cpu_end - sensor_cpu_start, 100.0 * (sensor_cpu_end - sensor_cpu_start) / load_seconds))
    else:
        print("sensor CPU during the load: no figures (no process of the sensor's session was found)")
    print_standin("during the load", at_start, at_load_end, load_seconds)
    print("log files at the end: %s; rotated files seen: %s" % (
        " ".join("%s=%.1f MiB" % (k, v / 2**20) for k, v in sorted(log_files().items())),
        ", ".join(sorted(rotations_seen)) or "none"))
    print("runner status %d" % status)
    if not args.check:
        return 0
    problems = check_delivery(performed, executed, terminated, drops, drops_text)
    if status != 0:
        problems.append("the runner exited %d" % status)
    for problem in problems:
        print("FAIL:", problem)
    return 1 if problems else 0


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
    sigma = []
    if args.sigma:
        # The bench's own rule, compiled with the given ones.
        folder = os.path.join(data, "bench-rule")
        os.makedirs(folder)
        with open(os.path.join(folder, "bench_marker.yml"), "w", encoding="utf-8") as f:
            f.write(BENCH_RULE)
        for rules in args.sigma + [folder]:
            sigma += ["--sigma", rules]
    # With --profile the runner (and so the stand-in) runs under cProfile.
    # The measurement asks for its own reports: none of the cloud's
    # scheduled requests (and their triggers) run beside it.
    profile = ["-m", "cProfile", "-o", args.profile] if args.profile else []
    runner = subprocess.Popen(
        [sys.executable] + profile + ["-m", "sim.cloud", "run", "--build", args.build, "--data", os.path.join(data, "cloud"),
         "--sensor", os.path.join(INSTALL, "sarnel-sensor-bpf"), "--log", LOG,
         "--add-system-tags", TELEMETRY_REPORT_TAG, "--cloud-requests", "none", "--content", args.content] + sigma,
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


def host_load(args):
    """With --host-workers, proc_spawn_workers forks and execs unmarked
    /bin/true beside the markers for the load's time: the host's own
    activity, which the link carries as well."""
    if not args.host_workers:
        return None
    spawner = subprocess.Popen([os.path.join(args.build, "bench", "proc_spawn_workers"), str(args.host_workers),
                                str(int(args.seconds))], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    spawner.stdout.readline()  # ready
    spawner.stdin.write("go\n")
    spawner.stdin.close()
    return spawner


def standin_stats(path):
    """The stand-in's own figures (its stats command on make run's control
    socket) with the time they were taken; None when it does not answer."""
    sys.path.insert(0, ROOT)
    from sim.cloud import control
    try:
        figures = control.send_command(path, {"command": "stats"}, timeout=5.0)
    except (OSError, ValueError):
        return None
    return dict(figures, taken=time.monotonic()) if figures.get("ok") else None


def link_report(control, records, timeout=30.0):
    """Asks the sensor for a telemetry report (ReportRequest: a cloud report,
    start) and waits for the next one holding the link's counters; those
    counters, or None. Asked again every 5 s: the request is an event like
    any other, and the reporter may not have seen the report tag yet."""
    sys.path.insert(0, ROOT)
    from sim.cloud import control as control_module
    seen = len(records.link_reports)
    deadline = time.monotonic() + timeout
    asked = 0.0
    while time.monotonic() < deadline:
        if time.monotonic() - asked >= 5:
            asked = time.monotonic()
            try:
                control_module.send_command(control, {"command": "send_event", "event": "ReportRequest", "fields": {
                    "ReportRequestType": 1, "ReportRequestValue": 1, "ReportEnvironment": 0}}, timeout=5.0)
            except (OSError, ValueError) as failure:
                print("the report request could not be sent: %s" % failure)
        records.poll()
        if len(records.link_reports) > seen:
            return records.link_reports[-1]
        time.sleep(0.05)
    return None


def link_drops(before, after):
    """The frames the link refused between two of its reports, by its
    counters (None without both), and the text for them."""
    if before is None or after is None:
        return None, "no telemetry report with the link's counters came%s" % (
            "" if before is not None else " before the load")
    names = [LINK_DROPS] + ["%sPriority%d" % (LINK_DROPS, i) for i in range(4)] + ["CountOfLostFrames"]
    delta = {name: after.get(name, 0) - before.get(name, 0) for name in names}
    text = "dropped %d (by priority %s), lost %d" % (
        delta[LINK_DROPS], "/".join(str(delta["%sPriority%d" % (LINK_DROPS, i)]) for i in range(4)),
        delta["CountOfLostFrames"])
    return delta[LINK_DROPS], text


def print_standin(what, before, after, seconds):
    """Events the stand-in received between two of its figures, their rate,
    the events per read batch and the stand-in's CPU share."""
    if before is None or after is None or seconds <= 0:
        print("stand-in %s: no figures" % what)
        return
    received = after["received"] - before["received"]
    batches = after.get("batches", 0) - before.get("batches", 0)
    cpu = after["cpu_seconds"] - before["cpu_seconds"]
    decoders = (after.get("decoder_cpu_seconds") or 0) - (before.get("decoder_cpu_seconds") or 0)
    print("stand-in %s: %d events received (%.0f/s), %d batches (%.1f events each), CPU %.1f s (%.0f%% of one core)"
          ", its decoders' %.1f s" % (what, received, received / seconds, batches, received / max(1, batches), cpu,
                                      100.0 * cpu / seconds, decoders))


def check_delivery(performed, executed, terminated, drops, drops_text):
    """What fails --check in the count: a marker missing that the link's
    counters at the stand-in do not cover, or no counters."""
    problems = []
    if drops is None:
        problems.append(drops_text)
        drops = 0
    for name, delivered in (("ProcessExecuted", executed), ("ProcessTerminated", terminated)):
        missing = len(performed) - len(delivered)
        if missing and missing > drops:
            problems.append("%s: %d markers missing, %d drops counted" % (name, missing, drops))
    return problems


def sigma_ready(args, runner, records, data):
    """With --sigma: learns the bench rule's pattern id from the compile's
    rule table and waits until the sensor reported the compiled file of
    channel 1725 loaded; a problem's text, or None."""
    folder = os.path.join(data, "cloud", "sigma")
    try:
        with open(os.path.join(folder, "sigma-rules.json"), encoding="utf-8") as f:
            table = json.load(f)
        with open(os.path.join(folder, "sigma-refused.json"), encoding="utf-8") as f:
            refused = json.load(f)
    except (OSError, ValueError) as error:
        return "no rule table of the compile: %s" % error
    patterns = [rule.get("pattern") for rule in table if rule.get("id") == RULE_ID]
    versions = [int(found.group(1)) for found in (
        re.fullmatch(r"C-%08d-\d{8}-(\d{8})\.sys" % SIGMA_CHANNEL, name) for name in os.listdir(folder)) if found]
    if not patterns or not versions:
        return "the bench rule was not compiled into channel %d" % SIGMA_CHANNEL
    records.pattern = patterns[0]
    categories = {}
    for rule in table:
        categories[rule.get("category")] = categories.get(rule.get("category"), 0) + 1
    print("Sigma rules compiled: %d (%s; the bench rule's pattern %d), %d refused" % (
        len(table), ", ".join("%s %d" % item for item in sorted(categories.items())), records.pattern, len(refused)))
    started = time.monotonic()
    while records.channels.get(SIGMA_CHANNEL, -1) < max(versions):
        if runner.poll() is not None or time.monotonic() - started > 120:
            return "the sensor did not report channel %d at version %d loaded within 120 s (it reported %s)" % (
                SIGMA_CHANNEL, max(versions), records.channels.get(SIGMA_CHANNEL, "none"))
        time.sleep(0.1)
        records.poll()
    print("channel %d at version %d loaded (ChannelVersionRequired), %.1f s after the first marker came" % (
        SIGMA_CHANNEL, max(versions), time.monotonic() - started))
    return None


def print_latency(what, latencies, asked):
    if latencies:
        print("%s, %d of %d markers: median %.1f ms, p99 %.1f ms, max %.1f ms" % (
            what, len(latencies), asked, percentile(latencies, 0.5) * 1e3, percentile(latencies, 0.99) * 1e3,
            max(latencies) * 1e3))
    else:
        print("%s: none of %d markers came" % (what, asked))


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
    if args.sigma:
        problem = sigma_ready(args, runner, records, data)
        if problem is not None:
            print("--sigma: " + problem)
            return 1
    if args.soak > 0:
        return soak(args, runner, records, round_id, data)
    # The link reports its drops at error level; the sensor's default is
    # no log at all, which would hide them from the count below.
    set_trace(args.build, "err")

    control = os.path.join(data, "cloud", "control.sock")
    session = sensor_session(runner)
    sensor_cpu = SensorCpu(session) if session is not None else None
    if sensor_cpu is not None:
        settle(sensor_cpu)
    report_before = link_report(control, records)
    at_start = standin_stats(control)
    host = host_load(args)
    sensor_cpu_start = sensor_cpu.seconds() if sensor_cpu is not None else None
    sensor_ticks_start = sensor_cpu.snapshot() if sensor_cpu is not None else None
    sensor_threads_start = threads_of(sensor_pid() or 0)
    probes = start_prober(args.seconds, round_id)
    started = time.monotonic()
    if args.spawner == "native":
        performed, exits = native_load(args.build, args.workers, args.seconds, round_id)
    else:
        performed, exits = load(args.workers, args.seconds, round_id)
    elapsed = time.monotonic() - started
    at_load_end = standin_stats(control)
    probe_times = prober_times(*probes)
    if host is not None:
        host_out = host.stdout.read()
        host.wait()
        print("host load: %d unmarked workers, %s" % (args.host_workers, host_out.strip().splitlines()[-1:]))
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
    drained = last_change - started
    at_drained = standin_stats(control)
    sensor_cpu_end = sensor_cpu.seconds() if sensor_cpu is not None else None
    sensor_processes = sensor_cpu.processes() if sensor_cpu is not None else 0
    sensor_threads_end = threads_of(sensor_pid() or 0)
    if sensor_cpu is not None:
        sensor_cpu.stop()

    latencies, detections = [], []
    for i in range(args.markers):
        began = time.time()
        spawn("%s-mk-%s-r%d" % (RULE_MARK, round_id, i))
        stored = records.wait_for("r%d" % i, 10)
        if stored is not None:
            latencies.append(stored - began)
        if args.sigma:
            detected = records.wait_for("r%d" % i, 10, records.detected)
            if detected is not None:
                detections.append(detected - began)
        time.sleep(0.05)

    report_after = link_report(control, records)
    drops_before_stop = drops_logged()
    status = stop(runner)
    drops_in_log = drops_logged()
    drops, drops_text = link_drops(report_before, report_after)
    records.poll()
    if os.path.exists(LOG):
        # The log lives on the namespace's tmpfs: copied beside the records (--keep keeps them).
        shutil.copy(LOG, os.path.join(data, "sensor.log"))
    executed = performed & records.executed.keys()
    terminated = performed & records.terminated()
    print("%d workers, %.1f s: %d execs performed (%d/s), %d exits" %
          (args.workers, elapsed, len(performed), len(performed) / elapsed, exits))
    print("ProcessExecuted   delivered %7d / performed %7d = %.4f" %
          (len(executed), len(performed), len(executed) / max(1, len(performed))))
    print("ProcessTerminated delivered %7d / performed %7d = %.4f" %
          (len(terminated), len(performed), len(terminated) / max(1, len(performed))))
    print("frames the link counted as dropped, its telemetry at the stand-in: %s" % drops_text)
    print("frames the link logged as dropped: %d (%d logged before the stop)" % (drops_in_log, drops_before_stop))
    print("records stored: %d lines in events.jsonl" % records.lines)
    print_standin("during the load", at_start, at_load_end, elapsed)
    print_standin("until the last came (%.1f s)" % drained, at_start, at_drained, drained)
    if at_drained is not None:
        print("stand-in totals: %d received, %d stored, %d acknowledged, %d dups, %d undecodable" %
              tuple(at_drained.get(k, 0) for k in ("received", "stored", "acked", "dups", "errors")))
    result = {"content": args.content, "sigma": args.sigma, "performed": len(performed),
              "delivered": len(executed) + len(terminated), "cpu_seconds": None,
              "stored_at_rest_ms": [round(x * 1e3, 1) for x in latencies],
              "detected_at_rest_ms": [round(x * 1e3, 1) for x in detections]}
    if sensor_cpu_end is not None:
        # The cost of judging: the sensor's CPU from the load's start until
        # the last marker came, per exec performed, per marker event
        # delivered and per event the stand-in received in that time.
        cpu = sensor_cpu_end - sensor_cpu_start
        received = (at_drained.get("received", 0) - at_start.get("received", 0)
                    if at_drained is not None and at_start is not None else 0)
        result.update(cpu_seconds=cpu, received=received, cpu_per_exec_us=1e6 * cpu / max(1, len(performed)),
                      cpu_per_delivered_us=1e6 * cpu / max(1, len(executed) + len(terminated)))
        print("sensor CPU until the last came (%d processes of its session): %.2f s (%.0f%% of one core), "
              "%.1f us per exec performed, %.1f us per delivered marker event, %.1f us per event received"
              % (sensor_processes, cpu, 100.0 * cpu / max(0.1, drained), result["cpu_per_exec_us"],
                 result["cpu_per_delivered_us"], 1e6 * cpu / max(1, received)))
        if sensor_processes > 1:
            print("  by process: %s" % sensor_cpu.shares(sensor_ticks_start))
        print_threads(sensor_threads_start, sensor_threads_end)
    else:
        print("sensor CPU until the last came: no figures (no process of the sensor's session was found)")
    if latencies:
        print("exec to stored at rest, %d of %d markers: median %.1f ms, p99 %.1f ms, max %.1f ms" %
              (len(latencies), args.markers, percentile(latencies, 0.5) * 1e3, percentile(latencies, 0.99) * 1e3,
               max(latencies) * 1e3))
    else:
        print("no marker at rest was stored")
    storm_stored = [records.executed[n] - t for n, t in probe_times.items() if n in records.executed]
    print_latency("exec to stored during the storm (a prober's markers)", storm_stored, len(probe_times))
    if args.sigma:
        storm_detected = [records.detected[n] - t for n, t in probe_times.items() if n in records.detected]
        what = "exec to detection (BehaviorDetected of pattern %d)" % records.pattern
        print_latency(what + " at rest", detections, args.markers)
        print_latency(what + " during the storm", storm_detected, len(probe_times))
        result.update(detection_at_rest_p99_ms=percentile(detections, 0.99) * 1e3 if detections else None,
                      detection_storm_p99_ms=percentile(storm_detected, 0.99) * 1e3 if storm_detected else None)
    with open(os.path.join(data, RESULT), "w", encoding="utf-8") as f:
        json.dump(result, f)
    with open(os.path.join(data, "runner.log"), encoding="utf-8", errors="replace") as f:
        summary = [line.rstrip() for line in f if line.startswith("[run]   sensor exited") or " sensor exited " in line]
    print("runner: %s (status %d)" % (summary[-1] if summary else "no summary", status))
    if not args.check:
        return 0
    problems = check_delivery(performed, executed, terminated, drops, drops_text)
    if len(latencies) != args.markers:
        problems.append("%d of %d markers at rest stored within 10 s" % (len(latencies), args.markers))
    if args.sigma and len(detections) != args.markers:
        problems.append("%d of %d markers at rest detected within 10 s" % (len(detections), args.markers))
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
    parser.add_argument("--soak", type=float, default=0, help="seconds of a steady load instead of the storm")
    parser.add_argument("--rate", type=int, default=500, help="with --soak: marked execs per second")
    parser.add_argument("--file-rate", type=int, default=200, help="with --soak: file loops per second")
    parser.add_argument("--trace", default="debug", help="with --soak: the sensor's trace level (sarnelctl)")
    parser.add_argument("--spawner", choices=["native", "python"], default=None,
                        help="who forks the markers: proc_spawn_workers (native; the soak's default, fast enough "
                             "for 500/s on a loaded machine) or this script's processes (python; the storm's "
                             "default)")
    parser.add_argument("--log-max-mib", type=int, default=1, help="with --soak: the log's cap (0: the default)")
    parser.add_argument("--host-workers", type=int, default=0,
                        help="unmarked fork+exec workers beside the markers (the host's own activity)")
    parser.add_argument("--profile", help="write the runner's cProfile statistics (the stand-in's CPU) to this file")
    parser.add_argument("--content", default="pack",
                        help="the runner's content: 'pack' (default, the built content pack) or 'none'")
    parser.add_argument("--sigma", action="append", default=[], metavar="RULES",
                        help="Sigma rules (a file or folder; repeatable) the stand-in compiles and serves, with the "
                             "bench's own rule for the markers' exec-to-detection latency")
    parser.add_argument("--compare", choices=["none", "pack"], default=None,
                        help="with --sigma: then the same storm with this content and no Sigma rules, and the "
                             "ratio of the sensor's CPU per delivered marker event")
    parser.add_argument("--repeat", type=int, default=1, help="with --compare: pairs to run (the median ratio)")
    parser.add_argument("--bpftrace", action=argparse.BooleanOptionalAction, default=True,
                        help="after the storm, the same storm with a bpftrace exec logger as the reference")
    parser.add_argument("--inside", help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.spawner is None:
        args.spawner = "native" if args.soak > 0 else "python"
    if args.inside:
        return inside(args)
    return outside(args)


if __name__ == "__main__":
    sys.exit(main())
