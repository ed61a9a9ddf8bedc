"""The network scan driver against a scripted sensor: what it sends and in
which order (the package until known, the request, each action after the
success of the one before), the clean-up after a failed action, nothing
after a refusal; each request as it goes over the link with ConfigZero's
manifest; the package channel's manifest of the served packages."""

import asyncio
import hashlib
import io
import json
import os
import shutil
import struct
import tempfile
import unittest
import zipfile

from . import support
from .. import codec, network_scan, served_packages

BUILD = os.environ.get("STANDIN_BUILD", os.path.join(support.ROOT, "build"))
MANIFEST = os.path.join(BUILD, "core", "config", "configzero.manifest.json")
QVCONTENT = os.path.join(BUILD, "sim", "content", "qvcontent")


class ScriptedSensor:
    """The link's surface the driver uses; every event sent is answered at
    once by appending the sensor's events to the events file."""

    def __init__(self, events, unknown_tries=0, refuse=False, failing_action=None, manifest=None):
        self.events = events
        self.unknown_tries = unknown_tries
        self.refuse = refuse
        self.failing_action = failing_action
        self.manifest = manifest
        self.sent = []

    def _connection(self, number):
        return object()

    def answer(self, event, **fields):
        with open(self.events, "a", encoding="utf-8") as f:
            f.write(json.dumps({"event": event, "fields": fields}) + "\n")

    def send_event(self, name, fields):
        if self.manifest is not None:
            # As it would go over the link: every field known to the event.
            self.manifest.encode(self.manifest.event(name)["id"], fields)
        self.sent.append((name, dict(fields)))
        ours = fields.get("RequestUuid")
        if name == "PackageVersionRequest":
            if self.unknown_tries > 0:
                self.unknown_tries -= 1
                self.answer("PackageVersionResponse", PackageIdentifier=fields["PackageIdentifier"])
            else:
                self.answer("PackageVersionResponse", PackageIdentifier=fields["PackageIdentifier"],
                            PackageVersionHash="ab" * 32)
        elif name == "NetworkScanRequest":
            # Another scan's answer first: it must not be taken for ours.
            self.answer("NetworkScanAccepted", RequestUuid="00" * 16)
            self.answer("NetworkScanRefused" if self.refuse else "NetworkScanAccepted", RequestUuid=ours)
        elif name == "NetworkScanActionRequest":
            action = fields["NetworkScanAction"]
            self.answer("NetworkScanActionSucceeded", RequestUuid=ours, NetworkScanAction=action + 1)
            failed = action == self.failing_action
            self.answer("NetworkScanActionFailed" if failed else "NetworkScanActionSucceeded", RequestUuid=ours,
                        NetworkScanAction=action, **({"NetworkScanErrorCode": 20} if failed else {}))


