"""Counts stored events for the end-to-end scripts, without jq:

    python3 -m sim.cloud.tests.events_query FILE EVENT [FIELD=VALUE | FIELD~TEXT | FIELD^TEXT | FIELD? | FIELD!]...

prints how many events named EVENT (or with that id) satisfy every
condition: FIELD=VALUE equal (numbers compare as numbers), FIELD~TEXT the
field's text contains TEXT, FIELD^TEXT it starts with TEXT, FIELD? the field is present and not empty,
FIELD! the field is absent or empty. Repeated transaction ids count once.
A missing file counts 0.
"""

import json
import sys


def matches(fields, condition):
    for op in ("=", "~", "^"):
        name, sep, want = condition.partition(op)
        if sep and name and name[-1] not in "?!":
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
    if condition.endswith("!"):
        return fields.get(condition[:-1]) in (None, "", [], {})
    raise ValueError("a condition is FIELD=VALUE, FIELD~TEXT, FIELD^TEXT, FIELD? or FIELD!: %s" % condition)


def count(path, event, conditions):
    total = 0
    try:
        stream = open(path, encoding="utf-8")
    except OSError:
        return 0
    with stream:
        for line in stream:
            # The name or id is in the line's text whenever the record is
            # one: most lines are other events and need no decoding.
            if event not in line:
                continue
            try:
                record = json.loads(line)
            except ValueError:
                continue  # a line still being written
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
