"""The network scan of `run --network-scan ARGS`: the stand-in serves the
scanner package and its script content and drives one scan as the cloud
does.

Before the sensor starts, the fake scanner that the build makes
(<build>/sim/scanner/qv_fake_scanner) is placed where the install keeps the
scanner program (/opt/Velmonquist/sarnel-xvb-scanner), and the package
"NETWORK_SCAN" is served (served_packages.py): the service table
"nmap-services" (the fake scanner names ports after it where it can read
it) and the stand-in's test root ca1 as "root-ca-3.pem", against which the
fake scanner checks the script content's signature. The script content,
channel 1070 (<build>/sim/content/scanner/, written by `qvcontent scanner`
from sim/content/pack/scanner-1070.txt), goes into the drop folder. The
scanner's sandbox rules (use case "sarnel-xvb-scanner") are in the content
pack's channel 700.

Once a connection is up the driver waits until the package manager knows
the package (PackageVersionRequest answered with a hash), sends the scan
request, and then one NetworkScanActionRequest at a time, each after the
success of the one before: download the package (2), prepare (3), check the
script content (9: the request names the content's version and the SHA-256
of its script metadata), start the scanner (4), run the scan (5: the sensor
hands the scanner the archive with scripts-init and its scripts with
scripts-select), stop it (6), build and upload the result file (7), clean
up (8). Without the content (a build without it) the check is left out. A
refusal or a failed action ends the scan with the clean-up. The result file
reaches the upload service, which records it in uploads.jsonl."""

import asyncio
import hashlib
import json
import os
import shutil
import struct

from .codec import CodecError

PACKAGE = "NETWORK_SCAN"
PROGRAM = "sarnel-xvb-scanner"
SERVICES = b"# The fake scanner's service table\nssh 22/tcp\nhttp 80/tcp\nsarnel-demo 28481/tcp\n"
REQUEST_ID = "5ca9" + "00" * 13 + "01"
CONTENT_FILE = "C-00001070-00000000-00000001.sys"
ROOT_CA = "root-ca-3.pem"
ACTIONS = ((2, "download the scanner package"), (3, "prepare"), (9, "check the script content"),
           (4, "start the scanner"), (5, "run the scan"), (6, "stop the scanner"),
           (7, "build and upload the result file"), (8, "clean up"))
CONTENT_CHECK = 9
CLEANUP = 8
# Waits for one answer; a scan of a few ports ends in seconds.
ANSWER_SECONDS = 120


def place(build, install_root="/opt/Velmonquist"):
    """The fake scanner where the install keeps the scanner program."""
    program = os.path.join(install_root, PROGRAM)
    os.makedirs(install_root, mode=0o755, exist_ok=True)
    shutil.copyfile(os.path.join(build, "sim", "scanner", "qv_fake_scanner"), program)
    os.chmod(program, 0o755)


def package(build=None):
    """The scanner package for served_packages.serve; with the build, the
    test root the script content's signature chains to."""
    files = [("nmap-services", SERVICES)]
    if build is not None:
        with open(os.path.join(build, "sim", "pki", "ca1.crt"), "rb") as f:
            files.append((ROOT_CA, f.read()))
    return PACKAGE, files


def content_identity(data):
    """(content version, SHA-256 hex of the script metadata) of a channel-1070
    file, as the scan request names them."""
    version, = struct.unpack_from("<Q", data, 22)
    size, offset = struct.unpack_from("<I", data, 42)[0], struct.unpack_from("<I", data, 46)[0]
    if offset == 0 or offset + size > len(data):
        raise ValueError("the script content has no script metadata")
    return version, hashlib.sha256(data[offset:offset + size]).hexdigest()


def serve_content(build, channels):
    """The built script content into the drop folder; its identity, or None
    when the build has none."""
    source = os.path.join(build, "sim", "content", "scanner", CONTENT_FILE)
    try:
        with open(source, "rb") as f:
            data = f.read()
    except OSError:
        return None
    os.makedirs(channels, exist_ok=True)
    with open(os.path.join(channels, CONTENT_FILE), "wb") as f:
        f.write(data)
    return content_identity(data)


