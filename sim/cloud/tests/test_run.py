"""The `make run` runner: reading the cloud endpoint and pin out of a built
configuration, naming the holder of a busy port, and running a stand-in
sensor program (a script) through Ctrl-C, its own exit, --until, and the
runner's death (no orphan)."""

import argparse
import contextlib
import hashlib
import io
import json
import os
import shutil
import signal
import socket
import ssl
import subprocess
import sys
import tempfile
import textwrap
import time
import unittest

from .. import run
from . import support

QVCONFC = os.environ.get("STANDIN_QVCONFC")
CONFIGZERO = os.path.join(support.ROOT, "core", "config", "configzero.qvconf")


def need_qvconfc():
    if not (QVCONFC and os.access(QVCONFC, os.X_OK)):
        raise unittest.SkipTest("qvconfc is not built (STANDIN_QVCONFC: run from CTest)")


def der_digest(name):
    der = run.tls._der_of(os.path.join(support.PKI, name + ".crt"))
    return len(der), hashlib.sha256(der).hexdigest()


def comms_source(pins, port=28443, host="localhost"):
    """A configuration with a cloud link record (class 0x3EE) of one endpoint."""
    blocks = []
    for i, (length, position, digest) in enumerate(pins):
        blocks.append('data digest%d { hex "%s" }' % (i, digest))
    entries = " ".join("u16 %d u16 %d u16 32 ptr digest%d" % (length, position, i)
                       for i, (length, position, _digest) in enumerate(pins))
    certs = "data certs { %s }" % entries if pins else ""
    return textwrap.dedent("""
        module "m" version "" kind 1 flags 0 {{ class 0x3EE class 0x11 }}
        data host {{ utf16 "{host}" }}
        data name {{ utf16 "local" }}
        {blocks}
        {certs}
        data comms {{ u32 8 u32 0 u32 1
            u32 0 u32 0 u16 {hostlen} ptr host u16 {port} u16 {hostlen} ptr host u16 {port}
            u16 1 u16 10 ptr name u16 {count} ptr {certsref} u16 0 ptr null }}
        filter f 0x11
        receiver comms 0x3EE config comms
        field 1 Time type 1 wire 0
        event 0x31000001 Plain {{ Time }}
        route Plain {{ node f {{ yes {{ now comms }} }} }}
    """).format(host=host, hostlen=2 * len(host), port=port, blocks="\n".join(blocks), certs=certs,
                count=len(pins), certsref="certs" if pins else "null")


