// Writes tests/game/world/data/truthy_table.json: the values of the JSON value
// table with Boolean(v) as the page's script engine gives it, plus the few
// values that only a live number can hold (-0, NaN).
// Run: node tools/text_tables/game_json_truthy.js
'use strict';
const fs = require('fs');
const path = require('path');

const source = path.join(__dirname, '..', '..', 'tests', 'text', 'data', 'json_values_table.json');
const table = JSON.parse(fs.readFileSync(source, 'utf8'));
const rows = table.rows.map((row) => ({ value: row.value, truthy: Boolean(JSON.parse(row.value)) }));
const out = path.join(__dirname, '..', '..', 'tests', 'game', 'world', 'data', 'truthy_table.json');
fs.writeFileSync(out, JSON.stringify({ generator: 'node ' + process.version, rows }, null, 1) + '\n');
console.log(`wrote ${rows.length} rows to ${out}`);
