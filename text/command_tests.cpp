/*
 * Judges whether an utterance is an order, an order tied to a later cue, or the withdrawal of one.
 * The tests mix patterns over the whole text with lookups over its split words. The conditional
 * test relies on the negation helpers, and the retraction test calls the conditional one to rule
 * such orders out. The explicit test stands apart: it tries patterns first, then peels filler from
 * both ends and judges the words that remain.
 */
#include "text/command_tests.h"

#include "text/builtin_tables.h"
#include "text/normalized_words.h"
#include "text/text_convert.h"

#include <algorithm>
#include <limits>

namespace quorin {

namespace {

constexpr std::size_t kLeadPasses = 8;
constexpr std::size_t kTailStrips = 4;

bool words_equal_at(const std::vector<std::u16string_view>& words, std::size_t at,
                    const std::vector<std::u16string_view>& phrase) {
  // Checking at first keeps the subtraction from wrapping below zero.
  if (at > words.size() || phrase.size() > words.size() - at) return false;
  return std::equal(phrase.begin(), phrase.end(), words.begin() + static_cast<std::ptrdiff_t>(at));
}

bool in_any_dump_set(std::u16string_view word) {
  for (const WordSet& set : dump_object_words()) {
    if (set.contains(word)) return true;
  }
  return false;
}

}  // namespace

bool is_negated_at(const std::vector<std::u16string_view>& words, std::size_t i) {
  if (i == 0) return false;
  // Looks back at most three words: i = 5 starts at 2, i = 2 starts at 0.
  const std::size_t first = i >= 3 ? i - 3 : 0;
  return negation_tail_rule().test(join_words(words, first, i));
}

bool has_unnegated_command_from(const std::vector<std::u16string_view>& words, std::size_t i) {
  const WordSet& verbs = command_verbs();
  // A start beyond the last word simply gives false, so callers may pass an index or skip count
  // without checking it.
  for (std::size_t k = i; k < words.size(); ++k) {
    if (verbs.contains(words[k]) && !is_negated_at(words, k)) return true;
  }
  return false;
}

bool has_command_word(std::u16string_view text) {
  const WordSet& verbs = command_verbs();
  for (std::u16string_view word : split_words(text)) {
    if (verbs.contains(word)) return true;
  }
  return fall_back_rule().test(text);
}

bool is_conditional_command(std::u16string_view text) {
  // The earliest cue wins; on equal starts the earlier rule of the table.
  std::size_t cue_start = std::numeric_limits<std::size_t>::max();
  std::size_t cue_end = 0;
  int skip = 0;
  bool found = false;
  for (const CueRule& cue : cue_rules()) {
    const TextMatch match = cue.rule.match(text);
    if (match.matched && (!found || match.start() < cue_start)) {
      found = true;
      cue_start = match.start();
      cue_end = match.end();
      skip = cue.skip;
    }
  }
  if (!found) return false;

  const std::u16string_view lead = trim_utf16(text.substr(0, cue_start));
  if (reported_speech_rule().test(lead)) return false;
  const std::vector<std::u16string_view> lead_words = split_words(lead);
  if (!lead_words.empty()) {
    // No negation check is needed, as nothing precedes the first word.
    if (command_verbs().contains(lead_words.front())) return true;
    const auto you = std::find(lead_words.begin(), lead_words.end(), u"you");
    // The scan starts after "you" but gets the full list, so a negation before "you" is still
    // within reach.
    if (you != lead_words.end() &&
        has_unnegated_command_from(lead_words, static_cast<std::size_t>(you - lead_words.begin()) + 1))
      return true;
    const auto joint = std::find_if(lead_words.begin(), lead_words.end(), [](std::u16string_view word) {
      return word == u"then" || word == u"only" || word == u"but";
    });
    if (joint != lead_words.end() &&
        has_unnegated_command_from(lead_words, static_cast<std::size_t>(joint - lead_words.begin()) + 1))
      return true;
  }
  // Tested only now, so a question whose lead already holds an order has returned true.
  if (question_opening_rule().test(lead)) return false;

  const std::vector<std::u16string_view> rest = split_words(trim_utf16(text.substr(cue_end)));
  // Skipped cue words cannot count as the order, though the negation check still sees them.
  return has_unnegated_command_from(rest, static_cast<std::size_t>(skip));
}

bool is_retraction(std::u16string_view text) {
  if (retraction_rule().test(text)) return true;
  const std::vector<std::u16string_view> words = split_words(text);
  const auto but = std::find(words.begin(), words.end(), u"but");
  // A leading "but" has no order before it to take back.
  if (but == words.end() || but == words.begin()) return false;
  if (is_conditional_command(text)) return false;
  return has_command_word(join_words(words, 0, static_cast<std::size_t>(but - words.begin())));
}

bool is_explicit_command(std::u16string_view text) {
  for (const TextRule* rule : {&take_out_rule(), &take_down_rule(), &retreat_rule(), &request_rule(),
                               &addressed_command_rule(), &command_opening_rule()}) {
    if (rule->test(text)) return true;
  }

  const NormalizedWords normalized = normalize_words(text);
  const std::vector<std::u16string_view>& words = normalized.words;
  const std::size_t n = words.size();

  std::size_t d = 0;
  // Each pass drops single filler words and then at most one lead phrase. A removed phrase can
  // expose more filler, so passes repeat until one moves nothing.
  for (std::size_t pass = 0; pass < kLeadPasses; ++pass) {
    const std::size_t before = d;
    while (d < n && (command_skip_words().contains(words[d]) || command_skip_words2().contains(words[d]))) ++d;
    for (const auto& phrase : command_lead_phrases()) {
      if (words_equal_at(words, d, phrase)) {
        d += phrase.size();
        break;
      }
    }
    if (d == before) break;
  }

  std::size_t e = n;
  for (std::size_t strip = 0; strip < kTailStrips && e > d; ++strip) {
    bool stripped = false;
    for (const auto& phrase : command_tail_phrases()) {
      // The size test keeps a tail phrase from reaching into the stripped lead: with d = 2 and e =
      // 5, a four-word phrase is not tried.
      if (phrase.size() <= e - d && words_equal_at(words, e - phrase.size(), phrase)) {
        e -= phrase.size();
        stripped = true;
        break;
      }
    }
    if (!stripped) break;
  }

  // Nothing but filler was said.
  if (e <= d) return false;
  const std::u16string_view first = words[d];
  const std::u16string_view second = e - d > 1 ? words[d + 1] : std::u16string_view();
  // These verbs need a listed object word next, so "dump" alone is no order. "loot" works the
  // other way: it passes unless the next word is excluded.
  if (first == u"dump" || first == u"empty") return !second.empty() && in_any_dump_set(second);
  if (first == u"loot" || first == u"ransack") return !loot_exclusion_words().contains(second);
  if (first == u"rifle") return second == u"through";
  return false;
}

}  // namespace quorin