class BuiltConfigurationTest(unittest.TestCase):
    def setUp(self):
        support.need_pki(self)
        need_qvconfc()
        self.folder = tempfile.mkdtemp(prefix="standin-run-")
        self.addCleanup(shutil.rmtree, self.folder, True)

    def compile(self, source):
        """The blob as the build embeds it: qvconfc --embed, then read back."""
        path = os.path.join(self.folder, "config.qvconf")
        with open(path, "w", encoding="utf-8") as f:
            f.write(source)
        out = os.path.join(self.folder, "config_stream.cpp")
        done = subprocess.run([QVCONFC, "--embed", "QvTestStream", path, out], capture_output=True, text=True,
                              timeout=60)
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertTrue(os.path.exists(os.path.join(self.folder, "config.manifest.json")))
        return run.Blob(run.read_stream_source(out))

    def test_pins_are_read_and_compared_with_the_served_chain(self):
        chain = run.served_chain(support.PKI)
        ca1, ca2, leaf1 = der_digest("ca1"), der_digest("ca2"), der_digest("leaf1")
        cases = [
            ("the CA at position 1", [(ca1[0], 1, ca1[1])], "match"),
            ("the leaf at position 0", [(leaf1[0], 0, leaf1[1])], "match"),
            ("another CA", [(ca2[0], 1, ca2[1])], "mismatch"),
            ("the CA at another position", [(ca1[0], 0, ca1[1])], "mismatch"),
            ("another length", [(ca1[0] + 1, 1, ca1[1])], "mismatch"),
            ("a stale pin beside the right one", [(ca2[0], 1, ca2[1]), (ca1[0], 1, ca1[1])], "match"),
            ("no pin", [], "missing"),
        ]
        for name, pins, verdict in cases:
            with self.subTest(name):
                endpoints = run.comms_endpoints(self.compile(comms_source(pins, port=28999)))
                self.assertEqual(len(endpoints), 1)
                self.assertEqual((endpoints[0]["host"], endpoints[0]["port"], endpoints[0]["cloud_id"],
                                  endpoints[0]["name"]), ("localhost", 28999, 1, "local"))
                self.assertEqual(len(endpoints[0]["pins"]), len(pins))
                self.assertEqual(run.check_pins(endpoints, chain)[0], verdict)

    def test_a_configuration_without_a_cloud_link_record_is_missing_not_a_mismatch(self):
        source = comms_source([]).replace("receiver comms 0x3EE config comms", "receiver comms 0x3EE")
        self.assertIsNone(run.comms_endpoints(self.compile(source)))
        verdict, text = run.check_pins(None, run.served_chain(support.PKI))
        self.assertEqual(verdict, "missing")
        self.assertIn("no cloud link record", text)

    def test_the_built_configzero_pins_the_ca_the_stand_in_serves(self):
        # qvconfc reads a pinned certificate from the build's PKI, the one the
        # stand-in serves; before ConfigZero has a cloud link record the run
        # must say so, not report a mismatch.
        with open(CONFIGZERO, encoding="utf-8") as f:
            endpoints = run.comms_endpoints(self.compile(f.read()))
        verdict, _text = run.check_pins(endpoints, run.served_chain(support.PKI))
        if endpoints is None:
            self.assertEqual(verdict, "missing")
        else:
            self.assertEqual(endpoints[0]["host"], "localhost")
            self.assertEqual(verdict, "match")

    def test_a_broken_blob_is_refused(self):
        blob = self.compile(comms_source([]))
        with self.assertRaises(run.ConfigError):
            run.comms_endpoints(run.Blob(blob.data[:200]))
        with self.assertRaises(run.ConfigError):
            run.Blob(b"not a blob" * 10)


class AddedTagsTest(unittest.TestCase):
    """--add-system-tags given by several cases of one run: none is lost."""

    def parse(self, *argv):
        parser = argparse.ArgumentParser()
        run.add_arguments(parser)
        return parser.parse_args(list(argv)).add_system_tags

    def test_repeated_options_join(self):
        cases = [
            ((), ""),
            (("--add-system-tags", "0x1"), "0x1"),
            (("--add-system-tags", "0x1", "--add-system-tags", "0x2,0x3"), "0x1,0x2,0x3"),
            (("--add-system-tags", "", "--add-system-tags", "0x2"), "0x2"),
        ]
        for argv, want in cases:
            with self.subTest(argv=argv):
                self.assertEqual(self.parse(*argv), want)


class PortTest(unittest.TestCase):
    def test_a_held_port_names_its_holder(self):
        with socket.socket() as holder:
            holder.bind(("127.0.0.1", 0))
            holder.listen()
            port = holder.getsockname()[1]
            problem = run.check_port(port)
            self.assertIn("pid %d" % os.getpid(), problem)
        self.assertIsNone(run.check_port(port))


class LogTailTest(unittest.TestCase):
    def test_lines_written_before_the_tail_first_runs_are_printed(self):
        import asyncio
        import contextlib
        import io

        folder = tempfile.mkdtemp(prefix="standin-tail-")
        self.addCleanup(shutil.rmtree, folder, True)
        path = os.path.join(folder, "sensor.log")
        with open(path, "w", encoding="utf-8") as f:
            f.write("an earlier run\n")
        start = run._log_size(path)
        # The sensor is quicker than the runner's loop.
        with open(path, "a", encoding="utf-8") as f:
            f.write("sensor started\n")

        async def tail():
            stop = asyncio.Event()
            task = asyncio.create_task(run._tail_log(path, stop, start))
            await asyncio.sleep(0.5)
            stop.set()
            await task

        out = io.StringIO()
        with contextlib.redirect_stdout(out):
            asyncio.run(tail())
        self.assertEqual(out.getvalue(), "[sensor] sensor started\n")


