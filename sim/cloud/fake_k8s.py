"""make run with SARNEL_FAKE_K8S=1: this machine as a Kubernetes node whose
sensor runs as a DaemonSet's container.

- The stand-in API server (sim/k8s/apiserver.py) serves on the loopback with
  two running pods on this node (named after the host) and one on another
  node, which the watcher must not report.
- The watcher program of the build (sim/k8s/sarnel-kubewatch) is placed
  beside the sensor, where the resource watcher actor starts it from.
- The sensor starts in mount and UTS namespaces of its own (its container)
  with SARNEL_NAMESPACED=True, so it joins the host's namespaces as a
  DaemonSet's sensor does, and with the API service's address and the node's
  name in its environment as the kubelet would give them.
- The watcher tag goes beside the stand-in's system tags.

The server's port and node are written to <data>/k8s.json; the test's
requests of the server (sim/k8s/apiserver.py) change the pods while it runs.
"""

import json
import os
import shutil
import socket

from sim.k8s import apiserver

VARIABLE = "SARNEL_FAKE_K8S"
WATCHER_TAG = 0x180000000B97
PROGRAM = "sarnel-kubewatch"
OTHER_NODE = "node-elsewhere"


def wanted():
    return os.environ.get(VARIABLE, "") == "1"


def node_name():
    return socket.gethostname() or "node-local"


def place(build, install_root):
    """Copies the watcher program beside the sensor; an error text, or None."""
    source = os.path.join(build, "sim", "k8s", PROGRAM)
    if not os.path.exists(source):
        return "%s is not built (target %s)" % (source, PROGRAM)
    target = os.path.join(install_root, PROGRAM)
    shutil.copyfile(source, target)
    os.chmod(target, 0o755)
    return None


async def start(data):
    """Serves the API server; returns it and the sensor's environment."""
    server = apiserver.ApiServer()
    node = node_name()
    server.store.add("web-1", "shop", node, "Running")
    server.store.add("cache-1", "shop", node, "Running")
    server.store.add("web-2", "shop", OTHER_NODE, "Running")
    port = await server.start("127.0.0.1", 0)
    with open(os.path.join(data, "k8s.json"), "w") as f:
        json.dump({"port": port, "node": node, "other_node": OTHER_NODE}, f)
    environment = {
        "SARNEL_NAMESPACED": "True",
        "KUBERNETES_SERVICE_HOST": "127.0.0.1",
        "KUBERNETES_SERVICE_PORT": str(port),
        "POD_NODE_NAME": node,
    }
    return server, environment


# With SARNEL_FAKE_K8S_HOST=private (the end-to-end test) the host whose
# mount namespace the sensor joins is not the machine's but a namespace made
# from the container's, held by a process of its own in the sensor's
# session, and named by process 1's namespace files inside the container.
# The sensor still shares the machine's PID namespace, as eBPF needs.
PRIVATE_HOST = r"""
set -e
unshare --mount --propagation private sleep 100000 &
holder=$!
while [ "$(readlink /proc/$holder/ns/mnt)" = "$(readlink /proc/self/ns/mnt)" ]; do sleep 0.05; done
names=$(mktemp -d -p /run)
touch "$names/mnt" "$names/uts" "$names/cgroup"
mount --bind "$names" /proc/1/ns
mount --bind /proc/$holder/ns/mnt /proc/1/ns/mnt
mount --bind /proc/self/ns/uts /proc/1/ns/uts
mount --bind /proc/self/ns/cgroup /proc/1/ns/cgroup
exec "$0" "$@"
"""


def container_command(sensor):
    """The sensor's command line inside its own mount and UTS namespaces."""
    unshare = shutil.which("unshare")
    if unshare is None:
        return None
    command = [unshare, "--mount", "--uts", "--propagation", "private"]
    if os.environ.get("SARNEL_FAKE_K8S_HOST", "") == "private":
        return command + ["/bin/sh", "-c", PRIVATE_HOST, sensor]
    return command + [sensor]
