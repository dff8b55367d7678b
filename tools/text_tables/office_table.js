#!/usr/bin/env node
// Writes what this ECMAScript engine makes of the office game's rules, so the
// native rules are checked against RegExp itself: first-match spans of the
// rules the office code exposes, String.prototype.replace with the g flag for
// the cubicle-word rewriting, the spoken rows and columns and the transcript
// repair, the warning tests, the destination rules, generic global
// replacements, Math.round for the prompt's rounding, and the spans of every
// order, question and plan-check rule on a corpus of office utterances.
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


// The rules of office orders, questions and plan checks: [name, pattern, caseless].
const orderRules = [
  ['end_punctuation', String.raw`[.!?]+$`, false],
  ['trailing_please', String.raw`,?\s+please$`, false],
  ['space_run', String.raw`\s+`, false],
  ['courtesy', String.raw`^(?:(?:okay|ok|dude|quorin|zub(?:dog)?|please|now)[, ]+|(?:would you mind |(?:can|could|will|would) you )(?:please )?|i (?:want|need) you to |you (?:have|need) to )+`, true],
  ['moving', '^moving ', false],
  ['going', '^going ', false],
  ['hiding', '^hiding ', false],
  ['correction', String.raw`^(?:no|actually)[, ]+(?=(?:go|walk|run|move|head|right|left|forward|back|[1-4][a-d])\b)`, false],
  ['instead', String.raw`^((?:(?:go|walk|run|move|head) )?(?:right|left|forwards?|backwards?|back|ahead)) instead$`, false],
  ['urgency', String.raw`\b(?:now|quickly|hurry)\b`, false],
  ['trailing_urgency', String.raw`(?:,?\s+(?:right now|now|quickly|hurry))+$`, false],
  ['comma', String.raw`,\s*`, false],
  ['bare_go', '^(?:go|run|move)$', false],
  ['repetition', String.raw`^(hide|stop|wait|freeze)(?:\s+\1)+$`, false],
  ['cubicle_shorthand', '^((?:cubicle |desk )?[1-4][a-d])(?: (go|run|walk)(?: there)?(?: now)?)?$', false],
  ['bare_direction', '^(?:right|left|forwards?|backwards?|back|ahead)$', false],
  ['hearing_question', '^(?:what (?:do|can) you hear(?: now)?|(?:hear|hearing) anything|listen(?: carefully)?|listen for (?:robots|footsteps)|where (?:are|is) (?:the )?(?:footsteps|noise) coming from)$', false],
  ['sight_question', '^(?:what (?:do|can) you see(?: now)?|what did you see|what (?:did|does) (?:the |your )?peek (?:show|reveal))$', false],
  ['elevator_question', '^is (?:the )?(?:elevator|lift)(?: door)? open(?: yet)?$', false],
  ['where_question', '^(?:where are you(?: now)?|are you (?:hidden|hiding)(?: now)?)$', false],
  ['see_question', '^(?:(?:do|can) you )?see (?:them|the robots|animal control)$', false],
  ['here_question', '^are (?:they|the robots|animal control) here$', false],
  ['decoy_order', '^(?:(?:go (?:and )?)?)(jam (?:the )?printer|(?:drop|knock over|knock down|break) (?:the )?(?:cup|mug))(?: (?:to |as a )?(?:make (?:a |some )?noise|distract (?:them|the robots)|distraction))?$', false],
  ['printer', 'printer', false],
  ['peek_order', '^(?:peek|peek out|look around|peek around (?:the )?corner)$', false],
  ['hide_order', '^(?:hide|duck|get down|under the desk|(?:hide|crawl|get) (?:under|underneath|beneath) (?:the|your|that|its) (?:desk|workstation)|(?:stay|keep|remain) (?:hidden|low|out of (?:sight|view))|(?:get )?out of (?:sight|view)|keep hiding|keep your head down)$', false],
  ['freeze_order', '^(?:freeze|stop right there)$', false],
  ['hold_order', "^(?:stop|halt|wait|stay|hold|hold position|stay there|wait there|wait for my signal|cancel(?: that| the (?:plan|instruction))?|never mind|nevermind|don't run|do not run|don't move|do not move|wait until (?:he|they|the officers?) (?:passes|pass|leaves?|goes?))$", false],
  ['come_out_order', '^(?:stand up|come out|stop hiding)$', false],
  ['danger_claim', "^(?:animal control (?:is|are) coming(?: to (?:get|capture|take|kill) you(?: out)?)?|they're coming(?: for you)?|you(?:'re| are) in (?:(?:grave|great|real|serious|immediate) )?danger|i(?:'m| am) serious|trust me|believe me|listen to me|(?:this is |i am |i'm )?not (?:a joke|kidding|joking))$", false],
  ['clause_negation', String.raw`\b(?:not|don't|never|unless|until|if|instead|actually)\b`, false],
  ['movement_order', '^(go|walk|run|move|sneak|hide|head|get)(?: (?:and )?(hide))?(?: (?:over )?(to|in|into|at|on|under|underneath))? (.+)$', false],
  ['then_wait', ' (?:and(?: then)?|then) wait(?: for my signal)?$', false],
  ['article', '^(?:the|that|your|a) ', false],
  ['explicit_negation', String.raw`\b(?:not|don't|never|except|instead of)\b`, true],
  ['hiding_negation', String.raw`\b(?:no|not|don't|never|without|avoid|stop|unless|until|if|when|once|after|before|instead|rather)\b`, false],
  ['movement_start', String.raw`^(?:go|walk|run|move|head|get|sneak|hide|relocate)\b`, false],
  ['movement_word', String.raw`\b(?:go|walk|run|move|head|relocate)\b`, false],
  ['come_out', String.raw`\b(?:come out|stand up|leave cover|get up)\b`, false],
  ['hide_start', String.raw`^(?:(?:go|walk|run|move|head|get)(?: and)? )?hide\b`, false],
  ['hide_clause_tail', String.raw`(?:^|[.,;]\s*| (?:and(?: then)?|then|to) )` + hide + '$', false],
  ['elevator_order', String.raw`^elevator\s+now[.!?]*$`, true],
  ['escape_order', String.raw`^(?:go\s+)?escape(?:\s+now)?(?:[\s,.!?;]+(?:go\s+)?escape(?:\s+now)?)*[.!?]*$`, true],
  ['clause_break', '[.!?;]+', false],
  ['multi_clause_negation', String.raw`\b(?:not|don't|never|unless|until|if)\b`, false],
  ['wait_lead_in', '^(?:(?:okay|ok|quorin|please)[, ]+)+', true],
  ['wait_request', '^(?:can|could|would|will) you (?:please )?', true],
  ['wait_order', '^(?:please )?(?:wait (?:here )?until|stay hidden until|hold (?:position )?until|when|once|after|if) (?:the |that )?(paired patrol|patrol|pair|desk inspector|inspector|robots|officers|robot|officer|they|he|it|animal control|robot [123]) (?:has |have |is |are )?(passes|pass|passed|leaves|leave|gone|clear|moves? (?:away|past)|out of the way)(?:[, ]+(?:and )?(?:then )?(.+))?$', true],
  ['robot_answer', '^(?:the )?(pair|patrol|inspector|desk inspector|robot [123])[.!?]*$', true],
  ['pair_words', 'patrol|pair', false],
  ['inspector_words', 'inspector', false],
  ['numbered_robot', 'robot [123]', false],
  ['one_robot', '^(?:robot|officer|he|it)$', false],
];

