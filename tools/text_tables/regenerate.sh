#!/usr/bin/env bash
# Rewrites the text layer's script-engine tables in tests/text/data with the
# node found on PATH. Run from anywhere; commit the tables with the change that
# made them differ.
set -euo pipefail
cd "$(dirname "$0")/../.."
node tools/text_tables/number_table.js > tests/text/data/number_to_string.tsv
node tools/text_tables/parse_number_table.js > tests/text/data/parse_number_table.json
node tools/text_tables/rule_table.js > tests/text/data/rule_spans.json
node tools/text_tables/json_values_table.js
node tools/text_tables/office_table.js > tests/game/office/data/office_rules.json
