#!/usr/bin/env python3
"""Turns the readable word tables of text/tables/*.json into C++: one source that
defines every table accessor of text/builtin_tables.h (each a function-local
static built on first use), and one index source that lists every rule by name
for the tests.

Every table is checked for its kind and fields before anything is written, so a
wrong edit fails the build. Standard library only; the same input gives the same
output.

  make_tables.py --out-tables F --out-index F TABLE.json...

A data file is {"about": text, "tables": [...]}; each table has a "name" (its
accessor in text/builtin_tables.h) and a "kind":
  word_set (words), word_set_group (sets), phrase_list (phrases, split at spaces),
  phrase_set (phrases; an item may be {"product": [[...], ...]}, every
  concatenation of one string from each list), alternation (alternatives; an item
  may be {"concat": [text or {"ref": earlier text}]}), text (text),
  rule (pattern, caseless, dialect "js" or "pcre", no_capture), composite_rule
  (shape sentence|lead|lead_command, core or core_alternatives, fillers),
  rule_array (patterns), cue_rules / disclosure_rules (entries of pattern with
  skip / kind), feedback_effects (records), json (text), utf8_values,
  utf8_list, utf8_set, utf8_map (entries), catalog_copy (index) and
  text_views (items: texts or catalog indices); word_rows (entries of [word,
  [words]]), word_map (entries of [word, word]) and alias_rows (entries of
  [verb, action id]).

Tables of another layer are written with --header (the header that declares
their accessors) and --namespace; the index source is then left out, and
--rule-list NAME adds NAME(), every rule of the tables as a NamedRule.
"""

import argparse
import json
import os
import sys


class DataError(Exception):
    pass


def u16(text):
    """A UTF-16 C++ literal: non-ASCII as universal character names."""
    out = ['u"']
    for ch in text:
        code = ord(ch)
        if ch == '\\':
            out.append('\\\\')
        elif ch == '"':
            out.append('\\"')
        elif ch == '\n':
            out.append('\\n')
        elif 0x20 <= code < 0x7F:
            out.append(ch)
        elif code > 0xFFFF:
            out.append('\\U%08X' % code)
        elif code >= 0xA0 and not (0xD800 <= code <= 0xDFFF):
            out.append('\\u%04X' % code)
        else:
            raise DataError('control or surrogate unit %04X in %r' % (code, text))
    out.append('"')
    return ''.join(out)


def u8(text):
    data = text.encode('utf-8')
    out = ['u8"' if any(b > 0x7F for b in data) else '"']
    for ch in text:
        if ch == '\\':
            out.append('\\\\')
        elif ch == '"':
            out.append('\\"')
        elif 0x20 <= ord(ch) < 0x7F:
            out.append(ch)
        elif ord(ch) >= 0xA0:
            out.append(ch)
        else:
            raise DataError('control character in %r' % text)
    out.append('"')
    s = ''.join(out)
    return s if not s.startswith('u8') else 'reinterpret_cast<const char*>(%s)' % s


def number(value):
    if isinstance(value, bool) or not isinstance(value, (int, float)):
        raise DataError('not a number: %r' % (value,))
    text = repr(float(value))
    return text


def need(table, field, kind):
    if field not in table:
        raise DataError('%s: missing "%s"' % (table.get('name', '?'), field))
    value = table[field]
    if not isinstance(value, kind):
        raise DataError('%s: "%s" has the wrong type' % (table['name'], field))
    return value


def strings(table, field):
    values = need(table, field, list)
    for v in values:
        if not isinstance(v, str):
            raise DataError('%s: "%s" must hold strings' % (table['name'], field))
    return values


