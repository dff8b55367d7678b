// Writes tests/text/data/json_values_table.json: JSON values with what the
// page's script engine makes of them: Number(v), String(v) and JSON.stringify(v).
// Run: node tools/text_tables/json_values_table.js
'use strict';
const fs = require('fs');
const path = require('path');

const strings = [
  '', ' ', ' 42 ', '42', '-7.5', '+3', '+.5', '-.5', '.5', '5.', '00012', '1e3', '1E-3', '1e400', '-1e400',
  '1e-400', '0.0000001', '12px', '1,000', '1.2.3', 'e5', '+', '-', '.', '++1', '+-1', '1e', '1e+', '0x1F', '0X1f',
  '0b101', '0o17', '0b2', '-0x10', '0xg', 'Infinity', '+Infinity', '-Infinity', 'infinity', 'NaN', '\t\n 12 \u3000',
  '\ufeff9', '1_000', '0.1', '123456789012345678901234567890', '1e21', '-0', '0.000001', '4.35', 'true',
];
const values = [];
for (const s of strings) values.push(s);
values.push(0, -0, 1, -1, 0.1, 1e21, 1e-7, 123.456, 2 ** 53, -1.5, 1.5e300, 5e-324, Number.MAX_VALUE);
values.push(true, false);
values.push([], [7], [' 7 '], [1, 2], [null], [[3]], [true], [1, null, 'a'], [[1, [2, [3]]], 4], [{}], ['x', [null, [null]]]);
values.push({}, { a: 1 }, { b: [1, 'two', { c: null }], a: 'q"uote\\' });
values.push('line\nfeed\ttab\u0001\u001f\u007f/\u2028', 'caf\u00e9 \ud83d\ude00');

const rows = values.map((v) => ({
  value: JSON.stringify(v),
  number: String(Number(v)),
  text: String(v),
  compact: JSON.stringify(v),
}));
const out = path.join(__dirname, '..', '..', 'tests', 'text', 'data', 'json_values_table.json');
fs.writeFileSync(out, JSON.stringify({ generator: 'node ' + process.version, rows }, null, 1) + '\n');
console.log(`wrote ${rows.length} rows to ${out}`);