class CloudPrinterTest(unittest.TestCase):
    def test_an_event_field_with_line_breaks_stays_on_one_tagged_line(self):
        import contextlib
        import io

        out = io.StringIO()
        with contextlib.redirect_stdout(out):
            run.CloudPrinter()("event", conn=1, name="FileContent", event_id=1,
                               fields={"Content": "127.0.0.1 localhost\r\n::1 localhost\n"})
        self.assertEqual(out.getvalue().splitlines(),
                         ["[cloud] #1 FileContent Content=127.0.0.1 localhost\\r\\n::1 localhost\\n"])

    def test_reports_and_inventory_dispatches_show_beyond_the_rate(self):
        import contextlib
        import io

        out = io.StringIO()
        printer = run.CloudPrinter()
        printer.second = int(run.time.monotonic()) + 10 ** 6  # a second that lasts the test
        printer.printed = run.PRINT_RATE
        # As the link hands them over: stored lines, a batch at a time.
        lines = [json.dumps({"t": 1.0, "conn": 1, "event_id": event_id, "event": name, "fields": fields})
                 for event_id, name, fields in (
                     (1, "ProcessExecuted", {}),
                     (0x33800641, "SystemStateEvent", {"InventorySource": 0, "EntityBatchId": 3,
                                                       "ScanResultCode": 0}),
                     (0x39000643, "EntityBatch", {"InventorySource": 0, "EntityBatchId": 3, "BatchType": 1,
                                                  "BatchNumber": 1, "BatchCount": 1}))]
        with contextlib.redirect_stdout(out):
            run.time, clock = argparse.Namespace(monotonic=lambda: printer.second), run.time
            try:
                printer("event", conn=1, name="ProcessExecuted", event_id=1, fields={})
                printer("event", conn=1, name="SensorHealthReport", event_id=0x31000F63,
                        fields={"AverageQueueDepth": 4, "LastQueueDepth": 2, "RfmState": 0, "Unlisted": 9})
                printer.lines("event", [line.replace(', "event": ', ', "name": ', 1) for line in lines])
            finally:
                run.time = clock
        self.assertEqual(out.getvalue().splitlines(),
                         ["[cloud] #1 SensorHealthReport average queue depth=4 last queue depth=2 RFM state=0",
                          "[cloud] #1 SystemStateEvent source=0 BatchId=3 scan=0",
                          "[cloud] #1 EntityBatch source=0 BatchId=3 Full batch 1/1"])

    def test_a_manifest_named_download_shows_once_and_channel_files_do_not(self):
        import contextlib
        import io

        out = io.StringIO()
        with contextlib.redirect_stdout(out):
            printer = run.CloudPrinter()
            for path, offset in (("/GlintwardVCI-00000001.bin", 0), ("/GlintwardVCI-00000001.bin", 150000),
                                 ("/channels/C-00000602-00000000-00000001.sys", 0)):
                printer("download_request", path=path, offset=offset, request_id="")
        self.assertEqual(out.getvalue().splitlines(), ["[cloud] download requested: /GlintwardVCI-00000001.bin"])


FAKE_SENSOR = r'''#!{python}
# Stands in for sarnel-sensor-bpf: logs, optionally connects to the cloud and
# sends one event, and exits 15 on SIGTERM the way the sensor's handler does.
import os, signal, socket, ssl, sys, time
log = open({log!r}, "a", buffering=1)
with open({pidfile!r}, "w") as f:
    f.write(str(os.getpid()))
signal.signal(signal.SIGTERM, lambda *_: (log.write("exiting on SIGTERM\n"), os._exit(15)))
log.write("sensor started\n")
print("stdout line", flush=True)
mode = {mode!r}
if mode == "fail":
    log.write("fatal: something failed\n")
    sys.exit(3)
if mode == "connect":
    context = ssl.create_default_context(cafile={ca!r})
    sock = context.wrap_socket(socket.create_connection(("127.0.0.1", {port})), server_hostname="localhost")
    sock.sendall(bytes.fromhex({connect!r}))
    sock.recv(25)
    sock.sendall(bytes.fromhex({event!r}))
if mode == "orphan":
    import subprocess
    child = subprocess.Popen(["sleep", "1000"])
    log.write("child %d\n" % child.pid)
if mode == "stubborn":
    signal.signal(signal.SIGTERM, signal.SIG_IGN)
    log.write("ignoring SIGTERM\n")
while True:
    time.sleep(0.05)
'''


