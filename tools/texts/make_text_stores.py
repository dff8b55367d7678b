#!/usr/bin/env python3
"""Turns the readable built-in texts of text/data into the scrambled piece stores
of both deliverables (one C++ source per deliverable).

Every text is checked against the shape the code relies on (counts, byte and
code-unit lengths) before anything is written, so a wrong edit fails the build.
Standard library only; the output is the same for the same input.

  make_text_stores.py --data DIR [--backstory FILE] --out-program F --out-brain F
"""

import argparse
import json
import os
import random
import sys

CATALOG_PROGRAM = 137
CATALOG_BRAIN = 134
CATALOG_PROGRAM_BYTES = 22525
CATALOG_PROGRAM_PIECES = 359
CATALOG_BRAIN_BYTES = 22171
CATALOG_BRAIN_PIECES = 353
ASSETS = 13
NATIVE_RULES = 17
BACKSTORY_BYTES = 12611
BACKSTORY_PIECES = 196
CHAT_PIECE_BYTES = [12, 8, 13, 41, 6, 65, 4, 19]
STREAM_RULE_UNITS = [937, 501, 747, 495, 758, 237, 268, 38, 27, 20, 18, 143, 54, 219, 419, 27, 366, 43, 52, 36]
COMMAND_RULE_UNITS = [99, 8, 27, 67, 33, 44, 19, 34, 30, 96, 74, 28, 265, 128, 27, 70, 103, 225, 160, 485, 82, 37]
BRAIN_COMMAND_TEXT_UNITS = [144, 42, 10, 4, 4, 201, 22, 15, 14, 4, 19, 67, 4]  # texts 19..31
BRAIN_COMMAND_RULES = 19
BRAIN_STREAM_TEXTS = 22
# The program's base prompt and its supplement for the smaller model, in this order.
PROMPT_KEYS = ["base", "e4b"]


class DataError(Exception):
    pass


def load(path):
    with open(path, encoding="utf-8") as f:
        return json.load(f)


def ordered(table, count, what):
    """A JSON object keyed "0".."count-1" in order, as a list."""
    keys = list(table.keys())
    expected = [str(i) for i in range(count)]
    if keys != expected:
        raise DataError(f"{what}: keys must be 0..{count - 1} in order")
    return [table[k] for k in keys]


def units(text):
    return len(text.encode("utf-16-le")) // 2


def sized_pattern(entry, target, what):
    """A rule pattern grown to its fixed length with a trailing comment group
    that carries the rule's note."""
    pattern = entry["pattern"]
    note = entry.get("note", "")
    have = units(pattern)
    if have == target:
        return pattern
    room = target - have
    if room < 4:
        raise DataError(f"{what}: pattern is {have} units, needs exactly {target} (no room for its note)")
    if ")" in note:
        raise DataError(f"{what}: a note cannot hold ')'")
    body = (" " + note)[: room - 4] if note else ""
    body = body.ljust(room - 4, " ")
    padded = pattern + "(?#" + body + ")"
    if units(padded) != target:
        raise DataError(f"{what}: cannot reach {target} units")
    return padded


def split_pieces(data, count, rng):
    if count <= 1 or len(data) <= 1:
        return [data]
    count = min(count, len(data))
    cuts = sorted(rng.sample(range(1, len(data)), count - 1))
    out = []
    last = 0
    for c in cuts + [len(data)]:
        out.append(data[last:c])
        last = c
    return out


