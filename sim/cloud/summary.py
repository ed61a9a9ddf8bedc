"""What arrived at the stand-in, per event id: `python3 -m sim.cloud summary`.

Reads events.jsonl of a data folder and prints, per event id (ascending),
its name and count (repeated transaction ids and decode errors apart), then
each field the events carried: in how many of them with a value (an empty
text, list or collection counts as none), and up to three distinct values.
A field that only some of the events carry a value in, or the fields asked
for with --field, are what enrichment added, so they come first, marked `+`.
With --patterns it prints instead, per pattern id (ascending), how many
behaviour events (BehaviorDetected) arrived with it: "pattern ID: COUNT".
With --detections it prints, per Sigma rule of the rule table served with
the content (sigma-rules.json), its title, level, id and count of
detections, and one sample of what it matched.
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
        event_id = stored_number(record.get("event_id"))
        name = record.get("event") or "?"
        if events and name not in events and not _id_matches(event_id, events):
            continue
        key = event_id if isinstance(event_id, int) else -1
        summary = by_id.get((key, name))
        if summary is None:
            summary = by_id[(key, name)] = EventSummary(event_id, name)
        summary.add(record)
    return [by_id[key] for key in sorted(by_id)]


def stored_number(value):
    """A stored number or its text ("0x3A000001") as a number; None when it is not one."""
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
        pattern = stored_number(fields.get("TagsEntryValue"))
        if not pattern:
            continue
        if stored_number(fields.get("BehaviorMatchCount")):
            continue
        counts[pattern] = counts.get(pattern, 0) + 1
    return counts


def render_patterns(records):
    counts = pattern_counts(records)
    if not counts:
        return "no behaviour events"
    return "\n".join("pattern %d: %d" % (pattern, counts[pattern]) for pattern in sorted(counts))


# ---- Sigma rules' detections ---------------------------------------------------

RULE_TABLE = "sigma-rules.json"
# The events each Sigma category's matcher runs on (the rule table's
# "category"; a rule naming DestinationHostname runs on the TLS hellos).
CATEGORY_EVENTS = {
    "process_creation": ("ProcessExecuted",),
    "file_event": ("FileCreateInfo",),
    "file_delete": ("FileDeleteInfo",),
    "file_rename": ("FileRenameInfo",),
    "network_connection": ("NetworkConnectIP4", "NetworkConnectIP6", "NetworkAcceptIP4", "NetworkAcceptIP6",
                           "TlsClientHello"),
}


def read_rule_table(path):
    """The rule table a Sigma compile wrote (a JSON list of objects with
    "id", "title", "level", "pattern", "category", ...); [] when it is
    missing or no list."""
    try:
        with open(path, encoding="utf-8") as stream:
            table = json.load(stream)
    except (OSError, ValueError):
        return []
    return [entry for entry in table if isinstance(entry, dict) and stored_number(entry.get("pattern"))] \
        if isinstance(table, list) else []


def _process_of(record):
    fields = record["fields"]
    if record.get("event") == "ProcessExecuted":
        return fields.get("ProcessUpid") or fields.get("ContextProcessId")
    return fields.get("ContextProcessId") or fields.get("ProcessUpid")


def _ipv4(value):
    number = stored_number(value) or 0
    return ".".join(str(number >> shift & 0xFF) for shift in (24, 16, 8, 0))


def _ipv6(value):
    try:
        raw = bytes.fromhex(value)
    except (TypeError, ValueError):
        return str(value)
    return ":".join(raw[i:i + 2].hex() for i in range(0, len(raw), 2))


def sample_of(record, starts):
    """One line naming what a rule matched in a stored event: the command
    line and parent of a start, the file of a file event, the address of a
    connection."""
    event, fields = record.get("event"), record["fields"]
    if event == "ProcessExecuted":
        parent = fields.get("ParentImageFileName") or starts.get(fields.get("ParentProcessUpid"), {}).get(
            "ImageFileName") or "?"
        return "command line %s (parent %s)" % (short(fields.get("CommandLine") or ""), parent)
    if event == "FileRenameInfo":
        return "file %s -> %s" % (fields.get("PreviousFilePath"), fields.get("ConfigurationName"))
    if event in ("FileCreateInfo", "FileDeleteInfo"):
        return "file %s" % fields.get("ConfigurationName")
    if event == "TlsClientHello":
        return "server name %s port %s" % (fields.get("DomainName"), fields.get("NetRemotePort"))
    six = event.endswith("IP6")
    address = _ipv6 if six else _ipv4
    suffix = "IP6" if six else "IP4"
    if event.startswith("NetworkConnect"):
        return "connect to %s port %s" % (address(fields.get("NetRemoteAddress" + suffix)), fields.get("NetRemotePort"))
    return "accept on %s port %s from %s" % (address(fields.get("NetLocalAddress" + suffix)), fields.get("NetLocalPort"),
                                            address(fields.get("NetRemoteAddress" + suffix)))


def detection_counts(records, table):
    """{rule id: (count, sample text)} of the behaviour events of the
    table's pattern ids; the sample is the first event of the rule's
    category by the detection's process (the detection's own command line
    when none is stored)."""
    by_pattern = {stored_number(entry["pattern"]): entry for entry in table}
    starts = {}
    by_process = {}  # (process, event) -> first stored record
    found = {}
    for record in records:
        if record.get("dup") or not isinstance(record.get("fields"), dict):
            continue
        event = record.get("event")
        if event in ("ProcessExecuted", "SyntheticProcess") and record["fields"].get("ProcessUpid"):
            starts.setdefault(record["fields"]["ProcessUpid"], record["fields"])
        if any(event in names for names in CATEGORY_EVENTS.values()):
            by_process.setdefault((_process_of(record), event), record)
    for record in records:
        if record.get("event") != BEHAVIOUR_EVENT or record.get("dup") or not isinstance(record.get("fields"), dict):
            continue
        fields = record["fields"]
        entry = by_pattern.get(stored_number(fields.get("TagsEntryValue")))
        if entry is None or stored_number(fields.get("BehaviorMatchCount")):
            continue
        count, sample = found.get(entry["id"], (0, None))
        if sample is None:
            process = fields.get("ContextProcessId") or fields.get("ProcessUpid")
            for event in CATEGORY_EVENTS.get(entry.get("category"), ()):
                if (process, event) in by_process:
                    sample = sample_of(by_process[(process, event)], starts)
                    break
            else:
                sample = "process %s %s" % (fields.get("ImageFileName") or "?", short(fields.get("CommandLine") or ""))
        found[entry["id"]] = (count + 1, sample)
    return found


def render_detections(records, table):
    if not table:
        return "no Sigma rule table (sigma-rules.json: run with --sigma, or a pack that compiles rules)"
    found = detection_counts(records, table)
    lines = []
    for entry in sorted(table, key=lambda entry: (-found.get(entry["id"], (0,))[0], str(entry.get("title")))):
        count, sample = found.get(entry["id"], (0, None))
        if not count:
            continue
        lines.append("%s [%s] %s: %d" % (entry.get("title") or entry["id"], entry.get("level") or "-", entry["id"],
                                         count))
        lines.append("    e.g. %s" % sample)
    silent = len(table) - len(found)
    lines.append("%d detections of %d rules; %d rules of %d without one"
                 % (sum(count for count, _ in found.values()), len(found), silent, len(table)))
    return "\n".join(lines)
