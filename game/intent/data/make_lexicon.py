#!/usr/bin/env python3
"""Turns the readable utterance lexicon (game/intent/data/utterance_lexicon.json)
into C++ source rows for game/intent/lexicon_sources.h: the numbered rules with
their patterns and case flags, the pattern pieces, the word sets, phrase lists
and word sequences. A rule or word set marked "same_as" is the object of the
program's built-in word tables (text/builtin_tables.h) of that name; the built-in
table's pattern or words are checked to be the same here, so the two cannot drift
apart. Standard library only; the same input gives the same output.

  make_lexicon.py --lexicon F --builtin-tables DIR --out F
"""

import argparse
import glob
import json
import os
import re
import sys


class DataError(Exception):
    pass


def u16(text):
    out = ['u"']
    for ch in text:
        code = ord(ch)
        if ch == '\\':
            out.append('\\\\')
        elif ch == '"':
            out.append('\\"')
        elif 0x20 <= code < 0x7F:
            out.append(ch)
        elif code >= 0xA0 and code <= 0xFFFF and not (0xD800 <= code <= 0xDFFF):
            out.append('\\u%04X' % code)
        else:
            raise DataError('unit %04X not allowed in %r' % (code, text))
    out.append('"')
    return ''.join(out)


def builtin_index(folder):
    """Pattern (with case flag) and word sets of the built-in tables, by accessor."""
    rules, sets = {}, {}
    for path in sorted(glob.glob(os.path.join(folder, '*.json'))):
        with open(path, encoding='utf-8') as f:
            for t in json.load(f)['tables']:
                kind, name = t['kind'], t['name']
                if kind == 'rule' and t.get('dialect', 'js') == 'js':
                    rules[name] = (t['pattern'], bool(t.get('caseless', False)), '&%s()' % name)
                elif kind == 'rule_array':
                    for i, p in enumerate(t['patterns']):
                        rules['%s[%d]' % (name, i)] = (p, bool(t.get('caseless', False)), '&%s()[%d]' % (name, i))
                elif kind in ('cue_rules', 'disclosure_rules'):
                    for i, e in enumerate(t['entries']):
                        rules['%s[%d]' % (name, i)] = (e['pattern'], False, '&%s()[%d].rule' % (name, i))
                elif kind == 'word_set':
                    sets[name] = (set(t['words']), '&%s()' % name)
                elif kind == 'word_set_group':
                    for i, words in enumerate(t['sets']):
                        sets['%s[%d]' % (name, i)] = (set(words), '&%s()[%d]' % (name, i))
    return rules, sets


def ident(name):
    if not re.fullmatch(r'[a-z_][a-z0-9_]*', name):
        raise DataError('bad name %r' % name)
    return name


def concat(item, texts):
    """A piece item: a text, or {"concat": [text or {"ref": piece text}]}."""
    if isinstance(item, str):
        return item
    out = []
    for part in item['concat']:
        if isinstance(part, str):
            out.append(part)
        elif part.get('ref') in texts:
            out.append(texts[part['ref']])
        else:
            raise DataError('bad piece part %r' % (part,))
    return ''.join(out)


