"""Counts stored events for the end-to-end scripts, without jq:

    python3 -m sim.cloud.tests.events_query FILE EVENT [FIELD=VALUE | FIELD~TEXT | FIELD^TEXT | FIELD? | FIELD!]...

prints how many events named EVENT (or with that id) satisfy every
condition: FIELD=VALUE equal (numbers compare as numbers), FIELD~TEXT the
field's text contains TEXT, FIELD^TEXT it starts with TEXT, FIELD? the field is present and not empty,
FIELD! the field is absent or empty. Repeated transaction ids count once.
A missing file counts 0.

The scripts ask hundreds of times over a file that grows to some 100 MB, so
each call first files the lines appended since the last call by event name
and id (FILE.index/, one file a name, under a lock) and then reads only the
requested event's lines.
"""

import fcntl
import json
import os
import re
import sys


def parse(condition):
    """(name, operator, wanted) of a condition with =, ~ or ^; None for
    FIELD? and FIELD!."""
    for op in ("=", "~", "^"):
        name, sep, want = condition.partition(op)
        if sep and name and name[-1] not in "?!":
            return name, op, want
    if condition.endswith("?") or condition.endswith("!"):
        return None
    raise ValueError("a condition is FIELD=VALUE, FIELD~TEXT, FIELD^TEXT, FIELD? or FIELD!: %s" % condition)


def matches(fields, condition):
    parsed = parse(condition)
    if parsed is not None:
        name, op, want = parsed
        if name not in fields:
            return False
        value = fields[name]
        text = value if isinstance(value, str) else json.dumps(value)
        if op == "~":
            return want in text
        if op == "^":
            return text.startswith(want)
        if isinstance(value, (int, float)) and not isinstance(value, bool):
            try:
                return value == int(want, 0)
            except ValueError:
                return False
        return str(value) == want
    if condition.endswith("?"):
        return fields.get(condition[:-1]) not in (None, "", [], {})
    return fields.get(condition[:-1]) in (None, "", [], {})


def _bucket(index, key):
    return os.path.join(index, re.sub(r"[^A-Za-z0-9_.-]", "_", key) + ".jsonl")


def refresh(path):
    """Files the whole lines appended to path since the last call into the
    index's buckets; returns the index folder, or None without the file."""
    index = path + ".index"
    try:
        os.makedirs(index, exist_ok=True)
        lock = open(os.path.join(index, "lock"), "a+")
    except OSError:
        return None
    with lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        try:
            stream = open(path, "rb")
        except OSError:
            return None
        with stream:
            identity = os.fstat(stream.fileno()).st_ino
            state = os.path.join(index, "state")
            try:
                with open(state, encoding="ascii") as saved:
                    filed, offset = (int(word) for word in saved.read().split())
            except (OSError, ValueError):
                filed, offset = -1, 0
            if filed != identity or offset > os.fstat(stream.fileno()).st_size:
                # Another file under the name: its lines start over.
                for name in os.listdir(index):
                    if name.endswith(".jsonl"):
                        os.unlink(os.path.join(index, name))
                offset = 0
            stream.seek(offset)
            data = stream.read()
        end = data.rfind(b"\n") + 1  # a line still being written waits
        buckets = {}
        for raw in data[:end].splitlines(keepends=True):
            try:
                record = json.loads(raw)
            except ValueError:
                continue
            if not isinstance(record, dict):
                continue
            for key in {record.get("event"), record.get("event_id")}:
                if isinstance(key, str) and key:
                    buckets.setdefault(key, []).append(raw)
        for key, lines in buckets.items():
            with open(_bucket(index, key), "ab") as out:
                out.writelines(lines)
        if end == 0 and filed == identity:
            return index  # nothing new: the state stands
        with open(state + ".new", "w", encoding="ascii") as saved:
            saved.write("%d %d\n" % (identity, offset + end))
        os.replace(state + ".new", state)
    return index


def _plain(text):
    """Whether text appears unchanged in a record's JSON line when a field
    holds it (printable ASCII without quote or backslash)."""
    return all(" " <= ch <= "~" and ch not in "\"\\" for ch in text)


def lines(path, names):
    """The stored lines of the events of these names (or ids), name by name."""
    index = refresh(path)
    if index is None:
        return
    for name in dict.fromkeys(names):
        try:
            stream = open(_bucket(index, name), encoding="utf-8")
        except OSError:
            continue
        with stream:
            yield from stream


def count(path, event, conditions):
    # A line that lacks a text the conditions require needs no decoding; a
    # bad condition fails here, before the file is read.
    parsed = [parse(condition) for condition in conditions]
    needed = [want for _, op, want in filter(None, parsed) if op in "~^" and _plain(want)]
    index = refresh(path)
    if index is None:
        return 0
    try:
        stream = open(_bucket(index, event), encoding="utf-8")
    except OSError:
        return 0
    total = 0
    with stream:
        for line in stream:
            if not all(text in line for text in needed):
                continue
            try:
                record = json.loads(line)
            except ValueError:
                continue
            if not isinstance(record, dict) or record.get("dup"):
                continue
            if event not in (record.get("event"), record.get("event_id")):
                continue
            fields = record.get("fields")
            if isinstance(fields, dict) and all(matches(fields, c) for c in conditions):
                total += 1
    return total


def main(argv):
    if len(argv) < 2:
        print(__doc__.strip(), file=sys.stderr)
        return 2
    try:
        print(count(argv[0], argv[1], argv[2:]))
    except ValueError as error:
        print(error, file=sys.stderr)
        return 2
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