class RunnerTest(unittest.TestCase):
    def setUp(self):
        support.need_pki(self)
        need_qvconfc()
        self.folder = tempfile.mkdtemp(prefix="standin-runner-")
        self.addCleanup(shutil.rmtree, self.folder, True)
        self.build = os.path.join(self.folder, "build")
        os.makedirs(os.path.join(self.build, "core", "config"))
        self.log = os.path.join(self.folder, "sensor.log")
        self.pidfile = os.path.join(self.folder, "sensor.pid")
        with socket.socket() as probe:
            probe.bind(("127.0.0.1", 0))
            self.port = probe.getsockname()[1]

    def configure(self, record=True, pin="ca1"):
        """The build's ConfigZero: a cloud link record on the test's port
        pinning a certificate at position 1, or none (as before the cloud
        link was built)."""
        length, digest = der_digest(pin)
        source = comms_source([(length, 1, digest)], port=self.port)
        if not record:
            source = source.replace("receiver comms 0x3EE config comms", "receiver comms 0x3EE")
        path = os.path.join(self.folder, "configzero.qvconf")
        with open(path, "w", encoding="utf-8") as f:
            f.write(source)
        done = subprocess.run([QVCONFC, "--embed", "QvConfigZeroStream", path,
                               os.path.join(self.build, "core", "config", "configzero_stream.cpp")],
                              capture_output=True, text=True, timeout=60)
        self.assertEqual(done.returncode, 0, done.stderr)

    def start(self, mode, *extra, record=True):
        self.configure(record)
        sensor = os.path.join(self.folder, "fake-sensor")
        with open(sensor, "w", encoding="utf-8") as f:
            f.write(FAKE_SENSOR.format(
                python=sys.executable, log=self.log, pidfile=self.pidfile, mode=mode, port=self.port,
                ca=os.path.join(support.PKI, "ca1.crt"), connect=support.connect_v3().hex(),
                event=support.event(0x201, 0x31000001, b"").hex()))
        os.chmod(sensor, 0o700)
        command = [sys.executable, "-m", "sim.cloud", "run", "--build", self.build, "--pki", support.PKI,
                   "--data", os.path.join(self.folder, "data"), "--sensor", sensor, "--log", self.log,
                   "--port", str(self.port), *extra]
        env = dict(os.environ, PYTHONDONTWRITEBYTECODE="1")
        env.pop("SARNEL_CLOUD_PORT", None)
        process = subprocess.Popen(command, cwd=support.ROOT, env=env, stdout=subprocess.PIPE,
                                   stderr=subprocess.STDOUT, text=True)
        self.addCleanup(self.reap, process)
        return process

    def reap(self, process):
        if process.poll() is None:
            process.kill()
        process.communicate(timeout=30)
        self.assertNoOrphan()

    def assertNoOrphan(self):
        if not os.path.exists(self.pidfile):
            return
        with open(self.pidfile, encoding="ascii") as f:
            pid = int(f.read())
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline:
            try:
                os.kill(pid, 0)
            except ProcessLookupError:
                return
            with open("/proc/%d/stat" % pid, encoding="ascii") as f:
                if f.read().split(")")[1].split()[0] == "Z":
                    return  # exited; its parent reaps it
            time.sleep(0.05)
        os.kill(pid, signal.SIGKILL)
        self.fail("the sensor %d outlived the runner" % pid)

    def wait_for_line(self, process, text, timeout=20):
        lines = []
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            line = process.stdout.readline()
            if not line:
                break
            lines.append(line)
            if text in line:
                return lines
        self.fail("no %r in %s" % (text, "".join(lines)))

    def test_ctrl_c_stops_the_sensor_with_sigterm_and_exit_15_is_success(self):
        process = self.start("idle", record=False)
        before = "".join(self.wait_for_line(process, "[sensor] sensor started"))
        process.send_signal(signal.SIGINT)
        output, _ = process.communicate(timeout=30)
        output = before + output
        self.assertEqual(process.returncode, 0, output)
        self.assertIn("sensor exited 15", output)
        self.assertIn("[sensor] stdout line", output)
        self.assertIn("no cloud link record", output)

    def test_without_a_cloud_link_record_a_busy_port_only_warns(self):
        with socket.socket() as holder:
            holder.bind(("127.0.0.1", self.port))
            holder.listen()
            process = self.start("idle", record=False)
            before = "".join(self.wait_for_line(process, "[sensor] sensor started"))
            process.send_signal(signal.SIGINT)
            output, _ = process.communicate(timeout=30)
        self.assertEqual(process.returncode, 0, before + output)
        self.assertIn("the stand-in is not started", before)

    def test_a_sensor_that_exits_by_itself_fails_the_run_with_its_status_and_log(self):
        process = self.start("fail")
        output, _ = process.communicate(timeout=30)
        self.assertEqual(process.returncode, 3, output)
        self.assertIn("sensor exited with status 3", output)
        self.assertIn("[log] fatal: something failed", output)

    def test_a_second_ctrl_c_kills_a_sensor_that_ignores_sigterm(self):
        process = self.start("stubborn")
        self.wait_for_line(process, "[sensor] ignoring SIGTERM")
        process.send_signal(signal.SIGINT)
        self.wait_for_line(process, "Ctrl-C again kills it")
        process.send_signal(signal.SIGINT)
        output, _ = process.communicate(timeout=30)
        self.assertEqual(process.returncode, 128 + signal.SIGKILL, output)

    def test_what_the_sensor_leaves_in_its_session_is_ended(self):
        process = self.start("orphan")
        lines = self.wait_for_line(process, "[sensor] child ")
        child = int(lines[-1].split()[-1])
        process.send_signal(signal.SIGINT)
        output, _ = process.communicate(timeout=30)
        self.assertIn("pid %d of the sensor's session outlived it" % child, output)
        deadline = time.monotonic() + 10
        while os.path.exists("/proc/%d" % child) and time.monotonic() < deadline:
            time.sleep(0.05)
        with open("/proc/%d/stat" % child) if os.path.exists("/proc/%d" % child) else open(os.devnull) as f:
            self.assertNotIn(" S ", f.read())

    def test_until_an_event_is_stored(self):
        process = self.start("connect", "--until", "Plain", "--timeout", "20")
        output, _ = process.communicate(timeout=40)
        self.assertEqual(process.returncode, 0, output)
        self.assertIn("local cloud on localhost:%d, pin" % self.port, output)
        self.assertIn("ConnectV3 agent=new", output)
        self.assertIn("#1 Plain", output)
        untagged = [line for line in output.splitlines() if not line.startswith("[")]
        self.assertEqual(untagged, [], "every console line carries its tag")
        with open(os.path.join(self.folder, "data", "events.jsonl"), encoding="utf-8") as f:
            self.assertIn('"event": "Plain"', f.read())

    def test_a_program_without_the_builds_configuration_is_not_run(self):
        self.configure()
        stranger = os.path.join(self.folder, "other-sensor")
        with open(stranger, "wb") as f:
            f.write(b"\x7fELF" + bytes(200))  # a program of another build
        os.chmod(stranger, 0o700)
        done = subprocess.run([sys.executable, "-m", "sim.cloud", "run", "--build", self.build, "--pki", support.PKI,
                               "--data", os.path.join(self.folder, "data"), "--sensor", stranger,
                               "--log", self.log, "--port", str(self.port)],
                              cwd=support.ROOT, capture_output=True, text=True, timeout=60)
        self.assertEqual(done.returncode, 1, done.stdout + done.stderr)
        self.assertIn("is not the sensor of", done.stdout)
        self.assertNotIn("running as pid", done.stdout)

    def test_a_pin_the_stand_in_does_not_serve_stops_the_run_before_the_sensor(self):
        self.configure(pin="ca2")
        done = subprocess.run([sys.executable, "-m", "sim.cloud", "run", "--build", self.build, "--pki", support.PKI,
                               "--data", os.path.join(self.folder, "data"), "--sensor", "/nonexistent",
                               "--log", self.log], cwd=support.ROOT, capture_output=True, text=True, timeout=60,
                              env=dict(os.environ, PYTHONDONTWRITEBYTECODE="1"))
        self.assertEqual(done.returncode, 1, done.stdout)
        self.assertIn("the sensor pins", done.stdout)
        self.assertIn("but the stand-in serves", done.stdout)

    def test_until_fails_when_no_event_comes(self):
        process = self.start("idle", "--until", "any", "--timeout", "1")
        output, _ = process.communicate(timeout=40)
        self.assertEqual(process.returncode, 1, output)
        self.assertIn("no event within 1.0 s", output)

    def test_the_sensor_does_not_outlive_a_killed_runner(self):
        process = self.start("idle")
        self.wait_for_line(process, "[sensor] sensor started")
        process.kill()
        process.communicate(timeout=30)
        self.assertNoOrphan()


