"""The reference evaluator of Sigma rules over the stand-in's stored events.

It reads the rules' YAML itself and evaluates them directly over the
records of events.jsonl, so that what the sensor's compiled matchers
detected can be checked against an independent reading of the same rules
(the differential). The semantics are the sensor's Sigma interface:

- categories and their events: process_creation (ProcessExecuted),
  file_event (FileCreateInfo), file_delete (FileDeleteInfo), file_rename
  (FileRenameInfo), network_connection (connects and accepts, IPv4 and
  IPv6; a rule naming DestinationHostname: TlsClientHello instead);
- the fields of each category (FIELDS below); a record is built from the
  stored event and, for what the sensor takes from its model, from the
  stored starts: the parent's image and command line and pid by
  ParentProcessUpid, the acting process's image by the event's process
  (ContextProcessId); addresses as dotted decimal and as eight groups of
  four lower-case hex digits; numbers as decimal text;
- values: whole-field match with `*`, `?` and their escapes, ASCII letters
  folded unless `|cased`; lists OR (`|all` AND); maps AND, lists of maps
  OR; keyword lists (any field contains one); modifiers contains,
  startswith, endswith, all, re (search; `|i`, `|s`; `|m` and patterns
  outside the automaton compiler's RE2 subset refused), windash, base64,
  base64offset, cidr, exists, lt/lte/gt/gte; null: the field is empty;
  fieldref refused;
- conditions: and, or, not, parentheses, 1/all of PATTERN, 1/all of them
  (names starting with "_" left out), a list of conditions (OR);
  aggregations and timeframe refused.

A refused rule raises Refused with its reason ("fieldref", "user name",
"field NAME", "logsource", and this evaluator's own words for the reasons
the interface leaves unnamed).

    python3 -m sim.content.tests.sigma_reference evaluate EVENTS RULES... [--since T] [--until T] [--cover PREFIX]
                                                           [--matched] [--tree TEXT]
    python3 -m sim.content.tests.sigma_reference differential EVENTS SIGMA-RULES-JSON RULES... [--since T] [--until T]
                                                               [--tree TEXT]
    python3 -m sim.content.tests.sigma_reference refused RULES... --index FILE [--compiled REFUSED-JSON]
    python3 -m sim.content.tests.sigma_reference check-compile OUT RULES...
    python3 -m sim.content.tests.sigma_reference steps EVENTS STEPS
    python3 -m sim.content.tests.sigma_reference detected EVENTS PID... [--table TABLE --rule ID]

RULES are files or folders of *.yml/*.yaml. `evaluate` prints each rule's
reference matches (with --cover, fails when a rule whose file name starts
with PREFIX has none; with --matched, only the rules with matches, most
first, with title and first match; --tree TEXT keeps the processes whose
start or an ancestor's holds TEXT in its command line); `differential` compares them with the detections
and fails on any disagreement; `refused` checks the refused rules against
their expected reasons; `check-compile` compares a compile's output
folder (qvcontent sigma --out) with the reference's reading; `steps` prints the scenario steps whose events are
not stored yet; `detected` tells whether the starts of the PIDs have a
detection (of one rule: --table sigma-rules.json --rule ID).
"""

import argparse
import base64
import ipaddress
import json
import os
import re
import signal
import sys

import yaml


class Refused(Exception):
    """A rule the sensor's compiler refuses, with the reason."""

    def __init__(self, reason, detail=None):
        super().__init__(reason if detail is None else "%s: %s" % (reason, detail))
        self.reason = reason
        self.detail = detail


# ---- categories and fields ------------------------------------------------------

PROCESS_FIELDS = ("Image", "CommandLine", "ParentImage", "ParentCommandLine", "CurrentDirectory", "User",
                  "ProcessId", "ParentProcessId")
CATEGORIES = {
    "process_creation": {"events": ("ProcessExecuted",), "channel": 1725, "fields": PROCESS_FIELDS},
    "file_event": {"events": ("FileCreateInfo",), "channel": 1726, "fields": ("TargetFilename", "Image")},
    "file_delete": {"events": ("FileDeleteInfo",), "channel": 1727, "fields": ("TargetFilename", "Image")},
    "file_rename": {"events": ("FileRenameInfo",), "channel": 1728,
                    "fields": ("TargetFilename", "Image", "SourceFilename")},
    "network_connection": {"events": ("NetworkConnectIP4", "NetworkConnectIP6", "NetworkAcceptIP4",
                                       "NetworkAcceptIP6"), "channel": 1729,
                           "fields": ("Image", "DestinationIp", "DestinationPort", "SourceIp", "SourcePort",
                                      "Initiated")},
}
# Rules of network_connection naming DestinationHostname run on the TLS
# client hellos instead.
HOSTNAME_KIND = {"events": ("TlsClientHello",), "channel": 1730,
                 "fields": ("Image", "DestinationHostname", "DestinationIp", "DestinationPort", "Initiated")}
EVENT_KINDS = sorted({name for kind in list(CATEGORIES.values()) + [HOSTNAME_KIND] for name in kind["events"]})
USER_NAMES = {"root": "0"}
DASHES = "-/\u2013\u2014\u2015"


# ---- YAML: every scalar but null as its text ----------------------------------------

class _Loader(yaml.SafeLoader):
    pass


def _as_text(loader, node):
    return loader.construct_scalar(node)


for _tag in ("bool", "int", "float", "timestamp"):
    _Loader.add_constructor("tag:yaml.org,2002:" + _tag, _as_text)


def load_documents(path):
    with open(path, encoding="utf-8") as stream:
        return load_documents_text(stream)


def load_documents_text(text):
    return [document for document in yaml.load_all(text, Loader=_Loader) if document is not None]


# ---- text in UTF-16 units ---------------------------------------------------------------

def units(text):
    """text with each astral character as its two surrogates, as the
    sensor's automata read it (one UTF-16 unit a step)."""
    if all(ord(ch) < 0x10000 for ch in text):
        return text
    out = []
    for ch in text:
        code = ord(ch)
        if code < 0x10000:
            out.append(ch)
        else:
            code -= 0x10000
            out.append(chr(0xD800 | code >> 10))
            out.append(chr(0xDC00 | code & 0x3FF))
    return "".join(out)


# ---- plain values: wildcards, escapes, folding ----------------------------------------

STAR = ("*",)
ONE = ("?",)


def sigma_tokens(text):
    """A value's tokens: characters, STAR, ONE; `\\*`, `\\?` and `\\\\` escape,
    a backslash before anything else is itself."""
    tokens = []
    i = 0
    while i < len(text):
        ch = text[i]
        if ch == "\\" and i + 1 < len(text) and text[i + 1] in "*?\\":
            tokens.append(text[i + 1])
            i += 2
            continue
        tokens.append(STAR if ch == "*" else ONE if ch == "?" else ch)
        i += 1
    return tokens


def literal_tokens(text):
    return list(text)


def _char_class(chars, cased):
    members = set()
    for ch in chars:
        members.add(ch)
        if not cased and ch.isascii() and ch.isalpha():
            members.add(ch.swapcase())
    return "[" + "".join("\\" + ch if ch in "\\]^-[" else ch for ch in sorted(members)) + "]"


