#!/usr/bin/env node
// Writes what this ECMAScript engine makes of the office game's rules, so the
// native rules are checked against RegExp itself: first-match spans of the
// rules the office code exposes, String.prototype.replace with the g flag for
// the cubicle-word rewriting, the spoken rows and columns and the transcript
// repair, the warning tests, the destination rules, generic global
// replacements, and Math.round for the prompt's rounding.
//
//   node tools/text_tables/office_table.js > tests/game/office/data/office_rules.json

'use strict';

const hide = '(?:hide(?: there)?(?: (?:under|underneath|beneath) (?:the|a|your|its|that) (?:desk|workstation))?|' +
  'hiding|duck(?: down)?|get down|(?:stay|keep|remain) (?:hidden|low|out of (?:sight|view))|(?:get )?out of ' +
  '(?:sight|view)|keep your head down|get (?:under|underneath|beneath) (?:the|a|your|its|that) (?:desk|workstation))';

const rules = {
  cubicle_reference: [String.raw`\b(?:row\s+)?(one|two|three|four|[1-4])[\s-]*(?:[.,]\s*)?(?:(?:and\s+)?(?:cubicle|desk|column)\s+)?(alpha|bravo|charlie|delta|bee|see|sea|dee|ay|[a-d])\b`, ''],
  cubicle_code: [String.raw`\b[1-4][a-d]\b`, ''],
  office_hide_tail: [' (?:and(?: then)?|then|to) ' + hide + '$', ''],
};

const notClaim = new RegExp(String.raw`^(?:what|who) (?:is|are) animal control\b|\b(?:if|imagine|pretend)\b|\b(?:not|no|isn't|aren't|isnt|arent)\s+(?:in\s+)?(?:any\s+)?(?:danger|coming|here)|\b(?:not|isn't|isnt)\s+animal control\b`);
const claim = new RegExp(String.raw`\banimal control\b|\bdanger\b|\b(?:they're|they are) coming\b|\b(?:you're|you are) (?:in danger|not safe)\b|\b(?:kill you|put you down|putting you down|coming for you|coming to (?:get|take|capture) you)\b`);
const insistence = new RegExp(String.raw`\b(?:i'm serious|i am serious|trust me|believe me|not (?:a joke|kidding|joking)|need to listen|listen to me)\b`);

function isClaim(text, insist) {
  const t = text.toLowerCase().replace(/\u2019/g, "'");
  if (notClaim.test(t)) return false;
  if (claim.test(t)) return true;
  return insist && insistence.test(t);
}

const rowWords = { one: '1', two: '2', three: '3', four: '4' };
const columnWords = { ay: 'a', alpha: 'a', bee: 'b', bravo: 'b', see: 'c', sea: 'c', charlie: 'c', dee: 'd', delta: 'd' };
const cubicleReference = new RegExp(rules.cubicle_reference[0], 'g');
function normalize(text) {
  return text.toLowerCase().replace(cubicleReference, (m, row, column) =>
    (row.length === 1 ? row : rowWords[row]) + (column.length === 1 ? column : columnWords[column]));
}
function codes(text) {
  const out = [];
  for (const m of normalize(text).matchAll(/\b[1-4][a-d]\b/g)) {
    const code = m[0].toUpperCase();
    if (!out.includes(code)) out.push(code);
  }
  return out;
}

const spokenRows = (t) => t.replace(/\b(one|two|three|four)\b/g, (m, w) => ({ one: '1', two: '2', three: '3', four: '4' })[w]);
const spokenColumns = (t) => t.replace(/\b(bee|see|dee)\b/g, (m, w) => ({ bee: 'b', see: 'c', dee: 'd' })[w]);

const before = String.raw`(^|[,.!?;]\s*|\b(?:go|walk|run|move|head|hide|to|into|at|cubicle|desk)\s+)`;
const after = String.raw`\b(?=\s*(?:$|[,.!?;]|(?:and|then|now|please|quickly|hurry)\b))`;
const repairs = [
  [new RegExp(String.raw`\b(?:f(?:or|ur)\s+c|foresee|forc(?:[\u00e9\u00c9]|e\u0301)e)\b`, 'gi'), () => '4 C'],
  [/\b(?:furby|furbie)\b/gi, () => '4 B'],
  [/\bthree(?:\s+|-)+dee\b/gi, () => '3 D'],
  [new RegExp(before + String.raw`(?:dubai|two\s+eight)` + after, 'gi'), (m, g1) => g1 + '2 A'],
  [new RegExp(before + String.raw`to\s+(be|b|see|a|eh|ay|way)` + after, 'gi'),
    (m, g1, g2) => g1 + ({ b: 'Two B', be: 'Two B', see: '2 C' }[g2.toLowerCase()] || '2 A')],
  [new RegExp(before + String.raw`(?:to\s+)?do\s+a` + after, 'gi'), (m, g1) => g1 + '2 A'],
];
function repair(text) {
  let t = text;
  for (const [re, make] of repairs) t = t.replace(re, make);
  return t === text ? null : t;
}

