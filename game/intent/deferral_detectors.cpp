/*
 * Combines numbered lexicon rules with scans of the word list to tell wording that needs planning
 * or amounts to a command. The rules spot the phrasing; the scans check that a command verb stands
 * in the right place and, for triggers, is not negated. The "but" branch of the contrast test asks
 * the trigger test first, so a standing order that contains "but" is not taken there for a
 * retraction. Nothing is kept between calls, and the shared utterance lexicon is only read.
 */
#include "game/intent/deferral_detectors.h"

#include "game/intent/utterance_lexicon.h"
#include "game/intent/word_layer.h"
#include "text/rule_replace.h"
#include "text/text_convert.h"

#include <algorithm>
#include <cstddef>

namespace quorin::game {

namespace {

bool matches(int rule, std::u16string_view text) { return lexicon_rule(rule).test(text); }

bool is_command_verb(std::u16string_view word) { return utterance_lexicon().command_verbs().count(word) != 0; }

std::size_t first_of(const WordList& words, std::initializer_list<std::u16string_view> wanted) {
  for (std::size_t i = 0; i < words.size(); ++i)
    for (std::u16string_view w : wanted)
      if (words[i] == w) return i;
  return words.size();
}

// An unnegated command verb somewhere after `index`.
bool unnegated_verb_after(const WordList& words, std::size_t index) {
  for (std::size_t i = index + 1; i < words.size(); ++i)
    if (is_command_verb(words[i]) && !words_before_match(words, i)) return true;
  return false;
}

std::size_t command_verb_count(const WordList& words) {
  return static_cast<std::size_t>(std::count_if(words.begin(), words.end(), is_command_verb));
}

}  // namespace

bool is_contrast_retraction(std::u16string_view t) {
  if (matches(159, t)) return true;
  const WordList words = split_words(t);
  const std::size_t but = first_of(words, {u"but"});
  // Without words before "but" there is nothing to retract.
  if (but == words.size() || but == 0) return false;
  if (has_observable_trigger(t)) return false;
  const std::u16string prefix = join_words(words, 0, but);
  const WordList prefix_words = split_words(prefix);
  if (std::any_of(prefix_words.begin(), prefix_words.end(), is_command_verb)) return true;
  return matches(147, prefix);
}

bool has_observable_trigger(std::u16string_view t) {
  const UtteranceLexicon& lexicon = utterance_lexicon();
  bool found = false;
  std::size_t s = 0, e = 0;
  bool skip = false;
  for (const TriggerRule& row : lexicon.standing_order_trigger_rules) {
    const TextMatch m = row.rule->match(t);
    // The leftmost trigger in the text wins; on equal starts the earlier row stays, since the
    // comparison is strict.
    if (m.matched && (!found || m.start() < s)) {
      found = true;
      s = m.start();
      e = m.end();
      skip = row.flag;
    }
  }
  if (!found) return false;

  const std::u16string_view prefix = trim_utf16(t.substr(0, s));
  if (matches(157, prefix)) return false;
  const NormalizedWords p = normalize_words(prefix);
  if (!p.words.empty()) {
    // Nothing stands before the first word, so it needs no negation check.
    if (is_command_verb(p.words[0])) return true;
    const std::size_t you = first_of(p.words, {u"you"});
    if (you < p.words.size() && unnegated_verb_after(p.words, you)) return true;
    const std::size_t link = first_of(p.words, {u"but", u"only", u"then"});
    if (link < p.words.size() && unnegated_verb_after(p.words, link)) return true;
  }
  // Checked only now, so a verb found before the trigger outweighs this veto, while rule 157 above
  // vetoes everything.
  if (matches(158, prefix)) return false;

  const NormalizedWords r = normalize_words(trim_utf16(t.substr(e)));
  if (r.words.empty()) return false;
  const std::size_t you = first_of(r.words, {u"you"});
  if (you < r.words.size() && has_unqualified_keyword(r.words, static_cast<std::int64_t>(you) + 1)) return true;
  const std::size_t then = first_of(r.words, {u"then"});
  if (then < r.words.size() && unnegated_verb_after(r.words, then)) return true;
  // In this last scan the winning row's flag passes over the first word after the trigger, so a
  // verb there does not count.
  for (std::size_t i = skip ? 1 : 0; i < r.words.size(); ++i)
    if (is_command_verb(r.words[i]) && !words_before_match(r.words, i)) return true;
  return false;
}

bool has_conditional_plan_language(std::u16string_view t) {
  const WordList words = split_words(t);
  const auto verb_or_fall_back = [&] {
    return std::any_of(words.begin(), words.end(), is_command_verb) || matches(147, t);
  };
  bool conditional = matches(149, t);
  // Phrases that rule 148 matches become the single word go_after for this test alone; the verb
  // check still reads the original text.
  if (!conditional) conditional = matches(150, replace_all(t, lexicon_rule(148), u"go_after"));
  if (conditional && verb_or_fall_back()) return true;
  if (matches(160, t) && verb_or_fall_back()) return true;
  // This wording needs two verb occurrences; the same verb said twice counts as two.
  if (matches(161, t) || (matches(162, t) && matches(163, t))) return command_verb_count(words) >= 2;
  return false;
}

bool has_command_language(std::u16string_view t) {
  for (int rule : {86, 87, 142, 141, 143, 144})
    if (matches(rule, t)) return true;
  return match_loot_command(t).isLoot;
}

}  // namespace quorin::game
