#!/usr/bin/env python3
"""Writes the sound-event model's file layout as a C++ table: for every table of the
.tflite schema, each field's slot and kind (scalar of a size, string, vector of scalars,
of strings or of tables, table, union), read from the schema package's generated
accessors. The model check walks a model file against this table before LiteRT reads it."""

import argparse
import importlib.util
import pathlib
import re

SIZES = {"Bool": 1, "Int8": 1, "Uint8": 1, "Int16": 2, "Uint16": 2, "Int32": 4, "Uint32": 4, "Float32": 4,
         "Int64": 8, "Uint64": 8, "Float64": 8}
# The enum of each union field, by table and field.
UNIONS = {("Operator", "BuiltinOptions"): "BuiltinOptions", ("Operator", "BuiltinOptions2"): "BuiltinOptions2",
          ("QuantizationParameters", "Details"): "QuantizationDetails",
          ("DimensionMetadata", "ArraySegments"): "SparseIndexVector",
          ("DimensionMetadata", "ArrayIndices"): "SparseIndexVector"}

ACCESSOR = re.compile(r"    # (\w+)\n    def (\w+)\(self(, j)?\):\n(.*?)(?=\n    # |\ndef |\Z)", re.S)


def fields_of(text, table):
    out = []
    for _, name, indexed, body in ACCESSOR.findall(text):
        if name.endswith(("Length", "IsNone", "AsNumpy")) or name == "Init":
            continue
        m = re.search(r"self\._tab\.Offset\((\d+)\)", body)
        if not m:
            continue
        slot = (int(m.group(1)) - 4) // 2
        target = re.search(r"from tflite\.(\w+) import", body)
        if "self._tab.Union(" in body:
            out.append((slot, "kUnion", 0, UNIONS[(table, name)]))
        elif indexed and "self._tab.Indirect(x)" in body:
            out.append((slot, "kTableVector", 0, target.group(1)))
        elif indexed and "self._tab.String(a" in body:
            out.append((slot, "kStringVector", 0, None))
        elif indexed:
            size = re.search(r"number_types\.(\w+)Flags, a \+", body)
            if not size:
                raise SystemExit(f"{table}.{name}: vector of structs is not handled")
            out.append((slot, "kScalarVector", SIZES[size.group(1)], None))
        elif "self._tab.Indirect(o + self._tab.Pos)" in body:
            out.append((slot, "kTable", 0, target.group(1)))
        elif "self._tab.String(o + self._tab.Pos)" in body:
            out.append((slot, "kString", 0, None))
        else:
            size = re.search(r"number_types\.(\w+)Flags, o \+ self\._tab\.Pos", body)
            if not size:
                raise SystemExit(f"{table}.{name}: unknown accessor")
            out.append((slot, "kScalar", SIZES[size.group(1)], None))
    return sorted(out)


def enum_values(text):
    return {name: int(value) for name, value in re.findall(r"^    (\w+) = (\d+)$", text, re.M)}


def main():
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("out")
    a = p.parse_args()
    package = pathlib.Path(importlib.util.find_spec("tflite").origin).parent
    tables = {}
    for path in sorted(package.glob("*.py")):
        text = path.read_text()
        if "def GetRootAs(" in text:
            tables[path.stem] = fields_of(text, path.stem)
    names = sorted(tables)
    index = {n: i for i, n in enumerate(names)}
    unions = {}
    for enum in sorted(set(UNIONS.values())):
        values = enum_values((package / f"{enum}.py").read_text())
        members = [-1] * (max(values.values()) + 1)
        for member, value in values.items():
            if value != 0:
                members[value] = index[member]
        unions[enum] = members

    lines = ["// Written by tools/schema/tflite_layout.py from the .tflite schema at build time.", ""]
    lines.append(f"constexpr std::size_t kTableCount = {len(names)};")
    for n in names:
        lines.append(f"constexpr std::size_t k{n} = {index[n]};")
    lines.append("")
    for enum, members in unions.items():
        lines.append(f"constexpr int k{enum}Members[] = {{{', '.join(map(str, members))}}};")
    lines.append("")
    for n in names:
        rows = []
        for slot, kind, size, ref in tables[n]:
            target = f"k{ref}" if kind in ("kTable", "kTableVector") else "0"
            union = f"k{ref}Members" if kind == "kUnion" else "nullptr"
            count = f"std::size(k{ref}Members)" if kind == "kUnion" else "0"
            rows.append(f"    {{{slot}, FieldKind::{kind}, {size}, {target}, {union}, {count}}},")
        lines.append(f"constexpr Field k{n}Fields[] = {{")
        lines.extend(rows if rows else ["    {0, FieldKind::kNone, 0, 0, nullptr, 0},"])
        lines.append("};")
    lines.append("")
    lines.append("constexpr TableLayout kTables[] = {")
    for n in names:
        count = len(tables[n])
        lines.append(f"    {{\"{n}\", k{n}Fields, {count}}},")
    lines.append("};")
    pathlib.Path(a.out).write_text("\n".join(lines) + "\n")


if __name__ == "__main__":
    main()
