"""Detection content end to end (run by content_e2e.sh inside its
namespaces, where /var/tmp/sarnel-bounded/true is the image the content
pack bounds and /var/tmp/sarnel-unbounded/true a twin that no content
names).

  limit   1,000 starts of the bounded image: at most N reach the stand-in,
          the start that reaches N carries BoundingLimit N and the window as
          BoundingResetInterval, five equal command lines count once.
  switch  starts of both images run while the pack's bounding file is
          replaced in the drop folder by one with the limit M: the starts
          after the switch are bounded by M, the new limit's start carries
          BoundingLimit M, and every start of the twin arrives exactly once.
  correlation  a process that starts and connects to a listener on
          127.0.0.1 within 5 s: ProcessConnectAfterStart with the start's
          UPID and process id and the connecting process's UPID (equal to
          the start's), the remote address and port; a start that does not
          connect gives none.

Every failure names what was missing. Exit 0 on success, 1 on a failure.
"""

import argparse
import json
import os
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time

BOUNDED = "/var/tmp/sarnel-bounded/true"
UNBOUNDED = "/var/tmp/sarnel-unbounded/true"
CHANNEL = 51
PACK_SOURCE = os.path.join(os.path.dirname(__file__), "..", "..", "content", "pack", "bounding-51.json")
SWITCHED_LIMIT = 7
STARTS = 1000
EQUAL_STARTS = 5
AFTER_SWITCH = 200
# The two system tags that switch the eBPF network programs on (connects).
NETWORK_TAGS = "0x1800000003A1,0x18000000067D"


class Failure(Exception):
    pass


def pack_rate():
    """The pack's (limit, window in ms): the rate table's first row."""
    with open(PACK_SOURCE) as source:
        description = json.load(source)
    for item in description["methods"][0]["parameter"]["rows"][0]:
        if item.get("id") == 8:
            row = {entry.get("id"): entry.get("value") for entry in item["rows"][0]}
            return row[0], row[2]
    raise Failure("the pack's bounding method has no rate table")


def with_limit(limit):
    """The pack's description with another limit, as JSON text."""
    with open(PACK_SOURCE) as source:
        description = json.load(source)
    for item in description["methods"][0]["parameter"]["rows"][0]:
        if item.get("id") == 8:
            for entry in item["rows"][0]:
                if entry.get("id") == 0:
                    entry["value"] = limit
    return json.dumps(description)


class Events:
    """The stand-in's events.jsonl, read on as it grows."""

    def __init__(self, path):
        self.path = path
        self.offset = 0
        self.records = []
        self.pending = b""

    def update(self):
        try:
            with open(self.path, "rb") as source:
                source.seek(self.offset)
                chunk = source.read()
        except FileNotFoundError:
            return self.records
        self.offset += len(chunk)
        lines = (self.pending + chunk).split(b"\n")
        self.pending = lines.pop()
        for line in lines:
            if line.strip():
                record = json.loads(line)
                if not record.get("dup"):  # a retransmission the link acked again
                    self.records.append(record)
        return self.records

    def named(self, name):
        return [record.get("fields") or {} for record in self.update() if record.get("event") == name]

    def starts(self, image):
        return [fields for fields in self.named("ProcessExecuted") if fields.get("ImageFileName") == image]

    def channel_version(self, channel):
        versions = [fields.get("ChannelVersion", 0) for fields in self.named("ChannelVersionRequired")
                    if fields.get("ChannelId") == channel and fields.get("LfoError", 1) == 1]
        return max(versions, default=0)


def argument(fields):
    """The start's one argument (the command line's last word)."""
    words = str(fields.get("CommandLine", "")).split()
    return words[-1] if len(words) > 1 else ""


def wait_for(predicate, seconds, runner, what):
    limit = time.monotonic() + seconds
    while not predicate():
        if runner.poll() is not None:
            raise Failure("the runner ended (status %s) before %s" % (runner.returncode, what))
        if time.monotonic() > limit:
            raise Failure("no %s within %d s" % (what, seconds))
        time.sleep(0.2)


def start(image, arg):
    subprocess.run([image, arg], check=True)


def limit_case(events, runner, seconds, failures):
    limit, window = pack_rate()
    began = time.monotonic()
    for _ in range(EQUAL_STARTS):
        start(BOUNDED, "same")
    for i in range(STARTS - EQUAL_STARTS):
        start(BOUNDED, "n%d" % i)
    took = time.monotonic() - began
    start(UNBOUNDED, "done")
    # The marker of the end, and the limit's worth of bounded starts (all
    # that may come); the count is checked again once the sensor stopped.
    wait_for(lambda: any(argument(f) == "done" for f in events.starts(UNBOUNDED)) and
             len(events.starts(BOUNDED)) >= limit, seconds, runner,
             "end marker and %d starts of %s at the stand-in" % (limit, BOUNDED))
    return lambda: check_limit(events.starts(BOUNDED), limit, window, took, failures)


