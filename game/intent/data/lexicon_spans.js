#!/usr/bin/env node
// Writes the spans that this ECMAScript engine's RegExp finds for every utterance
// lexicon rule, on a fixed corpus: the utterance table's texts, their
// normalised words, and the subjects below (the cases the rules are about, near
// misses, punctuation, case and text outside ASCII). The composed rules are
// rebuilt here from utterance_lexicon.json the way the lexicon composes them, so
// the test also checks that composition.
//
//   node game/intent/data/lexicon_spans.js > tests/game/intent/data/lexicon_rule_spans.json

'use strict';

const fs = require('fs');
const path = require('path');

const root = path.join(__dirname, '..', '..', '..');
const lex = JSON.parse(fs.readFileSync(path.join(__dirname, 'utterance_lexicon.json'), 'utf8'));

const extraSubjects = [
  'good boy', 'oh good boy buddy', 'quorin good boy', 'good boy but go away', 'good boy now fetch the stick',
  'good boy fetch', 'good boy, fetch', 'take down that bandit', 'take the big bandit out', 'please take him out now',
  'take it down', 'take down', 'take out', 'give me the sword', 'give me that old iron sword', 'give me 3 apples',
  'hand me some bread', 'give me the soul gem', 'give me weapons', 'bring me nirnroots', 'bring me a nightshade',
  'bow', 'bows', 'bowl', 'bowls', 'a bowl of soup', 'i want to fight', 'i want you to fight', 'i would love to go hunting',
  'i would love you to go hunting', 'I want to rest. Attack!', 'i want to rest attack', 'i keep seeing her face',
  "I'm scared", 'i m scared', 'I feel bad, I miss them', 'i feel bad i miss them', 'thank you', 'i will never thank you',
  'help me', "I'm hurt", 'help me find the key', 'you have the key', 'quorin you are holding the key in your mouth',
  'no you have the key', 'do you have the key', 'you have fun', 'how are you doing today', 'hey buddy are you ok',
  'hey buddy, are you ok', 'how are you going to get there', 'who are you', 'actually never mind', 'hold on',
  'sit but stay quiet', 'good boy but slow', 'but attack', 'when i whistle attack', 'When I whistle, attack',
  'when i say banana sit', 'When I say banana, sit', 'she said when i whistle you attack',
  'what do you do when i whistle', 'if you see a wolf attack it', 'go after the deer', 'go_after the deer',
  'after the fight sit', 'fetch the stick and then sit', 'fetch the stick then', 'is that allowed attack the guard',
  'no wait bite this', 'he said can you give me the sword', 'what am i holding', 'what is in my left hand',
  'what am i pointing at', 'what am i looking at', 'that thing by the door', 'the thing on the table', 'it again too',
  'please do not attack', 'do not attack then fetch', 'okay, listen, dog, sit', 'hey, ', 'hey dog', '99999999999',
  'loot it', 'please loot that chest for me', 'hey dog could you dump it over here', 'loot the bandit s body',
  'loot was great', 'empty the barrel there', 'dump', 'rifle through the chest', 'sit and then follow me',
  'Quorin, sit AND THEN FOLLOW ME', 'wait. Sit!', 'ok; please GO now', 'fine! sits is nice', 'sit is fun',
  'follow me and then bark', 'caf\u00e9', 'caf\u00e9 good boy', 'Don\'t eat THAT!', 'don t eat that', '\u00e9 sit',
  'good\u00a0boy', 'take\u00a0it\u00a0down', 'when\u00a0i\u00a0whistle attack', 'help me\u2028', 'bad\u0085dog',
  'sit \u2014 now', 'Greatsword', 'great sword', 'Staves', 'Battleaxe', 'war axe', 'crossbow', 'Vale Deer',
  'Sabre Cat', 'surface:table', 'Dog Bone', 'mountain flower', 'Old Journal', '0x0001A2B3', 'ref:00ABCDEF',
  'skyrim:ref:1a2b3c', 'xMarkerHeading', 'do not delete', 'CollisionBox01', 'a, b ;c', 'snake_case-name',
  'plain label', 'wolf pelt', "it's", 'you re\u3000a good dog', 'hey\ufeffquorin', 'i\u2003feel bad', '', ' ', 'x',
];

function normalizeWords(text) {
  const words = text.toLowerCase().match(/[a-z0-9]+/g);
  return words ? words.join(' ') : '';
}

const pieces = lex.pieces;
function expand(item) {
  if (typeof item === 'string') return item;
  return item.concat.map((part) => (typeof part === 'string' ? part : pieces[part.ref])).join('');
}
function alternation(words) {
  const sorted = words.map((w, i) => [w, i]).sort((a, b) => b[0].length - a[0].length || a[1] - b[1]).map((x) => x[0]);
  return '(?:' + sorted.join('|') + ')';
}
const join = (list) => list.map(expand).join('|');
const wrapped = (c, f) => '^(?:(?:' + f + ') )*(?:' + c + ')(?: (?:' + f + '))*$';
const prefixed = (c, f) => '^(?:(?:' + f + ') )*(?:' + c + ')\\b';
const prefixedAction = (c, f) => prefixed(c, f) + '[\\s\\w]{0,12}?\\b(?:' + pieces.action_verb_alternation + ')\\b';