class EventTail:
    """The events stored in events.jsonl from the point it was made."""

    def __init__(self, path):
        self.path = path
        try:
            self.offset = os.path.getsize(path)
        except OSError:
            self.offset = 0
        self.partial = ""

    def read(self):
        try:
            with open(self.path, encoding="utf-8") as f:
                f.seek(self.offset)
                text = f.read()
                self.offset = f.tell()
        except OSError:
            return []
        text = self.partial + text
        lines = text.split("\n")
        self.partial = lines.pop()
        records = []
        for line in lines:
            try:
                record = json.loads(line)
            except ValueError:
                continue
            if isinstance(record, dict) and not record.get("dup"):
                records.append(record)
        return records

    async def wait(self, accept, seconds, tick=0.25):
        """The first new record for which accept(event, fields) holds, or None
        after seconds."""
        loop = asyncio.get_running_loop()
        limit = loop.time() + seconds
        while loop.time() < limit:
            for record in self.read():
                fields = record.get("fields") if isinstance(record.get("fields"), dict) else {}
                if accept(record.get("event"), fields):
                    return record
            await asyncio.sleep(tick)
        return None


def _ours(fields):
    return str(fields.get("RequestUuid", "")).lower() == REQUEST_ID


def _outcome(action):
    def accept(event, fields):
        return (event in ("NetworkScanActionSucceeded", "NetworkScanActionFailed") and _ours(fields)
                and fields.get("NetworkScanAction") == action)
    return accept


async def _connected(link):
    while True:
        try:
            link._connection(None)
            return
        except ValueError:
            await asyncio.sleep(0.5)


def _send(link, say, name, fields):
    try:
        link.send_event(name, fields)
        return True
    except (ValueError, CodecError) as error:
        say("cloud", "network scan: %s not sent: %s" % (name, error))
        return False


async def drive(link, say, events, arguments, tries=40, content=None):
    """One scan with the scanner command line arguments, and with content
    (serve_content's identity) its script content; True when every action
    succeeded."""
    try:
        return await _drive(link, say, events, arguments, tries, content)
    except asyncio.CancelledError:
        raise
    except Exception as error:  # the run goes on without its scan, but says why
        say("cloud", "network scan: stopped: %r" % error)
        return False


async def _drive(link, say, events, arguments, tries, content):
    tail = EventTail(events)
    await _connected(link)
    known = None
    for _ in range(tries):
        if _send(link, say, "PackageVersionRequest", {"PackageIdentifier": PACKAGE}):
            known = await tail.wait(lambda event, fields: event == "PackageVersionResponse"
                                    and fields.get("PackageIdentifier") == PACKAGE
                                    and fields.get("PackageVersionHash"), 3)
        if known:
            break
        await _connected(link)
    if not known:
        say("cloud", "network scan: the package manager never knew %s" % PACKAGE)
        return False
    request = {"RequestUuid": REQUEST_ID, "NetworkScanCommand": arguments, "ScanTimeout": 600,
               "ContentVersionWait": 0, "RequiredContentVersion": 0}
    if content is not None:
        request["RequiredContentVersion"], request["AcceptedMetadataHashes"] = content
    if not _send(link, say, "NetworkScanRequest", request):
        return False
    answer = await tail.wait(lambda event, fields: event in ("NetworkScanAccepted", "NetworkScanRefused")
                             and _ours(fields), ANSWER_SECONDS)
    if answer is None or answer.get("event") != "NetworkScanAccepted":
        say("cloud", "network scan: the request was %s" % ("not answered" if answer is None else "refused"))
        return False
    say("cloud", "network scan: accepted: %s" % arguments)
    for action, what in ACTIONS:
        if action == CONTENT_CHECK and content is None:
            continue
        if not _send(link, say, "NetworkScanActionRequest", {"NetworkScanAction": action, "RequestUuid": REQUEST_ID}):
            return False
        outcome = await tail.wait(_outcome(action), ANSWER_SECONDS)
        if outcome is not None and outcome.get("event") == "NetworkScanActionSucceeded":
            say("cloud", "network scan: %s: done" % what)
            continue
        say("cloud", "network scan: %s: %s" % (what, "no answer" if outcome is None else "failed %s" %
                                               json.dumps(outcome.get("fields"))))
        if action != CLEANUP:
            _send(link, say, "NetworkScanActionRequest", {"NetworkScanAction": CLEANUP, "RequestUuid": REQUEST_ID})
        return False
    say("cloud", "network scan: finished; its result file is in uploads.jsonl")
    return True
