"""What arrived at the stand-in, per event id: `python3 -m sim.cloud summary`.

Reads events.jsonl of a data folder and prints, per event id (ascending),
its name and count (repeated transaction ids and decode errors apart), then
each field the events carried: in how many of them with a value (an empty
text, list or collection counts as none), and up to three distinct values.
A field that only some of the events carry a value in, or the fields asked
for with --field, are what enrichment added, so they come first, marked `+`.
With --patterns it prints instead, per pattern id (ascending), how many
behaviour events (BehaviorDetected) arrived with it: "pattern ID: COUNT".
"""

import json

EXAMPLES = 3
WIDTH = 72


def read_records(path):
    """The stored records of events.jsonl; a torn last line (a stopped
    stand-in) is left out, and so is any line that is not a JSON object."""
    records = []
    with open(path, encoding="utf-8") as stream:
        for line in stream:
            line = line.strip()
            if not line:
                continue
            try:
                record = json.loads(line)
            except ValueError:
                continue
            if isinstance(record, dict):
                records.append(record)
    return records


def short(value):
    text = value if isinstance(value, str) else json.dumps(value, sort_keys=True)
    text = text.replace("\n", "\\n")
    return text if len(text) <= WIDTH else text[:WIDTH - 3] + "..."


class EventSummary:
    def __init__(self, event_id, name):
        self.event_id = event_id
        self.name = name
        self.count = 0
        self.dups = 0
        self.errors = 0
        self.fields = {}  # name -> [count, [distinct short values]]

    def add(self, record):
        if record.get("dup"):
            self.dups += 1
            return
        self.count += 1
        if record.get("error"):
            self.errors += 1
        fields = record.get("fields")
        if not isinstance(fields, dict):
            return
        for name, value in fields.items():
            entry = self.fields.setdefault(name, [0, []])
            if value in ("", [], {}, None):
                continue
            entry[0] += 1
            text = short(value)
            if text not in entry[1] and len(entry[1]) < EXAMPLES:
                entry[1].append(text)

    def enriched(self, name, wanted):
        return name in wanted or self.fields[name][0] < self.count

    def lines(self, wanted=(), all_fields=True):
        head = "%s %s: %d" % (self.id_text(), self.name, self.count)
        extra = []
        if self.dups:
            extra.append("%d repeated" % self.dups)
        if self.errors:
            extra.append("%d not decoded" % self.errors)
        if extra:
            head += " (%s)" % ", ".join(extra)
        out = [head]
        names = sorted(self.fields, key=lambda name: (not self.enriched(name, wanted), name))
        for name in names:
            enriched = self.enriched(name, wanted)
            if not enriched and not all_fields:
                continue
            count, values = self.fields[name]
            out.append("  %s %s [%d/%d]: %s" % ("+" if enriched else " ", name, count, self.count,
                                                 " | ".join(values)))
        return out

    def id_text(self):
        return "0x%08X" % self.event_id if isinstance(self.event_id, int) else str(self.event_id)


def summarize(records, events=()):
    """EventSummary objects in event-id order; events (names or ids as text)
    keep only those."""
    by_id = {}
    for record in records:
        event_id = _event_number(record.get("event_id"))
        name = record.get("event") or "?"
        if events and name not in events and not _id_matches(event_id, events):
            continue
        key = event_id if isinstance(event_id, int) else -1
        summary = by_id.get((key, name))
        if summary is None:
            summary = by_id[(key, name)] = EventSummary(event_id, name)
        summary.add(record)
    return [by_id[key] for key in sorted(by_id)]


def _event_number(value):
    """The stored id ("0x3A000001") as a number; None when it is not one."""
    if isinstance(value, int):
        return value
    try:
        return int(str(value), 0)
    except ValueError:
        return None


def _id_matches(event_id, events):
    if not isinstance(event_id, int):
        return False
    for text in events:
        try:
            if int(text, 0) == event_id:
                return True
        except ValueError:
            pass
    return False


def render(records, events=(), wanted=(), all_fields=True):
    summaries = summarize(records, events)
    lines = []
    for summary in summaries:
        lines.extend(summary.lines(wanted, all_fields))
    total = sum(summary.count for summary in summaries)
    lines.append("%d events of %d kinds" % (total, len(summaries)))
    return "\n".join(lines)


BEHAVIOUR_EVENT = "BehaviorDetected"


def pattern_counts(records):
    """{pattern id: count} of the behaviour events: the pattern id is the
    event's TagsEntryValue; a repeated event, one without a pattern id (0 or
    none) and a matcher's closing count event (BehaviorMatchCount not 0) are
    left out."""
    counts = {}
    for record in records:
        if record.get("event") != BEHAVIOUR_EVENT or record.get("dup"):
            continue
        fields = record.get("fields")
        if not isinstance(fields, dict):
            continue
        pattern = _event_number(fields.get("TagsEntryValue"))
        if not pattern:
            continue
        if _event_number(fields.get("BehaviorMatchCount")):
            continue
        counts[pattern] = counts.get(pattern, 0) + 1
    return counts


def render_patterns(records):
    counts = pattern_counts(records)
    if not counts:
        return "no behaviour events"
    return "\n".join("pattern %d: %d" % (pattern, counts[pattern]) for pattern in sorted(counts))