def tokens_regex(tokens, cased):
    """The regular expression (Python, DOTALL) of a token list."""
    out = []
    for token in tokens:
        if token is STAR:
            out.append(".*")
        elif token is ONE:
            out.append(".")
        elif isinstance(token, frozenset):
            out.append(_char_class(units("".join(sorted(token))), cased))
        else:
            token = units(token)
            if not cased and token.isascii() and token.isalpha():
                out.append(_char_class(token, cased))
            else:
                out.append(re.escape(token))
    return "".join(out)


def windash(tokens):
    """A leading - or / of a word also matches as any of the five dashes."""
    out = []
    for i, token in enumerate(tokens):
        before = tokens[i - 1] if i else None
        word_start = i == 0 or (isinstance(before, str) and before in " \t\r\n\f\v")
        if isinstance(token, str) and token in "-/" and word_start:
            out.append(frozenset(DASHES))
        else:
            out.append(token)
    return out


def _plain_text(tokens, modifier):
    if any(not isinstance(token, str) for token in tokens):
        raise Refused("%s of a wildcard" % modifier)
    return "".join(tokens).encode("utf-8")


def base64_plain(tokens):
    return [literal_tokens(base64.b64encode(_plain_text(tokens, "base64")).decode("ascii"))]


def base64_offsets(tokens):
    """The three encodings of a value at byte offsets 0, 1 and 2 of the
    encoded text, less the characters its neighbours change."""
    data = _plain_text(tokens, "base64offset")
    starts = (0, 2, 3)
    ends = (None, -3, -2)
    out = []
    for shift in range(3):
        encoded = base64.b64encode(b" " * shift + data).decode("ascii")
        end = ends[(len(data) + shift) % 3]
        out.append(literal_tokens(encoded[starts[shift]:end]))
    return out


# ---- regular expressions: the automaton compiler's RE2 subset -----------------------

_POSIX = {
    "alnum": "0-9A-Za-z", "alpha": "A-Za-z", "ascii": "\\x00-\\x7f", "blank": "\\t ", "cntrl": "\\x00-\\x1f\\x7f",
    "digit": "0-9", "graph": "!-~", "lower": "a-z", "print": " -~", "punct": "!-/:-@\\[-`{-~",
    "space": "\\t\\n\\v\\f\\r ", "upper": "A-Z", "word": "0-9A-Za-z_", "xdigit": "0-9A-Fa-f",
}
_CLASS_ESCAPES = {"d": "0-9", "w": "0-9A-Za-z_", "s": "\\t\\n\\f\\r "}
_CHAR_ESCAPES = {"t": "\t", "n": "\n", "r": "\r", "f": "\f", "v": "\v", "a": "\a"}


class _RegexTranslator:
    """RE2 syntax (the subset the sensor's automata take) to a Python
    pattern of the same meaning; Refused("re") for anything outside it."""

    def __init__(self, pattern):
        self.text = units(pattern)
        self.pos = 0

    def refuse(self, what):
        raise Refused("re", "%s at column %d" % (what, self.pos + 1))

    def peek(self, offset=0):
        at = self.pos + offset
        return self.text[at] if at < len(self.text) else ""

    def translate(self):
        out = self.sequence(top=True)
        if self.pos < len(self.text):
            self.refuse("unbalanced )")
        return out

    def sequence(self, top=False):
        out = []
        # (?i) applies to the rest of its group, across its alternatives.
        active = []
        previous_atom = False
        while self.pos < len(self.text):
            ch = self.peek()
            if ch == ")":
                if top:
                    self.refuse("unbalanced )")
                break
            if ch == "|":
                out.append(")" * len(active) + "|" + "".join("(?%s:" % flags for flags in active))
                previous_atom = False
                self.pos += 1
                continue
            if (ch and ch in "*+?") or (ch == "{" and self.repetition() is not None):
                if not previous_atom:
                    self.refuse("repetition of nothing")
                out.append(self.quantifier())
                previous_atom = False
                continue
            if ch == "(" and self.peek(1) == "?" and self.flag_group():
                flags = self.flags_only()
                if flags is not None:
                    out.append("(?%s:" % flags)
                    active.append(flags)
                    previous_atom = False
                    continue
            out.append(self.atom())
            previous_atom = True
        return "".join(out) + ")" * len(active)

    def flag_group(self):
        match = re.match(r"\(\?([a-zA-Z]*)([:)])", self.text[self.pos:])
        return match is not None

    def flags_only(self):
        """(?flags) on its own: the flags (Python letters), its text
        consumed; None for (?flags:...), left for atom()."""
        match = re.match(r"\(\?([a-zA-Z]*)\)", self.text[self.pos:])
        if not match:
            return None
        flags = self.check_flags(match.group(1))
        self.pos += match.end()
        return flags

    def check_flags(self, letters):
        for letter in letters:
            if letter not in "is":
                self.refuse("flag %s" % letter)
        return letters

    def repetition(self):
        return re.match(r"\{(\d+)(,(\d*))?\}", self.text[self.pos:])

    def quantifier(self):
        ch = self.peek()
        if ch == "{":
            match = self.repetition()
            low, high = int(match.group(1)), match.group(3)
            if match.group(2) and high and int(high) < low:
                self.refuse("repetition range")
            text = match.group(0)
            self.pos += match.end()
        else:
            text = ch
            self.pos += 1
        if self.peek() == "?":
            text += "?"
            self.pos += 1
        nxt = self.peek()
        if (nxt and nxt in "*+?") or (nxt == "{" and self.repetition() is not None):
            self.refuse("repeated repetition")
        return text

    def atom(self):
        ch = self.peek()
        if ch == "(":
            return self.group()
        if ch == "[":
            return self.char_class()
        if ch == "\\":
            return self.escape(in_class=False)
        self.pos += 1
        if ch == ".":
            return "."
        if ch == "^":
            return "\\A"
        if ch == "$":
            return "\\Z"
        return re.escape(ch)

    def group(self):
        self.pos += 1
        head = "("
        if self.peek() == "?":
            rest = self.text[self.pos:]
            named = re.match(r"\?P?<([A-Za-z_][A-Za-z0-9_]*)>", rest)
            flagged = re.match(r"\?([a-zA-Z]*):", rest)
            if named:
                head = "(?P<%s>" % named.group(1)
                self.pos += named.end()
            elif flagged:
                flags = self.check_flags(flagged.group(1))
                head = "(?%s:" % flags if flags else "(?:"
                self.pos += flagged.end()
            else:
                self.refuse("group kind (?%s" % self.peek(1))
        inner = self.sequence()
        if self.peek() != ")":
            self.refuse("missing )")
        self.pos += 1
        return head + inner + ")"

    def escape(self, in_class):
        self.pos += 1
        ch = self.peek()
        if not ch:
            self.refuse("trailing backslash")
        self.pos += 1
        if ch in _CLASS_ESCAPES:
            return _CLASS_ESCAPES[ch] if in_class else "[" + _CLASS_ESCAPES[ch] + "]"
        if ch.lower() in _CLASS_ESCAPES:
            if in_class:
                self.refuse("negated class escape inside a class")
            return "[^" + _CLASS_ESCAPES[ch.lower()] + "]"
        if ch in _CHAR_ESCAPES:
            return re.escape(_CHAR_ESCAPES[ch])
        if not in_class and ch == "A":
            return "\\A"
        if not in_class and ch == "z":
            return "\\Z"
        if ch == "x":
            match = re.match(r"\{([0-9A-Fa-f]{1,6})\}|([0-9A-Fa-f]{2})", self.text[self.pos:])
            if not match:
                self.refuse("\\x")
            self.pos += match.end()
            code = int(match.group(1) or match.group(2), 16)
            if code > 0x10FFFF:
                self.refuse("\\x beyond Unicode")
            return re.escape(units(chr(code)))
        if ch.isascii() and ch.isalnum():
            self.refuse("escape \\%s" % ch)
        return re.escape(ch)

    def char_class(self):
        self.pos += 1
        negated = self.peek() == "^"
        if negated:
            self.pos += 1
        items = []
        first = True
        while True:
            ch = self.peek()
            if not ch:
                self.refuse("missing ]")
            if ch == "]" and not first:
                self.pos += 1
                break
            first = False
            if ch == "[" and self.peek(1) == ":":
                match = re.match(r"\[:(\^?)([a-z]+):\]", self.text[self.pos:])
                if not match or match.group(2) not in _POSIX:
                    self.refuse("class name")
                if match.group(1):
                    self.refuse("negated class name")
                items.append(_POSIX[match.group(2)])
                self.pos += match.end()
                continue
            low, is_set = self.class_char()
            if is_set:
                items.append(low)
                continue
            if self.peek() == "-" and self.peek(1) not in ("]", ""):
                self.pos += 1
                high, high_set = self.class_char()
                if high_set:
                    self.refuse("range of a class escape")
                if ord(self.unescaped(high)) < ord(self.unescaped(low)):
                    self.refuse("range out of order")
                items.append(low + "-" + high)
            else:
                items.append(low)
        return "[" + ("^" if negated else "") + "".join(items) + "]"

    def class_char(self):
        """(one class member escaped for Python, whether it is a set such
        as \\d)."""
        ch = self.peek()
        if ch == "\\":
            nxt = self.peek(1)
            if nxt in _CLASS_ESCAPES or nxt.lower() in _CLASS_ESCAPES:
                return self.escape(in_class=True), True
            return self.escape(in_class=True), False
        self.pos += 1
        return re.escape(ch), False

    @staticmethod
    def unescaped(text):
        """The character an escaped member stands for."""
        return text[-1]