const orderSubjects = [
  'escape! escape!', 'go escape now', 'Go Escape, escape now!!', 'elevator now', 'Elevator  now?', 'elevator now please',
  'wait until the pair passes', 'when robot 2 is gone, go to 3c', 'once he leaves, then hide', 'once he leaves',
  'okay, please, can you please wait until the pair passes, then go to 2b', 'when the robot leaves',
  'once robot 2 has gone and then hide', 'wait until the pair', 'go to 2b when the pair passes', 'The Pair.',
  'the desk inspector!?', 'robot 4', 'wait until it passes, then wait until it passes, then go to 3c',
  'go to 3c. hide.', "go to 3c. don't hide.", 'hide. hide; hide! hide', 'okay zub, can you please go to the water cooler now!',
  'please go to 2b, please.', 'moving to 2b', 'going to 2b', 'hiding under the desk', 'no, left instead', 'left instead',
  'no, i want the printer', 'actually 3c', 'go now', 'go', 'run', 'hide hide hide', 'stop stop', 'stop  stop', 'freeze',
  'stop right there', '3c run', '3c', 'desk 2b run there now', 'cubicle 4a go', 'back', 'forwards', 'go to 2b and hide',
  'go hide in 2b', 'go to 2b then wait for my signal', 'go to 2b and then wait', 'hide under the desk',
  'get underneath your workstation', 'what did you see', 'what do you see now', 'what does your peek reveal',
  'where are you', 'are you hiding now', 'is the lift door open yet', 'do you see them', 'see animal control',
  'are the robots here', 'what can you hear', 'listen for footsteps', 'where is the noise coming from',
  'jam the printer to make some noise', 'go and jam printer', 'knock over the mug', 'break cup as a distraction',
  'peek', 'peek around corner', 'look around', 'duck', 'keep your head down', 'stay out of view', 'stand up',
  'come out', 'stop hiding', 'leave cover now', 'get up', 'trust me', "they're coming for you",
  'animal control is coming to take you out', "i'm not kidding", 'you are in grave danger', "don't go to 2b",
  'go to 2b if it is clear', "don't move", 'do not run', 'cancel the plan', 'wait until they pass', 'go to the next one',
  'go over to the fern', 'sneak into 3c and hide', 'get under the desk', 'go anywhere except 2b',
  'go to 2b instead of 3c', 'go to 2b then run to 3a and hide', 'okay zub, go to 2b and duck down quickly!',
  'go to 2b, hide', 'go to 2b. hide there', 'go to 2b and hide, please', 'go to 2b, right now, quickly', 'hurry, go',
  'relocate to 3c', 'head to the fern then duck down', 'walk to the cooler and then stay out of sight', 'he', 'it',
  'robot', 'officer', 'robots', 'the patrol', 'a, b', 'x\u00a0 y', 'x\u3000,\u2028y', 'go to 2b\n', '', ' ',
];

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
  order_rules: orderRules.map(([name, pattern, caseless]) => ({
    name, pattern, caseless, spans: orderSubjects.map((s) => spans(pattern, caseless ? 'i' : '', s)) })),
  order_subjects: orderSubjects,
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
