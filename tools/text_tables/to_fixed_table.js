// Writes tests/game/world/data/to_fixed_table.json: Number.prototype.toFixed(1)
// as the page's script engine gives it, for halves, values just below and above
// them, negatives, both zeros, the 1e21 boundary and seeded random values. Each
// value is stored by its IEEE bits so -0 and exact neighbours survive the file.
// Run: node tools/text_tables/to_fixed_table.js
'use strict';
const fs = require('fs');
const path = require('path');

function bits(x) {
  const view = new DataView(new ArrayBuffer(8));
  view.setFloat64(0, x);
  return view.getBigUint64(0).toString(16).padStart(16, '0');
}
function fromBits(hex) {
  const view = new DataView(new ArrayBuffer(8));
  view.setBigUint64(0, BigInt('0x' + hex));
  return view.getFloat64(0);
}
function next(x, step) {
  const b = BigInt('0x' + bits(x));
  return fromBits((b + BigInt(step)).toString(16).padStart(16, '0'));
}

const values = [0, -0, 1, -1, 0.05, 0.15, 0.25, 0.35, 0.36, 0.45, 0.95, 9.95, 9.96, 99.95, 999.95, 0.04, -0.04,
  -0.05, -0.25, -9.96, 0.4, 0.41, 12, 1e20, 123456789.05, 1e21, -1e21, 1e21 - 65536, 5e-324, 1.7976931348623157e308,
  NaN, Infinity, -Infinity, 2.5, 3.45, 0.949999, 0.95000001, 4.35, 1.005];
for (let k = -200; k <= 200; k++) {
  const half = k / 2 + 0.05;  // halves of the first fraction digit: 0.05, 0.55, 1.05 ...
  values.push(half, next(Math.abs(half), -1) * Math.sign(half || 1), next(Math.abs(half), 1) * Math.sign(half || 1));
}
let seed = 20261215;
function random() {
  seed = (seed * 1103515245 + 12345) % 2147483648;
  return seed / 2147483648;
}
for (let i = 0; i < 400; i++) {
  const scale = Math.pow(10, Math.floor(random() * 24) - 3);
  values.push((random() - 0.5) * scale);
}
const rows = values.map((x) => ({ bits: bits(x), value: String(x), fixed: x.toFixed(1) }));
const out = path.join(__dirname, '..', '..', 'tests', 'game', 'world', 'data', 'to_fixed_table.json');
fs.writeFileSync(out, JSON.stringify({ generator: 'node ' + process.version, rows }, null, 1) + '\n');
console.log(`wrote ${rows.length} rows to ${out}`);