def translate_regex(pattern):
    """A Python pattern with the RE2 subset's meaning; Refused outside it."""
    translated = _RegexTranslator(pattern).translate()
    try:
        re.compile(translated, re.ASCII)
    except re.error as error:
        raise Refused("re", str(error)) from None
    return translated


# ---- one field's condition ------------------------------------------------------------

def _text_of(value):
    return "" if value is None else value if isinstance(value, str) else str(value)


class FieldTest:
    """key (Field|mod|...) and its value(s): a test of one record field."""

    STRING_MODIFIERS = ("contains", "startswith", "endswith", "windash", "base64", "base64offset", "cased")

    def __init__(self, field, modifiers, value):
        self.field = field
        self.kind = "string"
        self.all = False
        cased = False
        regex_flags = ""
        for index, modifier in enumerate(modifiers):
            if modifier == "fieldref":
                raise Refused("fieldref")
            if modifier == "all":
                self.all = True
            elif modifier == "cased":
                cased = True
            elif modifier in ("re", "cidr", "exists", "lt", "lte", "gt", "gte"):
                if self.kind != "string":
                    raise Refused("modifier %s after %s" % (modifier, self.kind))
                self.kind = modifier
            elif modifier in ("i", "m", "s"):
                if self.kind != "re":
                    raise Refused("modifier %s without re" % modifier)
                if modifier == "m":
                    raise Refused("re|m")
                regex_flags += modifier
            elif modifier in self.STRING_MODIFIERS:
                if self.kind != "string":
                    raise Refused("modifier %s with %s" % (modifier, self.kind))
            else:
                raise Refused("modifier %s" % modifier)
        values = value if isinstance(value, list) else [value]
        if not values:
            raise Refused("empty value list")
        if field == "User" and self.kind in ("string",):
            values = [self.user_value(item) for item in values]
        self.tests = [self.value_test(item, modifiers, cased, regex_flags) for item in values]

    @staticmethod
    def user_value(item):
        if item is None:
            return None
        text = _text_of(item)
        if re.fullmatch(r"[0-9]+", text):
            return text
        if text in USER_NAMES:
            return USER_NAMES[text]
        raise Refused("user name")

    def value_test(self, item, modifiers, cased, regex_flags):
        """A function of the field's text (None: empty) giving the value's
        verdict."""
        if self.kind == "exists":
            text = _text_of(item).lower()
            if text not in ("true", "false"):
                raise Refused("exists takes true or false")
            want = text == "true"
            return lambda field: bool(field) == want
        if item is None:
            return lambda field: not field
        text = _text_of(item)
        if self.kind == "re":
            flags = re.ASCII | (re.IGNORECASE if "i" in regex_flags else 0) | (re.DOTALL if "s" in regex_flags else 0)
            compiled = re.compile(translate_regex(text), flags)
            return lambda field: compiled.search(units(field or "")) is not None
        if self.kind == "cidr":
            try:
                network = ipaddress.ip_network(text, strict=False)
            except ValueError:
                raise Refused("cidr %s" % text) from None

            def in_network(field):
                try:
                    address = ipaddress.ip_address(field or "")
                except ValueError:
                    return False
                return address.version == network.version and address in network
            return in_network
        if self.kind in ("lt", "lte", "gt", "gte"):
            if not re.fullmatch(r"[0-9]+", text):
                raise Refused("number %s" % text)
            bound = int(text)
            compare = {"lt": lambda a: a < bound, "lte": lambda a: a <= bound, "gt": lambda a: a > bound,
                       "gte": lambda a: a >= bound}[self.kind]
            return lambda field: bool(field) and re.fullmatch(r"[0-9]+", field) is not None and compare(int(field))
        alternatives = [sigma_tokens(text)]
        for modifier in modifiers:
            if modifier == "contains":
                alternatives = [[STAR] + tokens + [STAR] for tokens in alternatives]
            elif modifier == "startswith":
                alternatives = [tokens + [STAR] for tokens in alternatives]
            elif modifier == "endswith":
                alternatives = [[STAR] + tokens for tokens in alternatives]
            elif modifier == "windash":
                alternatives = [windash(tokens) for tokens in alternatives]
            elif modifier == "base64":
                alternatives = [out for tokens in alternatives for out in base64_plain(tokens)]
            elif modifier == "base64offset":
                alternatives = [out for tokens in alternatives for out in base64_offsets(tokens)]
        compiled = re.compile("|".join("(?:%s)" % tokens_regex(tokens, cased) for tokens in alternatives), re.DOTALL)
        return lambda field: compiled.fullmatch(units(field or "")) is not None

    def __call__(self, record):
        field = record.get(self.field, "")
        verdicts = (test(field) for test in self.tests)
        return all(verdicts) if self.all else any(verdicts)


class KeywordTest:
    """Keywords: any of the record's inputs contains one (|all: each one)."""

    def __init__(self, values, every):
        self.every = every
        self.patterns = []
        for value in values:
            if isinstance(value, (dict, list)) or value is None:
                raise Refused("keyword value")
            tokens = [STAR] + sigma_tokens(_text_of(value)) + [STAR]
            self.patterns.append(re.compile(tokens_regex(tokens, False), re.DOTALL))

    def __call__(self, record):
        texts = [units(text) for text in record.values() if text]

        def found(pattern):
            return any(pattern.fullmatch(text) for text in texts)
        verdicts = (found(pattern) for pattern in self.patterns)
        return all(verdicts) if self.every else any(verdicts)


