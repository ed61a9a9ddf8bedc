"""JSON-lines notifications of the stand-in on its control output."""

import json
import sys
import threading

_lock = threading.Lock()


def notify(event, **fields):
    """Writes one notification line {"event": ..., fields...} and flushes it."""
    line = json.dumps({"event": event, **fields}, sort_keys=False)
    with _lock:
        sys.stdout.write(line + "\n")
        sys.stdout.flush()