def views(items):
    return '{' + ', '.join(u16(i) for i in items) + '}' if items else '{}'


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument('--lexicon', required=True)
    parser.add_argument('--builtin-tables', required=True)
    parser.add_argument('--out', required=True)
    args = parser.parse_args()
    try:
        with open(args.lexicon, encoding='utf-8') as f:
            lex = json.load(f)
        rules, sets = builtin_index(args.builtin_tables)
        body = []

        rows = []
        expected = 33
        for r in lex['rules']:
            n = r['number']
            if n != expected:
                raise DataError('rule %d out of order (expected %d)' % (n, expected))
            expected += 1
            pattern, caseless, compose, shared = '', bool(r.get('caseless', False)), '', 'nullptr'
            empty = bool(r.get('empty', False))
            if 'compose' in r:
                compose = ident(r['compose'])
            elif not empty:
                pattern = r['pattern']
                if 'same_as' in r:
                    if r['same_as'] not in rules:
                        raise DataError('rule %d: no built-in rule %s' % (n, r['same_as']))
                    bp, bc, expr = rules[r['same_as']]
                    # A built-in rule that has drifted apart is not shared; the
                    # lexicon tests report the row instead of the build failing.
                    if (bp, bc) == (pattern, caseless):
                        shared = '+[]() -> const TextRule* { return %s; }' % expr
            rows.append('      {%d, %s, %s, %s, %s, %s, %s, %s, %s}' % (
                n, u16(pattern), 'true' if caseless else 'false', u16(compose), u16(r.get('emotion', '')),
                u16(r.get('cue', '')), 'true' if empty else 'false', shared,
                'true' if 'same_as' in r else 'false'))
        if expected != 263:
            raise DataError('the rules end at %d, not 262' % (expected - 1))
        body.append('std::span<const LexiconRuleSource> lexicon_rule_sources() {\n'
                    '  static const LexiconRuleSource rows[] = {\n%s};\n'
                    '  return rows;\n}\n' % ',\n'.join(rows))

        lists = []  # (kind, name, items, shared)
        shared_sets = lex.get('shared_word_sets', {})
        for name, words in lex['word_sets'].items():
            shared = 'nullptr'
            if name in shared_sets:
                key = shared_sets[name]
                if key in sets and sets[key][0] == set(words):
                    shared = '+[]() -> const quorin::WordSet* { return %s; }' % sets[key][1]
            lists.append(('LexiconListKind::word_set', name, words, shared, name in shared_sets))
        for name, items in lex['phrase_sets'].items():
            lists.append(('LexiconListKind::normalized_phrases', name, items, 'nullptr', False))
        for name, items in lex['exact_phrase_sets'].items():
            lists.append(('LexiconListKind::exact_phrases', name, items, 'nullptr', False))
        texts = {n: t for n, t in lex['pieces'].items() if isinstance(t, str)}
        for name, items in lex['pieces'].items():
            if isinstance(items, list):
                lists.append(('LexiconListKind::piece', name, [concat(i, texts) for i in items], 'nullptr', False))
        decls, rows = [], []
        for i, (kind, name, items, shared, declared) in enumerate(lists):
            decls.append('  static constexpr std::u16string_view kList%d[] = %s;' % (i, views(items)))
            rows.append('      {%s, %s, kList%d, %s, %s}' % (kind, u16(ident(name)), i, shared,
                                                        'true' if declared else 'false'))
        body.append('std::span<const LexiconList> lexicon_lists() {\n%s\n'
                    '  static const LexiconList rows[] = {\n%s};\n'
                    '  return rows;\n}\n' % ('\n'.join(decls), ',\n'.join(rows)))

        rows = ['      {%s, %s}' % (u16(ident(n)), u16(t)) for n, t in lex['pieces'].items() if isinstance(t, str)]
        body.append('std::span<const LexiconText> lexicon_texts() {\n'
                    '  static constexpr LexiconText rows[] = {\n%s};\n'
                    '  return rows;\n}\n' % ',\n'.join(rows))

        decls, rows = [], []
        for name, sequences in lex['word_sequences'].items():
            inner = []
            for seq in sequences:
                k = len(decls)
                decls.append('  static constexpr std::u16string_view kWords%d[] = %s;' % (k, views(seq)))
                inner.append('kWords%d' % k)
            decls.append('  static constexpr std::span<const std::u16string_view> k%s[] = {%s};' %
                         (ident(name), ', '.join(inner)))
            rows.append('      {%s, k%s}' % (u16(name), name))
        body.append('std::span<const LexiconSequences> lexicon_sequences() {\n%s\n'
                    '  static constexpr LexiconSequences rows[] = {\n%s};\n'
                    '  return rows;\n}\n' % ('\n'.join(decls), ',\n'.join(rows)))
    except (DataError, KeyError, TypeError, json.JSONDecodeError, OSError) as error:
        print('make_lexicon.py: %s' % (error,), file=sys.stderr)
        return 1
    source = ('// Generated by game/intent/data/make_lexicon.py from utterance_lexicon.json; do not edit.\n'
              '#include "game/intent/lexicon_sources.h"\n\n#include "text/builtin_tables.h"\n\n'
              'namespace quorin::game {\n\n' + '\n'.join(body) + '\n}  // namespace quorin::game\n')
    old = None
    if os.path.exists(args.out):
        with open(args.out, encoding='utf-8') as f:
            old = f.read()
    if old != source:
        with open(args.out, 'w', encoding='utf-8') as f:
            f.write(source)
    return 0


if __name__ == '__main__':
    sys.exit(main())
