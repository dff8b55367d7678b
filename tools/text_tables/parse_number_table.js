#!/usr/bin/env node
// Writes the table of texts and the double that ECMAScript's Number() gives for
// each, as the engine running this script computes it: boundary literals of the
// decimal, 0x, 0o and 0b forms, and random literals from a fixed seed. A JSON
// array of [text, IEEE 754 bit pattern in hex].
//
//   node tools/text_tables/parse_number_table.js > tests/text/data/parse_number_table.json

'use strict';

const view = new DataView(new ArrayBuffer(8));
const toBits = (x) => { view.setFloat64(0, x); return view.getBigUint64(0).toString(16).padStart(16, '0'); };
const MASK = (1n << 64n) - 1n;

// splitmix64, as the other table writers use it.
let state = 0x9a75e2026ab1en;
function next() {
  state = (state + 0x9e3779b97f4a7c15n) & MASK;
  let z = state;
  z = ((z ^ (z >> 30n)) * 0xbf58476d1ce4e5b9n) & MASK;
  z = ((z ^ (z >> 27n)) * 0x94d049bb133111ebn) & MASK;
  return z ^ (z >> 31n);
}
const below = (n) => Number(next() % BigInt(n));
const digits = (count, alphabet) => { let s = ''; for (let i = 0; i < count; ++i) s += alphabet[below(alphabet.length)]; return s; };

const texts = [];
const add = (...items) => { for (const t of items) texts.push(t); };

// Prefixes without digits, bad digits, signs and blanks.
add('', '   ', '\u00a0\ufeff7\u3000', '0x', '0X', '0b', '0B', '0o', '0O', '0x ', ' 0x', '0xg', '0b2', '0o8', '0x1.5',
    '-0x10', '+0x10', '0x-1', '0x_1', '00x1', '0x10', '0B101', '0O17', '0xFfFf');
// Integers of the radix forms around 2^53, 2^54 and the top of the range: one rounding, ties to even.
for (const n of [2n ** 53n - 1n, 2n ** 53n, 2n ** 53n + 1n, 2n ** 53n + 2n, 2n ** 53n + 3n, 2n ** 54n + 2n, 2n ** 54n + 6n,
                 2n ** 64n - 1n, 2n ** 64n + 2n ** 11n, 2n ** 64n + 2n ** 11n + 1n, 2n ** 1024n - 2n ** 970n - 1n,
                 2n ** 1024n - 2n ** 970n, 2n ** 1024n, 0x1fffffffffffff8n, 0x1fffffffffffff7n, 0x1fffffffffffff9n]) {
  add('0x' + n.toString(16), '0X' + n.toString(16).toUpperCase(), '0o' + n.toString(8), '0b' + n.toString(2));
}
add('0x' + '0'.repeat(300) + '1f', '0x' + 'f'.repeat(300), '0b' + '1'.repeat(54), '0b1' + '0'.repeat(52) + '1' + '0'.repeat(40) + '1');
// Decimal forms and their edges.
add('0', '-0', '+0', '.5', '5.', '+.5', '-.5e1', '1e+5', '1E5', '1e', '1e+', 'e5', '.', '+', '-', '.e5', '1.e5', '00012',
    '1_000', '1,5', 'Infinity', '-Infinity', '+Infinity', 'infinity', 'INFINITY', '+-1', '--1', '1e5.5', '0.0000001',
    '9007199254740993', '9007199254740993.000000000000000000001', '9007199254740995', '123456789012345678901234567890',
    '1.7976931348623157e308', '1.7976931348623158e308', '1.7976931348623159e308', '1e308', '1e309', '-1e309',
    '2.2250738585072011e-308', '2.2250738585072014e-308', '4.9406564584124654e-324', '2.4703282292062327e-324',
    '2.4703282292062328e-324', '1e-400', '-1e-400', '1e400', '1e99999999999999999999', '1e-99999999999999999999');
// Long decimals whose digits alone would overflow or underflow: the exponent decides.
add('1' + '0'.repeat(400) + 'e-400', '1' + '0'.repeat(400) + 'e-800', '1' + '0'.repeat(400) + 'e-10',
    '0.' + '0'.repeat(400) + '1e400', '0.' + '0'.repeat(400) + '1e800', '0.' + '0'.repeat(400) + '1e10',
    '-' + '9'.repeat(500) + 'e-900', '-0.' + '0'.repeat(500) + '9e900', '1' + '0'.repeat(5000) + 'e-5000',
    '0.' + '0'.repeat(340) + '24703282292062327208828439643411068618252990130716238221279284125033775363510437593264991818081799618989828234772285886546332835517796989819938739800539093906315035659515570226392290858392449105184435931802849936536152500319370457678249219365623669863658480757001585769269903706311928279558551332927834338409351978015531246597263579574622766465272827220056374006485499977096599470454020828166226237857393450736339007967761930577506740176324673600968951340535537458516661134223766678604162159680461914467291840300530057530849048765391711386591646239524912623653881879636239373280423891018672348497668235089863388587925628302755995657524455507255189313690836254779186948667994968324049705821028513185451396213837722826145437693412532098591327667236328125e-16');
// Random literals: plain digits, decimals with exponents, long digit runs, and the radix forms.
for (let i = 0; i < 600; ++i) add(digits(1 + below(25), '0123456789'));
for (let i = 0; i < 900; ++i) {
  const sign = ['', '-', '+'][below(3)];
  const whole = digits(below(20), '0123456789');
  const frac = below(2) ? '.' + digits(below(30), '0123456789') : '';
  const exp = below(3) ? 'e' + ['', '-', '+'][below(3)] + String(below(700)) : '';
  add(sign + (whole || (frac ? '' : '0')) + frac + exp);
}
for (let i = 0; i < 200; ++i) add(digits(1 + below(800), '0123456789') + 'e-' + String(below(1200)));
for (let i = 0; i < 200; ++i) add('0.' + '0'.repeat(below(400)) + digits(1 + below(60), '0123456789') + 'e' + String(below(700)));
for (let i = 0; i < 300; ++i) add('0x' + digits(1 + below(40), '0123456789abcdefABCDEF'));
for (let i = 0; i < 200; ++i) add('0o' + digits(1 + below(40), '01234567'));
for (let i = 0; i < 200; ++i) add('0b' + digits(1 + below(120), '01'));

process.stdout.write('[\n' + texts.map((t) => JSON.stringify([t, toBits(Number(t))])).join(',\n') + '\n]\n');