def check_limit(bounded, limit, window, took, failures):
    if len(bounded) > limit:
        # A second window lets more through: say so when the starts outlasted one.
        slow = " (the starts took %.0f s, longer than the %d ms window)" % (took, window) if took * 1000 > window else ""
        failures.append("%d of %d starts of %s reached the stand-in, the limit is %d%s" %
                        (len(bounded), STARTS, BOUNDED, limit, slow))
    same = [f for f in bounded if argument(f) == "same"]
    if len(same) != 1:
        failures.append("%d starts with the equal command line 'same' reached the stand-in, want 1 (de-duplicated)" %
                        len(same))
    # Starts of different processes may reach the cloud in another order
    # than the one the sensor counted them in (its workers send them side by
    # side), so the start that reached the limit is one of the limit's worth
    # that arrived, not the last to arrive.
    summaries = [(position, f) for position, f in enumerate(bounded, 1) if f.get("BoundingLimit") is not None]
    if len(bounded) != limit or [f.get("BoundingLimit") for _, f in summaries] != [limit]:
        failures.append("the start that reaches the limit: want one of the %d starts with BoundingLimit %d, "
                        "have %d starts, (arrival, BoundingLimit) %s" %
                        (limit, limit, len(bounded),
                         [(position, f.get("BoundingLimit")) for position, f in summaries] or "none"))
    elif summaries[0][1].get("BoundingResetInterval") != window:
        failures.append("the limit's start has BoundingResetInterval %s, want the window %d ms" %
                        (summaries[0][1].get("BoundingResetInterval"), window))
    kinds = sorted({f.get("BoundingKind") for f in bounded}, key=str)
    if kinds != [0]:
        failures.append("starts of %s arrived with BoundingKind %s, want only 0 (not bounded)" % (BOUNDED, kinds))


def switch_case(build, events, runner, seconds, channels, failures):
    limit, _ = pack_rate()
    switched = threading.Event()
    done = threading.Event()
    sent = []
    errors = []

    def load():
        try:
            i = 0
            while not switched.is_set() and i < 20 * STARTS:
                i += 1
                start(BOUNDED, "a%d" % i)
                start(UNBOUNDED, "a%d" % i)
                sent.append("a%d" % i)
            for j in range(1, AFTER_SWITCH + 1):
                start(BOUNDED, "b%d" % j)
                start(UNBOUNDED, "b%d" % j)
                sent.append("b%d" % j)
            start(UNBOUNDED, "done")
        except Exception as error:  # noqa: BLE001 - reported as the failure
            errors.append(str(error))
        finally:
            done.set()

    loader = threading.Thread(target=load, daemon=True)
    loader.start()
    try:
        # The first window is full: replace the file while the starts go on.
        wait_for(lambda: len(events.starts(BOUNDED)) >= limit, seconds, runner,
                 "%d starts of %s at the stand-in before the switch" % (limit, BOUNDED))
        with tempfile.NamedTemporaryFile("w", suffix=".json", delete=False) as source:
            source.write(with_limit(SWITCHED_LIMIT))
        replacement = os.path.join(channels, "C-%08d-00000000-00000002.sys" % CHANNEL)
        subprocess.run([os.path.join(build, "sim", "content", "qvcontent"), "bounding", source.name,
                        replacement + ".part", str(CHANNEL), "0", "2"], check=True)
        os.unlink(source.name)
        os.rename(replacement + ".part", replacement)  # the drop folder sees it whole
        wait_for(lambda: events.channel_version(CHANNEL) >= 2, seconds, runner,
                 "ChannelVersionRequired of channel %d version 2 (the replaced file in force)" % CHANNEL)
    finally:
        switched.set()
    wait_for(done.is_set, seconds, runner, "end of the starts")
    if errors:
        raise Failure("a start failed: %s" % errors[0])
    # The sensor's workers send starts of different processes side by side,
    # so the end marker may overtake starts still queued behind a busy one:
    # wait for every twin, not for the marker alone.
    def arrived():
        names = {argument(f) for f in events.starts(UNBOUNDED)}
        return "done" in names and all(name in names for name in sent)

    try:
        wait_for(arrived, seconds, runner, "every start of %s and the end marker at the stand-in" % UNBOUNDED)
    except Failure:
        pass  # the check names the starts that never came
    return lambda: check_switch(events, limit, sent, failures)


def check_switch(events, limit, sent, failures):
    bounded = events.starts(BOUNDED)
    after = [f for f in bounded if argument(f).startswith("b")]
    if len(after) > SWITCHED_LIMIT:
        failures.append("%d of %d starts after the switch reached the stand-in, the new limit is %d" %
                        (len(after), AFTER_SWITCH, SWITCHED_LIMIT))
    if len(bounded) > limit + SWITCHED_LIMIT:
        failures.append("%d starts of %s reached the stand-in, at most %d + %d across the switch" %
                        (len(bounded), BOUNDED, limit, SWITCHED_LIMIT))
    limits = [f.get("BoundingLimit") for f in bounded if f.get("BoundingLimit") is not None]
    if limits != [limit, SWITCHED_LIMIT]:
        failures.append("BoundingLimit of the starts that reached a limit: %s, want %d then %d" %
                        (limits, limit, SWITCHED_LIMIT))
    arguments = [argument(f) for f in bounded]
    repeated = sorted({a for a in arguments if arguments.count(a) > 1})
    if repeated:
        failures.append("starts of %s stored twice: %s" % (BOUNDED, " ".join(repeated[:10])))
    twins = [argument(f) for f in events.starts(UNBOUNDED)]
    seen = {}
    for name in twins:
        seen[name] = seen.get(name, 0) + 1
    missing = [name for name in sent if name not in seen]
    doubled = sorted(name for name, count in seen.items() if count > 1)
    if missing:
        failures.append("%d of %d starts of %s missing at the stand-in, first %s" %
                        (len(missing), len(sent), UNBOUNDED, " ".join(missing[:10])))
    if doubled:
        failures.append("starts of %s stored twice: %s" % (UNBOUNDED, " ".join(doubled[:10])))