def _all_of(tests):
    return lambda record: all(test(record) for test in tests)


def _any_of(tests):
    return lambda record: any(test(record) for test in tests)


def selection_test(body, fields):
    """A search identifier's test; fields: the names the category has."""
    if isinstance(body, dict):
        return map_test(body, fields)
    if isinstance(body, list):
        if not body:
            raise Refused("empty selection")
        if all(isinstance(item, dict) for item in body):
            return _any_of([map_test(item, fields) for item in body])
        if any(isinstance(item, (dict, list)) for item in body):
            raise Refused("selection mixes maps and keywords")
        return KeywordTest(body, every=False)
    if body is None:
        raise Refused("empty selection")
    return KeywordTest([body], every=False)


def map_test(body, fields):
    if not body:
        raise Refused("empty selection")
    tests = []
    for key, value in body.items():
        key = _text_of(key)
        name, *modifiers = key.split("|")
        if not name:
            if modifiers != ["all"]:
                raise Refused("keyword modifiers %s" % "|".join(modifiers))
            tests.append(KeywordTest(value if isinstance(value, list) else [value], every=True))
            continue
        if name not in fields:
            raise Refused("field %s" % name)
        tests.append(FieldTest(name, modifiers, value))
    return _all_of(tests)


# ---- conditions ----------------------------------------------------------------------------

_CONDITION_TOKEN = re.compile(r"\s*(\(|\)|[^\s()]+)")


class _ConditionParser:
    def __init__(self, text, selections):
        if "|" in text:
            raise Refused("aggregation")
        self.tokens = _CONDITION_TOKEN.findall(text)
        if any(token.lower() in ("near", "count()") or token.lower().startswith("count(") for token in self.tokens):
            raise Refused("aggregation")
        self.pos = 0
        self.selections = selections

    def peek(self):
        return self.tokens[self.pos].lower() if self.pos < len(self.tokens) else None

    def take(self):
        token = self.tokens[self.pos]
        self.pos += 1
        return token

    def parse(self):
        if not self.tokens:
            raise Refused("empty condition")
        test = self.expression()
        if self.pos != len(self.tokens):
            raise Refused("condition: unexpected %s" % self.tokens[self.pos])
        return test

    def expression(self):
        tests = [self.conjunction()]
        while self.peek() == "or":
            self.take()
            tests.append(self.conjunction())
        return tests[0] if len(tests) == 1 else _any_of(tests)

    def conjunction(self):
        tests = [self.negation()]
        while self.peek() == "and":
            self.take()
            tests.append(self.negation())
        return tests[0] if len(tests) == 1 else _all_of(tests)

    def negation(self):
        if self.peek() == "not":
            self.take()
            inner = self.negation()
            return lambda record: not inner(record)
        return self.atom()

    def atom(self):
        token = self.peek()
        if token is None:
            raise Refused("condition ends early")
        if token == "(":
            self.take()
            inner = self.expression()
            if self.peek() != ")":
                raise Refused("condition: missing )")
            self.take()
            return inner
        if token in ("1", "all") and self.pos + 1 < len(self.tokens) and self.tokens[self.pos + 1].lower() == "of":
            quantity = self.take().lower()
            self.take()
            if self.peek() is None:
                raise Refused("condition: of what")
            target = self.take()
            if target.lower() == "them":
                names = [name for name in self.selections if not name.startswith("_")]
            else:
                pattern = re.compile("".join(".*" if ch == "*" else re.escape(ch) for ch in target))
                names = [name for name in self.selections if pattern.fullmatch(name)]
            if not names:
                raise Refused("condition: %s matches no selection" % target)
            tests = [self.selections[name] for name in names]
            return _all_of(tests) if quantity == "all" else _any_of(tests)
        if token in ("and", "or", ")", "of", "them"):
            raise Refused("condition: unexpected %s" % token)
        if token.isdigit() or token in ("any",):
            raise Refused("condition: %s of" % token)
        name = self.take()
        if name not in self.selections:
            raise Refused("condition: no selection %s" % name)
        return self.selections[name]


# ---- rules ---------------------------------------------------------------------------------

class Rule:
    def __init__(self, document, path=""):
        self.file = path
        self.id = _text_of(document.get("id", ""))
        self.title = _text_of(document.get("title", ""))
        self.level = _text_of(document.get("level", ""))
        self.tags = [_text_of(tag) for tag in document.get("tags") or []]
        if not self.id:
            raise Refused("no id")
        logsource = document.get("logsource")
        if not isinstance(logsource, dict):
            raise Refused("logsource")
        category = logsource.get("category")
        if logsource.get("product") != "linux" or category not in CATEGORIES or "service" in logsource:
            raise Refused("logsource")
        self.category = category
        detection = document.get("detection")
        if not isinstance(detection, dict) or "condition" not in detection:
            raise Refused("no condition")
        if "timeframe" in detection or "timeframe" in document:
            raise Refused("timeframe")
        bodies = {_text_of(name): body for name, body in detection.items() if name not in ("condition",)}
        kind = CATEGORIES[category]
        if category == "network_connection" and _names_hostname(bodies):
            kind = HOSTNAME_KIND
        self.events = kind["events"]
        self.channel = kind["channel"]
        self.fields = kind["fields"]
        selections = {name: selection_test(body, self.fields) for name, body in bodies.items()}
        # The fields the rule reads (keywords read them all): a disagreement
        # on a record whose source for one of them was not stored cannot be
        # told.
        self.uses = set()
        for body in bodies.values():
            self.uses |= _fields_named(body, self.fields)
        conditions = detection["condition"]
        if isinstance(conditions, list):
            tests = [_ConditionParser(_text_of(text), selections).parse() for text in conditions]
            self.test = _any_of(tests)
        else:
            self.test = _ConditionParser(_text_of(conditions), selections).parse()

    def matches(self, record):
        return self.test(record)


def _fields_named(body, fields):
    if isinstance(body, dict):
        named = set()
        for key in body:
            name = _text_of(key).split("|")[0]
            named |= set(fields) if not name else {name}
        return named
    if isinstance(body, list) and all(isinstance(item, dict) for item in body):
        return set().union(*(_fields_named(item, fields) for item in body))
    return set(fields)


def _names_hostname(bodies):
    def names(body):
        if isinstance(body, dict):
            return any(_text_of(key).split("|")[0] == "DestinationHostname" for key in body)
        if isinstance(body, list):
            return any(names(item) for item in body if isinstance(item, dict))
        return False
    return any(names(body) for body in bodies.values())


def rule_files(paths):
    files = []
    for path in paths:
        if os.path.isdir(path):
            for name in sorted(os.listdir(path)):
                if name.endswith((".yml", ".yaml")):
                    files.append(os.path.join(path, name))
        else:
            files.append(path)
    return files


