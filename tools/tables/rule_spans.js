#!/usr/bin/env node
// Writes the spans that this ECMAScript engine's RegExp finds for every rule of
// the built-in word tables on a fixed corpus of subjects: the utterance table's
// texts, their normalised words, and the subjects listed below. The rules are
// rebuilt here from text/tables/*.json with the same shapes the table module
// uses, so the test also checks how the C++ side assembles them. Rules written
// in PCRE2 syntax are rewritten to ECMAScript (\x{..} to \u...., \z to $).
//
//   node tools/tables/rule_spans.js > tests/text/tables/data/table_rule_spans.json

'use strict';

const fs = require('fs');
const path = require('path');

const root = path.join(__dirname, '..', '..');
const tableFiles = ['prompt_texts', 'command_vocabulary', 'praise_vocabulary', 'exclusion_vocabulary',
  'personality_tables'];

// Subjects beyond the utterance table: the cases each rule is about, near misses,
// raw text with punctuation and case, and text outside ASCII.
const extraSubjects = [
  'take the big red ball out', 'take out the trash', 'take down that big wolf', 'take it down',
  'quorin sit', 'dog fall back', 'the dog sat', 'fetch the bone', 'okay hunt down the wolf', 'hunt down',
  'i would not', 'not', 'knot', 'i would rather not', 'you can not', 'i cannot',
  'can you sit', 'you can sit', 'do you remember', 'he said attack', 'i recalled it',
  'actually never mind', 'nevermind', 'on second thought', 'changed my mind', 'wait no', 'however',
  'when i say go attack', 'when you hear me yell now', 'after i whistle', 'once i give you the signal',
  'when i fire the cannon', 'when i fire two arrows at it', 'whenever i shoot my bolts', 'when i throw the rock',
  'as soon as i pick up the key', 'on my command', 'on my  whistle', 'unless i say so',
  'good boy', 'oh good boy quorin', 'you re so amazing', 'good boy now fetch', 'aww good dog', 'awwwww good dog',
  'you re a good dog', 'youre the best', 'you were a star', 'this is just flawless', 'i m so proud of you',
  'im proud of you', 'proud of you', 'thata boy', 'that s my good girl', 'well done now sit', 'good job then heel',
  'bad dog', 'bad dog go away', 'bad dog sic him', 'oh i really hate you dog', 'you bad dog you', 'i fucking hate you',
  'damn you', 'you bastard', 'no biting quorin please', 'no biting the postman', 'hey no barking now',
  'no quorin stop', 'no quorinx', 'stop stealing', 'dont snatching', 'will you stop stealing',
  'you re a very naughty pup', 'what a horrible mutt', 'that was not ok', 'terrible work', 'flea ridden cur',
  'you are out of line', 'youre a disgrace', 'you stupid thing', 'you naughty girl', 'you halfwit',
  'disappointed in you', 'you should be ashamed', 'stop being naughty', 'that s not allowed',
  'what were you thinking', 'how could you',
  '"good boy"', "'bad dog'", '\u201cquoted\u201d', '\u2018single\u2019', 'no quote',
  'Good boy! Sit.', 'GOOD BOY. SIT', 'Good boy! Now sit.', 'Good boy, fetch is fun', 'Good boy; please stay',
  'ok, go means go', 'well. fetch seems hard', '?run', 'x! sit ',
  'get me out', 'help me', 'help me please', 'help me now quorin', 'help me with this', 'save me', 'im hurt', 'i m dying',
  'hey, quorin, good boy', 'okay listen dog good boy', 'come on boy sit', 'look, puppy', '',
  'fun', 'good time', 'rough night out', 'trouble', 'are you', 'maybe', 'whether or not', 'whatever',
  'i don t think you can', 'not sure about you', 'i doubt it',
  'mm hmm', 'mm hmm good boy', 'uh huh', 'got it', 'ok if you say so', 'all right if you say so',
  'how are you', 'how are you holding up these days', 'how you doing', 'you alright', 'are you ok now',
  'who are you', 'whats your name really', 'what s your name exactly',
  'you ve got the key with you', 'you are carrying a sword in your pack', 'you hold it', 'you got it on you',
  'the key', 'an apple', 'some', 'to wait', 'been there', 'no one', 'nothing',
  'can you drop it', 'and then give it', 'then drop', 'i really really want to run', 'i wanna play',
  'i d love to eat', 'i feel really like dancing', 'i m in the mood to chase', 'i am going to take it',
  'im going to go', 'ill kill it', 'let me handle it', 'watch me jump', 'don t guard me', 'never ever keep watch',
  'no need to protect me', 'dont worry just cover', 'take down', 'is that allowed', 'this allowed',
  'no wait', 'is this it', 'i invoke the bornless one', 'i invoke bornless ones', 'i banish you to darkness',
  'follow suit', 'follow up', 'follow your nose', 'dig in his heels', 'well heeled', 'well-heeled',
  'drop dead', 'drop the act', 'drop by', 'drop a hint', 'get a grip', 'get over yourself', 'get lost',
  'take the l', 'take the lead', 'take it or leave it', 'take five', 'take sides', 'take heart',
  'guard your tongue', 'bark is worse', 'barking up the tree', 'barking mad', 'kill time', 'kill it with fire',
  'pick a fight', 'fight tooth and nail', 'cut to the chase', 'chase your tail', 'bite the bullet', 'bite me',
  'bite off more', 'on the hunt', 'witch hunt', 'witch-hunt', 'sneak a peek', 'smell a rat', 'smells fishy',
  'go to town', 'go bananas', 'go for broke', 'track record', 'lost track', 'off track', 'sitting duck',
  'sit with it', 'come what may', 'stay frosty', 'stay your hand', 'wait for it',
  'i keep seeing her face', 'i keep hearing the screams of them', 'can t stop thinking about it',
  'couldnt stop remembering', 'i feel guilty', 'i regret it', 'i shouldnt have', 'i should ve listened',
  'that one s on me', 'this was on me', 'i think i m a coward', 'i feel like such a coward', 'i m terrified',
  'it still hurts', 'i still ache', 'i feel empty', 'i miss you', 'i dont want to lose you',
  'her face still haunts me', 'his face keeps coming back', 'haunts me', 'it wont leave me',
  'you re not real', 'you are a program', 'you are a video game character', 'i m turning the game off',
  'the world s off', 'you ll disappear', 'delete quorin', 'set down the dog', 'everything went dark',
  'you re in the void', 'thank you', 'thanks for that', 'thanks so much', 'i appreciate it', 'appreciate you',
  'i m grateful', 'i owe you', 'couldn t have done it', 'you saved my life', 'you saved me from them',
  'i owe you big time', 'i d be dead without you', 'without you i would have died', 'you had my back',
  'you kept me safe', 'couldn t have survived without you', 'i m glad you re here', 'glad to have you',
  'i am glad we met', 'i trust you', 'i trust you to fetch it', 'i care about you', 'i love you',
  'i feel safe with you', 'i m lucky to have you', 'i am happy you re here', 'you mean a lot to me',
  'you really matter so much to me', 'best friend', 'you re my pack', 'goodbye', 'good bye', 'farewell',
  'this might be goodbye', 'this is the last', 'if i don t make it', 'in case i do not come back',
  'we might not see each other', 'i might not make it', 'this may be the last time',
  'i will never thank you', 'i don t trust you', 'not gonna save', 'no longer need you', 'not glad',
  'hardly grateful', 'isn t happy', 'you didn t save me', 'you never came', 'you barely helped',
  'you almost got me', 'you nearly killed me', 'no thanks', 'no thanks at all',
  'Last night he left', 'she was left behind', 'he was left of the door', 'after the storm', 'Yesterday',
  'that morning', 'has escalated', 'the time she ran', 'once, they', 'when the player struck',
  'have been betrayed', 'was dragged', '"four"', '"abc"', "'eight ch'", "'seven c'", "it's fine",
  "don't", "we'll go", "the boy's toy", 'I met Harold', 'Harold waved.', 'It rained. Harold waved.',
  'It rained.  Harold waved.', 'Jo and Al', 'we saw Marta!', 'Current traits', 'CURRENT PERSONALITY',
  'fireAversion :', 'fireAversion', 'state:', 'personality\u3000:', 'playerattachment:',
  'caf\u00e9 good boy', '\u00e9 sit', 'sit \u2014 now', 'take\u00a0it out', 'quorin\u3000sit', 'on\u2003my command',
  'when\u00a0i\u00a0whistle', 'loot is there', 'go_after it', 'go after it', 'after', 'code word', 'and then',
  'before', 'and', 'use it', 'quaff', 'if', 'while', 'until now',
  'sit\rnow', 'good\u2028boy', 'fetch\u2029it', 'stay\u0085here', 'good\u00a0boy', 'sit\ufeffnow', 'bad\u0085dog',
];