class NetworkScanDriverTest(unittest.TestCase):
    def setUp(self):
        self.folder = tempfile.mkdtemp(prefix="standin-scan-")
        self.events = os.path.join(self.folder, "events.jsonl")
        open(self.events, "w").close()
        self.said = []

    def tearDown(self):
        shutil.rmtree(self.folder)

    def drive(self, sensor, content=None):
        say = lambda tag, text: self.said.append(text)
        return asyncio.run(asyncio.wait_for(network_scan.drive(sensor, say, self.events, "-sT 192.0.2.10", tries=3,
                                                               content=content), 60))

    def actions(self, sensor):
        return [fields["NetworkScanAction"] for name, fields in sensor.sent if name == "NetworkScanActionRequest"]

    def test_outcomes(self):
        cases = (
            # name, sensor, result, actions sent
            ("every action succeeds", {}, True, [2, 3, 4, 5, 6, 7, 8]),
            ("package known on the third try", {"unknown_tries": 2}, True, [2, 3, 4, 5, 6, 7, 8]),
            ("the run fails: clean-up follows", {"failing_action": 5}, False, [2, 3, 4, 5, 8]),
            ("the clean-up fails: not sent twice", {"failing_action": 8}, False, [2, 3, 4, 5, 6, 7, 8]),
            ("the request is refused", {"refuse": True}, False, []),
            ("the package never known", {"unknown_tries": 3}, False, []),
        )
        content = (7, "cd" * 32)
        cases += (
            # With script content the check comes before the start.
            ("with content", {"content": content}, True, [2, 3, 9, 4, 5, 6, 7, 8]),
            ("with content, its check fails", {"content": content, "failing_action": 9}, False, [2, 3, 9, 8]),
        )
        for name, options, result, actions in cases:
            with self.subTest(name=name):
                open(self.events, "w").close()
                options = dict(options)
                given = options.pop("content", None)
                sensor = ScriptedSensor(self.events, **options)
                self.assertEqual(self.drive(sensor, given), result)
                self.assertEqual(self.actions(sensor), actions)
                requests = [fields for event, fields in sensor.sent if event == "NetworkScanRequest"]
                for fields in [f for e, f in sensor.sent if e.startswith("NetworkScan")]:
                    self.assertEqual(fields["RequestUuid"], network_scan.REQUEST_ID)
                if requests:
                    self.assertEqual(requests[0]["NetworkScanCommand"], "-sT 192.0.2.10")
                    self.assertEqual(requests[0]["RequiredContentVersion"], 0 if given is None else 7)
                    self.assertEqual(requests[0].get("AcceptedMetadataHashes"), None if given is None else "cd" * 32)

    def test_requests_fit_the_configuration(self):
        if not os.path.exists(MANIFEST):
            self.skipTest("the built configuration's manifest is missing (%s)" % MANIFEST)
        sensor = ScriptedSensor(self.events, manifest=codec.Manifest.load(MANIFEST))
        self.assertTrue(self.drive(sensor, (1, "ab" * 32)))
        request = next(fields for name, fields in sensor.sent if name == "NetworkScanRequest")
        self.assertEqual(len(bytes.fromhex(request["RequestUuid"])), 16)

    def test_served_manifest(self):
        if not os.path.exists(QVCONTENT):
            self.skipTest("qvcontent is not built (%s)" % QVCONTENT)
        served_packages.serve(BUILD, self.folder, [network_scan.package(), ("OTHER", [("a", b"1"), ("b", b"22")])],
                              28443)
        channel = os.path.join(self.folder, "channels", served_packages.CHANNEL_FILE)
        with open(channel, "rb") as f:
            data = f.read()
        for name, content in (("nmap-services", network_scan.SERVICES), ("a", b"1"), ("b", b"22")):
            digest = hashlib.sha256(content)
            with open(os.path.join(self.folder, "files", "package-manager", digest.hexdigest()), "rb") as f:
                self.assertEqual(f.read(), content)
            # Fetched from the stand-in's listener, checked against the digest.
            self.assertIn(b"localhost/package-manager/" + digest.hexdigest().encode(), data)
            self.assertIn(("Packages/%s/%s/%s" % (name, digest.hexdigest(), name)).encode(), data)
            self.assertIn(digest.digest(), data)
        for package in (b"NETWORK_SCAN", b"OTHER"):
            self.assertIn(package, data)

    def test_served_content(self):
        built = os.path.join(BUILD, "sim", "content", "scanner", network_scan.CONTENT_FILE)
        if not os.path.exists(built):
            self.skipTest("the script content is not built (%s)" % built)
        channels = os.path.join(self.folder, "channels")
        version, digest = network_scan.serve_content(BUILD, channels)
        with open(os.path.join(channels, network_scan.CONTENT_FILE), "rb") as f:
            data = f.read()
        self.assertEqual(version, 1)
        # The metadata as the sensor hashes it: the bytes its slot names.
        start = data.index(b"sarnel-banner.nse\0sarnel-demo.nse\0\0default-info.nse\0\0") - 58
        self.assertEqual(struct.unpack_from("<I", data, 46)[0], start)
        self.assertEqual(digest, hashlib.sha256(data[start:start + struct.unpack_from("<I", data, 42)[0]]).hexdigest())
        archive = data[struct.unpack_from("<I", data, 34)[0]:][:struct.unpack_from("<I", data, 30)[0]]
        with zipfile.ZipFile(io.BytesIO(archive)) as z:
            self.assertIsNone(z.testzip())
            self.assertEqual(z.namelist(), ["scripts/sarnel-banner.nse", "scripts/sarnel-demo.nse"])
        self.assertIsNone(network_scan.serve_content(self.folder, channels), "a build without it serves none")
        name, files = network_scan.package(BUILD)
        self.assertEqual([f for f, _ in files], ["nmap-services", network_scan.ROOT_CA])


if __name__ == "__main__":
    unittest.main()
