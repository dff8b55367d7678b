#!/usr/bin/env python3
"""The store generator refuses data of the wrong shape instead of writing a store."""

import json
import os
import shutil
import subprocess
import sys
import tempfile

GENERATOR, DATA = sys.argv[1], sys.argv[2]


def run(data_dir, out_dir):
    return subprocess.run([sys.executable, GENERATOR, "--data", data_dir,
                           "--out-program", os.path.join(out_dir, "p.cpp"),
                           "--out-brain", os.path.join(out_dir, "b.cpp")],
                          capture_output=True, text=True)


def edit(name, change):
    def apply(d):
        path = os.path.join(d, name)
        with open(path, encoding="utf-8") as f:
            value = json.load(f)
        change(value)
        with open(path, "w", encoding="utf-8") as f:
            json.dump(value, f, ensure_ascii=False)
    return apply


def drop_last(table):
    table.pop(list(table)[-1])


CASES = [
    ("catalog_one_short", edit("catalog.json", drop_last), "catalog: keys must be 0..136"),
    ("catalog_too_long", edit("catalog.json", lambda t: t.__setitem__("0", "x" * 12000)), "over its 22525"),
    ("asset_missing", edit("assets.json", drop_last), "assets: keys must be 0..12"),
    ("native_rule_missing", edit("native_rules.json", drop_last), "native rules: keys must be 0..16"),
    ("chat_piece_length", edit("chat_template.json", lambda t: t.__setitem__("1", "<turn|>")), "chat template piece 1"),
    ("stream_rule_too_long", edit("stream_rules.json", lambda t: t["rules"]["15"].__setitem__("pattern", "x" * 28)),
     "stream rule 15"),
    ("command_text_length", edit("command_rules.json", lambda t: t["brain_texts"].__setitem__("21", "look")),
     "brain command text 21"),
    ("base_prompt_blank", edit("base_prompt.json", lambda t: t.__setitem__("e4b", "  ")), "base prompt text 'e4b'"),
]

failures = 0
with tempfile.TemporaryDirectory() as tmp:
    out = os.path.join(tmp, "out")
    os.mkdir(out)
    good = os.path.join(tmp, "good")
    shutil.copytree(DATA, good)
    if run(good, out).returncode != 0:
        print("the committed data is refused")
        failures += 1
    for name, change, message in CASES:
        d = os.path.join(tmp, name)
        shutil.copytree(DATA, d)
        change(d)
        result = run(d, out)
        if result.returncode == 0 or message not in result.stderr:
            print(f"{name}: rc={result.returncode} stderr={result.stderr.strip()}")
            failures += 1
sys.exit(1 if failures else 0)