function load(name) {
  return JSON.parse(fs.readFileSync(path.join(root, 'text', 'tables', name + '.json'), 'utf8')).tables;
}

function normalizeWords(text) {
  const lower = text.toLowerCase();
  const words = lower.match(/[a-z0-9]+/g);
  return words ? words.join(' ') : '';
}

// PCRE2 escapes that ECMAScript writes otherwise.
function fromPcre(pattern) {
  return pattern
    .replace(/\\x\{([0-9a-fA-F]+)\}/g, (_, hex) => '\\u' + hex.padStart(4, '0'))
    .replace(/\\z/g, '$');
}

const texts = new Map();
function piece(item) {
  if (typeof item === 'string') return item;
  return item.concat.map((part) => (typeof part === 'string' ? part : texts.get(part.ref))).join('');
}

const shapes = {
  sentence: (core, fillers) => '^(?:(?:' + fillers + ') )*(?:' + core + ')(?: (?:' + fillers + '))*$',
  lead: (core, fillers) => '^(?:(?:' + fillers + ') )*(?:' + core + ')\\b',
  lead_command: (core, fillers) =>
    '^(?:(?:' + fillers + ') )*(?:' + core + ')\\b[\\s\\w]{0,12}?\\b(?:kill|attack|fight|hunt|slay|chase|sic|' +
    'fetch|bring|get|grab|take|find|track|follow|wait|stay|come|eat|drink|quaff|consume|drop|sit|heel|guard|' +
    'leave|pick|give|hand|use|activate|lead|show|go|retrieve|catch|carry|sniff|search)\\b',
};