if __name__ == "__main__":
    unittest.main()


class ControlSocketTest(unittest.TestCase):
    def test_the_control_socket_is_owner_only_and_answers_each_command(self):
        import asyncio
        import stat

        from .. import control, link, store
        folder = tempfile.mkdtemp(prefix="standin-control-")
        self.addCleanup(shutil.rmtree, folder, True)
        path = os.path.join(folder, "control.sock")

        async def scenario():
            service = link.LinkService(store.Store(None), None)
            server = await control.Control(service, None).serve_socket(path)
            loop = asyncio.get_running_loop()
            answers = []
            for request in ({"command": "set_policy", "ack": "none"}, {"command": "send_event", "event": "X"},
                            {"command": "close"}):
                answers.append(await loop.run_in_executor(None, control.send_command, path, request))
            mode = stat.S_IMODE(os.stat(path).st_mode)
            server.close()
            return answers, service.ack_policy, mode

        answers, policy, mode = asyncio.run(asyncio.wait_for(scenario(), 30))
        self.assertEqual(mode, 0o600)
        self.assertEqual(answers[0], {"ok": True})
        self.assertEqual(policy, {"mode": "none"})
        self.assertFalse(answers[1]["ok"])
        self.assertFalse(answers[2]["ok"])  # close does not end make run


