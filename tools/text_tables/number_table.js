#!/usr/bin/env node
// Writes the table of doubles and their ECMAScript Number-to-String text, as the
// engine running this script gives them. One line per value: the IEEE 754 bit
// pattern in hex, a tab, String(x). Fixed seed, so the output is reproducible.
//
//   node tools/text_tables/number_table.js > tests/text/data/number_to_string.tsv

'use strict';

const view = new DataView(new ArrayBuffer(8));
const fromBits = (bits) => { view.setBigUint64(0, bits); return view.getFloat64(0); };
const toBits = (x) => { view.setFloat64(0, x); return view.getBigUint64(0); };
const MASK = (1n << 64n) - 1n;

// splitmix64: small, well known, and identical in every engine.
let state = 0x5eed2026c0ffeen;
function next() {
  state = (state + 0x9e3779b97f4a7c15n) & MASK;
  let z = state;
  z = ((z ^ (z >> 30n)) * 0xbf58476d1ce4e5b9n) & MASK;
  z = ((z ^ (z >> 27n)) * 0x94d049bb133111ebn) & MASK;
  return z ^ (z >> 31n);
}
const below = (n) => Number(next() % BigInt(n));

const seen = new Set();
const rows = [];
function add(x) {
  const bits = toBits(x);
  const key = bits.toString(16);
  if (seen.has(key)) return;
  seen.add(key);
  rows.push(key.padStart(16, '0') + '\t' + String(x));
}
const addBoth = (x) => { add(x); add(-x); };
const addBits = (bits) => add(fromBits(bits & MASK));
const neighbours = (x) => {
  const bits = toBits(Math.abs(x));
  for (const d of [-2n, -1n, 0n, 1n, 2n]) {
    const b = bits + d;
    if (b >= 0n && b < 0x7ff0000000000000n) { addBits(b); addBits(b | (1n << 63n)); }
  }
};

// Zeros, infinities, NaN (several payloads all print the same).
add(0); add(-0); add(Infinity); add(-Infinity); add(NaN);
addBits(0x7ff8000000000001n); addBits(0xfff8000000000000n); addBits(0x7ff0000000000001n);

// Denormals and the ends of the range.
neighbours(Number.MIN_VALUE);
neighbours(fromBits(0x000fffffffffffffn));
neighbours(fromBits(0x0010000000000000n));
neighbours(Number.MAX_VALUE);
neighbours(Number.EPSILON);
for (let i = 0; i < 300; ++i) addBits(BigInt(below(2)) << 63n | (next() & 0x000fffffffffffffn));

// The layout boundaries: 1e21, 1e-7 and their neighbours.
for (const x of [1e21, 1e20, 1e-7, 1e-6, 123e18, 1.5e-7, 9.5e-7, 999999999999999900000]) neighbours(x);

// Powers of ten and of two, each with its neighbours.
for (let e = -325; e <= 308; ++e) { const x = Number('1e' + e); if (x !== 0) neighbours(x); }
for (let e = -1074; e <= 1023; ++e) addBoth(2 ** e);
for (const e of [52, 53, 54, 63, 64, 69, 70]) neighbours(2 ** e);

// Integers: small, around 2^53, and random of every size.
for (let i = 1; i <= 1000; ++i) addBoth(i);
for (let i = 0; i < 1000; ++i) addBoth(Number(next() >> BigInt(below(64))));
for (let i = 0; i < 200; ++i) addBoth(2 ** 53 - 100 + i);

// Short decimals such as prices and ratios, and round-off results.
for (let i = 0; i < 600; ++i) addBoth(below(1000000) / [10, 100, 1000, 1e4, 1e6][below(5)]);
for (const x of [0.1 + 0.2, 1 / 3, 2 / 3, 123.456, 1.5e300, 5e-324, 0.000001, 4.35, 0.3]) addBoth(x);

// Random bit patterns over the whole range (NaN and infinity patterns included).
while (rows.length < 12000) addBits(next());

process.stdout.write(rows.join('\n') + '\n');
