"""The stand-in's drop folder of channel files: each second it looks in its
folder for "C-%08u-%08u-%08u.sys" files and offers each new or changed one to
the connected sensor as an LfoDownloadRequest (0x308000AD), the command a
download of that file begins with.

A file whose magic is not 0xAAAAAAAA, whose header names another channel
or version range than its file name, or whose last version is not above its
first, is warned about and offered all the same, so that the sensor's
refusal can be seen. Files of withheld channels
are warned about once and not offered.
"""

import asyncio
import hashlib
import os
import re
import struct

NAME = re.compile(r"^C-(\d{8})-(\d{8})-(\d{8})\.sys$")
MAGIC = 0xAAAAAAAA
HEADER = 20
LFO_DOWNLOAD_REQUEST = 0x308000AD
CHANNEL_DOWNLOAD_COMPLETE = 0x308001D2
# Field 47 names the requester; its bits 23..27 select the channel manager.
REQUESTER_CHANNELS = 1 << 23
POLL_SECONDS = 1.0


def check(name, data):
    """What is wrong with a dropped file, as a list of texts (empty: nothing)."""
    problems = []
    match = NAME.match(name)
    if len(data) < HEADER:
        return ["%s: %d bytes, shorter than the %d-byte header" % (name, len(data), HEADER)]
    magic, = struct.unpack_from("<I", data, 0)
    channel, = struct.unpack_from("<I", data, 6)
    first, last = struct.unpack_from("<II", data, 12)
    if magic != MAGIC:
        problems.append("%s: magic 0x%08X, want 0x%08X" % (name, magic, MAGIC))
    named = tuple(int(part) for part in match.groups())
    if named != (channel, first, last):
        problems.append("%s: the header holds channel %d versions %d-%d" % (name, channel, first, last))
    if first >= last:
        # The sensor's channel store keeps only a range that moves forward:
        # such a file is downloaded and then refused unused.
        problems.append("%s: versions %d-%d, the last must be above the first" % (name, first, last))
    return problems


def request_fields(name, data, port, requester):
    """The LfoDownloadRequest fields for one dropped file (by field id)."""
    return {
        "57": "localhost",
        "58": port,
        "59": "/channels/" + name,
        "15": name,
        "64": CHANNEL_DOWNLOAD_COMPLETE,
        "71": hashlib.sha256(data).hexdigest(),
        "47": requester,
    }


class DropFolder:
    """Polls folder and offers files through link (a LinkService) once a
    sensor is connected; port is the download port named in the request."""

    def __init__(self, folder, link, port, notify, withheld=()):
        self.folder = folder
        self.withheld = {int(c): reason for c, reason in dict(withheld).items()}
        self.link = link
        self.port = port
        self.notify = notify
        self.offered = {}  # name -> SHA-256 of the content offered
        self.next_requester = REQUESTER_CHANNELS | 1
        os.makedirs(folder, mode=0o700, exist_ok=True)

    def poll(self):
        """One look at the folder; the requests sent now."""
        sent = []
        try:
            names = sorted(os.listdir(self.folder))
        except OSError:
            return sent
        for name in names:
            match = NAME.match(name)
            if not match:
                continue
            path = os.path.join(self.folder, name)
            try:
                # Only plain files: a link could point anywhere.
                if not os.path.isfile(path) or os.path.islink(path):
                    continue
                with open(path, "rb") as handle:
                    data = handle.read()
            except OSError:
                continue
            digest = hashlib.sha256(data).hexdigest()
            if self.offered.get(name) == digest:
                continue
            reason = self.withheld.get(int(match.group(1)))
            if reason is not None:
                self.notify("warning", text="%s not offered: %s" % (name, reason))
                self.offered[name] = digest
                continue
            if not any(c.established for c in self.link.connections.values()):
                return sent  # offered once a sensor is connected
            for problem in check(name, data):
                self.notify("warning", text=problem + "; offered all the same")
            requester = self.next_requester
            try:
                record = self.link.send_event(LFO_DOWNLOAD_REQUEST, request_fields(name, data, self.port, requester))
            except (ValueError, LookupError, KeyError) as error:
                self.notify("warning", text="%s not offered: %s" % (name, error))
                self.offered[name] = digest
                continue
            self.next_requester += 1
            self.offered[name] = digest
            self.notify("channel_offered", name=name, sha256=digest, txid=record["txid"],
                        request_id=record["request_id"])
            sent.append(record)
        return sent

    async def run(self, stop=None):
        while stop is None or not stop.is_set():
            self.poll()
            await asyncio.sleep(POLL_SECONDS)