def load_rules(paths):
    """(rules, refused): refused holds (file, id, reason) per rule refused."""
    rules, refused = [], []
    for path in rule_files(paths):
        try:
            documents = load_documents(path)
        except (OSError, yaml.YAMLError) as error:
            refused.append((path, "", "yaml: %s" % str(error).splitlines()[0]))
            continue
        for document in documents:
            if not isinstance(document, dict):
                refused.append((path, "", "not a rule"))
                continue
            try:
                rules.append(Rule(document, path))
            except Refused as refusal:
                refused.append((path, _text_of(document.get("id", "")), refusal.reason))
    return rules, refused


# ---- stored events to Sigma records ---------------------------------------------------------

def read_events(path, names=None, needles=None):
    """The stored records (repeats and undecoded ones left out) in file
    order; with names, only those events, read through the end-to-end
    scripts' index of events.jsonl (events_query), so that a check repeated
    while the file grows reads each line once. needles ({name: texts}) keeps
    of those names' lines only the ones holding one of the texts: a check
    repeated while the host starts thousands of processes a second parses
    only its own."""
    out = []
    if names is not None:
        from sim.cloud.tests import events_query
        lines = _filtered(events_query, path, names, needles or {})
    else:
        lines = open(path, encoding="utf-8")
    with_stream = lines if names is None else None
    try:
        for line in lines:
            line = line.strip()
            if not line:
                continue
            try:
                record = json.loads(line)
            except ValueError:
                continue
            if not isinstance(record, dict) or record.get("dup") or record.get("error"):
                continue
            if not isinstance(record.get("fields"), dict):
                continue
            out.append(record)
    finally:
        if with_stream is not None:
            with_stream.close()
    if names is not None:
        # The index files each name apart: back into the stored order.
        out.sort(key=lambda record: (record.get("t", 0), record.get("txid", "")))
    return out


def _filtered(events_query, path, names, needles):
    for name in dict.fromkeys(names):
        texts = needles.get(name)
        if texts is None:
            yield from events_query.lines(path, [name])
        elif texts:
            yield from (line for line in events_query.lines(path, [name]) if any(text in line for text in texts))


def _field_text(name, value):
    """How a field holding value appears in a stored line."""
    return '"%s": %s' % (name, json.dumps(value))


def ipv4_text(value):
    """A stored IPv4 address (a u32, its first octet the highest byte) as
    dotted decimal."""
    number = int(value)
    return ".".join(str(number >> shift & 0xFF) for shift in (24, 16, 8, 0))


def ipv6_text(value):
    """A stored IPv6 address (16 bytes as hex) as eight groups of four
    lower-case hex digits."""
    raw = bytes.fromhex(value) if isinstance(value, str) else bytes(value)
    if len(raw) != 16:
        return ""
    return ":".join(raw[i:i + 2].hex() for i in range(0, 16, 2))


def _number(value):
    if value is None or value == "":
        return ""
    try:
        return str(int(value))
    except (TypeError, ValueError):
        return ""


START_EVENTS = ("ProcessExecuted", "SyntheticProcess")


class Records:
    """Builds each event's Sigma record from the stored events, with the
    stored starts standing for the sensor's model: a process's start is its
    latest one (by the sensor's time stamp) not after the event, else its
    first; with starts given (all stored records, a first pass), a start
    stored after the event counts too (the stand-in's decoders may store
    batches out of order)."""

    def __init__(self, starts=()):
        self.by_upid = {}  # upid -> [(time stamp, order, fields)] of its starts
        for record in starts:
            self.add_start(record)

    def add_start(self, record):
        fields = record.get("fields") or {}
        if record.get("event") not in START_EVENTS or not fields.get("ProcessUpid"):
            return
        entries = self.by_upid.setdefault(fields["ProcessUpid"], [])
        if any(entry[2] is fields for entry in entries):
            return
        entries.append((fields.get("ContextTimeStamp") or 0, len(entries), fields))
        entries.sort(key=lambda entry: (entry[0], entry[1]))

    def start_of(self, upid, when):
        entries = self.by_upid.get(upid)
        if not entries:
            return None
        before = [entry for entry in entries if not when or not entry[0] or entry[0] <= when]
        return (before[-1] if before else entries[0])[2]

    def process_of(self, event, fields):
        if event == "ProcessExecuted":
            return fields.get("ProcessUpid") or fields.get("ContextProcessId")
        return fields.get("ContextProcessId") or fields.get("ProcessUpid")

    def record(self, event, fields):
        """(record, unknown): the Sigma record of one event of the rules'
        kinds and the names of the fields whose source was not stored (the
        sensor's model may know them; the reference gives empty text)."""
        unknown = set()
        if event == "ProcessExecuted":
            parent = self.start_of(fields.get("ParentProcessUpid"), fields.get("ContextTimeStamp"))
            parent_image = fields.get("ParentImageFileName") or ""
            if not parent_image and parent:
                parent_image = parent.get("ImageFileName") or ""
            if parent is None:
                unknown.update(("ParentCommandLine", "ParentProcessId"))
                if not parent_image:
                    unknown.add("ParentImage")
            record = {
                "Image": fields.get("ImageFileName") or "",
                "CommandLine": fields.get("CommandLine") or "",
                "ParentImage": parent_image,
                "ParentCommandLine": (parent or {}).get("CommandLine") or "",
                "CurrentDirectory": fields.get("CurrentDirectory") or "",
                "User": _number(fields.get("UserId")),
                "ProcessId": _number(fields.get("RawProcessId")),
                "ParentProcessId": _number((parent or {}).get("RawProcessId")),
            }
            return record, unknown
        acting = self.start_of(self.process_of(event, fields), fields.get("ContextTimeStamp"))
        if acting is None:
            unknown.add("Image")
        image = (acting or {}).get("ImageFileName") or ""
        if event in ("FileCreateInfo", "FileDeleteInfo"):
            return {"TargetFilename": fields.get("ConfigurationName") or "", "Image": image}, unknown
        if event == "FileRenameInfo":
            return {"TargetFilename": fields.get("ConfigurationName") or "", "Image": image,
                    "SourceFilename": fields.get("PreviousFilePath") or ""}, unknown
        if event.startswith("Network"):
            six = event.endswith("IP6")
            address = ipv6_text if six else ipv4_text
            suffix = "IP6" if six else "IP4"
            local = address(fields.get("NetLocalAddress" + suffix) or (b"\0" * 16 if six else 0))
            remote = address(fields.get("NetRemoteAddress" + suffix) or (b"\0" * 16 if six else 0))
            local_port, remote_port = _number(fields.get("NetLocalPort")), _number(fields.get("NetRemotePort"))
            if event.startswith("NetworkConnect"):
                return {"Image": image, "DestinationIp": remote, "DestinationPort": remote_port, "SourceIp": local,
                        "SourcePort": local_port, "Initiated": "true"}, unknown
            return {"Image": image, "DestinationIp": local, "DestinationPort": local_port, "SourceIp": remote,
                    "SourcePort": remote_port, "Initiated": "false"}, unknown
        if event == "TlsClientHello":
            if fields.get("NetRemoteAddressIP6"):
                destination = ipv6_text(fields["NetRemoteAddressIP6"])
            elif fields.get("NetRemoteAddressIP4") not in (None, ""):
                destination = ipv4_text(fields["NetRemoteAddressIP4"])
            else:
                destination = ""
            return {"Image": image, "DestinationHostname": fields.get("DomainName") or "",
                    "DestinationIp": destination, "DestinationPort": _number(fields.get("NetRemotePort")),
                    "Initiated": "true"}, unknown
        raise ValueError("no Sigma record for %s" % event)

    def feed(self, record):
        """Takes one stored record in order; for an event of the rules'
        kinds returns (process, Sigma record, unknown fields), else None."""
        event = record.get("event")
        fields = record["fields"]
        out = None
        if event in EVENT_KINDS:
            sigma, unknown = self.record(event, fields)
            out = (self.process_of(event, fields), sigma, unknown)
        if event in START_EVENTS:
            self.add_start(record)
        return out


