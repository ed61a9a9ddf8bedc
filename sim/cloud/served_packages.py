"""The package channel (1036) of the stand-in's own packages: each file is
served from the files folder under /package-manager/<its SHA-256> (the
manifest's default download path) by the stand-in's listener, which every
record names as its download server, and one manifest written by
`qvcontent packages` names them all,
dropped as C-00001036-00000000-00000001.sys. The package manager checks
every download against the manifest's digest before it links the file into
the requester's folder."""

import hashlib
import os
import subprocess

CHANNEL_FILE = "C-00001036-00000000-00000001.sys"


def manifest_source(packages, port):
    """The `qvcontent packages` text of [(package id, [(file name, bytes)])]
    served on localhost:port."""
    lines = ["# The stand-in's packages"]
    for package, files in packages:
        lines.append("package %s" % package)
        for name, content in files:
            lines.append("file %s %s server=localhost port=%d" % (name, hashlib.sha256(content).hexdigest(), port))
    return "\n".join(lines) + "\n"


def serve(build, data, packages, port):
    """Writes the files and the manifest into the data folder's files and
    channels folders."""
    served = os.path.join(data, "files", "package-manager")
    os.makedirs(served, mode=0o700, exist_ok=True)
    for _, files in packages:
        for _, content in files:
            with open(os.path.join(served, hashlib.sha256(content).hexdigest()), "wb") as f:
                f.write(content)
    channels = os.path.join(data, "channels")
    os.makedirs(channels, exist_ok=True)
    source = os.path.join(data, "packages.txt")
    with open(source, "w", encoding="ascii") as f:
        f.write(manifest_source(packages, port))
    subprocess.run([os.path.join(build, "sim", "content", "qvcontent"), "packages", source,
                    os.path.join(channels, CHANNEL_FILE)], check=True, stdout=subprocess.DEVNULL)
