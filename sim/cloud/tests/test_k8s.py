"""The watcher program of the build (sim/k8s/sarnel-kubewatch) against the
stand-in API server, with this test in the sensor's place on the extension
task's two channels: the hand-shake, the watchdog, the pod events of its own
node from the list and the watch, a resumed watch, a relist after the
server's history is gone, and its exit when the sensor closes the channels."""

import asyncio
import json
import os
import socket
import struct
import subprocess
import threading
import time
import unittest
import urllib.request

from sim.k8s import apiserver

BUILD = os.environ.get("STANDIN_BUILD", os.path.join(os.path.dirname(__file__), "..", "..", "..", "build"))
PROGRAM = os.path.join(BUILD, "sim", "k8s", "sarnel-kubewatch")
CONTROL_TAG = 0x7B3EC001
DATA_TAG = 0x7B3ED001
HEADER = struct.Struct("<IBBHI")
HEARTBEAT_MESSAGE, WATCHDOG, DATA_SOCKET, SOCKET_ACK, LOG_LEVEL, LOG_LEVEL_ACK = 0, 1, 2, 3, 4, 5
INFO, DELETED, HEARTBEAT = 0x3080103B, 0x3080103C, 0x30801044
# The wire tags of the events' fields (their positions in ConfigZero's layouts).
TAGS = {1: "PodId", 2: "K8sPodName", 3: "K8sPodNamespace", 4: "K8sPodPhase"}
TIMEOUT = 10.0


def fields_of(payload):
    """The length-delimited fields of a message, by name; anything else in
    it fails the test that reads it."""
    fields = {}
    at = 0
    while at < len(payload):
        key, at = varint(payload, at)
        if key & 7 != 2:
            raise AssertionError("wire type %d in %r" % (key & 7, payload))
        length, at = varint(payload, at)
        fields[TAGS.get(key >> 3, key >> 3)] = payload[at:at + length].decode()
        at += length
    return fields


def varint(data, at):
    value = shift = 0
    while True:
        byte = data[at]
        at += 1
        value |= (byte & 0x7F) << shift
        shift += 7
        if byte < 0x80:
            return value, at


def header(tag, message_type, payload=b""):
    return HEADER.pack(tag, 1, HEADER.size, len(payload), message_type) + payload


class ServerThread:
    def __init__(self):
        self.loop = asyncio.new_event_loop()
        self.server = apiserver.ApiServer(bookmark_seconds=0.5)
        self.thread = threading.Thread(target=self.loop.run_forever, daemon=True)
        self.thread.start()
        self.port = self.call(self.server.start("127.0.0.1", 0))

    def call(self, coroutine):
        return asyncio.run_coroutine_threadsafe(coroutine, self.loop).result(TIMEOUT)

    def request(self, method, path, document=None):
        data = json.dumps(document).encode() if document is not None else None
        request = urllib.request.Request("http://127.0.0.1:%d%s" % (self.port, path), data=data, method=method)
        with urllib.request.urlopen(request, timeout=TIMEOUT) as reply:
            return json.loads(reply.read())

    def stop(self):
        if not self.thread.is_alive():
            return

        async def shutdown():
            self.server.close()
            tasks = [task for task in asyncio.all_tasks() if task is not asyncio.current_task()]
            for task in tasks:
                task.cancel()
            await asyncio.gather(*tasks, return_exceptions=True)

        self.call(shutdown())
        self.loop.call_soon_threadsafe(self.loop.stop)
        self.thread.join(TIMEOUT)


