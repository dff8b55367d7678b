#!/usr/bin/env python3
"""Writes the C++ rows of the companion's fixed game-world lines and reaction
keys from game/world/data/reaction_lines.json, social_openings.json and
reaction_keys.json, so the tables stay readable in the source tree and the
build carries them as static rows.

Usage: make_world_lines.py --reactions FILE --openings FILE --keys FILE --out FILE.cpp
"""
import argparse
import json
import re
import sys

PLACEHOLDER = re.compile(r"\{[^}]*\}")
KNOWN_PLACEHOLDERS = {"{name}", "{progress}", "{total}"}


def fail(message):
    sys.exit("make_world_lines: " + message)


def literal(text):
    """A C++ narrow string literal of the UTF-8 bytes; every non-ASCII byte as an octal escape."""
    out = ['"']
    for byte in text.encode("utf-8"):
        ch = chr(byte)
        if ch == '"' or ch == "\\":
            out.append("\\" + ch)
        elif 0x20 <= byte < 0x7F and ch != "?":
            out.append(ch)
        else:
            out.append("\\%03o" % byte)
    out.append('"')
    return "".join(out)


def reaction_rows(data):
    rows = []
    seen = set()
    for entry in data["lists"]:
        key = entry["key"]
        if not isinstance(key, str) or not key or key in seen:
            fail("reaction key %r is empty or repeated" % (key,))
        seen.add(key)
        if not entry["lines"]:
            fail("reaction key %s has no lines" % key)
        for line in entry["lines"]:
            if isinstance(line, dict):
                index = line.get("catalog")
                if not isinstance(index, int) or index < 0:
                    fail("reaction key %s: a catalog line needs a catalog index" % key)
                rows.append("  {%s, nullptr, %d}," % (literal(key), index))
                continue
            if not isinstance(line, str) or not line.strip():
                fail("reaction key %s: a line must be a non-empty text" % key)
            for found in PLACEHOLDER.findall(line):
                if found not in KNOWN_PLACEHOLDERS:
                    fail("reaction key %s: unknown placeholder %s" % (key, found))
            rows.append("  {%s, %s, -1}," % (literal(key), literal(line)))
    return rows


def opening_rows(data):
    rows = []
    seen = set()
    for entry in data["questions"]:
        key = entry["key"]
        if key in seen:
            fail("opening question key %s is repeated" % key)
        seen.add(key)
        place = entry.get("place")
        rows.append("  {%s, %s, %s}," % (literal(key), literal(entry["question"]),
                                        literal(place) if place is not None else "nullptr"))
    return rows


SET_BITS = {"outcome": 1, "danger": 2, "interrupting": 4, "combat": 8, "chamber": 16, "calm": 32}
STYLES = {None, "neutral", "quiet", "happy", "angry", "annoyed"}


def number(value, what):
    if isinstance(value, bool) or not isinstance(value, (int, float)) or value < 0:
        fail("%s must be a non-negative number" % what)
    return repr(float(value))


def key_rows(data, line_keys):
    rows = []
    seen = set()
    for entry in data["keys"]:
        key = entry["key"]
        if key in seen:
            fail("reaction key %s is repeated" % key)
        seen.add(key)
        bits = 0
        for name in entry["sets"]:
            if name not in SET_BITS:
                fail("reaction key %s: unknown set %s" % (key, name))
            bits |= SET_BITS[name]
        style = entry["style"]
        if style not in STYLES:
            fail("reaction key %s: unknown style %s" % (key, style))
        if (style is None) == (key in line_keys):
            fail("reaction key %s: a style goes with lines, and only with lines" % key)
        rows.append("  {%s, %s, %s, %s, %du, %s}," % (
            literal(key), number(entry["priority"], key), number(entry["repeat"], key),
            number(entry["expiry"], key), bits, literal(style) if style else "nullptr"))
    missing = line_keys - seen
    if missing:
        fail("reaction lines without a key row: %s" % ", ".join(sorted(missing)))
    events = []
    for entry in data["events"]:
        if entry["key"] not in seen:
            fail("event %s raises the unknown key %s" % (entry["type"], entry["key"]))
        events.append("  {%s, %s}," % (literal(entry["type"]), literal(entry["key"])))
    return rows, events


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--reactions", required=True)
    parser.add_argument("--openings", required=True)
    parser.add_argument("--keys", required=True)
    parser.add_argument("--out", required=True)
    args = parser.parse_args()
    with open(args.reactions, encoding="utf-8") as f:
        reactions = json.load(f)
    with open(args.openings, encoding="utf-8") as f:
        openings = json.load(f)
    with open(args.keys, encoding="utf-8") as f:
        keys = json.load(f)
    reaction_key_rows, event_rows = key_rows(keys, {entry["key"] for entry in reactions["lists"]})
    ignored = openings["ignored"]
    if not ignored or not all(isinstance(line, str) and line for line in ignored):
        fail("the ignored-question remarks must be non-empty texts")

    text = "\n".join([
        "// Generated by tools/text_tables/make_world_lines.py from game/world/data; do not edit.",
        '#include "game/world/live/world_line_data.h"',
        "",
        "namespace quorin::game::data {",
        "namespace {",
        "",
        "constexpr ReactionLineRow kReactionLines[] = {",
        *reaction_rows(reactions),
        "};",
        "",
        "constexpr OpeningQuestionRow kOpeningQuestions[] = {",
        *opening_rows(openings),
        "};",
        "",
        "constexpr const char* kIgnoredQuestions[] = {",
        *["  %s," % literal(line) for line in ignored],
        "};",
        "",
        "constexpr ReactionKeyRow kReactionKeys[] = {",
        *reaction_key_rows,
        "};",
        "",
        "constexpr ReactionEventRow kReactionEvents[] = {",
        *event_rows,
        "};",
        "",
        "}  // namespace",
        "",
        "std::span<const ReactionKeyRow> reaction_key_rows() { return kReactionKeys; }",
        "std::span<const ReactionEventRow> reaction_event_rows() { return kReactionEvents; }",
        "std::span<const ReactionLineRow> reaction_line_rows() { return kReactionLines; }",
        "std::span<const OpeningQuestionRow> opening_question_rows() { return kOpeningQuestions; }",
        "std::span<const char* const> ignored_question_rows() { return kIgnoredQuestions; }",
        "",
        "}  // namespace quorin::game::data",
        "",
    ])
    with open(args.out, "w", encoding="utf-8") as f:
        f.write(text)


if __name__ == "__main__":
    main()