class Generator:
    def __init__(self):
        self.names = set()
        self.texts = set()  # names of text and alternation tables, usable as refs
        self.body = []
        self.rules = []  # (name, accessor expression, pattern expression for the test, caseless, dialect)

    def emit(self, text):
        self.body.append(text)

    def define(self, name):
        if name in self.names:
            raise DataError('table %s defined twice' % name)
        self.names.add(name)

    def piece(self, item, table):
        """One alternative: a string, or {"concat": [...]} of strings and {"ref": name}."""
        if isinstance(item, str):
            return 'std::u16string(%s)' % u16(item)
        if isinstance(item, dict) and isinstance(item.get('concat'), list):
            parts = []
            for part in item['concat']:
                if isinstance(part, str):
                    parts.append('std::u16string(%s)' % u16(part) if not parts else u16(part))
                elif isinstance(part, dict) and isinstance(part.get('ref'), str):
                    if part['ref'] not in self.texts:
                        raise DataError('%s: %s must be built before it is used' % (table['name'], part['ref']))
                    ref = '%s()' % part['ref']
                    parts.append('std::u16string(%s)' % ref if not parts else ref)
                else:
                    raise DataError('%s: bad concat part' % table['name'])
            return ' + '.join(parts)
        raise DataError('%s: bad alternative %r' % (table['name'], item))

    def rule_expr(self, pattern, caseless, dialect):
        if dialect == 'js':
            return 'compile_js_rule(%s, %s)' % (u16(pattern), 'true' if caseless else 'false')
        if dialect == 'pcre':
            return 'TextRule(std::u16string_view(%s), %s, false)' % (u16(pattern), 'true' if caseless else 'false')
        raise DataError('unknown dialect %r' % dialect)

    def table(self, t):
        name = need(t, 'name', str)
        kind = need(t, 'kind', str)
        self.define(name)
        handler = getattr(self, 'kind_' + kind, None)
        if handler is None:
            raise DataError('%s: unknown kind %s' % (name, kind))
        handler(t, name)

    # Word sets: views over static literals.
    def words_literal(self, words):
        return '{' + ', '.join(u16(w) for w in words) + '}'

    def kind_word_set(self, t, name):
        words = strings(t, 'words')
        self.emit('const WordSet& %s() {\n'
                  '  static constexpr std::u16string_view kWords[] = %s;\n'
                  '  static const WordSet set = view_set(kWords);\n'
                  '  return set;\n}\n' % (name, self.words_literal(words)))

    def kind_word_set_group(self, t, name):
        sets = need(t, 'sets', list)
        lines = ['std::span<const WordSet> %s() {' % name]
        for i, words in enumerate(sets):
            lines.append('  static constexpr std::u16string_view kWords%d[] = %s;' % (i, self.words_literal(words)))
        lines.append('  static const std::array<WordSet, %d> sets = {%s};' %
                     (len(sets), ', '.join('view_set(kWords%d)' % i for i in range(len(sets)))))
        lines.append('  return sets;\n}\n')
        self.emit('\n'.join(lines))

    def kind_phrase_list(self, t, name):
        phrases = strings(t, 'phrases')
        rows = []
        for p in phrases:
            words = p.split(' ')
            if any(not w for w in words):
                raise DataError('%s: phrase %r is not in normalised form' % (name, p))
            rows.append('{' + ', '.join(u16(w) for w in words) + '}')
        self.emit('const PhraseList& %s() {\n'
                  '  static const PhraseList list = {\n      %s};\n'
                  '  return list;\n}\n' % (name, ',\n      '.join(rows)))

    def expand(self, item, name):
        if isinstance(item, str):
            return [item]
        if isinstance(item, dict) and isinstance(item.get('product'), list):
            out = ['']
            for group in item['product']:
                if not isinstance(group, list) or not all(isinstance(g, str) for g in group):
                    raise DataError('%s: a product takes lists of strings' % name)
                out = [a + b for a in out for b in group]
            return out
        raise DataError('%s: bad phrase %r' % (name, item))

    def kind_phrase_set(self, t, name):
        phrases = []
        for item in need(t, 'phrases', list):
            phrases.extend(self.expand(item, name))
        self.emit('const PhraseSet& %s() {\n'
                  '  static constexpr std::u16string_view kPhrases[] = {\n      %s};\n'
                  '  static const PhraseSet set = build_word_set(kPhrases);\n'
                  '  return set;\n}\n' % (name, ',\n      '.join(u16(p) for p in phrases)))

    def kind_alternation(self, t, name):
        items = need(t, 'alternatives', list)
        pieces = [self.piece(item, t) for item in items]
        self.emit('const std::u16string& %s() {\n'
                  '  static const std::u16string text = [] {\n'
                  '    const std::u16string alternatives[] = {\n        %s};\n'
                  '    return join_alternation(alternatives);\n'
                  '  }();\n'
                  '  return text;\n}\n' % (name, ',\n        '.join(pieces)))
        self.texts.add(name)

    def kind_text(self, t, name):
        text = need(t, 'text', str)
        self.emit('const std::u16string& %s() {\n'
                  '  static const std::u16string text = %s;\n'
                  '  return text;\n}\n' % (name, u16(text)))
        self.texts.add(name)

    def kind_rule(self, t, name):
        pattern = need(t, 'pattern', str)
        caseless = bool(t.get('caseless', False))
        dialect = t.get('dialect', 'js')
        if t.get('no_capture'):
            # Only whether the rule matches is read; without its groups a rule with
            # more groups than a match reports stays usable.
            if dialect != 'pcre':
                raise DataError('%s: no_capture is for PCRE2 rules' % name)
            pattern = '(?n)' + pattern
        self.emit('const TextRule& %s() {\n'
                  '  static const TextRule rule = %s;\n'
                  '  return rule;\n}\n' % (name, self.rule_expr(pattern, caseless, dialect)))
        self.rules.append((name, '%s()' % name))

    def kind_composite_rule(self, t, name):
        shape = need(t, 'shape', str)
        builders = {'sentence': 'sentence_pattern', 'lead': 'lead_pattern', 'lead_command': 'lead_command_pattern'}
        if shape not in builders:
            raise DataError('%s: unknown shape %s' % (name, shape))
        fillers = need(t, 'fillers', str)
        if fillers not in self.texts:
            raise DataError('%s: %s must be built before it is used' % (name, fillers))
        if 'core' in t:
            core = need(t, 'core', str)
            if core not in self.texts:
                raise DataError('%s: %s must be built before it is used' % (name, core))
            core_expr = '%s()' % core
            prelude = ''
        else:
            alternatives = strings(t, 'core_alternatives')
            prelude = ('    const std::u16string alternatives[] = {%s};\n'
                       % ', '.join('std::u16string(%s)' % u16(a) for a in alternatives))
            core_expr = 'join_alternation(alternatives)'
        self.emit('const TextRule& %s() {\n'
                  '  static const TextRule rule = [] {\n%s'
                  '    return compile_js_rule(%s(%s, %s()), false);\n'
                  '  }();\n'
                  '  return rule;\n}\n' % (name, prelude, builders[shape], core_expr, fillers))
        self.rules.append((name, '%s()' % name))

    def kind_rule_array(self, t, name):
        patterns = strings(t, 'patterns')
        caseless = bool(t.get('caseless', False))
        exprs = [self.rule_expr(p, caseless, 'js') for p in patterns]
        self.emit('std::span<const TextRule> %s() {\n'
                  '  static const std::array<TextRule, %d> rules = {\n      %s};\n'
                  '  return rules;\n}\n' % (name, len(exprs), ',\n      '.join(exprs)))
        for i in range(len(exprs)):
            self.rules.append(('%s[%d]' % (name, i), '%s()[%d]' % (name, i)))

    def records(self, t, name, record, field):
        entries = need(t, 'entries', list)
        exprs = []
        for e in entries:
            if not isinstance(e, dict) or not isinstance(e.get('pattern'), str) or not isinstance(e.get(field), int):
                raise DataError('%s: entries need "pattern" and "%s"' % (name, field))
            exprs.append('%s{%s, %d}' % (record, self.rule_expr(e['pattern'], False, 'js'), e[field]))
        self.emit('std::span<const %s> %s() {\n'
                  '  static const std::array<%s, %d> rules = {\n      %s};\n'
                  '  return rules;\n}\n' % (record, name, record, len(exprs), ',\n      '.join(exprs)))
        for i in range(len(exprs)):
            self.rules.append(('%s[%d]' % (name, i), '%s()[%d].rule' % (name, i)))

    def kind_cue_rules(self, t, name):
        self.records(t, name, 'CueRule', 'skip')

    def kind_disclosure_rules(self, t, name):
        self.records(t, name, 'DisclosureRule', 'kind')

    def effect_list(self, pairs, name):
        out = []
        for pair in pairs:
            if not (isinstance(pair, list) and len(pair) == 2 and isinstance(pair[0], str)):
                raise DataError('%s: an effect is [name, value]' % name)
            out.append('{%s, %s}' % (u16(pair[0]), number(pair[1])))
        return '{' + ', '.join(out) + '}'

    def kind_feedback_effects(self, t, name):
        rows = []
        for r in need(t, 'records', list):
            kind = r.get('kind')
            if kind not in (1, 2):
                raise DataError('%s: record kind must be 1 or 2' % name)
            lists = []
            for field in ('phrases', 'words'):
                values = strings(r | {'name': name}, field)
                lists.append('std::array<std::u16string_view, %d>{%s}' % (len(values), ', '.join(u16(v) for v in values))
                             if values else 'std::span<const std::u16string_view>()')
            rows.append('    table.push_back(feedback_rule(%d,\n        %s,\n        %s,\n        %s,\n        %s));'
                        % (kind, lists[0], lists[1], self.effect_list(r.get('effects', []), name),
                           self.effect_list(r.get('relation_effects', []), name)))
        body = '\n'.join(rows)
        self.emit('const std::vector<FeedbackRule>& %s() {\n'
                  '  static const std::vector<FeedbackRule> records = [] {\n'
                  '    std::vector<FeedbackRule> table;\n%s\n'
                  '    return table;\n'
                  '  }();\n'
                  '  return records;\n}\n' % (name, body))

    def kind_json(self, t, name):
        text = need(t, 'text', str)
        json.loads(text)
        self.emit('const nlohmann::ordered_json& %s() {\n'
                  '  static const nlohmann::ordered_json value = nlohmann::ordered_json::parse(%s);\n'
                  '  return value;\n}\n' % (name, u8(text)))

    def kind_utf8_values(self, t, name):
        entries = need(t, 'entries', list)
        rows = ['{%s, %s}' % (u8(e[0]), number(e[1])) for e in entries]
        self.emit('const std::vector<TraitDefault>& %s() {\n'
                  '  static const std::vector<TraitDefault> list = {%s};\n'
                  '  return list;\n}\n' % (name, ', '.join(rows)))

    def kind_utf8_list(self, t, name):
        items = strings(t, 'items')
        self.emit('const std::vector<std::string>& %s() {\n'
                  '  static const std::vector<std::string> list = {%s};\n'
                  '  return list;\n}\n' % (name, ', '.join(u8(i) for i in items)))

    def kind_utf8_set(self, t, name):
        items = strings(t, 'items')
        self.emit('const std::unordered_set<std::string>& %s() {\n'
                  '  static const std::unordered_set<std::string> set = [] {\n'
                  '    std::unordered_set<std::string> out;\n'
                  '    out.max_load_factor(1.0f);\n'
                  '    out.insert({%s});\n'
                  '    return out;\n'
                  '  }();\n'
                  '  return set;\n}\n' % (name, ', '.join(u8(i) for i in items)))

    def kind_utf8_map(self, t, name):
        entries = need(t, 'entries', list)
        rows = []
        for e in entries:
            if not (isinstance(e, list) and len(e) == 2 and all(isinstance(x, str) for x in e)):
                raise DataError('%s: an entry is [key, text]' % name)
            rows.append('{%s, %s}' % (u8(e[0]), u8(e[1])))
        self.emit('const std::vector<Utf8Pair>& %s() {\n'
                  '  static const std::vector<Utf8Pair> map = {\n      %s};\n'
                  '  return map;\n}\n' % (name, ',\n      '.join(rows)))

    def kind_word_rows(self, t, name):
        entries = need(t, 'entries', list)
        lines = ['std::span<const WordRow> %s() {' % name]
        rows = []
        for i, e in enumerate(entries):
            if not (isinstance(e, list) and len(e) == 2 and isinstance(e[0], str) and isinstance(e[1], list)
                    and e[1] and all(isinstance(x, str) for x in e[1])):
                raise DataError('%s: an entry is [word, [words]]' % name)
            lines.append('  static constexpr std::u16string_view kRow%d[] = %s;' % (i, self.words_literal(e[1])))
            rows.append('{%s, kRow%d}' % (u16(e[0]), i))
        if len(set(e[0] for e in entries)) != len(entries):
            raise DataError('%s: a word stands twice' % name)
        lines.append('  static constexpr WordRow kRows[] = {\n      %s};' % ',\n      '.join(rows))
        lines.append('  return kRows;\n}\n')
        self.emit('\n'.join(lines))

    def kind_word_map(self, t, name):
        entries = need(t, 'entries', list)
        rows = []
        for e in entries:
            if not (isinstance(e, list) and len(e) == 2 and all(isinstance(x, str) for x in e)):
                raise DataError('%s: an entry is [word, word]' % name)
            rows.append('{%s, %s}' % (u16(e[0]), u16(e[1])))
        if len(set(e[0] for e in entries)) != len(entries):
            raise DataError('%s: a word stands twice' % name)
        self.emit('const WordMap& %s() {\n'
                  '  static const WordMap map = {\n      %s};\n'
                  '  return map;\n}\n' % (name, ',\n      '.join(rows)))

    def kind_alias_rows(self, t, name):
        entries = need(t, 'entries', list)
        rows = []
        for e in entries:
            if not (isinstance(e, list) and len(e) == 2 and all(isinstance(x, str) for x in e)):
                raise DataError('%s: an entry is [verb, action id]' % name)
            rows.append('{%s, %s}' % (u16(e[0]), u8(e[1])))
        verbs = [e[0] for e in entries]
        actions = [e[1] for e in entries if e[1]]
        if len(set(verbs)) != len(verbs) or len(set(actions)) != len(actions):
            raise DataError('%s: a verb or an action id stands twice' % name)
        self.emit('std::span<const ActionAlias> %s() {\n'
                  '  static constexpr ActionAlias kRows[] = {\n      %s};\n'
                  '  return kRows;\n}\n' % (name, ',\n      '.join(rows)))

    def kind_catalog_copy(self, t, name):
        index = need(t, 'index', int)
        self.emit('const std::u16string& %s() {\n'
                  '  static const std::u16string text(catalog_view(%d));\n'
                  '  return text;\n}\n' % (name, index))

    def kind_text_views(self, t, name):
        items = need(t, 'items', list)
        exprs = []
        for item in items:
            if isinstance(item, bool):
                raise DataError('%s: bad item' % name)
            if isinstance(item, int):
                exprs.append('catalog_view(%d)' % item)
            elif isinstance(item, str):
                exprs.append('std::u16string_view(%s)' % u16(item))
            else:
                raise DataError('%s: an item is a text or a catalog index' % name)
        self.emit('std::span<const std::u16string_view> %s() {\n'
                  '  static const std::array<std::u16string_view, %d> views = {\n      %s};\n'
                  '  return views;\n}\n' % (name, len(exprs), ',\n      '.join(exprs)))


