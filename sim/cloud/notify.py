"""JSON-lines notifications of the stand-in on its control output."""

import json
import sys
import threading

_lock = threading.Lock()
_sink = None


def set_sink(sink):
    """Hands every notification to sink(event, **fields) instead of writing
    it to the control output (None writes them again): the runner prints its
    own tagged lines, and raw JSON would land among them."""
    global _sink
    _sink = sink


def notify(event, **fields):
    """Writes one notification line {"event": ..., fields...} and flushes it."""
    if _sink is not None:
        _sink(event, **fields)
        return
    line = json.dumps({"event": event, **fields}, sort_keys=False)
    with _lock:
        sys.stdout.write(line + "\n")
        sys.stdout.flush()


def notify_lines(event, lines):
    """Notifications of one kind from the stored JSON lines of their records
    ("t" first, dropped here): one write and one flush for all of them.
    A sink gets them one by one, as notify would give them."""
    if _sink is not None:
        for line in lines:
            record = json.loads(line)
            record.pop("t", None)
            _sink(event, **record)
        return
    head = '{"event": %s, ' % json.dumps(event)
    text = "".join(head + line[line.index(", ") + 2:] + "\n" for line in lines)
    with _lock:
        sys.stdout.write(text)
        sys.stdout.flush()