class WatcherProgramTest(unittest.TestCase):
    def setUp(self):
        if not os.path.exists(PROGRAM):
            raise unittest.SkipTest("%s is not built (target sarnel-kubewatch)" % PROGRAM)
        self.api = ServerThread()
        self.addCleanup(self.api.stop)
        store = self.api.server.store
        self.api.loop.call_soon_threadsafe(store.add, "web-1", "shop", "node-a", "Running", "uid-web-1")
        self.api.loop.call_soon_threadsafe(store.add, "elsewhere", "shop", "node-b", "Running", "uid-elsewhere")
        self.control, control_child = socket.socketpair(socket.AF_UNIX, socket.SOCK_SEQPACKET)
        self.data, self.data_child = socket.socketpair(socket.AF_UNIX, socket.SOCK_SEQPACKET)
        environment = {"KUBERNETES_SERVICE_HOST": "127.0.0.1", "KUBERNETES_SERVICE_PORT": str(self.api.port),
                       "POD_NODE_NAME": "node-a", "RESOURCE_LIST_INTERVAL": "1h"}
        child_fd = control_child.fileno()

        def descriptor_five():
            # The control channel on descriptor 5, as the task's launcher
            # gives it; every other descriptor of this process is close-on-exec.
            os.dup2(child_fd, 5)
            os.set_inheritable(5, True)

        self.process = subprocess.Popen([PROGRAM], env=environment, stdin=subprocess.DEVNULL,
                                        stderr=subprocess.PIPE, close_fds=False, preexec_fn=descriptor_five)
        control_child.close()
        self.addCleanup(self._end)
        self.events = []

    def _end(self):
        if self.process.poll() is None:
            self.process.kill()
        self.process.wait(TIMEOUT)
        self.process.stderr.close()
        self.control.close()
        self.data.close()

    def receive(self, sock, timeout=TIMEOUT):
        sock.settimeout(timeout)
        message = sock.recv(65536)
        tag, version, length, payload_length, message_type = HEADER.unpack_from(message)
        self.assertEqual((version, length), (1, HEADER.size))
        self.assertEqual(len(message) - HEADER.size, payload_length)
        return tag, message_type, message[HEADER.size:]

    def handshake(self):
        self.control.sendmsg([header(CONTROL_TAG, DATA_SOCKET, struct.pack("<i", 0))],
                             [(socket.SOL_SOCKET, socket.SCM_RIGHTS, struct.pack("i", self.data_child.fileno()))])
        self.data_child.close()
        self.assertEqual(self.receive(self.control)[1:], (SOCKET_ACK, struct.pack("<i", 0)))
        self.control.sendall(header(CONTROL_TAG, LOG_LEVEL, struct.pack("<I", 4)))
        self.assertEqual(self.receive(self.control)[1:], (LOG_LEVEL_ACK, struct.pack("<I", 4)))
        # The task's start waits for the heartbeat that ends the hand-shake.
        tag, message_type, payload = self.receive(self.control)
        self.assertEqual((tag, message_type, len(payload)), (CONTROL_TAG, HEARTBEAT_MESSAGE, 8))
        tag, message_type, payload = self.receive(self.control)
        self.assertEqual((tag, message_type, len(payload)), (CONTROL_TAG, WATCHDOG, 8))

    def wait_events(self, *wanted):
        """Waits for events that match each (event id, {field: value}) of
        wanted, in any order, among those that arrive from now on (all kept
        in self.events); the fields of each, in wanted's order."""
        found = [None] * len(wanted)
        limit = time.monotonic() + TIMEOUT
        while None in found:
            if time.monotonic() >= limit:
                self.fail("missing %r; had %r" % ([w for w, f in zip(wanted, found) if f is None], self.events))
            tag, message_type, payload = self.receive(self.data, max(0.1, limit - time.monotonic()))
            self.assertEqual(tag, DATA_TAG)
            fields = fields_of(payload)
            self.events.append((message_type, fields))
            for index, (event_id, match) in enumerate(wanted):
                if found[index] is None and message_type == event_id and \
                        all(fields.get(k) == v for k, v in match.items()):
                    found[index] = fields
                    break
        return found

    def wait_event(self, event_id, **wanted):
        return self.wait_events((event_id, wanted))[0]

    def test_the_nodes_pods_from_list_watch_and_relist(self):
        self.handshake()
        web = self.wait_event(INFO, PodId="uid-web-1")
        self.assertEqual(web, {"PodId": "uid-web-1", "K8sPodName": "web-1", "K8sPodNamespace": "shop",
                               "K8sPodPhase": "Running"})
        # Changes reach it through the watch: a new pod, its phase, its end;
        # a status update without a new phase is no news.
        self.api.request("POST", "/sim/pods", {"name": "api-2", "namespace": "shop", "node": "node-a",
                                               "uid": "uid-api-2"})
        self.assertEqual(self.wait_event(INFO, PodId="uid-api-2")["K8sPodPhase"], "Pending")
        self.api.request("POST", "/sim/pods", {"name": "far", "node": "node-b", "uid": "uid-far"})
        self.api.request("POST", "/sim/pods/shop/api-2", {"phase": "Pending"})
        self.api.request("POST", "/sim/pods/shop/api-2", {"phase": "Running"})
        self.assertEqual(self.wait_event(INFO, PodId="uid-api-2")["K8sPodPhase"], "Running")
        self.api.request("DELETE", "/sim/pods/shop/api-2")
        self.assertEqual(self.wait_event(DELETED, PodId="uid-api-2"),
                         {"PodId": "uid-api-2", "K8sPodName": "api-2", "K8sPodNamespace": "shop"})
        # The history gone, its resumed watch gets 410 and it lists again;
        # a pod added meanwhile comes from that list, and the others as
        # heartbeats.
        self.api.loop.call_soon_threadsafe(self.api.server.store.expire)
        self.api.request("POST", "/sim/pods", {"name": "late", "namespace": "shop", "node": "node-a",
                                               "uid": "uid-late"})
        self.wait_events((INFO, {"PodId": "uid-late"}), (HEARTBEAT, {"PodId": "uid-web-1"}))
        reported = {fields["PodId"] for _, fields in self.events}
        self.assertNotIn("uid-elsewhere", reported)
        self.assertNotIn("uid-far", reported)
        watches = [target for method, target in self.api.server.requests if "watch=1" in target]
        self.assertTrue(all("fieldSelector=spec.nodeName%3Dnode-a" in target for target in watches), watches)
        self.assertTrue(any("resourceVersion=1" in target for target in watches), watches)
        # The sensor closes the channels: the watcher ends.
        self.data.close()
        self.control.close()
        self.assertEqual(self.process.wait(TIMEOUT), 0)

    def test_an_unreachable_server_is_retried_while_the_watchdog_goes_on(self):
        self.api.stop()
        self.handshake()
        # Nothing listens; the watcher keeps the task alive and tries again
        # (its stderr names the failed connect) until the sensor goes.
        self.assertIsNone(self.process.poll())
        self.data.close()
        self.control.close()
        self.assertEqual(self.process.wait(TIMEOUT), 0)
        self.assertIn(b"connect to 127.0.0.1", self.process.stderr.read())


if __name__ == "__main__":
    unittest.main()