class ContainmentTagTest(unittest.TestCase):
    def test_the_containment_tag_needs_its_own_permission(self):
        cases = [
            ("0x1800000005A3", False, True),
            ("0x180000000761, 0x1800000005a3", False, True),
            ("0x1800000005A3", True, False),
            (run.DEFAULT_SYSTEM_TAGS, False, False),
            ("none", False, False),
            ("0x1800000005A4", False, False),
        ]
        for tags, allowed, refused in cases:
            with self.subTest(tags=tags, allowed=allowed):
                self.assertEqual(run.containment_refusal(tags, allowed) is not None, refused)


class ContentPackTest(unittest.TestCase):
    def test_the_pack_is_copied_into_the_drop_folder_unless_turned_off(self):
        with tempfile.TemporaryDirectory() as root:
            pack = os.path.join(root, "sim", "content", "pack")
            os.makedirs(pack)
            for name in ("C-00000125-00000000-00000001.sys", "C-00001012-00000000-00000001.sys", "notes.txt"):
                with open(os.path.join(pack, name), "wb") as f:
                    f.write(name.encode())
            cases = [("pack", ["C-00000125-00000000-00000001.sys", "C-00001012-00000000-00000001.sys"]),
                     ("none", [])]
            for content, expected in cases:
                with self.subTest(content=content):
                    channels = os.path.join(root, "channels-" + content)
                    args = type("Args", (), {"build": root, "content": content})()
                    self.assertEqual(run.copy_content_pack(args, channels), expected)
                    present = sorted(os.listdir(channels)) if os.path.isdir(channels) else []
                    self.assertEqual(present, expected)
            # A build without a pack copies nothing.
            args = type("Args", (), {"build": os.path.join(root, "nothing"), "content": "pack"})()
            self.assertEqual(run.copy_content_pack(args, os.path.join(root, "channels-empty")), [])

    def test_the_files_a_manifest_names_are_served_for_download(self):
        with tempfile.TemporaryDirectory() as root:
            files = os.path.join(root, "sim", "content", "pack", "files")
            os.makedirs(files)
            with open(os.path.join(files, "GlintwardVCI-00000001.bin"), "wb") as f:
                f.write(b"ruleset")
            data = os.path.join(root, "data")
            args = type("Args", (), {"build": root, "content": "pack"})()
            self.assertEqual(run.copy_content_pack(args, os.path.join(data, "channels")),
                             ["files/GlintwardVCI-00000001.bin"])
            with open(os.path.join(data, "files", "GlintwardVCI-00000001.bin"), "rb") as f:
                self.assertEqual(f.read(), b"ruleset")