PROLOGUE = '''// Generated by tools/tables/make_tables.py from text/tables/*.json; do not edit.
#include "text/builtin_tables.h"

#include "text/builtin_texts.h"

#include <array>
#include <string>

namespace quorin {

namespace {

WordSet view_set(std::span<const std::u16string_view> words) {
  WordSet set;
  set.max_load_factor(1.0f);
  set.insert(words.begin(), words.end());
  return set;
}

// The catalog is restored by its own one-time initialisation on first use.
std::u16string_view catalog_view(std::size_t index) { return std::u16string_view(catalog_text16(index)); }

EmotionList effect_list(std::initializer_list<std::pair<std::u16string_view, double>> pairs) {
  EmotionList out;
  for (const auto& [name, value] : pairs) out.push_back({std::u16string(name), value});
  return out;
}

std::vector<std::u16string> texts(std::span<const std::u16string_view> views) {
  return std::vector<std::u16string>(views.begin(), views.end());
}

FeedbackRule feedback_rule(std::uint32_t kind, std::span<const std::u16string_view> phrases,
                           std::span<const std::u16string_view> words,
                           std::initializer_list<std::pair<std::u16string_view, double>> effects,
                           std::initializer_list<std::pair<std::u16string_view, double>> relation_effects) {
  FeedbackRule rule;
  rule.kind = kind;
  rule.phrases = texts(phrases);
  rule.padded_phrases = pad_phrases(phrases);
  rule.words = texts(words);
  rule.effects = effect_list(effects);
  rule.relation_effects = effect_list(relation_effects);
  return rule;
}

}  // namespace

'''

