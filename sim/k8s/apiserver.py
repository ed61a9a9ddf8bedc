"""A stand-in Kubernetes API server: the pods resource of the core API over
plain HTTP/1.1, with the list and watch semantics the watcher relies on.

- GET /api/v1/pods[?fieldSelector=spec.nodeName=NODE]: a PodList with the
  current resourceVersion.
- GET /api/v1/pods?watch=1[&resourceVersion=RV][&allowWatchBookmarks=true]
  [&timeoutSeconds=S]: a chunked stream of watch events, one JSON document a
  line. From RV on it replays the changes after RV that the server still
  keeps, then follows new ones; an RV older than the kept history gets an
  ERROR event with code 410 (the client must list again). Without RV, or with
  "0", it starts with an ADDED event per current pod. With bookmarks, a
  BOOKMARK event every --bookmark-seconds carries the latest version.

The test's own requests change the pods (JSON replies):
- POST /sim/pods {"name", "namespace", "node", "phase", "uid"} (all but name
  optional): ADDED;
- POST /sim/pods/NAMESPACE/NAME {"phase": ...}: MODIFIED;
- DELETE /sim/pods/NAMESPACE/NAME: DELETED;
- POST /sim/expire: forgets the history and ends the watches, so that a
  watcher has to list again.

`python3 -m sim.k8s.apiserver --port 0 --node NODE --pod NAME ...` serves it
alone and prints the port.
"""

import argparse
import asyncio
import json
import sys
import urllib.parse
import uuid

HISTORY = 1000


class PodStore:
    """The pods by (namespace, name), the resourceVersion counter, the
    changes kept for resumed watches and the watches that follow them."""

    def __init__(self, history=HISTORY):
        self.pods = {}
        self.version = 100
        self.history = []  # (version, type, pod), oldest first
        self.oldest = self.version
        self.limit = history
        self.watchers = set()

    def _change(self, kind, pod):
        self.version += 1
        pod["metadata"]["resourceVersion"] = str(self.version)
        self.history.append((self.version, kind, json.loads(json.dumps(pod))))
        if len(self.history) > self.limit:
            dropped = self.history.pop(0)
            self.oldest = dropped[0]
        for queue in list(self.watchers):
            queue.put_nowait((kind, pod))

    def add(self, name, namespace="default", node="", phase="Pending", uid=None):
        key = (namespace, name)
        if key in self.pods:
            raise KeyError("pod %s/%s exists" % key)
        pod = {"kind": "Pod", "apiVersion": "v1",
               "metadata": {"name": name, "namespace": namespace, "uid": uid or str(uuid.uuid4())},
               "spec": {"nodeName": node}, "status": {"phase": phase}}
        self.pods[key] = pod
        self._change("ADDED", pod)
        return pod

    def modify(self, namespace, name, phase):
        pod = self.pods[(namespace, name)]
        pod["status"]["phase"] = phase
        self._change("MODIFIED", pod)
        return pod

    def delete(self, namespace, name):
        pod = self.pods.pop((namespace, name))
        self._change("DELETED", pod)
        return pod

    def expire(self):
        # Every version up to now is too old from here on.
        self.history = []
        self.oldest = self.version + 1
        for queue in list(self.watchers):
            queue.put_nowait(None)

    def since(self, version):
        """The kept changes after version, or None when it is older than
        the history."""
        if version < self.oldest:
            return None
        return [(kind, pod) for v, kind, pod in self.history if v > version]


def node_of(query):
    for selector in query.get("fieldSelector", []):
        for term in selector.split(","):
            field, _, value = term.partition("=")
            if field == "spec.nodeName":
                return value
    return None


def matches(pod, node):
    return node is None or pod["spec"].get("nodeName", "") == node