class SigmaTest(unittest.TestCase):
    """--sigma with a stand-in qvcontent that writes what the real one
    writes (channel files and the rule table) or fails."""

    FAKE = """#!/bin/sh
# qvcontent sigma RULES... --out DIR --versions F L --patterns BASE
echo "$@" > "$(dirname "$0")/arguments"
[ -z "${FAIL:-}" ] || { echo "a rule refused the compile"; exit 1; }
while [ "$1" != --out ]; do shift; done
printf 'x' > "$2/C-00001725-00000000-00000001.sys"
printf '[]' > "$2/sigma-rules.json"
echo "1 rule compiled"
"""

    def build(self, root, fail=False):
        tool = os.path.join(root, "sim", "content")
        os.makedirs(tool)
        with open(os.path.join(tool, "qvcontent"), "w") as f:
            f.write(self.FAKE.replace("${FAIL:-}", "x" if fail else ""))
        os.chmod(os.path.join(tool, "qvcontent"), 0o755)
        return type("Args", (), {"build": root, "sigma": ["/rules/a.yml", "/rules/more"]})()

    def test_the_compiled_files_are_offered_and_the_table_kept(self):
        with tempfile.TemporaryDirectory() as root, contextlib.redirect_stdout(io.StringIO()) as out:
            args = self.build(root)
            data = os.path.join(root, "data")
            self.assertIsNone(run.compile_sigma(args, data, os.path.join(data, "channels")))
            self.assertEqual(os.listdir(os.path.join(data, "channels")), ["C-00001725-00000000-00000001.sys"])
            self.assertTrue(os.path.isfile(os.path.join(data, "sigma", "sigma-rules.json")))
            with open(os.path.join(root, "sim", "content", "arguments")) as f:
                self.assertEqual(f.read().split(), ["sigma", "/rules/a.yml", "/rules/more", "--out",
                                                    os.path.join(data, "sigma"), "--versions", "0", "1",
                                                    "--patterns", run.PACK_PATTERNS])
        self.assertIn("[cloud] sigma: 1 rule compiled", out.getvalue())
        self.assertTrue(os.path.isfile(run.PACK_PATTERNS))

    def test_a_failed_compile_or_a_missing_tool_is_a_problem(self):
        with tempfile.TemporaryDirectory() as root, contextlib.redirect_stdout(io.StringIO()) as out:
            args = self.build(root, fail=True)
            data = os.path.join(root, "data")
            self.assertEqual(run.compile_sigma(args, data, os.path.join(data, "channels")),
                             "qvcontent sigma exited with 1")
            self.assertFalse(os.path.isdir(os.path.join(data, "channels")))
            args.build = os.path.join(root, "nothing")
            self.assertIn("is not built", run.compile_sigma(args, data, os.path.join(data, "channels")))
            args.sigma = []
            self.assertIsNone(run.compile_sigma(args, data, os.path.join(data, "channels")))
        self.assertIn("a rule refused the compile", out.getvalue())