const aliases = ['desk', 'red balloon', 'red cubicle', 'balloon', 'red balloon cubicle', 'printer', 'copy room', 'fern',
  'plant', 'fern cubicle', 'water cooler', 'cooler', 'yellow desk', 'yellow cubicle', 'filing cabinets', 'archives',
  'archive', 'service lift', 'lift', 'elevator'];
const aliasKeys = ['desk', 'balloon', 'balloon', 'balloon', 'balloon', 'printer', 'printer', 'fern', 'fern', 'fern',
  'cooler', 'cooler', 'yellow', 'yellow', 'archive', 'archive', 'archive', 'lift', 'lift', 'lift'];
const grid = [['desk', '', '', 'balloon'], ['fern', '', '', 'printer'], ['cooler', '', '', 'yellow'],
  ['archive', '', '', 'lift']];
const directions = [
  /^(?:next(?: one| cubicle| desk)?|adjacent (?:cubicle|desk)|neighbou?ring (?:cubicle|desk)|(?:one|cubicle|desk) (?:next (?:door|to you)|beside you))$/,
  /^(?:(?:one|cubicle|desk) )?(?:across|opposite)(?: from (?:you|it))?$/,
  /^(?:(?:one|cubicle|desk) )?(?:farthest|furthest)(?: away)?(?: one| cubicle| desk)?$/,
  /^(?:nearest|closest)(?: one| cubicle| desk)?$/,
  /^(?:(?:one|cubicle|desk) )?(?:behind you|back|backwards?)$/,
  /^(?:(?:one|cubicle|desk) )?(?:ahead|forwards?|straight ahead|in front of you)$/,
  /^(?:(?:one|cubicle|desk) )?(?:on |to )?(?:your |the )?(left|right)$/,
];
// The cubicle a phrase names and whether it names a direction, before any direction is resolved.
function destination(phrase) {
  const i = aliases.indexOf(phrase);
  let id = i >= 0 ? aliasKeys[i] : null;
  const c = spokenColumns(spokenRows(phrase));
  const a = /^(?:row )?([1-4]) ?(?:cubicle |desk |column )?([a-d])$/.exec(c) || /^(?:cubicle |desk )?([1-4]) ?([a-d])$/.exec(c);
  const b = /^(?:cubicle |desk )?([a-d]) ?(?:row )?([1-4])$/.exec(c);
  if (a || b) {
    const row = Number(a ? a[1] : b[2]);
    const col = 'abcd'.indexOf(a ? a[2] : b[1]);
    const key = grid[row - 1][col];
    id = key || 'cell-' + row + 'ABCD'[col];
  }
  const direction = directions.some((re) => re.test(phrase)) || phrase === 'now' || phrase === 'on';
  return { id, direction };
}

const subjects = [
  'Go to Row Three, Charlie now', 'three dee', '4 ay', '2-b', 'row 1 column d', 'one see', 'b4', '1 e', 'networkbee',
  '4 a minute', 'try 3c, then 3 c, then two bravo', '23c', 'no cubicle here at all', 'two and desk c', 'row four. delta',
  'three, cubicle alpha', 'ONE BEE', 'row  two\u00a0sea', 'four-- c', '1c2d 3a', 'four\u3000d', 'go to 2 b and hide',
  'go to 2b and hide under the desk', 'hide and go to 2b', 'go to 2b and Hide', 'head to the fern then duck down',
  'go to 3c to get under the desk', 'walk to the cooler and then stay out of sight', 'go to 4a then keep your head down',
  'go to 4a then keep your head down\n', 'go to 1b and hiding', 'run to 2c and remain low', 'go to 1a and hide there',
  'go to three bee', 'someone', 'beehive', 'Three', 'one two three four', 'bee see dee', 'go to foresee',
  'Go to Furby please', 'three - dee', 'go to be', 'go to see now', 'to a', 'go to be quiet', 'head to dubai and hide',
  'go two eight.', 'go do a', 'go to do a', 'go to for c', 'FUR  C', 'forc\u00e9e', 'FORC\u00c9E', 'force\u0301e',
  'Furbie, then to way!', 'go to eh, hurry', 'desk to ay then', 'hide to b', 'into dubai ; then', 'at to see please',
  'go to   be', 'go\tto see', 'walk to b quickly', 'cubicle do a', 'dubai', 'two eight', 'go to be.', 'go to a4',
  'Animal Control is coming', 'what is animal control', 'imagine animal control came', 'you are not in danger',
  'They\u2019re coming for you', "They're coming for you", 'Trust me', 'trust me, really', 'believe me',
  'you are in danger', 'you\'re not safe', 'they will kill you', 'is not animal control', 'danger zone',
  'endangered', 'Listen to me', 'not kidding', 'i am serious', 'who are animal control', 'if they come', 'aren\'t coming',
  'they are coming', 'they are coming to capture you', 'not here', 'Animal\u00a0Control', 'animal\u2003control',
  'no danger', 'ANIMAL CONTROL!', '',
];

