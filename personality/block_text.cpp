/*
 * Judges the text of a personality block with sentence comparison and word patterns.
 * split_sentences feeds count_block_changes, which reports how many sentences came and went and
 * joins the new ones into a single text. contains_technical_fields looks for leaked field names,
 * and contains_episode_narration looks in added text for narrated events, quotations and names
 * taken from the evidence. The fixed patterns are function-local statics, while a pattern for an
 * evidence name is built on each call.
 */
#include "personality/block_text.h"

#include "text/text_convert.h"
#include "text/text_rule.h"

#include <algorithm>

namespace quorin {

namespace {

// A macro rather than a constant because the patterns are joined from adjacent string literals,
// which works only on literals.
#define QUORIN_JS_SPACE u"[\\t\\n\\v\\f\\r \\x{a0}\\x{1680}\\x{2000}-\\x{200a}\\x{2028}\\x{2029}\\x{202f}\\x{205f}\\x{3000}\\x{feff}]"

// The patterns are given to the compiler as they stand (no ECMAScript translation).
const TextRule& technical_rule() {
  // The two headings match on their own, but the field names need a colon after them, with
  // optional space between. "State : calm" matches regardless of case; "a calm state" does not.
  static const TextRule rule(
      u"\\b(?:CURRENT TRAITS|CURRENT PERSONALITY)\\b|\\b(?:PERSONALITY|STATE|dogInstinctShame|privatePraiseComfort|"
      u"publicHumiliationSensitivity|playerAttachment|fireAversion|commandResentment)" QUORIN_JS_SPACE u"*:",
      true, false);
  return rule;
}

// Written with non-capturing groups: only whether it matches counts, and the
// rule layer keeps at most seven groups.
const TextRule& episode_rule() {
  // The look-ahead after "left" spares directions: "was left behind" matches, "was left of the
  // road" does not.
  static const TextRule rule(
      u"\\b(?:after the|last night|yesterday|that (?:day|night|morning)|has escalated|the time (?:he|she|they)|once,? "
      u"(?:he|she|they)|when (?:the player|they) (?:struck|left|mocked|laughed|denied|shouted|hit|abandoned)|(?:ha(?:s|ve) "
      u"been|was|were) (?:struck|mocked|beaten|denied|abandoned|betrayed|dragged)|(?:ha(?:s|ve) been|was|were) left(?! of))\\b",
      true, false);
  return rule;
}

const TextRule& quoted_rule() {
  // Double quotes need at least 4 units inside and single quotes at least 8, so short quoted words
  // pass.
  static const TextRule rule(u"\"[^\"]{4,}\"|'[^']{8,}'", false, false);
  return rule;
}

const TextRule& contraction_rule() {
  static const TextRule rule(u"\\b\\w+'s\\b|\\b\\w+n't\\b|\\b\\w+'ll\\b", true, false);
  return rule;
}

const TextRule& capitalised_rule() {
  // Finds a capitalised word of three or more letters that is neither at the start of the text nor
  // straight after a sentence end and one space, where the capital says nothing about its being a
  // name.
  static const TextRule rule(u"(?<![.!?]" QUORIN_JS_SPACE u")(?<!^)\\b([A-Z][a-z]{2,})\\b", false, false);
  return rule;
}

#undef QUORIN_JS_SPACE

bool is_sentence_end(char16_t unit) { return unit == u'.' || unit == u'!' || unit == u'?'; }

bool contains(const std::vector<std::u16string>& list, std::u16string_view text) {
  return std::find(list.begin(), list.end(), text) != list.end();
}

// Expects lower-case UTF-8, because the comparison is exact.
bool known_or_common(const std::string& lower) {
  static constexpr const char* words[] = {
      "skyrim", "oblivion", "daedra", "tamriel", "the player", "quorin", "a",  "an",   "and",  "but",  "he", "her",
      "his",    "i",        "it",     "she",     "that",       "the",    "their", "they", "this", "we", "when", "you", "your",
  };
  return std::find(std::begin(words), std::end(words), lower) != std::end(words);
}

// The next match at or after `start`, moving one unit on after an empty match.
template <class Visit>
void each_match(const TextRule& rule, std::u16string_view text, Visit visit) {
  std::size_t start = 0;
  // The bound includes the end of the text, where an empty match is still possible.
  while (start <= text.size()) {
    const TextMatch match = rule.match(text, start);
    if (!match.matched) break;
    visit(match);
    start = match.end() > match.start() ? match.end() : match.end() + 1;
  }
}

// Puts a backslash before each pattern character, so that a name placed in a pattern stands only
// for itself.
std::u16string escape_rule_text(std::u16string_view text) {
  std::u16string out;
  for (const char16_t unit : text) {
    if (std::u16string_view(u".*+?^${}()|[]\\").find(unit) != std::u16string_view::npos) out += u'\\';
    out += unit;
  }
  return out;
}

bool has_space(std::u16string_view text) {
  return std::any_of(text.begin(), text.end(), [](char16_t unit) { return is_js_space(unit); });
}

}  // namespace

std::vector<std::u16string> split_sentences(std::u16string_view input) {
  const std::u16string_view text = trim_utf16(input);
  std::vector<std::u16string> sentences;
  // Drops pieces that are blank, so callers never get an empty sentence.
  auto keep = [&](std::u16string_view sentence) {
    if (!trim_utf16(sentence).empty()) sentences.emplace_back(sentence);
  };
  std::size_t start = 0;
  std::size_t i = 0;
  while (i < text.size()) {
    // Cuts only where white space directly follows the mark: "3.5" stays whole, and "Wait... what"
    // is cut once, after the third dot.
    if (is_js_space(text[i]) && i > 0 && is_sentence_end(text[i - 1])) {
      keep(text.substr(start, i - start));
      while (i < text.size() && is_js_space(text[i])) ++i;
      start = i;
      continue;
    }
    ++i;
  }
  // The last piece needs no closing mark: "She waits. He left" gives "She waits." and "He left".
  if (start < text.size()) keep(text.substr(start));
  return sentences;
}

// Compares whole sentences exactly and ignores their order, so moving a sentence counts as nothing
// and rewording one counts as one added and one removed. A new sentence that appears twice is
// counted twice.
BlockChanges count_block_changes(std::u16string_view old_block, std::u16string_view new_block) {
  const std::vector<std::u16string> before = split_sentences(old_block);
  const std::vector<std::u16string> after = split_sentences(new_block);
  BlockChanges changes;
  for (const std::u16string& sentence : after) {
    if (contains(before, sentence)) continue;
    ++changes.added;
    if (!changes.added_text.empty()) changes.added_text += u' ';
    changes.added_text += sentence;
  }
  for (const std::u16string& sentence : before) {
    if (!contains(after, sentence)) ++changes.removed;
  }
  return changes;
}

bool contains_technical_fields(std::u16string_view text) { return technical_rule().match(text, 0).matched; }

// Applies three tests from cheap to costly and stops at the first hit: fixed narrative phrases,
// quotations, then names found in the evidence.
bool contains_episode_narration(std::u16string_view added_text, const std::vector<ExperienceRecord>& evidence) {
  if (added_text.empty()) return false;
  if (episode_rule().match(added_text, 0).matched) return true;

  // Apostrophes of contractions are not quotation marks.
  std::u16string remaining;
  std::size_t kept_from = 0;
  // Cuts contractions out before looking for quotes. In "don't wait, she can't" the text between
  // the two apostrophes is longer than 8 units and would pass for a single-quoted passage.
  each_match(contraction_rule(), added_text, [&](const TextMatch& match) {
    remaining.append(added_text.substr(kept_from, match.start() - kept_from));
    kept_from = match.end();
  });
  remaining.append(added_text.substr(std::min(kept_from, added_text.size())));
  if (quoted_rule().match(remaining, 0).matched) return true;

  std::vector<std::u16string> candidates;
  for (const ExperienceRecord& record : evidence) {
    const std::u16string_view text = trim_utf16(record.text);
    each_match(capitalised_rule(), text, [&](const TextMatch& match) {
      if (!match.has(1)) return;
      const std::u16string_view name = trim_utf16(text.substr(match.start(1), match.end(1) - match.start(1)));
      // Common words and names of the setting are passed over, since finding them in the block
      // would not point to a particular event; repeats are skipped to avoid building the same rule
      // twice.
      if (name.empty() || known_or_common(utf16_to_utf8(lowercase(name))) || contains(candidates, name)) return;
      candidates.emplace_back(name);
    });
  }
  for (const std::u16string& candidate : candidates) {
    // A single word with a capital is matched with case, so the name Rose in the evidence does not
    // object to a rose in the block.
    const bool caseless = has_space(candidate) || lowercase(candidate) == candidate;
    // The word boundaries keep a short name from matching inside a longer word.
    const TextRule rule(u"\\b" + escape_rule_text(candidate) + u"\\b", caseless, false);
    if (rule.match(added_text, 0).matched) return true;
  }
  return false;
}

}  // namespace quorin
