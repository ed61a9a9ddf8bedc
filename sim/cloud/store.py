"""The stand-in's records: JSON lines appended whole to files in its data
folder (connections.jsonl, events.jsonl, commands.jsonl, uploads.jsonl,
inventory.jsonl),
readable with jq while it runs and intact after any stop. The folder and files are owner-only:
events carry host data."""

import json
import json.encoder
import os
import threading
import time


def _line_encoder():
    """json.dumps with its defaults, made once: dumps builds its encoder on
    every call, which costs more than a small record's own encoding. The
    circular check is left out: records are trees."""
    make = getattr(json.encoder, "c_make_encoder", None)
    if make is None:
        return json.dumps
    encode = make(None, json.JSONEncoder().default, json.encoder.encode_basestring_ascii, None, ": ", ", ",
                  False, False, True)
    return lambda record: "".join(encode(record, 0))


_encode = _line_encoder()


def lines_of(now, records):
    """The JSON lines of records stored at time now ("t" first, no line
    break)."""
    prefix = '{"t": %s, ' % json.dumps(round(now, 6))
    return [prefix + _encode(record)[1:] for record in records]


class Store:
    NAMES = ("connections", "events", "commands", "uploads", "inventory")

    def __init__(self, folder, fresh=False, owner=None):
        """fresh: start the files empty (a new `make run`); owner: (uid, gid)
        to give the folder and files to (the user behind sudo)."""
        self.folder = folder
        self._lock = threading.Lock()
        self._files = {}
        if folder:
            os.makedirs(folder, mode=0o700, exist_ok=True)
            flags = os.O_WRONLY | os.O_APPEND | os.O_CREAT | os.O_CLOEXEC | os.O_NOFOLLOW
            if fresh:
                flags |= os.O_TRUNC
            if owner:
                os.chown(folder, *owner)
            for name in self.NAMES:
                path = os.path.join(folder, name + ".jsonl")
                # One write per line on an O_APPEND descriptor: a line is
                # never interleaved or cut by a concurrent reader.
                self._files[name] = os.open(path, flags, 0o600)
                if owner:
                    os.fchown(self._files[name], *owner)

    def append(self, name, record):
        self._known(name)
        record = {"t": round(time.time(), 6), **record}
        if name not in self._files:
            return record
        line = (json.dumps(record, sort_keys=False) + "\n").encode("utf-8")
        with self._lock:
            os.write(self._files[name], line)
        return record

    def append_many(self, name, records):
        """Appends records with one write and one time; returns their lines
        (JSON, "t" first, no line break), so that a caller can reuse them."""
        lines = lines_of(time.time(), records)
        self.append_lines(name, lines)
        return lines

    def append_lines(self, name, lines):
        """Appends lines made by lines_of with one write."""
        self._known(name)
        if name in self._files and lines:
            data = ("\n".join(lines) + "\n").encode("utf-8")
            with self._lock:
                # One write on the O_APPEND descriptor as a rule; should the
                # file take only part, the rest follows under the lock, so
                # no other record lands inside a line.
                written = os.write(self._files[name], data)
                while written < len(data):
                    written += os.write(self._files[name], data[written:])

    def _known(self, name):
        # Without a folder nothing is written; a name of no file is a
        # caller's mistake, not records to drop unseen.
        if name not in self.NAMES:
            raise ValueError("the store keeps no %s records" % name)

    def close(self):
        with self._lock:
            for fd in self._files.values():
                os.close(fd)
            self._files.clear()