def tree_of(events, text):
    """The processes (upids) whose start, or an ancestor's stored start,
    holds text in its command line: a workload's own among the host's."""
    parent, roots = {}, set()
    for stored in events:
        fields = stored.get("fields") or {}
        upid = fields.get("ProcessUpid")
        if stored.get("event") not in START_EVENTS or not upid:
            continue
        parent.setdefault(upid, fields.get("ParentProcessUpid"))
        if text in (fields.get("CommandLine") or ""):
            roots.add(upid)
    members = set(roots)
    for upid in parent:
        chain = []
        seen = set()
        while upid and upid not in members and upid not in seen and upid in parent:
            seen.add(upid)
            chain.append(upid)
            upid = parent[upid]
        if upid in members:
            members.update(chain)
    return members


def evaluate(events, rules, since=None, until=None, tree=None):
    """[(stored record, process, sigma record, unknown, [matching rules])]
    of the events of the rules' kinds (stored from since on, before until;
    with tree, only those of the processes tree_of(tree) names)."""
    members = None if tree is None else tree_of(events, tree)
    records = Records(events)
    by_event = {}
    for rule in rules:
        for name in rule.events:
            by_event.setdefault(name, []).append(rule)
    out = []
    for stored in events:
        fed = records.feed(stored)
        if fed is None:
            continue
        if since is not None and stored.get("t", 0) < since:
            continue
        if until is not None and stored.get("t", 0) >= until:
            continue
        process, sigma, unknown = fed
        if members is not None and process not in members:
            continue
        matched = [rule for rule in by_event.get(stored["event"], []) if rule.matches(sigma)]
        out.append((stored, process, sigma, unknown, matched))
    return out


# ---- the differential ------------------------------------------------------------------------

BEHAVIOUR_EVENT = "BehaviorDetected"


def detections(events, patterns, since=None):
    """{(process, rule id): count} of the behaviour events of the compiled
    rules' pattern ids (patterns: {pattern id: rule id})."""
    out = {}
    for stored in events:
        if stored.get("event") != BEHAVIOUR_EVENT:
            continue
        if since is not None and stored.get("t", 0) < since:
            continue
        fields = stored["fields"]
        try:
            pattern = int(fields.get("TagsEntryValue") or 0)
        except (TypeError, ValueError):
            continue
        if pattern not in patterns or int(fields.get("BehaviorMatchCount") or 0):
            continue
        process = fields.get("ContextProcessId") or fields.get("ProcessUpid")
        key = (process, patterns[pattern])
        out[key] = out.get(key, 0) + 1
    return out


def describe(sigma):
    return " ".join("%s=%s" % (name, json.dumps(value)) for name, value in sigma.items() if value)


def differential(events, table, rules, since=None, out=None, until=None, tree=None):
    """Compares the reference's matches with the detections per (process,
    rule); prints the figures and the disagreements; returns how many
    disagreements there were. until bounds the events compared, not the
    detections of their processes (a detection is stored after its
    event)."""
    out = out or sys.stdout
    patterns = {int(entry["pattern"]): entry["id"] for entry in table}
    compiled = {entry["id"] for entry in table}
    by_id = {rule.id: rule for rule in rules}
    missing = sorted(compiled - set(by_id))
    rules = [rule for rule in rules if rule.id in compiled]
    evaluated = evaluate(events, rules, since, until, tree)
    reference = {}  # (process, rule id) -> [sigma records]
    unknown_of = {}
    processes = set()
    kinds = {}
    for stored, process, sigma, unknown, matched in evaluated:
        processes.add(process)
        kinds[stored["event"]] = kinds.get(stored["event"], 0) + 1
        for rule in matched:
            reference.setdefault((process, rule.id), []).append(sigma)
        if unknown:
            unknown_of.setdefault(process, set()).update(unknown)
    detected = {key: count for key, count in detections(events, patterns, since).items() if key[0] in processes}
    agreed = set(reference) & set(detected)
    only_reference = sorted(set(reference) - set(detected), key=str)
    only_sensor = sorted(set(detected) - set(reference), key=str)
    samples = {}
    for stored, process, sigma, _unknown, _matched in evaluated:
        samples.setdefault(process, sigma)
    failing = []
    unverifiable = []
    for side, keys in (("reference only", only_reference), ("detection only", only_sensor)):
        for key in keys:
            rule = by_id.get(key[1])
            if rule is not None and unknown_of.get(key[0], set()) & rule.uses:
                unverifiable.append((side, key))
            else:
                failing.append((side, key))
    print("sigma differential: %d events (%s) of %d processes; %d rules compiled, %d evaluated%s"
          % (len(evaluated), ", ".join("%s %d" % item for item in sorted(kinds.items())), len(processes),
             len(compiled), len(rules), "" if not missing else ", %d without a rule file: %s"
             % (len(missing), " ".join(missing))), file=out)
    print("  reference matches: %d (process, rule) pairs over %d rules; detections: %d pairs over %d rules "
          "(%d behaviour events)" % (len(reference), len({key[1] for key in reference}), len(detected),
                                      len({key[1] for key in detected}), sum(detected.values())), file=out)
    judged = len(agreed) + len(failing)
    print("  agreements: %d; disagreements: %d; unverifiable (a model field's source not stored): %d; "
          "agreement %s" % (len(agreed), len(failing), len(unverifiable),
                            "%.2f%%" % (100.0 * len(agreed) / judged) if judged else "100% (nothing matched)"),
          file=out)
    for side, (process, rule_id) in failing[:60]:
        rule = by_id.get(rule_id)
        print("  DISAGREE %s: rule %s (%s) process %s: %s" % (side, rule_id, rule.title if rule else "?", process,
                                                             describe(samples.get(process, {}))), file=out)
    if len(failing) > 60:
        print("  ... %d more" % (len(failing) - 60), file=out)
    for side, (process, rule_id) in unverifiable[:10]:
        print("  unverifiable %s: rule %s process %s (not stored: %s)"
              % (side, rule_id, process, ",".join(sorted(unknown_of[process]))), file=out)
    return len(failing) + len(missing)


# ---- scenario checks ---------------------------------------------------------------------------

def step_images(steps_path):
    """How the images of the steps' starts appear in their stored lines."""
    images = set()
    try:
        with open(steps_path, encoding="utf-8") as stream:
            for line in stream:
                kind, _, rest = line.rstrip("\n").partition(" ")
                if kind == "start":
                    images.add(rest.partition(" ")[2])
    except OSError:
        pass
    return sorted(_field_text("ImageFileName", image) for image in images)