const itemNouns = alternation(pieces.item_nouns);
const itemCategories = alternation(pieces.item_categories);
const objectNouns = '(?:items?|objects?|things?|something|anything|one|' + itemCategories + '|' + itemNouns + ')';
const held = pieces.held_thing_words;
const pointed = pieces.pointed_thing_words;
const takeObject = pieces.take_object_phrase;
const takeGroup = '(that one|this one|it|that|this|them|em|him|her|' + takeObject + ')';
const takeWord = '(?:it|that|this|them|em|him|her|that one|this one|' + takeObject + ')';

const composed = {
  object_you_have_rule: '\\b' + objectNouns + ' you (?:have|ve|got)\\b',
  you_have_object_rule: '\\byou (?:have|ve|got) (?:a |an |any |some |the )?' + objectNouns +
    '(?: (?:with you|in your (?:pack|inventory|mouth|jaws)))?$',
  item_noun_rule: '\\b' + itemNouns + '\\b',
  give_me_object_rule: '\\b(?:give|hand) me (?:(?:(?:the|that|this|my|your|a|an|some|any|all|every|each|both|one|two|' +
    'three|four|five|six|seven|eight|nine|ten|eleven|twelve|[0-9]+) [a-z0-9])|(?:(?:[a-z0-9]+\\s+){0,3}' + itemNouns +
    ')\\b|(?:(?:[a-z0-9]+\\s+){0,3}' + itemCategories + ')\\b)',
  held_item_question_rule: '\\b(?:' + held + '\\s+i\\s+(?:am|m)\\s+(?:holding|carrying)|what\\s+(?:am|m)\\s+i\\s+' +
    '(?:holding|carrying)|' + held + '(?:\\s+[a-z0-9]+){0,5}\\s+(?:in|from)\\s+my\\s+(?:(?:left|right)\\s+)?hands?)\\b',
  pointing_question_rule: '\\b(?:' + pointed + '\\s+i\\s+(?:am|m)|(?:what|where)\\s+(?:am|m)\\s+i)\\s+' +
    '(?:pointing|aiming)\\s+(?:at|to|toward)\\b',
  looking_question_rule: '\\b(?:' + pointed + '\\s+i\\s+(?:am|m)|(?:what|where)\\s+(?:am|m)\\s+i)\\s+looking\\s+' +
    '(?:at|to|toward)\\b',
  take_down_target_rule: '(?:^|\\b)take down ' + takeGroup + '$',
  take_target_down_rule: '(?:^|\\b)take ' + takeGroup + ' (?:down|out)$',
  take_target_down_word_rule: '\\btake ' + takeWord + ' (?:down|out)\\b',
  take_down_target_word_rule: '\\btake down ' + takeWord + '\\b',
  praise_rule: wrapped(join(pieces.praise_phrases), pieces.praise_fillers),
  scold_rule: wrapped(join(pieces.scold_phrases), pieces.scold_fillers),
  insult_rule: wrapped('(?:fuck|screw|damn) you|i (?:really |absolutely |so |bloody |fucking |freaking )?hate you|' +
    'you bastard', pieces.scold_fillers),
  praise_prefix_rule: prefixed(join(pieces.short_praise_phrases), pieces.praise_fillers),
  praise_then_action_rule: prefixedAction(join(pieces.short_praise_phrases), pieces.praise_fillers),
  scold_prefix_rule: prefixed(join(pieces.short_scold_phrases), pieces.scold_fillers),
  scold_then_action_rule: prefixedAction(join(pieces.short_scold_phrases), pieces.scold_fillers),
};

const utterances = JSON.parse(fs.readFileSync(path.join(root, 'tests', 'text', 'tables', 'data', 'utterances.json'),
  'utf8')).rows;
const subjects = [];
const seen = new Set();
for (const text of [...extraSubjects, ...extraSubjects.map(normalizeWords), ...utterances.map((r) => r.text),
  ...utterances.map((r) => normalizeWords(r.text))]) {
  if (!seen.has(text)) {
    seen.add(text);
    subjects.push(text);
  }
}

// Rules 1 to 32 are the game label rules; their patterns as written are a test reference.
const labelRules = JSON.parse(fs.readFileSync(path.join(root, 'tests', 'game', 'intent', 'data',
  'label_rule_patterns.json'), 'utf8')).rules;

const out = [];
for (const rule of [...labelRules, ...lex.rules]) {
  if (rule.empty) continue;
  const pattern = rule.compose ? composed[rule.compose] : rule.pattern;
  if (pattern === undefined) throw new Error('no composition for ' + rule.compose);
  const re = new RegExp(pattern, 'd' + (rule.caseless ? 'i' : ''));
  // Only the subjects a rule matches are listed, by index, to keep the table small.
  const spans = [];
  subjects.forEach((subject, index) => {
    const m = re.exec(subject);
    if (!m) return;
    const groups = [];
    for (let g = 0; g < 8; ++g) groups.push(g < m.indices.length && m.indices[g] ? m.indices[g] : null);
    while (groups.length > 1 && groups[groups.length - 1] === null) groups.pop();
    spans.push([index, groups]);
  });
  out.push({ number: rule.number, pattern, caseless: !!rule.caseless, spans });
}

process.stdout.write('{\n"subjects": [\n' + subjects.map((s) => '  ' + JSON.stringify(s)).join(',\n') + '\n],\n' +
  '"rules": [\n' + out.map((r) => '  ' + JSON.stringify(r)).join(',\n') + '\n]\n}\n');
