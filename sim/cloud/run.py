"""`make run`: the stand-in cloud and sarnel-sensor-bpf in the foreground.

1. Reads the cloud endpoint the build compiled into ConfigZero (the xz stream
   of core/config/configzero_stream.cpp) and checks its pinned certificate
   against the CA the stand-in serves; a configuration without a cloud link
   record or without a pin is reported as such, and the sensor runs without
   a cloud.
2. Checks that the port is free on 127.0.0.1 and ::1, else names the holder.
3. Serves the link there (data in --data, control.sock beside it).
4. Starts the sensor in its own session with a parent-death SIGTERM, so the
   terminal's Ctrl-C reaches only this runner, which turns it into the
   SIGTERM that runs the sensor's exit handlers (30 s grace; a second Ctrl-C
   kills it).
5. Prints the sensor's output and log as [sensor] lines and the link's
   connections and events as [cloud] lines; exits 0 when the sensor exited
   with 15 (its SIGTERM status), else with its status and last log lines.

--until EVENT --timeout S stops the sensor once an EVENT (or "any" event)
has been stored, and fails when none came within S seconds; with
--until-text T only an EVENT with T inside one of its text fields counts.
"""

import argparse
import asyncio
import ctypes
import errno
import hashlib
import json
import logging
import lzma
import os
import re
import signal
import socket
import struct
import sys
import time

from . import channels as channels_module
from . import download as download_module
from . import fake_k8s
from . import fake_packages
from . import log_collector
from . import network_scan
from . import served_packages
from . import codec
from . import control as control_module
from . import link as link_module
from . import notify as notify_module
from . import store as store_module
from . import inventory
from . import reports
from . import schedule as schedule_module
from . import telemetry
from . import tls
from . import upload as upload_module