class ApiServer:
    def __init__(self, store=None, bookmark_seconds=60.0):
        self.store = store or PodStore()
        self.bookmark_seconds = bookmark_seconds
        self.server = None
        self.port = None
        self.requests = []  # (method, path) of each request

    async def start(self, host="127.0.0.1", port=0):
        self.server = await asyncio.start_server(self._serve, host, port)
        self.port = self.server.sockets[0].getsockname()[1]
        return self.port

    def close(self):
        if self.server is not None:
            self.server.close()
        self.store.expire()

    async def _serve(self, reader, writer):
        try:
            while True:
                head = await reader.readuntil(b"\r\n\r\n")
                lines = head.decode("latin-1").split("\r\n")
                method, target, _version = lines[0].split(" ", 2)
                headers = {}
                for line in lines[1:]:
                    if ":" in line:
                        name, _, value = line.partition(":")
                        headers[name.strip().lower()] = value.strip()
                body = b""
                if "content-length" in headers:
                    body = await reader.readexactly(int(headers["content-length"]))
                self.requests.append((method, target))
                keep = await self._dispatch(method, target, body, writer)
                if not keep or headers.get("connection", "").lower() == "close":
                    break
        except (asyncio.IncompleteReadError, ConnectionError, ValueError, asyncio.LimitOverrunError):
            pass
        finally:
            try:
                writer.close()
            except Exception:
                pass

    async def _reply(self, writer, status, document):
        data = json.dumps(document).encode()
        reason = {200: "OK", 201: "Created", 400: "Bad Request", 404: "Not Found", 409: "Conflict",
                  410: "Gone"}.get(status, "Status")
        writer.write(b"HTTP/1.1 %d %s\r\nContent-Type: application/json\r\nContent-Length: %d\r\n\r\n"
                     % (status, reason.encode(), len(data)) + data)
        await writer.drain()
        return True

    def _status(self, code, reason, message):
        return {"kind": "Status", "apiVersion": "v1", "status": "Failure", "reason": reason, "message": message,
                "code": code}

    async def _dispatch(self, method, target, body, writer):
        url = urllib.parse.urlsplit(target)
        query = urllib.parse.parse_qs(url.query)
        parts = [part for part in url.path.split("/") if part]
        store = self.store
        if url.path == "/api/v1/pods" and method == "GET":
            node = node_of(query)
            if query.get("watch", ["0"])[0] in ("1", "true"):
                await self._watch(writer, query, node)
                return False
            items = [pod for pod in store.pods.values() if matches(pod, node)]
            return await self._reply(writer, 200, {"kind": "PodList", "apiVersion": "v1",
                                                   "metadata": {"resourceVersion": str(store.version)},
                                                   "items": items})
        try:
            if parts[:2] == ["sim", "pods"] and method == "POST" and len(parts) == 2:
                wanted = json.loads(body or b"{}")
                pod = store.add(wanted["name"], wanted.get("namespace", "default"), wanted.get("node", ""),
                                wanted.get("phase", "Pending"), wanted.get("uid"))
                return await self._reply(writer, 201, pod)
            if parts[:2] == ["sim", "pods"] and len(parts) == 4 and method == "POST":
                wanted = json.loads(body or b"{}")
                return await self._reply(writer, 200, store.modify(parts[2], parts[3], wanted["phase"]))
            if parts[:2] == ["sim", "pods"] and len(parts) == 4 and method == "DELETE":
                return await self._reply(writer, 200, store.delete(parts[2], parts[3]))
            if parts == ["sim", "expire"] and method == "POST":
                store.expire()
                return await self._reply(writer, 200, {"version": store.version})
        except KeyError as error:
            return await self._reply(writer, 404 if method != "POST" or len(parts) == 4 else 409,
                                     self._status(404, "NotFound", str(error)))
        except (ValueError, TypeError) as error:
            return await self._reply(writer, 400, self._status(400, "BadRequest", str(error)))
        return await self._reply(writer, 404, self._status(404, "NotFound", "no such resource: %s" % url.path))

    async def _watch(self, writer, query, node):
        store = self.store
        writer.write(b"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n")

        async def send(document):
            data = json.dumps(document).encode() + b"\n"
            writer.write(b"%x\r\n%s\r\n" % (len(data), data))
            await writer.drain()

        version = query.get("resourceVersion", [""])[0]
        bookmarks = query.get("allowWatchBookmarks", ["false"])[0] == "true"
        timeout = float(query.get("timeoutSeconds", ["0"])[0] or 0)
        queue = asyncio.Queue()
        store.watchers.add(queue)
        try:
            if version in ("", "0"):
                backlog = [("ADDED", pod) for pod in store.pods.values()]
            else:
                try:
                    backlog = store.since(int(version))
                except ValueError:
                    backlog = None
                if backlog is None:
                    await send({"type": "ERROR", "object": self._status(
                        410, "Expired", "too old resource version: %s (%d)" % (version, store.oldest))})
                    writer.write(b"0\r\n\r\n")
                    await writer.drain()
                    return
            for kind, pod in backlog:
                if matches(pod, node):
                    await send({"type": kind, "object": pod})
            loop = asyncio.get_running_loop()
            end = loop.time() + timeout if timeout > 0 else None
            while True:
                wait = self.bookmark_seconds if bookmarks else None
                if end is not None:
                    left = end - loop.time()
                    if left <= 0:
                        break
                    wait = left if wait is None else min(wait, left)
                try:
                    change = await asyncio.wait_for(queue.get(), wait)
                except asyncio.TimeoutError:
                    if bookmarks:
                        await send({"type": "BOOKMARK", "object": {
                            "kind": "Pod", "apiVersion": "v1",
                            "metadata": {"resourceVersion": str(store.version)}}})
                    continue
                if change is None:
                    return  # expired: the stream ends without its last chunk
                kind, pod = change
                if matches(pod, node):
                    await send({"type": kind, "object": pod})
            writer.write(b"0\r\n\r\n")
            await writer.drain()
        finally:
            store.watchers.discard(queue)


async def _main(args):
    server = ApiServer(bookmark_seconds=args.bookmark_seconds)
    for name in args.pod:
        server.store.add(name, node=args.node, phase="Running")
    port = await server.start(args.host, args.port)
    print(port, flush=True)
    await asyncio.Event().wait()


def main(argv=None):
    parser = argparse.ArgumentParser(prog="python3 -m sim.k8s.apiserver")
    parser.add_argument("--host", default="127.0.0.1")
    parser.add_argument("--port", type=int, default=0)
    parser.add_argument("--node", default="")
    parser.add_argument("--pod", action="append", default=[], help="a running pod on the node (repeatable)")
    parser.add_argument("--bookmark-seconds", type=float, default=60.0)
    args = parser.parse_args(argv)
    try:
        asyncio.run(_main(args))
    except KeyboardInterrupt:
        return 0
    return 0


if __name__ == "__main__":
    sys.exit(main())
