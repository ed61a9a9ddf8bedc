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