const destinationPhrases = [
  'water cooler', 'the water cooler', 'cooler please', 'elevator', 'lift', 'service lift', 'copy room', '2b', '2 b',
  'desk 2b', 'cubicle 2 b', 'row two column bee', 'two bee', 'b2', 'b 2', 'b row 2', '1a', 'row 2 cubicle b', 'row 2 b',
  'cubicle row 2 b', 'one', 'one next door', 'a4', 'ay four', 'left', 'to your left', 'one on the left',
  'one to the right', 'back', 'backwards', 'behind you', 'forward', 'straight ahead', 'in front of you', 'next',
  'next one', 'adjacent desk', 'neighboring cubicle', 'neighbouring cubicle', 'cubicle next to you', 'on', 'now',
  'across', 'one opposite from it', 'furthest away desk', 'farthest', 'closest one', 'nearest cubicle', 'desk beside you',
  '4d', 'row 4 column d', 'five a', '5a', 'red balloon cubicle', 'plant', 'archives', 'yellow desk', 'desk', 'red cubicle',
  'filing cabinets', 'left\n', 'row 3 see', 'three see', 'row three desk dee', 'cubicle c 3', 'c row 3', 'the left',
  'on your right', '', 'ahead now',
];

const globals = [
  // [name, pattern, flags, subject, replacement]
  ['digits', String.raw`\d+`, '', 'a1b22c', '#'],
  ['no match', String.raw`\d+`, '', 'none', '#'],
  ['empty text', String.raw`\d+`, '', '', '#'],
  ['empty matches', 'x*', '', 'ab', '-'],
  ['empty and full matches', 'x*', '', 'axb', '-'],
  ['empty pattern on empty text', 'x*', '', '', '-'],
  ['space runs', String.raw`\s+`, '', 'go  to\t2b ', ' '],
  ['space runs outside ascii', String.raw`\s+`, '', '\u3000go\u00a0\u2028to\ufeff', ' '],
  ['anchored start', '^a', '', 'aaa', 'b'],
  ['word boundary before offset', String.raw`\bb`, '', 'ab b', 'X'],
  ['look-behind across matches', String.raw`(?<=a)a`, '', 'aaaa', 'b'],
  ['end anchor', 'a$', '', 'aa\naa', 'b'],
  ['caseless', 'dee', 'i', 'DEE dee Dee', 'd'],
  ['optional empty', 'a?', '', 'bab', '.'],
];
const tables = [
  // [name, pattern, subject, table]
  ['rows', String.raw`\b(one|two|three|four)\b`, 'go to three bee, one four', rowWords],
  ['columns', String.raw`\b(bee|see|dee)\b`, 'bee see dee beehive sees', { bee: 'b', see: 'c', dee: 'd' }],
  ['optional capture', String.raw`\b(ab)?c`, 'c abc', { '': '<none>', ab: '<ab>' }],
];

const rounding = [0, 0.05, 0.15, 0.25, 0.35, 0.45, 1.45, 2.25, -2.25, -0.05, -0.04, 3.14159, 4.5, -4.5, 0.49999999999999994,
  1e21, -1e-7, 123456.75, 2.675, 1.005, 9.95, -9.95, 0.3, -0.3, 7, 1e300, -1e300, 4503599627370495.5];

function spans(pattern, flags, subject) {
  const m = new RegExp(pattern, 'd' + flags).exec(subject);
  if (!m) return null;
  const groups = [];
  for (let g = 0; g < m.indices.length; ++g) groups.push(m.indices[g] ? m.indices[g] : null);
  return groups;
}

const out = {
  subjects,
  rules: Object.entries(rules).map(([name, [pattern, flags]]) => ({
    name, pattern, spans: subjects.map((s) => spans(pattern, flags, s)) })),
  normalize: subjects.map(normalize),
  codes: subjects.map(codes),
  rows: subjects.map(spokenRows),
  columns: subjects.map(spokenColumns),
  repair: subjects.map(repair),
  claims: subjects.map((s) => [isClaim(s, false), isClaim(s, true)]),
  destinations: destinationPhrases.map((p) => [p, destination(p)]),
  globals: globals.map(([name, pattern, flags, subject, replacement]) =>
    [name, pattern, flags, subject, replacement, subject.replace(new RegExp(pattern, 'g' + flags), () => replacement)]),
  tables: tables.map(([name, pattern, subject, table]) =>
    [name, pattern, subject, table, subject.replace(new RegExp(pattern, 'g'), (m, g1) => table[g1 === undefined ? '' : g1])]),
  rounding: rounding.map((x) => [x, Math.round(x * 10) / 10, Math.round(x)]),
};

const lines = ['{'];
const keys = Object.keys(out);
keys.forEach((key, i) => {
  const value = out[key];
  const end = i + 1 < keys.length ? ',' : '';
  lines.push(JSON.stringify(key) + ': [');
  value.forEach((row, j) => lines.push('  ' + JSON.stringify(row) + (j + 1 < value.length ? ',' : '')));
  lines.push(']' + end);
});
lines.push('}');
process.stdout.write(lines.join('\n') + '\n');