COMMS_CLASS = 0x3EE
DEFAULT_PORT = 28443
CHAIN = ["leaf1", "ca1"]
GRACE_SECONDS = 30
LOG_TAIL_LINES = 20
PRINT_RATE = 20  # event lines a second before they are only counted
# Rare events, asked for or awaited, whose lines are never counted away: the
# telemetry and health reports and the inventory's dispatches (a scan's
# report often lands in a busy second).
ALWAYS_PRINTED = ("TelemetryInformation", "SensorHealthReport") + inventory.NAMES
# Decoding a process event takes about 0.1 ms of Python: one process keeps up
# with some 9,000 events a second, a few with a storm's (a read's batch is cut
# among them: four took 33,500 real ProcessExecuted a second, the link's own
# process on one core at 80 % of it, sim/cloud/tests/bench_link.py).
DEFAULT_DECODERS = min(4, max(1, (os.cpu_count() or 2) // 2))
# The system tags the stand-in gives the sensor after each connect: the
# file-system features (the two every one of them asks for, then open,
# write, mkdir, unlink, setattr, statfs and mount), so that file events show
# beside the process events; the inventory's (825), so that the ruleset of
# the content pack is scanned; and the two of IPv4 connects, so that the
# pack's correlation of a start and its connect shows; and the uprobes'
# master tag with the environment feature's, so that a critical variable
# set through the C library (setenv, putenv) or its clearenv shows; and the
# shell command-line feature's, so that a pipeline typed in a shell with job
# control shows rebuilt as one command line; and the three of flow visibility
# (wanted, the installation kind, and that kind supported off Ubuntu 24.04),
# so that the flow helper runs and its connection records reach the stand-in
# in FlowTransmissionReport; and the SSH feature's, so that a login to the
# host's SSH daemon shows; and the application protocols' with the HTTP
# and DNS features', so that HTTP requests and DNS queries show; and the
# program-load feature's, so that bpf() program loads show.
DEFAULT_SYSTEM_TAGS = ("0x1800000003A2,0x180000000761,0x18000000068F,0x180000000691,0x18000000068E,"
                       "0x180000000690,0x18000000070A,0x180000000743,0x180000000744,0x180000000339,"
                       "0x1800000003A1,0x18000000067D,"
                       "0x180000000963,0x180000000A00,0x180000000637,"
                       "0x1800000009F7,0x18000000082C,0x180000000B81,0x180000000A0C,"
                       "0x18000000067E,0x18000000045D,0x18000000067F,0x18000000063C")
PR_SET_PDEATHSIG = 1
# The system tag that switches network containment on.
CONTAINMENT_FEATURE_TAG = 0x1800000005A3
# The host-firewall policy channel: its classifiers sit on the machine's
# physical interfaces.
HBFW_CHANNEL = 161
HBFW_WITHHELD = ("a host-firewall policy puts its classifiers on this machine's physical interfaces, where a deny "
                 "rule can cut this machine's own traffic; add --allow-hbfw to offer it")


def containment_refusal(system_tags, allow_containment):
    """Why the tags are refused (they switch containment on and that was not
    allowed), or None."""
    if allow_containment or system_tags is None or system_tags.strip().lower() == "none":
        return None
    for text in system_tags.split(","):
        try:
            tag = int(text.strip(), 0)
        except ValueError:
            continue
        if tag == CONTAINMENT_FEATURE_TAG:
            return ("0x%X switches network containment on: where the physical interface carries this "
                    "machine's only link, a contain request cuts all but the cloud link and the whitelist; "
                    "add --allow-containment to run with it" % tag)
    return None


def add_arguments(parser):
    parser.add_argument("--build", default="build", help="the build folder")
    parser.add_argument("--pki", default=None, help="stand-in PKI (default <build>/sim/pki)")
    parser.add_argument("--data", default=None, help="records folder (default <build>/run/cloud)")
    parser.add_argument("--sensor", default="/opt/Velmonquist/sarnel-sensor-bpf")
    parser.add_argument("--log", default="/var/log/sarnel-sensor.log")
    parser.add_argument("--port", type=int, default=None,
                        help="port when the configuration names none (default $SARNEL_CLOUD_PORT or 28443)")
    parser.add_argument("--until", help="stop once this event (name, or 'any') is stored")
    parser.add_argument("--timeout", type=float, help="with --until: seconds to wait")
    parser.add_argument("--until-text", help="with --until: the event must hold this text in a field")
    parser.add_argument("--decoders", type=int, default=DEFAULT_DECODERS,
                        help="processes that decode the events, so that the link's own only receives, stores and "
                             "acknowledges (0 decodes in the link's; default %d)" % DEFAULT_DECODERS)
    parser.add_argument("--system-tags", default=DEFAULT_SYSTEM_TAGS,
                        help="tags sent as CurrentSystemTags after each connect (0x..,0x..; 'none' sends none; "
                             "default: the file-system features)")
    parser.add_argument("--add-system-tags", default="", action=JoinedTags,
                        help="tags sent beside --system-tags (0x..,0x..), as make run SYSTEMD=sim adds the two "
                             "systemd tags; given again, its tags join the earlier ones")
    parser.add_argument("--allow-containment", action="store_true",
                        help="accept --system-tags that switch network containment on: a contain request then "
                             "cuts this machine's traffic on its physical interfaces but for the cloud link and "
                             "the whitelist")
    parser.add_argument("--allow-hbfw", action="store_true",
                        help="offer channel-161 files dropped into channels/: the host firewall then applies their "
                             "policy on this machine's physical interfaces")
    parser.add_argument("--no-report-tags", action="store_true",
                        help="leave out the report tags (0x%X telemetry, 0x%X health) that are otherwise added to the "
                             "system tags, so that no telemetry or health report leaves the sensor"
                             % schedule_module.REPORT_TAGS)
    parser.add_argument("--cloud-requests", default="all",
                        help="the requests sent on the cloud's schedule (sim/cloud/README.md): 'all' (default), "
                             "'none' or some of %s, comma-separated" % ",".join(schedule_module.NAMES))
    parser.add_argument("--no-cloud-request", action="append", default=[], metavar="NAME",
                        help="leave this request out of the cloud's schedule (repeatable)")
    parser.add_argument("--cloud-request-at", action="append", default=[], metavar="NAME=SECONDS",
                        help="send this request first SECONDS after a connection instead of at its own time "
                             "(repeatable; tests use it to have a late one sooner)")
    parser.add_argument("--network-scan", default=None, metavar="ARGS",
                        help="serve the fake scanner as the scanner package with its script content (channel "
                             "1070) and, once connected, drive one network "
                             "scan with this scanner command line (targets in 192.0.2.0/24, 198.51.100.0/24 or "
                             "203.0.113.0/24 only; sim/cloud/network_scan.py)")
    parser.add_argument("--log-collector", action="store_true",
                        help="ask for the log collector: its configuration channel, the install tag and the "
                             "updater package (make run SYSTEMD=sim; sim/cloud/log_collector.py)")
    parser.add_argument("--content", default="pack",
                        help="'pack' (default): copy the built content pack (<build>/sim/content/pack) into the "
                             "drop folder; 'none': copy nothing")
    parser.add_argument("--sigma", action="append", default=[], metavar="RULES",
                        help="compile these Sigma rules (a file or folder; repeatable) with `qvcontent sigma` into "
                             "<data>/sigma and offer their channel files in place of the pack's; the rule table "
                             "sigma-rules.json stays beside them for `summary --detections`")


def copy_content_pack(args, channels):
    """Copies the built content pack's channel files into the drop folder
    (--content pack), so that the sensor is offered them at start."""
    if getattr(args, "content", "pack") == "none":
        return []
    pack = os.path.join(args.build, "sim", "content", "pack")
    if not os.path.isdir(pack):
        say("cloud", "no content pack in %s" % pack)
        return []
    os.makedirs(channels, exist_ok=True)
    copied = []
    for name in sorted(os.listdir(pack)):
        if re.fullmatch(r"C-\d{8}-\d{8}-\d{8}\.sys", name):
            with open(os.path.join(pack, name), "rb") as source:
                data = source.read()
            with open(os.path.join(channels, name), "wb") as target:
                target.write(data)
            copied.append(name)
    # Files that the pack's manifests name (the inventory ruleset) are served
    # for download from the files folder.
    pack_files = os.path.join(pack, "files")
    if os.path.isdir(pack_files):
        served = os.path.join(os.path.dirname(channels), "files")
        os.makedirs(served, mode=0o700, exist_ok=True)
        for name in sorted(os.listdir(pack_files)):
            with open(os.path.join(pack_files, name), "rb") as source:
                data = source.read()
            with open(os.path.join(served, name), "wb") as target:
                target.write(data)
            copied.append("files/" + name)
    if copied:
        say("cloud", "content pack: %s" % " ".join(copied))
    return copied


SIGMA_FOLDER = "sigma"
SIGMA_TABLE = "sigma-rules.json"
PACK_PATTERNS = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "content", "pack",
                             "dynamic-patterns-21.txt")


def copy_sigma_table(args, data):
    """Keeps the pack's own rule table (a pack whose build compiled Sigma
    rules) in <data>/sigma, where `summary --detections` reads it."""
    pack = os.path.join(args.build, "sim", "content", "pack")
    for path in (os.path.join(pack, SIGMA_TABLE), os.path.join(pack, SIGMA_FOLDER, SIGMA_TABLE)):
        if os.path.isfile(path):
            folder = os.path.join(data, SIGMA_FOLDER)
            os.makedirs(folder, mode=0o700, exist_ok=True)
            with open(path, "rb") as source, open(os.path.join(folder, SIGMA_TABLE), "wb") as target:
                target.write(source.read())
            return path
    return None


def compile_sigma(args, data, channels):
    """--sigma: the rules compiled by `qvcontent sigma` into <data>/sigma
    (its channel-21 file merged with the pack's dynamic patterns) and the
    channel files copied into the drop folder, over the pack's of the same
    names. Returns a problem's text, or None."""
    if not args.sigma:
        return None
    qvcontent = os.path.join(args.build, "sim", "content", "qvcontent")
    if not os.access(qvcontent, os.X_OK):
        return "%s is not built" % qvcontent
    out = os.path.join(data, SIGMA_FOLDER)
    os.makedirs(out, mode=0o700, exist_ok=True)
    for name in os.listdir(out):
        if re.fullmatch(r"C-\d{8}-\d{8}-\d{8}\.sys", name):
            os.unlink(os.path.join(out, name))
    command = [qvcontent, "sigma", *args.sigma, "--out", out, "--versions", "0", "1", "--patterns", PACK_PATTERNS]
    import subprocess
    try:
        done = subprocess.run(command, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=300)
    except (OSError, subprocess.TimeoutExpired) as error:
        return "qvcontent sigma: %s" % error
    for line in done.stdout.decode("utf-8", "replace").splitlines():
        say("cloud", "sigma: " + line)
    if done.returncode != 0:
        return "qvcontent sigma exited with %d" % done.returncode
    names = sorted(name for name in os.listdir(out) if re.fullmatch(r"C-\d{8}-\d{8}-\d{8}\.sys", name))
    if not names:
        return "qvcontent sigma wrote no channel file into %s" % out
    os.makedirs(channels, exist_ok=True)
    for name in names:
        with open(os.path.join(out, name), "rb") as source, open(os.path.join(channels, name), "wb") as target:
            target.write(source.read())
    say("cloud", "sigma rules compiled: %s" % " ".join(names))
    return None


class JoinedTags(argparse.Action):
    """An option whose repeated values join as one tag list (each case of a
    test run may add the tags of its own)."""

    def __call__(self, parser, namespace, values, option_string=None):
        earlier = getattr(namespace, self.dest, "") or ""
        setattr(namespace, self.dest, values if not earlier.strip() else earlier + "," + values)


def cloud_schedule_of(args):
    """(system tags text, request names) of the options: the report tags
    join the system tags unless --no-report-tags or --system-tags none;
    the requests are --cloud-requests without each --no-cloud-request.
    ValueError names an unknown request."""
    tags = args.system_tags
    if not args.no_report_tags and tags.strip().lower() != "none":
        tags = schedule_module.with_report_tags(tags)
    left_out = schedule_module.parse_names(",".join(args.no_cloud_request))
    return tags, [name for name in schedule_module.parse_names(args.cloud_requests) if name not in left_out]


def say(tag, text):
    # One console line each: line breaks inside (a file's content in an
    # event field) are shown escaped.
    text = text.replace("\r", "\\r").replace("\n", "\\n")
    sys.stdout.write("[%s] %s\n" % (tag, text))
    sys.stdout.flush()


# ---- the built configuration ---------------------------------------------------

class ConfigError(ValueError):
    pass


def read_stream_bytes(path):
    """The embedded bytes (an xz stream) of the C++ file qvconfc --embed wrote."""
    with open(path, encoding="ascii") as f:
        text = f.read()
    start = text.find("{")
    end = text.find("};", start)
    if start < 0 or end < 0:
        raise ConfigError("%s holds no byte array" % path)
    return bytes(int(item, 16) for item in re.findall(r"0x([0-9a-fA-F]{2})", text[start:end]))


def read_stream_source(path):
    """The configuration blob from the C++ file qvconfc --embed wrote."""
    data = read_stream_bytes(path)
    try:
        return lzma.decompress(data, format=lzma.FORMAT_XZ)
    except lzma.LZMAError as error:
        raise ConfigError("%s: not an xz stream: %s" % (path, error)) from None


def program_carries(program, stream):
    """Whether the program file holds the embedded configuration stream, so
    that the pin read from the build is the pin of the program that runs:
    True or False; None when the file is no ELF program (a stand-in script)
    or cannot be read, and nothing can be told."""
    try:
        with open(program, "rb") as f:
            if f.read(4) != b"\x7fELF":
                return None
            f.seek(0)
            return stream in f.read()
    except OSError:
        return None


class Blob:
    """A configuration blob as stored: pointer slots hold the target offset in
    their low 32 bits."""

    def __init__(self, data):
        self.data = data
        if len(data) < 34 or data[:4] != b"\xde\xad\xbe\xef":
            raise ConfigError("not a configuration blob")

    def u16(self, offset):
        return self._unpack("<H", offset)

    def u32(self, offset):
        return self._unpack("<I", offset)

    def slot(self, offset):
        return self.u32(offset)  # 0 is null (offset 0 is the header)

    def bytes(self, offset, length):
        if offset + length > len(self.data):
            raise ConfigError("record at %d+%d beyond the blob" % (offset, length))
        return self.data[offset:offset + length]

    def _unpack(self, form, offset):
        size = struct.calcsize(form)
        if offset < 0 or offset + size > len(self.data):
            raise ConfigError("read at %d beyond the blob" % offset)
        return struct.unpack_from(form, self.data, offset)[0]

    def wide_string(self, offset):
        length = self.u16(offset)
        return self.bytes(self.slot(offset + 2), length).decode("utf-16-le", "replace")

    def component_configurations(self, class_id):
        """Configuration records of the early components, receivers and
        filters of a class."""
        sub = self.slot(26)
        found = []
        for count_at, array_at in ((22, 24), (52, 54), (62, 64)):
            count, array = self.u16(sub + count_at), self.slot(sub + array_at)
            for i in range(count):
                entry = array + 26 * i
                if self.u32(entry) == class_id and self.slot(entry + 18):
                    found.append(self.slot(entry + 18))
        return found


def comms_endpoints(blob):
    """The endpoints of the cloud link's record, or None without a record."""
    records = blob.component_configurations(COMMS_CLASS)
    if not records:
        return None
    at = records[0]
    version, flags, count = blob.u32(at), blob.u32(at + 4), blob.u32(at + 8)
    if version != 8:
        raise ConfigError("cloud link record version %d, not 8" % version)
    endpoints = []
    if flags & 1:
        return endpoints
    for i in range(count):
        record = at + 12 + 64 * i
        pins = []
        certificates = blob.slot(record + 46)
        for k in range(blob.u16(record + 44)):
            entry = certificates + 14 * k
            pins.append({"der_length": blob.u16(entry), "position": blob.u16(entry + 2),
                         "sha256": blob.bytes(blob.slot(entry + 6), blob.u16(entry + 4)).hex()})
        endpoints.append({"host": blob.wide_string(record + 8), "port": blob.u16(record + 18),
                          "cloud_id": blob.u16(record + 32), "name": blob.wide_string(record + 34),
                          "pins": pins})
    return endpoints


def served_chain(pki):
    chain = []
    for position, name in enumerate(CHAIN):
        der = tls._der_of(os.path.join(pki, name + ".crt"))
        chain.append({"position": position, "name": name, "der_length": len(der),
                      "sha256": hashlib.sha256(der).hexdigest()})
    return chain


def check_pins(endpoints, chain):
    """("match" | "missing" | "mismatch", text)."""
    if endpoints is None:
        return "missing", "the built configuration has no cloud link record yet: nothing pinned, the sensor will not connect"
    if not endpoints:
        return "missing", "the built cloud link record lists no endpoint (never connect)"
    pins = [pin for endpoint in endpoints for pin in endpoint["pins"]]
    if not pins:
        return "missing", "the built cloud link record pins no certificate"
    for pin in pins:
        for served in chain:
            if (pin["position"], pin["der_length"], pin["sha256"]) == (
                    served["position"], served["der_length"], served["sha256"]):
                return "match", "pin %s…%s (%s, position %d)" % (
                    pin["sha256"][:4], pin["sha256"][-2:], served["name"], served["position"])
    wanted = ", ".join("%s… at position %d" % (pin["sha256"][:8], pin["position"]) for pin in pins)
    offered = ", ".join("%s %s…" % (served["name"], served["sha256"][:8]) for served in chain)
    return "mismatch", ("the sensor pins %s but the stand-in serves %s: the build's PKI changed since the "
                        "sensor was built (rebuild with make build) or SARNEL_CLOUD_PIN_CERT names another "
                        "certificate" % (wanted, offered))


# ---- the port ------------------------------------------------------------------

def port_holder(port):
    """'pid N (comm)' of a process listening on the TCP port, or a note."""
    inodes = set()
    for table in ("/proc/net/tcp", "/proc/net/tcp6"):
        try:
            with open(table, encoding="ascii") as f:
                next(f)
                for line in f:
                    parts = line.split()
                    local, state, inode = parts[1], parts[3], parts[9]
                    if state == "0A" and int(local.rsplit(":", 1)[1], 16) == port:
                        inodes.add(inode)
        except OSError:
            continue
    if not inodes:
        return "a process this user cannot see"
    for pid in filter(str.isdigit, os.listdir("/proc")):
        try:
            for fd in os.listdir("/proc/%s/fd" % pid):
                target = os.readlink("/proc/%s/fd/%s" % (pid, fd))
                if target.startswith("socket:[") and target[8:-1] in inodes:
                    with open("/proc/%s/comm" % pid, encoding="utf-8", errors="replace") as f:
                        return "pid %s (%s)" % (pid, f.read().strip())
        except OSError:
            continue
    return "a process this user cannot see"


def check_port(port):
    """None when the port is free on both loopback addresses, else who holds it."""
    for family, address in ((socket.AF_INET, "127.0.0.1"), (socket.AF_INET6, "::1")):
        with socket.socket(family, socket.SOCK_STREAM) as probe:
            probe.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
            try:
                probe.bind((address, port))
            except OSError as error:
                if error.errno == errno.EADDRINUSE:
                    return "port %d on %s is held by %s" % (port, address, port_holder(port))
                return "cannot bind %s port %d: %s" % (address, port, error.strerror)
    return None


# ---- the sensor ----------------------------------------------------------------

class TerminalForeground:
    """While it is held, this runner's own process group is the terminal's
    foreground group, so that Ctrl-C reaches the runner alone and not make
    and the shells it runs under (they would die of the SIGINT and fail the
    run whatever the sensor's status). Nothing changes without a terminal or
    when the runner is not in the foreground."""

    def __init__(self):
        self.fd = None
        self.previous = None

    def __enter__(self):
        try:
            fd = os.open("/dev/tty", os.O_RDWR | os.O_NOCTTY | os.O_CLOEXEC)
        except OSError:
            return self
        try:
            if os.tcgetpgrp(fd) == os.getpgrp() and os.getsid(0) != os.getpid():
                self.previous = os.getpgrp()
                os.setpgid(0, 0)
                self._set(fd, os.getpgrp())
                self.fd = fd
                return self
        except OSError:
            pass
        os.close(fd)
        return self

    def __exit__(self, *_exc):
        if self.fd is not None:
            try:
                self._set(self.fd, self.previous)
            except OSError:
                pass
            os.close(self.fd)
            self.fd = None

    @staticmethod
    def _set(fd, group):
        # A process outside the foreground group may only do this with SIGTTOU ignored.
        old = signal.signal(signal.SIGTTOU, signal.SIG_IGN)
        try:
            os.tcsetpgrp(fd, group)
        finally:
            signal.signal(signal.SIGTTOU, old)


def _child_setup(parent):
    # Ends the sensor with its exit handlers should this runner die.
    libc = ctypes.CDLL(None, use_errno=True)
    libc.prctl(PR_SET_PDEATHSIG, signal.SIGTERM, 0, 0, 0)
    if os.getppid() != parent:
        os._exit(1)


async def _exited(process):
    """The exit status as soon as the process ends (Process.wait also waits
    for its pipes, which a child of the sensor may still hold)."""
    while process.returncode is None:
        await asyncio.sleep(0.05)
    return process.returncode


async def _print_stream(stream):
    while True:
        line = await stream.readline()
        if not line:
            return
        say("sensor", line.decode("utf-8", "replace").rstrip("\n"))


def _log_size(path):
    return os.path.getsize(path) if os.path.exists(path) else 0


async def _tail_log(path, stop, position):
    """Lines appended to the log past position, following a reopened file."""
    pending = b""
    while not stop.is_set():
        try:
            size = os.path.getsize(path)
            if size < position:
                position = 0
            if size > position:
                with open(path, "rb") as f:
                    f.seek(position)
                    chunk = f.read(size - position)
                position += len(chunk)
                pending += chunk
                *lines, pending = pending.split(b"\n")
                for line in lines:
                    say("sensor", line.decode("utf-8", "replace"))
        except OSError:
            pass
        try:
            await asyncio.wait_for(stop.wait(), 0.2)
        except asyncio.TimeoutError:
            pass


def session_members(session):
    """Pids of the processes still in a session."""
    members = []
    for pid in filter(str.isdigit, os.listdir("/proc")):
        try:
            with open("/proc/%s/stat" % pid, encoding="utf-8", errors="replace") as f:
                fields = f.read().rsplit(")", 1)[1].split()
        except (OSError, IndexError):
            continue
        if int(fields[3]) == session and fields[0] != "Z":
            members.append(int(pid))
    return members


def end_leftovers(session):
    """Ends what the sensor left behind in the session it was started in;
    returns their pids."""
    left = session_members(session)
    for pid in left:
        say("run", "pid %d of the sensor's session outlived it: SIGKILL" % pid)
        try:
            os.kill(pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
    return left


def last_lines(path, count):
    try:
        with open(path, "rb") as f:
            f.seek(max(0, os.path.getsize(path) - 65536))
            return f.read().decode("utf-8", "replace").splitlines()[-count:]
    except OSError:
        return []


class CloudPrinter:
    """[cloud] lines for the link's notifications; events above PRINT_RATE a
    second are counted, not printed."""

    def __init__(self, until=None, until_text=None):
        self.second = 0
        self.printed = 0
        self.suppressed = 0
        self.until = until
        self.until_text = until_text
        self.seen_until = asyncio.Event()

    def _matches(self, fields):
        if not self.until or (self.until != "any" and fields.get("name") != self.until):
            return False
        if not self.until_text:
            return True
        values = (fields.get("fields") or {}).values()
        return any(isinstance(value, str) and self.until_text in value for value in values)

    def lines(self, event, lines):
        """Event notifications from their stored JSON lines, a batch at a
        time: a line is parsed only when it is printed or may end the run,
        so that a storm costs the link nothing here."""
        until_name = None if self.until in (None, "any") else '"name": %s' % json.dumps(self.until)
        for line in lines:
            maybe_until = self.until is not None and not self.seen_until.is_set() and (
                until_name is None or until_name in line) and (
                not self.until_text or json.dumps(self.until_text)[1:-1] in line)
            now = int(time.monotonic())
            report = any('"%s"' % name in line for name in ALWAYS_PRINTED)
            if not maybe_until and not report and now == self.second and self.printed >= PRINT_RATE:
                self.suppressed += 1
                continue
            record = json.loads(line)
            record.pop("t", None)
            self(event, **record)

    def __call__(self, event, **fields):
        if event == "handshake":
            answer = fields["answer"]
            agent = "new" if not int(fields["agent_id"], 16) else fields["agent_id"][:8] + "…"
            detail = answer["answer"].upper()
            if answer.get("agent_state") == 2:
                detail += ", AgentId " + answer["agent_id"][:8] + "…"
            say("cloud", "#%d ConnectV3 agent=%s state=%d -> %s" % (fields["conn"], agent,
                                                                    fields["redirect_state"], detail))
        elif event == "event":
            if self._matches(fields):
                self.seen_until.set()
            now = int(time.monotonic())
            if now != self.second:
                if self.suppressed:
                    say("cloud", "… %d more events in that second" % self.suppressed)
                self.second, self.printed, self.suppressed = now, 0, 0
            name = fields.get("name") or fields["event_id"]
            if self.printed >= PRINT_RATE and name not in ALWAYS_PRINTED:
                self.suppressed += 1
                return
            self.printed += 1
            limit = 200
            if fields.get("error"):
                text = "undecoded: " + fields["error"]
            elif name == "TelemetryInformation":
                # The report's arrays by controller path, in full.
                text = telemetry.describe(fields.get("fields") or {})
                limit = None
            elif name == "SensorHealthReport":
                text = reports.describe_health(fields.get("fields") or {})
            elif name in inventory.NAMES:
                text = inventory.describe(inventory.record_of(fields))
            else:
                text = " ".join("%s=%s" % (k, v) for k, v in (fields.get("fields") or {}).items())
            say("cloud", ("#%d %s%s %s" % (fields["conn"], name, " (dup)" if fields.get("dup") else "", text))[:limit])
        elif event == "protocol_error":
            say("cloud", "#%d protocol error: %s" % (fields["conn"], fields["reason"]))
        elif event == "link_closed":
            say("cloud", "#%d closed: %s" % (fields["conn"], fields["reason"]))
        elif event == "request_received":
            say("cloud", "#%d CloudRequestReceived for command %s" % (fields["conn"], fields.get("txid")))
        elif event == "download_request":
            # Channel files have their offer's line; a file a manifest names
            # (the inventory ruleset) shows here, once per download.
            if fields.get("offset") == 0 and not str(fields.get("path", "")).startswith("/channels/"):
                say("cloud", "download requested: %s" % fields.get("path"))
        elif event == "channel_offered":
            say("cloud", "offered %s as LfoDownloadRequest %s" % (fields["name"], fields["txid"]))
        elif event == "warning":
            say("cloud", "warning: " + fields["text"])
        elif event == "closed":
            say("cloud", "connection closed: %s" % fields["reason"])


async def run(args):
    build = args.build
    pki = args.pki or os.path.join(build, "sim", "pki")
    data = args.data or os.path.join(build, "run", "cloud")
    stream = os.path.join(build, "core", "config", "configzero_stream.cpp")
    manifest_path = os.path.join(build, "core", "config", "configzero.manifest.json")

    if not os.path.exists(os.path.join(pki, "ca1.crt")):
        say("run", "the stand-in's PKI is missing in %s (make build makes it)" % pki)
        return 1
    try:
        endpoints = comms_endpoints(Blob(read_stream_source(stream)))
        embedded = read_stream_bytes(stream)
    except (OSError, ConfigError) as error:
        say("run", "cannot read the built configuration: %s" % error)
        return 1
    if program_carries(args.sensor, embedded) is False:
        say("run", "%s is not the sensor of %s (its built-in configuration differs; was the install refused, "
                   "or is an older copy still running?)" % (args.sensor, build))
        return 1
    chain = served_chain(pki)
    verdict, text = check_pins(endpoints, chain)
    if verdict == "mismatch":
        say("run", text)
        return 1
    port = args.port or int(os.environ.get("SARNEL_CLOUD_PORT", DEFAULT_PORT))
    if endpoints:
        if endpoints[0]["host"] != "localhost":
            say("run", "warning: the built configuration dials %s, not localhost" % endpoints[0]["host"])
        port = endpoints[0]["port"]
    problem = check_port(port)
    serve_cloud = True
    if problem and endpoints is None:
        # Nothing will dial the stand-in: the sensor runs as it did before it.
        say("run", "warning: %s; the stand-in is not started" % problem)
        serve_cloud = False
    elif problem:
        say("run", problem + "; stop it, or build with another SARNEL_CLOUD_PORT")
        return 1

    manifest = None
    if os.path.exists(manifest_path):
        manifest = codec.Manifest.load(manifest_path)
    owner = None
    if os.geteuid() == 0 and os.environ.get("SUDO_UID", "").isdigit():
        # The user behind sudo reads the records and the control socket.
        owner = (int(os.environ["SUDO_UID"]), int(os.environ.get("SUDO_GID", os.environ["SUDO_UID"])))
    store = store_module.Store(data, fresh=True, owner=owner)
    printer = CloudPrinter(args.until, args.until_text)
    # The listener's own notifications (connect, service, disconnect) go
    # through the printer too, never raw onto the console.
    notify_module.set_sink(printer)
    # Decoded in other processes when there is a manifest to decode with.
    link = link_module.LinkService(store, manifest, printer, notify_lines=printer.lines,
                                   decoder=manifest_path if manifest is not None and args.decoders > 0 else None,
                                   decoders=max(1, args.decoders))
    if args.log_collector:
        args.add_system_tags = ",".join(
            tag for tag in (args.add_system_tags.strip(), "0x%X" % log_collector.INSTALL_TAG) if tag)
    k8s = fake_k8s.wanted()
    if k8s:
        # The watcher (and the eBPF side's pod map) run while its tag is set.
        tag = "0x%X" % fake_k8s.WATCHER_TAG
        args.add_system_tags = tag if not args.add_system_tags.strip() else args.add_system_tags + "," + tag
    if args.add_system_tags.strip():
        base = args.system_tags.strip()
        args.system_tags = args.add_system_tags if base.lower() == "none" else base + "," + args.add_system_tags
    try:
        args.system_tags, requests = cloud_schedule_of(args)
    except ValueError as error:
        say("run", "--cloud-requests: %s" % error)
        return 1
    try:
        first_times = schedule_module.parse_first_times(args.cloud_request_at)
    except ValueError as error:
        say("run", "--cloud-request-at: %s" % error)
        return 1
    refusal = containment_refusal(args.system_tags, args.allow_containment)
    if refusal is not None:
        say("run", "--system-tags: %s" % refusal)
        return 1
    try:
        link.set_policy(system_tags=args.system_tags)
    except ValueError as error:
        say("run", "--system-tags: %s" % error)
        return 1
    loop = asyncio.get_running_loop()
    loop.set_exception_handler(lambda _loop, _context: None)
    listener = None
    scan_content = None
    control_server = None
    socket_path = os.path.join(data, "control.sock")
    if serve_cloud:
        download = download_module.DownloadService(os.path.join(data, "files"), os.path.join(data, "channels"),
                                                   printer)
        upload = upload_module.UploadService(os.path.join(data, "uploads"), printer, store=store)
        listener = tls.Listener({"name": "local", "port": port, "cloud_id": 1, "chain": CHAIN, "tls": "1.2-1.3"},
                                pki, link, download, upload)
        await listener.start()
        control = control_module.Control(link, None, download)
        control_server = await control.serve_socket(socket_path)
        if owner:
            os.chown(socket_path, *owner)
        say("cloud", "local cloud on localhost:%d, %s; data in %s" % (port, text, data))
        withheld = {} if args.allow_hbfw else {HBFW_CHANNEL: HBFW_WITHHELD}
        copy_content_pack(args, os.path.join(data, "channels"))
        if getattr(args, "content", "pack") != "none":
            copy_sigma_table(args, data)
        problem = compile_sigma(args, data, os.path.join(data, "channels"))
        if problem is not None:
            say("run", "--sigma: " + problem)
            listener.close()
            control_server.close()
            store.close()
            return 1
        packages = []
        if args.network_scan:
            network_scan.place(build)
            packages.append(network_scan.package(build))
            scan_content = network_scan.serve_content(build, os.path.join(data, "channels"))
            say("cloud", "network scan: the fake scanner placed, package %s served%s" %
                (network_scan.PACKAGE, "" if scan_content is None else
                 ", script content %s (version %d)" % (network_scan.CONTENT_FILE, scan_content[0])))
        if args.log_collector:
            packages.append(log_collector.package(build))
            log_collector.serve_configuration(build, data)
            say("cloud", "log collector: configuration and package %s served" % log_collector.PACKAGE)
        if packages:
            served_packages.serve(build, data, packages, port)
        drop_folder = channels_module.DropFolder(os.path.join(data, "channels"), link, port, printer, withheld)
        drops = asyncio.create_task(drop_folder.run())
        say("cloud", "channel files dropped into %s are offered to the sensor" % drop_folder.folder)
        cloud_schedule = schedule_module.CloudSchedule(link, requests, say, first=first_times)
        scheduled = asyncio.create_task(cloud_schedule.run())
        if requests:
            say("cloud", "requests on the cloud's schedule: %s" % ",".join(requests))
        if manifest is None:
            say("cloud", "warning: %s is missing; events are stored undecoded" % manifest_path)
        elif link.system_tags is not None:
            say("cloud", "system tags sent after each connect: %s" %
                ",".join("0x%X" % tag for tag in link.system_tags))

    fake_flow = None
    scan_flow = None
    if serve_cloud and args.network_scan:
        scan_flow = asyncio.create_task(network_scan.drive(link, say, os.path.join(data, "events.jsonl"),
                                                           args.network_scan, content=scan_content))
    if serve_cloud and fake_packages.wanted():
        hashes = fake_packages.place(build)
        say("cloud", "fake packages placed in /opt/Velmonquist/PELM/bin and /opt/Velmonquist/Morvikon/bin")
        fake_flow = asyncio.create_task(fake_packages.drive(link, say, hashes))

    command = [args.sensor]
    environment = None
    k8s_server = None
    if k8s:
        problem = fake_k8s.place(build, os.path.dirname(args.sensor))
        command = fake_k8s.container_command(args.sensor)
        if problem or command is None:
            say("run", "%s=1: %s" % (fake_k8s.VARIABLE, problem or "unshare is not installed (package util-linux)"))
            return 1
        k8s_server, extra = await fake_k8s.start(data)
        environment = dict(os.environ, **extra)
        say("k8s", "stand-in API server on 127.0.0.1:%d (node %s, pods in %s); the sensor runs in a container's "
                   "namespaces and joins the host's" % (k8s_server.port, extra["POD_NODE_NAME"],
                                                          os.path.join(data, "k8s.json")))

    parent = os.getpid()
    # Measured before the start: the sensor's first lines may be written
    # before the tail first runs.
    log_start = _log_size(args.log)
    sensor = await asyncio.create_subprocess_exec(
        *command, env=environment, stdin=asyncio.subprocess.DEVNULL, stdout=asyncio.subprocess.PIPE,
        stderr=asyncio.subprocess.STDOUT, start_new_session=True, preexec_fn=lambda: _child_setup(parent))
    stop_tail = asyncio.Event()
    tasks = [asyncio.create_task(_print_stream(sensor.stdout)),
             asyncio.create_task(_tail_log(args.log, stop_tail, log_start))]
    say("run", "sarnel-sensor-bpf running as pid %d; log %s; Ctrl-C stops it" % (sensor.pid, args.log))

    interrupts = 0
    kill_timer = None

    def kill():
        if sensor.returncode is None:
            say("run", "the sensor did not stop within %d s: SIGKILL" % GRACE_SECONDS)
            sensor.kill()

    def interrupt():
        nonlocal interrupts, kill_timer
        interrupts += 1
        if sensor.returncode is not None:
            return
        if interrupts == 1:
            say("run", "stopping the sensor (SIGTERM, up to %d s; Ctrl-C again kills it)" % GRACE_SECONDS)
            sensor.terminate()
            kill_timer = loop.call_later(GRACE_SECONDS, kill)
        else:
            sensor.kill()

    loop.add_signal_handler(signal.SIGINT, interrupt)
    loop.add_signal_handler(signal.SIGTERM, interrupt)
    until_failed = False
    waiter = asyncio.create_task(_exited(sensor))
    if args.until:
        seen = asyncio.create_task(printer.seen_until.wait())
        done, _ = await asyncio.wait({waiter, seen}, timeout=args.timeout, return_when=asyncio.FIRST_COMPLETED)
        if seen in done:
            say("run", "%s event stored" % args.until)
        elif waiter not in done:
            say("run", "no %s within %s s" % ("event" if args.until == "any" else args.until + " event",
                                               args.timeout))
            until_failed = True
        seen.cancel()
        if waiter not in done:
            interrupt()
    status = await waiter
    # The sensor led its own session; nothing of it may stay behind.
    leftovers = end_leftovers(sensor.pid)
    if leftovers and args.until:
        until_failed = True
    if kill_timer:
        kill_timer.cancel()
    loop.remove_signal_handler(signal.SIGINT)
    loop.remove_signal_handler(signal.SIGTERM)
    stop_tail.set()
    try:
        # Something outside the session may still hold the output pipe.
        await asyncio.wait_for(asyncio.gather(*tasks, return_exceptions=True), 5)
    except asyncio.TimeoutError:
        pass
    if fake_flow is not None:
        fake_flow.cancel()
    if scan_flow is not None:
        scan_flow.cancel()
    if k8s_server is not None:
        k8s_server.close()
    if listener:
        drops.cancel()
        scheduled.cancel()
        listener.close()
        control_server.close()
        try:
            os.unlink(socket_path)
        except OSError:
            pass
    store.close()
    counts = link.counts
    summary = "%d events in %s" % (counts["events"], os.path.join(data, "events.jsonl"))
    if counts["errors"] or counts["protocol_errors"]:
        summary += " (%d undecoded, %d protocol errors)" % (counts["errors"], counts["protocol_errors"])
    if status == 15:
        say("run", "sensor exited 15; " + summary)
        return 1 if until_failed else 0
    described = "signal %d" % -status if status < 0 else "status %d" % status
    say("run", "sensor exited with %s; %s" % (described, summary))
    for line in last_lines(args.log, LOG_TAIL_LINES):
        say("log", line)
    return 128 - status if status < 0 else (status or 1)


def main(args):
    # asyncio's own warnings (a write to a connection the sensor just closed)
    # would land untagged among the console lines.
    logging.getLogger("asyncio").setLevel(logging.CRITICAL)
    try:
        with TerminalForeground():
            return asyncio.run(run(args))
    finally:
        notify_module.set_sink(None)