def missing_steps(events, steps_path):
    """The scenario steps (sigma_scenarios.sh's lines) whose events are not
    stored."""
    starts = set()
    files = {"FileCreateInfo": set(), "FileDeleteInfo": set(), "FileRenameInfo": set()}
    ports = set()
    hellos = set()
    for stored in events:
        event, fields = stored.get("event"), stored["fields"]
        if event == "ProcessExecuted":
            starts.add((_number(fields.get("RawProcessId")), fields.get("ImageFileName")))
        elif event in files:
            files[event].add((fields.get("PreviousFilePath") or "", fields.get("ConfigurationName") or ""))
        elif event.startswith("NetworkConnect") or event.startswith("NetworkAccept"):
            port = fields.get("NetRemotePort") if event.startswith("NetworkConnect") else fields.get("NetLocalPort")
            ports.add((event, _number(port)))
        elif event == "TlsClientHello":
            hellos.add(fields.get("DomainName"))
    out = []
    try:
        with open(steps_path, encoding="utf-8") as stream:
            lines = [line.rstrip("\n") for line in stream if line.strip()]
    except OSError:
        return ["no steps in %s" % steps_path]
    for line in lines:
        kind, _, rest = line.partition(" ")
        if kind == "start":
            pid, _, image = rest.partition(" ")
            if pid != "-" and (pid, image) not in starts:
                out.append("no ProcessExecuted of %s (pid %s)" % (image, pid))
        elif kind == "create" and ("", rest) not in files["FileCreateInfo"]:
            out.append("no FileCreateInfo of %s" % rest)
        elif kind == "delete" and ("", rest) not in files["FileDeleteInfo"]:
            out.append("no FileDeleteInfo of %s" % rest)
        elif kind == "rename" and tuple(rest.split(" ", 1)) not in files["FileRenameInfo"]:
            out.append("no FileRenameInfo of %s" % rest)
        elif kind in ("connect4", "accept4", "connect6", "accept6"):
            event = "Network%sIP%s" % ("Connect" if kind.startswith("connect") else "Accept", kind[-1])
            if (event, rest) not in ports:
                out.append("no %s of port %s" % (event, rest))
        elif kind == "tls" and hellos and rest not in hellos:
            # Only where the sensor's TLS probes report hellos at all.
            out.append("no TlsClientHello of %s" % rest)
    return out


def start_detected(events, pid, pattern=None):
    """Whether a behaviour event (of pattern, or of any) names the process
    of a start of pid."""
    upids = {stored["fields"].get("ProcessUpid") for stored in events
             if stored.get("event") == "ProcessExecuted" and _number(stored["fields"].get("RawProcessId")) == str(pid)}
    upids.discard(None)
    for stored in events:
        if stored.get("event") == BEHAVIOUR_EVENT:
            fields = stored["fields"]
            found = int(fields.get("TagsEntryValue") or 0)
            if (fields.get("ContextProcessId") or fields.get("ProcessUpid")) in upids and found and \
                    (pattern is None or found == pattern) and not int(fields.get("BehaviorMatchCount") or 0):
                return True
    return False


def read_index(path):
    """{file name: expected reason} of a refused folder's index: one
    `FILE REASON...` a line, # comments."""
    out = {}
    with open(path, encoding="utf-8") as stream:
        for line in stream:
            line = line.strip()
            if line and not line.startswith("#"):
                name, _, reason = line.partition(" ")
                out[name] = reason.strip()
    return out


# Reasons the interface names; the compiler's words for the others are its own.
FIXED_REASONS = ("fieldref", "user name", "logsource")


def fixed_reason(reason):
    return reason in FIXED_REASONS or reason.startswith("field ")


def check_refused(paths, index, compiled=None, out=None):
    """Each rule file of the index is refused with its reason by the
    reference (and, with compiled (sigma-refused.json's list), by the
    compiler: a reason the interface fixes must be the same words, another
    only a refusal). Returns the failures' count."""
    out = out or sys.stdout
    _rules, refused = load_rules(paths)
    reference = {os.path.basename(path): reason for path, _id, reason in refused}
    failures = 0
    for name, reason in sorted(index.items()):
        got = reference.get(name)
        if got != reason:
            print("refused %s: the reference says %r, the index %r" % (name, got, reason), file=out)
            failures += 1
        if compiled is not None:
            theirs = {os.path.basename(item.get("file", "")): item.get("reason", "") for item in compiled}
            if name not in theirs:
                print("refused %s: not refused by the compiler" % name, file=out)
                failures += 1
            elif fixed_reason(reason) and theirs[name] != reason:
                print("refused %s: the compiler says %r, the index %r" % (name, theirs[name], reason), file=out)
                failures += 1
    for name in sorted(set(reference) - set(index)):
        print("refused %s: refused (%s) but not in the index" % (name, reference[name]), file=out)
        failures += 1
    print("%d refused rules checked, %d failures" % (len(index), failures), file=out)
    return failures


FIRST_PATTERN = 60001


def check_compile(out_dir, paths, versions=(0, 1), out=None):
    """A compile's output against the reference's reading of the same
    rules: the same rules taken and refused, pattern ids from 60001 in the
    order of the ids, each rule's category and channel, a channel file per
    channel named by its versions. Returns the failures' count."""
    out = out or sys.stdout
    rules, refused = load_rules(paths)
    failures = []
    try:
        with open(os.path.join(out_dir, "sigma-rules.json"), encoding="utf-8") as stream:
            table = json.load(stream)
        with open(os.path.join(out_dir, "sigma-refused.json"), encoding="utf-8") as stream:
            their_refused = json.load(stream)
    except (OSError, ValueError) as error:
        print("compile output in %s: %s" % (out_dir, error), file=out)
        return 1
    taken = {entry.get("id"): entry for entry in table}
    ours = {rule.id: rule for rule in rules}
    for rule_id in sorted(set(ours) - set(taken)):
        failures.append("rule %s (%s) is not compiled" % (rule_id, os.path.basename(ours[rule_id].file)))
    for rule_id in sorted(set(taken) - set(ours)):
        failures.append("rule %s is compiled, the reference refuses or lacks it" % rule_id)
    theirs = {item.get("id") for item in their_refused}
    for _path, rule_id, reason in refused:
        if rule_id and rule_id not in theirs:
            failures.append("rule %s is refused by the reference (%s), not by the compile" % (rule_id, reason))
    for index, rule_id in enumerate(sorted(taken)):
        entry = taken[rule_id]
        if entry.get("pattern") != FIRST_PATTERN + index:
            failures.append("rule %s has pattern %s, want %d" % (rule_id, entry.get("pattern"), FIRST_PATTERN + index))
        rule = ours.get(rule_id)
        if rule is not None and (entry.get("category"), entry.get("channel")) != (rule.category, rule.channel):
            failures.append("rule %s: category %s channel %s, want %s %s" % (
                rule_id, entry.get("category"), entry.get("channel"), rule.category, rule.channel))
        if rule is not None and (entry.get("title"), entry.get("level")) != (rule.title, rule.level):
            failures.append("rule %s: title or level differ" % rule_id)
    for channel in sorted({rule.channel for rule in rules}):
        name = "C-%08d-%08d-%08d.sys" % (channel, versions[0], versions[1])
        if not os.path.isfile(os.path.join(out_dir, name)):
            failures.append("no %s" % name)
    for line in failures:
        print("compile: " + line, file=out)
    print("compile: %d rules compiled, %d refused; %d failures" % (len(table), len(their_refused), len(failures)),
          file=out)
    return len(failures)


