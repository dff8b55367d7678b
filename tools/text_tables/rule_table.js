#!/usr/bin/env node
// Writes the table of rule matches as this ECMAScript engine's RegExp finds them:
// for each row the pattern, its flags, the subject and the start offset, and the
// UTF-16 spans of groups 0 to 7 (null for a group the match did not set).
// Patterns and subjects are stored as arrays of UTF-16 code units so that lone
// surrogates survive JSON.
//
//   node tools/text_tables/rule_table.js > tests/text/data/rule_spans.json

'use strict';

// [name, pattern, caseless, utf, subject, start]
const rows = [
  // White space: the ECMAScript set, and what is not in it.
  ['space ascii', String.raw`a\sb`, false, false, 'xa\tb a b', 0],
  ['space ideographic', String.raw`a\sb`, false, false, 'a\u3000b', 0],
  ['space nbsp', String.raw`a\s+b`, false, false, 'a\u00a0 \u2007b', 0],
  ['space bom', String.raw`\s`, false, false, 'x\ufeffy', 0],
  ['space line separators', String.raw`\s\s`, false, false, '..\u2028\u2029', 0],
  ['space narrow and math', String.raw`\s+`, false, false, 'a\u202f\u205f\u1680b', 0],
  ['space not zero width', String.raw`\s`, false, false, 'a\u200bb', 0],
  ['space not mongolian vowel separator', String.raw`\s`, false, false, 'a\u180eb', 0],
  ['space vertical tab form feed', String.raw`\s{2}`, false, false, 'a\u000b\u000cb', 0],
  ['space utf rule', String.raw`\s+`, false, true, '\ud83d\ude00\u3000\u2003x', 0],
  ['non space', String.raw`\S+`, false, false, '  ab\tcd', 0],
  ['non space utf', String.raw`\S+`, false, true, '  ab\u3000cd', 0],
  ['non space utf pair', String.raw`\S`, false, true, ' \ud83d\ude00', 0],
  ['space in class with comma', String.raw`[\s,]+`, false, false, 'a ,\u3000,b', 0],
  ['space in negated class', String.raw`[^\s]+`, false, false, '\u2028word\u00a0', 0],
  ['space in class with letters', String.raw`[a\s]+`, false, false, 'b a\ufeffa b', 0],
  ['escaped backslash then s', String.raw`\\s`, false, false, 'a\\sb', 0],
  ['space around word', String.raw`(?:^|\s)(cat)(?:\s|$)`, true, false, 'the CAT sat', 0],

  // The sets PCRE2 reads otherwise: U+0085 is no space, "." leaves all four line terminators.
  ['space nbsp and bom run', String.raw`\s+`, false, false, 'x\u00a0\ufeff\u000by', 0],
  ['space not next line', String.raw`\s`, false, false, 'a\u0085b c', 0],
  ['non space takes next line', String.raw`\S+`, false, false, ' \u0085x\u3000', 0],
  ['non space in class', String.raw`[\S,]+`, false, false, '  a,\u00a0b', 0],
  ['non space in negated class', String.raw`[^\S\n]+`, false, false, 'ab \t\u2003\n x', 0],
  ['non space alone in class', String.raw`[\S]+`, false, false, '\u00a0\ufeffab ', 0],
  ['non space in class utf pair', String.raw`[\S]`, false, true, ' \ud83d\ude00', 0],
  ['dot not carriage return', String.raw`a.c`, false, false, 'a\rc abc', 0],
  ['dot not line separators', String.raw`a.c`, false, false, 'a\u2028c a\u2029c a\u0085c', 0],
  ['dot run stops at carriage return', String.raw`.+`, false, true, 'ab\rcd', 0],
  ['empty class', String.raw`[]`, false, false, 'abc', 0],
  ['empty class in alternation', String.raw`x|[]`, false, false, 'yx', 0],
  ['negated empty class', String.raw`a[^]b`, false, false, 'a\nb', 0],
  ['negated empty class one unit', String.raw`^[^]$`, false, false, '\u2028', 0],
  ['posix name as text', String.raw`[[:alpha:]]+`, false, false, 'beta alpha:]] x', 0],
  ['bracket in class', String.raw`[a[]+`, false, false, 'b[a[', 0],

  // End of subject: "$" never matches before a final line feed.
  ['dollar end', String.raw`a$`, false, false, 'ba', 0],
  ['dollar before line feed', String.raw`a$`, false, false, 'a\n', 0],
  ['dollar empty', String.raw`^$`, false, false, '', 0],
  ['dollar after space run', String.raw`\s*$`, false, false, 'ok  \n', 0],
  ['dollar in class', String.raw`[$]`, false, false, 'cost $5', 0],
  ['escaped dollar', String.raw`\$(\d+)`, false, false, 'cost $15.', 0],
  ['dollar in alternation', String.raw`(?:\.|$)`, false, false, 'end', 0],
  ['dollar after class', String.raw`[a-z]+$`, false, true, 'caf\u00e9 ok', 0],

  // Classes.
  ['class range', String.raw`[a-f0-9]+`, false, false, 'xx0fA9beef', 0],
  ['class negated digits', String.raw`[^0-9]+`, false, false, '12ab34', 0],
  ['class escaped bracket', String.raw`[\]\[]+`, false, false, 'a[]]b', 0],
  ['class digit word', String.raw`(\d+)\s*(\w+)`, false, false, 'take 12 apples', 0],
  ['class word boundary', String.raw`\bdog\b`, false, false, 'hotdog dog', 0],
  ['class dot and star', String.raw`go.*?(left|right)`, false, false, 'go to the left or right', 0],
  ['class hyphen last', String.raw`[a-]+`, false, false, 'b-a-c', 0],
  ['class caret literal', String.raw`[x^]+`, false, false, 'a^x^', 0],
  ['class punctuation', '[.!?\u2026]', false, false, 'wait\u2026 now', 0],
  ['dot not line feed', String.raw`a.c`, false, false, 'a\nc abc', 0],
  ['quantifier range', String.raw`\d{2,3}`, false, false, '1 1234', 0],
  ['alternation unset group', String.raw`(a)|(b)`, false, false, 'xb', 0],
  ['optional unset group', String.raw`(x)?(y)`, false, false, 'y', 0],
  ['seven groups', String.raw`(a)(b)(c)(d)(e)(f)(g)`, false, false, '-abcdefg', 0],
  ['back reference', String.raw`(\w)\1`, false, false, 'abccd', 0],
  ['named group', String.raw`(?<verb>go|run) (?<dir>north|south)`, false, false, 'run south', 0],
  ['no match', String.raw`zebra`, false, false, 'horse', 0],
  ['empty pattern', '', false, false, 'abc', 1],

  // Lookarounds.
  ['lookbehind dollar amount', String.raw`(?<=\$)\d+`, false, false, 'pay $40 now', 0],
  ['negative lookbehind', String.raw`(?<!un)happy`, false, false, 'unhappy happy', 0],
  ['lookbehind alternatives', String.raw`(?<=mr|mrs)\.`, false, false, 'mrs. x', 0],
  ['lookbehind before start offset', String.raw`(?<=a)b`, false, false, 'ab', 1],
  ['lookbehind space', String.raw`(?<=\s)x`, false, false, 'ax\u3000x', 0],
  ['lookahead', String.raw`\w+(?=!)`, false, false, 'hey you!', 0],
  ['negative lookahead', String.raw`\b(?!the\b)\w+`, false, false, 'the dog', 0],
  ['lookbehind utf pair', '(?<=\ud83d\ude00)a', false, true,
   'a\ud83d\ude00a', 0],

  // Start offsets.
  ['start offset skips earlier match', String.raw`o`, false, false, 'foo', 2],
  ['caret with start offset', String.raw`^a`, false, false, 'aa', 1],
  ['start offset at end', String.raw`$`, false, false, 'ab', 2],
  ['word boundary at start offset', String.raw`\bb`, false, false, 'ab b', 1],

  // Caseless matching: ASCII without utf, Unicode case folding with utf.
  ['caseless ascii', String.raw`hello`, true, false, 'say HeLLo', 0],
  ['caseless class', String.raw`[a-c]+`, true, false, 'xABCa', 0],
  ['caseless back reference', String.raw`(ab)\1`, true, false, 'abAB', 0],
  ['case sensitive', String.raw`hello`, false, false, 'HELLO hello', 0],
  ['caseless utf latin', '\u00e9t\u00e9', true, true, '\u00c9T\u00c9', 0],
  ['caseless utf greek sigma', '\u03c3', true, true, '\u03a3\u03c2', 0],
  ['caseless utf final sigma', '\u03c2', true, true, '\u03a3', 0],
  ['caseless utf kelvin', 'k', true, true, '\u212a', 0],
  ['caseless utf cyrillic', '\u043f\u0440\u0438\u0432\u0435\u0442', true, true, '\u041f\u0420\u0418\u0412\u0415\u0422!', 0],
  ['caseless utf deseret pair', '\ud801\udc00', true, true, 'x\ud801\udc28', 0],
  ['caseless utf class range', '[\u00e0-\u00e5]+', true, true, 'x\u00c0\u00c5\u00e1', 0],
  ['caseless non utf ascii only', 'abc', true, false, 'ABC\u00c0', 0],

  // Surrogate pairs.
  ['utf dot takes a pair', String.raw`^.$`, false, true, '\ud83d\ude00', 0],
  ['non utf dot takes a unit', String.raw`^..$`, false, false, '\ud83d\ude00', 0],
  ['non utf single dot fails on pair', String.raw`^.$`, false, false, '\ud83d\ude00', 0],
  ['utf class with pair', '[\ud83d\ude00\ud83d\ude03]+', false, true, 'hi \ud83d\ude03\ud83d\ude00!', 0],
  ['utf negated class skips pair', String.raw`[^a]`, false, true, 'a\ud83d\ude00', 0],
  ['utf pair after text', String.raw`b(.)`, false, true, 'ab\ud83d\ude00c', 0],
  ['utf lone high surrogate as one unit', String.raw`a.b`, false, true, 'a\ud83db', 0],
  ['utf lone low surrogate', String.raw`.b`, false, true, '\ude00b', 0],
  ['utf lone surrogate at end', String.raw`.$`, false, true, 'xy\ud83d', 0],
  ['non utf lone surrogate raw', String.raw`a.b`, false, false, 'a\ud83db', 0],
  ['utf start after pair', String.raw`.`, false, true, '\ud83d\ude00z', 2],
  ['utf plus over pairs', String.raw`(.+)!`, false, true, '\ud83d\ude00\ud83d\ude03!', 0],
  ['utf word runs over ascii', String.raw`\w+`, false, true, '\ud83d\ude00abc', 0],
];

function units(text) {
  const out = [];
  for (let i = 0; i < text.length; ++i) out.push(text.charCodeAt(i));
  return out;
}

const table = rows.map(([name, pattern, caseless, utf, subject, start]) => {
  const re = new RegExp(pattern, 'gd' + (caseless ? 'i' : '') + (utf ? 'u' : ''));
  re.lastIndex = start;
  const m = re.exec(subject);
  const groups = [];
  if (m) {
    for (let g = 0; g < 8; ++g) groups.push(g < m.indices.length && m.indices[g] ? m.indices[g] : null);
  }
  return { name, pattern: units(pattern), caseless, utf, subject: units(subject), start, matched: !!m, groups };
});

process.stdout.write('[\n' + table.map((row) => '  ' + JSON.stringify(row)).join(',\n') + '\n]\n');