const rules = [];
function addRule(name, pattern, caseless, dialect, noCapture) {
  rules.push({ name, pattern, caseless, dialect, noCapture: !!noCapture,
    source: dialect === 'pcre' ? fromPcre(pattern) : pattern });
}

for (const file of tableFiles) {
  for (const t of load(file)) {
    switch (t.kind) {
      case 'alternation': texts.set(t.name, t.alternatives.map(piece).join('|')); break;
      case 'text': texts.set(t.name, t.text); break;
      case 'rule': addRule(t.name, t.pattern, !!t.caseless, t.dialect || 'js', t.no_capture); break;
      case 'composite_rule': {
        const core = t.core ? texts.get(t.core) : t.core_alternatives.join('|');
        addRule(t.name, shapes[t.shape](core, texts.get(t.fillers)), false, 'js');
        break;
      }
      case 'rule_array': t.patterns.forEach((p, i) => addRule(`${t.name}[${i}]`, p, !!t.caseless, 'js')); break;
      case 'cue_rules':
      case 'disclosure_rules': t.entries.forEach((e, i) => addRule(`${t.name}[${i}]`, e.pattern, false, 'js')); break;
      default: break;
    }
  }
}

const utterances = JSON.parse(fs.readFileSync(path.join(root, 'tests', 'text', 'tables', 'data', 'utterances.json'),
  'utf8')).rows;
const subjects = [];
const seen = new Set();
for (const text of [...extraSubjects, ...utterances.map((r) => r.text), ...utterances.map((r) => normalizeWords(r.text))]) {
  if (!seen.has(text)) {
    seen.add(text);
    subjects.push(text);
  }
}

const out = rules.map((rule) => {
  const re = new RegExp(rule.source, 'gd' + (rule.caseless ? 'i' : ''));
  const spans = subjects.map((subject) => {
    re.lastIndex = 0;
    const m = re.exec(subject);
    if (!m) return null;
    const groups = [];
    // A rule compiled without capture groups reports the whole match only.
    const count = rule.noCapture ? 1 : 8;
    for (let g = 0; g < count; ++g) groups.push(g < m.indices.length && m.indices[g] ? m.indices[g] : null);
    while (groups.length > 1 && groups[groups.length - 1] === null) groups.pop();
    return groups;
  });
  return { name: rule.name, pattern: rule.pattern, caseless: rule.caseless, dialect: rule.dialect,
    no_capture: rule.noCapture, spans };
});

process.stdout.write('{\n"subjects": [\n' + subjects.map((s) => '  ' + JSON.stringify(s)).join(',\n') + '\n],\n' +
  '"rules": [\n' + out.map((r) => '  ' + JSON.stringify(r)).join(',\n') + '\n]\n}\n');