def correlation_case(events, runner, seconds, failures):
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.bind(("127.0.0.1", 0))
    listener.listen(8)
    port = listener.getsockname()[1]
    script = "import socket, sys; socket.create_connection(('127.0.0.1', %d), timeout=5).close()" % port
    try:
        # One start that connects at once, one that does not connect.
        connecting = subprocess.Popen([sys.executable, "-c", script])
        quiet = subprocess.Popen([sys.executable, "-c", "pass"])
        connection, _ = listener.accept()
        connection.close()
        connecting.wait(timeout=30)
        quiet.wait(timeout=30)
    finally:
        listener.close()

    def start_of(pid):
        found = [f for f in events.named("ProcessExecuted") if f.get("RawProcessId") == pid]
        return found[0] if found else None

    wait_for(lambda: start_of(connecting.pid) is not None and start_of(quiet.pid) is not None, seconds, runner,
             "ProcessExecuted of the connecting start (pid %d) and the quiet one (pid %d)" %
             (connecting.pid, quiet.pid))
    upid = start_of(connecting.pid).get("ProcessUpid")
    quiet_upid = start_of(quiet.pid).get("ProcessUpid")

    def rollups(of):
        return [f for f in events.named("ProcessConnectAfterStart") if f.get("ProcessUpid") == of]

    wait_for(lambda: rollups(upid), seconds, runner,
             "ProcessConnectAfterStart of the start of pid %d (UPID %s) connecting to port %d" %
             (connecting.pid, upid, port))

    def check():
        found = rollups(upid)
        if len(found) != 1:
            failures.append("%d ProcessConnectAfterStart of UPID %s, want 1" % (len(found), upid))
        rollup = found[0]
        want = {"RawProcessId": connecting.pid, "ConnectingProcessUpid": upid,
                "NetRemoteAddressIP4": 0x7F000001, "NetRemotePort": port}
        for name, value in want.items():
            if rollup.get(name) != value:
                failures.append("ProcessConnectAfterStart %s is %s, want %s" % (name, rollup.get(name), value))
        if rollups(quiet_upid):
            failures.append("ProcessConnectAfterStart of the start that did not connect (pid %d)" % quiet.pid)
    return check


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", required=True)
    parser.add_argument("--data", required=True)
    parser.add_argument("--seconds", type=float, default=120)
    parser.add_argument("mode", choices=["limit", "switch", "correlation"])
    args = parser.parse_args()
    cloud = os.path.join(args.data, "cloud")
    channels = os.path.join(cloud, "channels")
    os.makedirs(channels, exist_ok=True)
    log = open(os.path.join(args.data, "runner.log"), "w")
    command = [sys.executable, "-m", "sim.cloud", "run", "--build", args.build, "--data", cloud, "--sensor",
               "/opt/Velmonquist/sarnel-sensor-bpf"]
    if args.mode == "correlation":
        command += ["--add-system-tags", NETWORK_TAGS]
    runner = subprocess.Popen(command, stdout=log, stderr=subprocess.STDOUT)
    events = Events(os.path.join(cloud, "events.jsonl"))
    failures = []
    try:
        wait_for(lambda: events.channel_version(CHANNEL) >= 1, args.seconds, runner,
                 "ChannelVersionRequired of channel %d version 1 (the pack's bounding file in force)" % CHANNEL)
        if args.mode == "correlation":
            check = correlation_case(events, runner, args.seconds, failures)
        elif args.mode == "limit":
            check = limit_case(events, runner, args.seconds, failures)
        else:
            check = switch_case(args.build, events, runner, args.seconds, channels, failures)
    except Failure as failure:
        failures.append(str(failure))
        check = None
    finally:
        runner.send_signal(signal.SIGINT)
        try:
            status = runner.wait(timeout=60)
        except subprocess.TimeoutExpired:
            runner.kill()
            status = runner.wait()
    if status != 0:
        failures.append("the runner exited %d" % status)
    if check is not None:
        check()  # on every record stored before the sensor stopped
    if failures:
        for failure in failures:
            print("content_e2e %s: %s" % (args.mode, failure))
        with open(os.path.join(args.data, "runner.log")) as source:
            print("".join(source.readlines()[-20:]), end="")
        return 1
    print("content_e2e %s: passed" % args.mode)
    return 0


if __name__ == "__main__":
    sys.exit(main())