INDEX_PROLOGUE = '''// Generated by tools/tables/make_tables.py from text/tables/*.json; do not edit.
// Every rule of the built-in tables by name, for the tests.
#include "text/builtin_tables.h"

#include <string_view>
#include <utility>
#include <vector>

namespace quorin {

std::vector<std::pair<std::string_view, const TextRule*>> builtin_table_rules() {
  return {
'''

LAYER_PROLOGUE = '''// Generated by tools/tables/make_tables.py; do not edit.
#include "%s"

#include "text/text_rule.h"

#include <span>
#include <string>

namespace %s {

'''

# Only for layers with word sets: the header then declares WordSet.
LAYER_WORD_SETS = '''namespace {

WordSet view_set(std::span<const std::u16string_view> words) {
  WordSet set;
  set.max_load_factor(1.0f);
  set.insert(words.begin(), words.end());
  return set;
}

}  // namespace

'''


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument('--out-tables', required=True)
    parser.add_argument('--out-index')
    parser.add_argument('--header')
    parser.add_argument('--namespace', default='quorin')
    parser.add_argument('--rule-list')
    parser.add_argument('tables', nargs='+')
    args = parser.parse_args()
    gen = Generator()
    try:
        for path in args.tables:
            with open(path, encoding='utf-8') as f:
                data = json.load(f)
            tables = data.get('tables')
            if not isinstance(tables, list):
                raise DataError('%s: no "tables" list' % path)
            for t in tables:
                if not isinstance(t, dict):
                    raise DataError('%s: a table is an object' % path)
                gen.table(t)
    except (DataError, json.JSONDecodeError, OSError) as error:
        print('make_tables.py: %s' % error, file=sys.stderr)
        return 1
    outputs = []
    if args.header:
        prologue = LAYER_PROLOGUE % (args.header, args.namespace)
        body = '\n'.join(gen.body)
        if 'view_set(' in body:
            prologue += LAYER_WORD_SETS
        if args.rule_list:
            # Each accessor behind a function pointer, so that a caller can build the rules
            # one by one and name the one that fails.
            body += ('\nstd::vector<NamedRule> %s() {\n  return {\n' % args.rule_list +
                     ''.join('      {"%s", +[]() -> const TextRule& { return %s; }},\n' % (n, e)
                             for n, e in gen.rules) +
                     '  };\n}\n')
        outputs.append((args.out_tables, prologue + body + '\n}  // namespace %s\n' % args.namespace))
    else:
        if not args.out_index:
            print('make_tables.py: --out-index is needed for the text tables', file=sys.stderr)
            return 1
        source = PROLOGUE + '\n'.join(gen.body) + '\n}  // namespace quorin\n'
        index = (INDEX_PROLOGUE + ''.join('      {"%s", &%s},\n' % (n, e) for n, e in gen.rules) +
                 '  };\n}\n\n}  // namespace quorin\n')
        outputs += [(args.out_tables, source), (args.out_index, index)]
    for path, text in outputs:
        old = None
        if os.path.exists(path):
            with open(path, encoding='utf-8') as f:
                old = f.read()
        if old != text:
            with open(path, 'w', encoding='utf-8') as f:
                f.write(text)
    return 0


if __name__ == '__main__':
    sys.exit(main())