def default_pieces(size):
    return max(1, (size + 63) // 64)


class Store:
    """One blob of scrambled pieces, the piece table and the item table."""

    def __init__(self, name, seed):
        self.name = name
        self.rng = random.Random(seed)
        self.items = []  # list of list of bytes pieces

    def add(self, data, pieces=None):
        count = pieces if pieces is not None else default_pieces(len(data))
        split = split_pieces(data, count, self.rng)
        if pieces is not None and len(data) >= pieces and len(split) != pieces:
            raise DataError(f"{self.name}: could not cut {pieces} pieces")
        self.items.append(split)

    def emit(self, out):
        flat = []  # (item, piece index, bytes)
        for item in self.items:
            flat.extend(item)
        order = list(range(len(flat)))
        self.rng.shuffle(order)
        data = bytearray()
        offsets = [0] * len(flat)
        for idx in order:
            offsets[idx] = len(data)
            data += flat[idx]
        filler = bytes(self.rng.randrange(256) for _ in range(self.rng.randrange(17, 98)))
        distance = len(data) + len(filler)
        key = bytes(self.rng.randrange(1, 256) for _ in range(len(data)))
        blob = bytes(b ^ k for b, k in zip(data, key)) + filler + key
        prefix = "k" + self.name
        out.append(f"constexpr unsigned char {prefix}Blob[] = {{")
        for i in range(0, len(blob), 24):
            out.append("    " + ",".join(f"0x{b:02x}" for b in blob[i:i + 24]) + ",")
        out.append("};")
        out.append(f"constexpr StoredPiece {prefix}Pieces[] = {{")
        for i in range(0, len(flat), 8):
            out.append("    " + " ".join(f"{{{offsets[j]}u, {len(flat[j])}u}}," for j in range(i, min(i + 8, len(flat)))))
        out.append("};")
        out.append(f"constexpr StoredItem {prefix}Items[] = {{")
        first = 0
        for item in self.items:
            total = sum(len(p) for p in item)
            out.append(f"    {{{first}u, {len(item)}u, {total}u}},")
            first += len(item)
        out.append("};")
        out.append(
            f"constexpr PieceStore {prefix}Store{{{prefix}Blob, sizeof({prefix}Blob), {distance}u, "
            f"{prefix}Pieces, {len(flat)}u, {prefix}Items, {len(self.items)}u}};")
        out.append("")


def catalog_json(texts, target):
    text = json.dumps(texts, ensure_ascii=False, separators=(",", ":"))
    data = text.encode("utf-8")
    if len(data) > target:
        raise DataError(f"catalog of {len(texts)} texts is {len(data)} bytes, over its {target}")
    # The catalog's size is fixed; what the texts leave is JSON white space after the array.
    pad = target - len(data)
    if pad:
        data += b"\n" + b" " * (pad - 1)
    return data


def utf16(text):
    return text.encode("utf-16-le")


def check_pattern_text(text, what):
    if "\x00" in text:
        raise DataError(f"{what}: holds a NUL")


def build(args):
    d = args.data
    catalog = ordered(load(os.path.join(d, "catalog.json")), CATALOG_PROGRAM, "catalog")
    for i, t in enumerate(catalog):
        if not isinstance(t, str) or not t:
            raise DataError(f"catalog text {i}: must be a non-empty string")
    assets = ordered(load(os.path.join(d, "assets.json")), ASSETS, "assets")
    natives = ordered(load(os.path.join(d, "native_rules.json")), NATIVE_RULES, "native rules")
    chat = ordered(load(os.path.join(d, "chat_template.json")), len(CHAT_PIECE_BYTES), "chat template")
    stream = load(os.path.join(d, "stream_rules.json"))
    command = load(os.path.join(d, "command_rules.json"))

    for i, piece in enumerate(chat):
        n = len(piece.encode("utf-8"))
        if n != CHAT_PIECE_BYTES[i]:
            raise DataError(f"chat template piece {i}: {n} bytes, must be {CHAT_PIECE_BYTES[i]}")

    stream_rules = [sized_pattern(e, STREAM_RULE_UNITS[i], f"stream rule {i}")
                    for i, e in enumerate(ordered(stream["rules"], len(STREAM_RULE_UNITS), "stream rules"))]
    command_rules = [sized_pattern(e, COMMAND_RULE_UNITS[i], f"command rule {i}")
                     for i, e in enumerate(ordered(command["rules"], len(COMMAND_RULE_UNITS), "command rules"))]
    # The brain library's reply filter removes the interruption mark after the
    # span rule runs, so its list may replace some rules of the shared list.
    brain_stream_rules = list(stream_rules)
    for key, entry in stream.get("brain_rules", {}).items():
        i = int(key)
        brain_stream_rules[i] = sized_pattern(entry, STREAM_RULE_UNITS[i], f"brain stream rule {i}")
    brain_stream_extra = [stream["brain_texts"][str(i)] for i in (20, 21)]
    brain_command_texts = []
    for i, n in enumerate(BRAIN_COMMAND_TEXT_UNITS):
        t = command["brain_texts"][str(19 + i)]
        if units(t) != n:
            raise DataError(f"brain command text {19 + i}: {units(t)} units, must be {n}")
        brain_command_texts.append(t)
    for i, t in enumerate(stream_rules + command_rules + brain_stream_rules):
        check_pattern_text(t, f"rule text {i}")
    natives = [n["pattern"] for n in natives]
    prompts = load(os.path.join(d, "base_prompt.json"))
    prompt_texts = []
    for key in PROMPT_KEYS:
        t = prompts.get(key)
        if not isinstance(t, str) or not t.strip():
            raise DataError(f"base prompt text {key!r}: must be a non-empty string")
        check_pattern_text(t, f"base prompt text {key!r}")
        prompt_texts.append(t)

    backstory = None
    if args.backstory:
        with open(args.backstory, "rb") as f:
            backstory = f.read()
        if len(backstory) != BACKSTORY_BYTES:
            raise DataError(f"backstory is {len(backstory)} bytes, must be {BACKSTORY_BYTES}")
        json.loads(backstory.decode("utf-8"))

    variants = {
        "program": dict(catalog=catalog_json(catalog, CATALOG_PROGRAM_BYTES), catalog_pieces=CATALOG_PROGRAM_PIECES,
                        catalog_size=CATALOG_PROGRAM, stream=stream_rules, command=command_rules,
                        command_rules=len(COMMAND_RULE_UNITS), backstory=backstory, seed=0x51C0),
        "brain": dict(catalog=catalog_json(catalog[:CATALOG_BRAIN], CATALOG_BRAIN_BYTES),
                      catalog_pieces=CATALOG_BRAIN_PIECES, catalog_size=CATALOG_BRAIN,
                      stream=brain_stream_rules + brain_stream_extra,
                      command=command_rules[:BRAIN_COMMAND_RULES] + brain_command_texts,
                      command_rules=BRAIN_COMMAND_RULES, backstory=None, seed=0xB7A1),
    }
    for name, v in variants.items():
        out_path = args.out_program if name == "program" else args.out_brain
        seed = v["seed"]
        main = Store("Main", seed + 1)
        main.add(v["catalog"], v["catalog_pieces"])
        for a in assets:
            main.add(a.encode("utf-8"))
        if v["backstory"] is not None:
            main.add(v["backstory"], BACKSTORY_PIECES)
        native = Store("Native", seed + 2)
        for p in natives:
            native.add(p.encode("utf-8"), 2)
        rules = Store("Rules", seed + 3)
        for t in v["stream"] + v["command"]:
            rules.add(utf16(t))
        chats = Store("Chat", seed + 4)
        for p in chat:
            chats.add(p.encode("utf-8"), 2)
        stores = [main, native, rules, chats]
        accessors = [
            "const PieceStore& main_piece_store() { return kMainStore; }",
            "const PieceStore& native_rule_store() { return kNativeStore; }",
            "const PieceStore& rule_text_store() { return kRulesStore; }",
            "const PieceStore& chat_template_store() { return kChatStore; }",
        ]
        if name == "program":
            # Only the program builds prompts; the brain library is handed its text.
            prompt = Store("Prompt", seed + 5)
            for t in prompt_texts:
                prompt.add(t.encode("utf-8"))
            stores.append(prompt)
            accessors.append("const PieceStore& prompt_text_store() { return kPromptStore; }")
        lines = [
            "// Generated by tools/texts/make_text_stores.py from text/data; do not edit.",
            f"// The {name}'s scrambled built-in texts.",
            '#include "text/piece_store.h"',
            "",
            "namespace quorin {",
            "namespace {",
            "",
        ]
        for store in stores:
            store.emit(lines)
        lines += ["}  // namespace", ""] + accessors + [
            "",
            "const TextVariant& text_variant() {",
            f"  static constexpr TextVariant variant{{{v['catalog_size']}u, {len(v['stream'])}u, "
            f"{len(v['command'])}u, {v['command_rules']}u, {'true' if v['backstory'] is not None else 'false'}}};",
            "  return variant;",
            "}",
            "",
            "}  // namespace quorin",
            "",
        ]
        tmp = out_path + ".tmp"
        with open(tmp, "w", encoding="utf-8") as f:
            f.write("\n".join(lines))
        os.replace(tmp, out_path)


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--data", required=True)
    p.add_argument("--backstory")
    p.add_argument("--out-program", required=True)
    p.add_argument("--out-brain", required=True)
    args = p.parse_args()
    try:
        build(args)
    except (DataError, KeyError, ValueError) as e:
        print(f"make_text_stores: {e}", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