def print_matched(rules, counts, samples, processes, out=None):
    """The rules with matches, most first, each with its first match."""
    out = out or sys.stdout
    hit = sorted((rule for rule in rules if counts[rule.id]), key=lambda rule: (-counts[rule.id], rule.id))
    print("  %d matches of %d rules over %d processes" % (sum(counts.values()), len(hit), processes), file=out)
    for rule in hit:
        print("  %5d  %s  %s [%s] (%s)" % (counts[rule.id], rule.id, rule.title, rule.level,
                                            os.path.basename(rule.file)), file=out)
        print("         e.g. %s" % describe(samples[rule.id])[:300], file=out)


def main(argv):
    parser = argparse.ArgumentParser(prog="python3 -m sim.content.tests.sigma_reference")
    commands = parser.add_subparsers(dest="command", required=True)
    ev = commands.add_parser("evaluate")
    ev.add_argument("events")
    ev.add_argument("rules", nargs="+")
    ev.add_argument("--since", type=float)
    ev.add_argument("--until", type=float, help="only events stored before this time")
    ev.add_argument("--tree", help="only the processes whose start or an ancestor's holds this text in its "
                    "command line")
    ev.add_argument("--matched", action="store_true",
                    help="only the rules with matches, most first: id, title, count and the first match")
    ev.add_argument("--cover", help="fail when a rule whose file name starts so has no match")
    ev.add_argument("--miss-only", action="append", default=[], help="a rule file name meant to match nothing")
    diff = commands.add_parser("differential")
    diff.add_argument("events")
    diff.add_argument("table", help="the compile's sigma-rules.json")
    diff.add_argument("rules", nargs="+")
    diff.add_argument("--since", type=float)
    diff.add_argument("--until", type=float, help="only events stored before this time")
    diff.add_argument("--tree", help="only the processes whose start or an ancestor's holds this text in its "
                      "command line")
    ref = commands.add_parser("refused")
    ref.add_argument("rules", nargs="+")
    ref.add_argument("--index", required=True)
    ref.add_argument("--compiled", help="the compile's sigma-refused.json")
    cc = commands.add_parser("check-compile")
    cc.add_argument("out", help="the compile's --out folder")
    cc.add_argument("rules", nargs="+")
    st = commands.add_parser("steps")
    st.add_argument("events")
    st.add_argument("steps")
    de = commands.add_parser("detected")
    de.add_argument("events")
    de.add_argument("pid", nargs="+")
    de.add_argument("--table", help="with --rule: the compile's sigma-rules.json")
    de.add_argument("--rule", help="only a detection of this rule id")
    de.add_argument("--pattern", type=int, help="only a detection of this pattern id")
    de.add_argument("--any", action="store_true", help="one start detected is enough")
    de.add_argument("--lost-ok", action="store_true",
                    help="a start whose ProcessExecuted is not stored is listed as lost, not a failure (one must be "
                         "stored); the differential judges every stored one")
    args = parser.parse_args(argv)
    if args.command == "check-compile":
        return 1 if check_compile(args.out, args.rules) else 0
    if args.command == "refused":
        compiled = None
        if args.compiled:
            with open(args.compiled, encoding="utf-8") as stream:
                compiled = json.load(stream)
        return 1 if check_refused(args.rules, read_index(args.index), compiled) else 0
    names = None
    if args.command == "steps":
        names = ["ProcessExecuted", "FileCreateInfo", "FileDeleteInfo", "FileRenameInfo", "TlsClientHello",
                 "NetworkConnectIP4", "NetworkConnectIP6", "NetworkAcceptIP4", "NetworkAcceptIP6"]
    elif args.command == "detected":
        names = ["ProcessExecuted", BEHAVIOUR_EVENT]
    else:
        # Only what the records and the detections are made of: a run's
        # file holds far more (some GB over a build).
        names = sorted(set(EVENT_KINDS) | set(START_EVENTS) | {BEHAVIOUR_EVENT})
    needles = None
    if args.command == "steps":
        needles = {"ProcessExecuted": step_images(args.steps)}
    elif args.command == "detected":
        # What follows the value too: pid 12 is not pid 123.
        needles = {"ProcessExecuted": [_field_text("RawProcessId", int(pid)) + end for pid in args.pid
                                       if str(pid).isdigit() for end in (",", "}")]}
    try:
        events = read_events(args.events, names, needles)
    except OSError as error:
        if args.command in ("steps", "detected"):
            events = []
        else:
            print("no stored events: %s" % error, file=sys.stderr)
            return 1
    if args.command == "steps":
        for line in missing_steps(events, args.steps):
            print(line)
        return 0
    if args.command == "detected":
        pattern = args.pattern
        if args.rule:
            with open(args.table, encoding="utf-8") as stream:
                patterns = [int(entry["pattern"]) for entry in json.load(stream) if entry.get("id") == args.rule]
            if not patterns:
                print("rule %s is not in %s" % (args.rule, args.table), file=sys.stderr)
                return 2
            pattern = patterns[0]
        undetected = [pid for pid in args.pid if not start_detected(events, pid, pattern)]
        if args.any and len(undetected) < len(args.pid):
            return 0
        if args.lost_ok:
            stored = {_number(stored["fields"].get("RawProcessId")) for stored in events
                      if stored.get("event") == "ProcessExecuted"}
            lost = [pid for pid in undetected if _number(pid) not in stored]
            for pid in lost:
                print("lost: no ProcessExecuted of pid %s stored" % pid)
            undetected = [pid for pid in undetected if pid not in lost]
            if len(lost) == len(args.pid):
                print("no start of the %d stored" % len(args.pid))
                return 1
        for pid in undetected:
            print("no detection%s of the start of pid %s" % (" of rule %s" % args.rule if args.rule else "", pid))
        return 1 if undetected else 0
    rules, refused = load_rules(args.rules)
    if args.command == "differential":
        with open(args.table, encoding="utf-8") as stream:
            table = json.load(stream)
        return 1 if differential(events, table, rules, args.since, until=args.until, tree=args.tree) else 0
    evaluated = evaluate(events, rules, args.since, args.until, args.tree)
    counts = {rule.id: 0 for rule in rules}
    samples = {}
    for _stored, _process, sigma, _unknown, matched in evaluated:
        for rule in matched:
            counts[rule.id] += 1
            samples.setdefault(rule.id, sigma)
    print("%d events of the rules' kinds, %d rules, %d refused" % (len(evaluated), len(rules), len(refused)))
    if args.matched:
        print_matched(rules, counts, samples, len({process for _stored, process, _sigma, _unknown, matched
                                                    in evaluated if matched}))
        return 0
    failed = 0
    for rule in sorted(rules, key=lambda rule: os.path.basename(rule.file)):
        name = os.path.basename(rule.file)
        print("  %s %s: %d%s" % (name, rule.id, counts[rule.id],
                                 "" if not counts[rule.id] else " (%s)" % describe(samples[rule.id])[:160]))
        if args.cover and name.startswith(args.cover) and not counts[rule.id] and name not in args.miss_only:
            print("  ^ no reference match of a test rule")
            failed += 1
    for path, rule_id, reason in refused:
        print("  refused %s %s: %s" % (os.path.basename(path), rule_id, reason))
    return 1 if failed else 0


if __name__ == "__main__":
    # The harness reads the first line of a listing and closes the pipe.
    signal.signal(signal.SIGPIPE, signal.SIG_DFL)
    sys.exit(main(sys.argv[1:]))
