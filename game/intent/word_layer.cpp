/*
 * Answers small questions about an utterance by exact lookups in the shared lexicon and by
 * position in the word list, not by a full parse. The functions that take a whole utterance
 * normalise it themselves, except the prefix stripper, which runs its rule on the text as given.
 * Those that take a word list expect it already normalised, since the lookups fold no case. The
 * keyword search relies on the negation check for each command verb it finds, and the loot matcher
 * trims both ends before reading what is left by position. No state is kept between calls, so they
 * can run in any order.
 */
#include "game/intent/word_layer.h"

#include "game/intent/utterance_lexicon.h"
#include "text/text_convert.h"

#include <algorithm>

namespace quorin::game {

namespace {

// These numbers select rules in the lexicon, so they must follow any renumbering there. A number
// without a rule throws std::out_of_range at the call, not at compile time.
constexpr int kNegationTailRule = 151;
constexpr int kDigitsRule = 38;
constexpr int kAddressPrefixRule = 49;

// A word beyond the end of the list reads as the empty word, which no set holds.
std::u16string_view word_at(const WordList& words, std::size_t index) {
  return index < words.size() ? words[index] : std::u16string_view();
}

bool in(const quorin::WordSet& set, std::u16string_view word) { return set.count(word) != 0; }

// Needs at <= end: the subtraction is unsigned and would wrap otherwise. The length test comes
// first so that std::equal never reads past the list.
bool sequence_at(const WordList& words, std::size_t at, std::size_t end, const std::vector<std::u16string_view>& seq) {
  if (seq.size() > end - at) return false;
  return std::equal(seq.begin(), seq.end(), words.begin() + static_cast<std::ptrdiff_t>(at));
}

}  // namespace

bool words_before_match(const WordList& words, std::size_t index) {
  if (index == 0) return false;
  // The window stops just before the keyword: for index 5 it joins words 2, 3 and 4, and for index
  // 2 words 0 and 1.
  const std::size_t first = index >= 3 ? index - 3 : 0;
  return lexicon_rule(kNegationTailRule).test(join_words(words, first, index));
}

bool has_unqualified_keyword(const WordList& words, std::int64_t start) {
  const UtteranceLexicon& lexicon = utterance_lexicon();
  // A negative start counts as 0. A negated verb does not end the search, because a later verb is
  // judged by its own three-word window.
  for (std::size_t i = start > 0 ? static_cast<std::size_t>(start) : 0; i < words.size(); ++i)
    if (in(lexicon.command_verbs(), words[i]) && !words_before_match(words, i)) return true;
  return false;
}

ObjectPhrase extract_object_phrase(std::u16string_view text) {
  const UtteranceLexicon& lexicon = utterance_lexicon();
  const NormalizedWords normalized = normalize_words(text);
  WordList words = normalized.words;
  // Trailing extras can be stacked, so they are peeled off until none is left. This runs before
  // the stop words are removed, because "as well" is recognised only while its two words stand
  // side by side.
  while (!words.empty()) {
    const std::u16string_view last = words.back();
    if (last == u"again" || last == u"also" || last == u"too") {
      words.pop_back();
    } else if (words.size() >= 2 && last == u"well" && words[words.size() - 2] == u"as") {
      words.resize(words.size() - 2);
    } else {
      break;
    }
  }
  std::erase_if(words, [&](std::u16string_view w) { return in(lexicon.object_phrase_stop_words(), w); });
  if (words.empty()) return {};
  if (std::all_of(words.begin(), words.end(), [&](std::u16string_view w) { return in(lexicon.deictic_words(), w); }))
    return {std::nullopt, true};
  // The list holds at least one non-deictic word here, so the skip ends on the first of them. A
  // placeholder noun followed by a proximity or landmark word describes a place and names no
  // object, so no phrase is kept. The landmark test skips the placeholder itself, which may be in
  // both sets.
  std::size_t first = 0;
  while (words.size() - first > 1 && in(lexicon.deictic_words(), words[first])) ++first;
  if (in(lexicon.placeholder_nouns(), words[first])) {
    for (std::size_t i = first; i < words.size(); ++i) {
      if (in(lexicon.proximity_words(), words[i])) return {std::nullopt, true};
      if (i > first && in(lexicon.landmark_nouns(), words[i])) return {std::nullopt, true};
    }
  }
  return {join_words(words, first, words.size()), true};
}

std::optional<std::u16string> first_pronoun(std::u16string_view text) {
  const NormalizedWords normalized = normalize_words(text);
  for (std::u16string_view w : normalized.words)
    if (w == u"it" || w == u"him" || w == u"her" || w == u"em" || w == u"them") return std::u16string(w);
  return std::nullopt;
}

std::int64_t parse_count_word(std::u16string_view word) {
  // "250" builds up as 2, 25, 250. The cap is applied after each digit, so a long run of digits
  // stays at 1000000000 and cannot overflow the 64-bit value.
  if (lexicon_rule(kDigitsRule).test(word)) {
    std::int64_t value = 0;
    for (char16_t unit : word) value = std::min<std::int64_t>(value * 10 + (unit - u'0'), 1000000000);
    return value;
  }
  static constexpr std::u16string_view kNumbers[] = {u"one", u"two",   u"three", u"four",   u"five",  u"six",
                                                     u"seven", u"eight", u"nine", u"ten", u"eleven", u"twelve"};
  for (std::size_t i = 0; i < std::size(kNumbers); ++i)
    if (word == kNumbers[i]) return static_cast<std::int64_t>(i + 1);
  return 0;
}

LootCommand match_loot_command(std::u16string_view text) {
  const UtteranceLexicon& lexicon = utterance_lexicon();
  const NormalizedWords normalized = normalize_words(text);
  const WordList& words = normalized.words;
  std::size_t start = 0;
  // Each round takes a run of interjections and address words and then at most one request prefix,
  // so the two may alternate. A round that consumes nothing ends the loop early.
  for (int round = 0; round < 8; ++round) {
    const std::size_t before = start;
    while (start < words.size() &&
           (in(lexicon.leading_interjections(), words[start]) || in(lexicon.address_words(), words[start])))
      ++start;
    for (const auto& seq : lexicon.request_prefix_sequences) {
      if (sequence_at(words, start, words.size(), seq)) {
        start += seq.size();
        break;
      }
    }
    if (start == before) break;
  }
  std::size_t end = words.size();
  for (int round = 0; round < 4; ++round) {
    bool removed = false;
    for (const auto& seq : lexicon.courtesy_tail_sequences) {
      // Comparing with end - start keeps a courtesy tail from eating into the prefix already
      // removed, so end never falls below start.
      if (end - start >= seq.size() && sequence_at(words, end - seq.size(), end, seq)) {
        end -= seq.size();
        removed = true;
        break;
      }
    }
    if (!removed) break;
  }
  if (start >= end) return {};
  const WordList rest(words.begin() + static_cast<std::ptrdiff_t>(start), words.begin() + static_cast<std::ptrdiff_t>(end));
  const std::u16string_view verb = rest[0];
  std::size_t object = 0;
  // Each verb has its own guard against other meanings. "loot" before a linking verb is read as a
  // noun, "dump" and "empty" need a demonstrative, determiner or container noun next, and "rifle"
  // needs "through", which moves the object to index 2.
  if (verb == u"loot" || verb == u"ransack") {
    if (in(lexicon.linking_verbs(), word_at(rest, 1))) return {};
    object = 1;
  } else if (verb == u"dump" || verb == u"empty") {
    const std::u16string_view next = word_at(rest, 1);
    if (!in(lexicon.demonstrative_pronouns(), next) && !in(lexicon.determiner_words(), next) &&
        !in(lexicon.container_nouns(), next))
      return {};
    object = 1;
  } else if (verb == u"rifle" && word_at(rest, 1) == u"through") {
    object = 2;
  } else {
    return {};
  }
  const std::u16string_view w = word_at(rest, object);
  const std::u16string_view w2 = word_at(rest, object + 1);
  std::size_t after = object;
  // The two-word form is tried first, because a word that is both determiner and demonstrative
  // must take its container noun with it. Any other object, or none at all, is still a loot
  // command but has no implicit target.
  if (in(lexicon.determiner_words(), w) && in(lexicon.container_nouns(), w2)) {
    after += 2;
  } else if (in(lexicon.container_nouns(), w) || in(lexicon.demonstrative_pronouns(), w)) {
    after += 1;
  } else {
    return {true, false};
  }
  if (after >= rest.size()) return {true, true};
  // What follows the object must equal one whole place sequence. Any extra word makes the target
  // explicit.
  for (const auto& seq : lexicon.place_word_sequences)
    if (seq.size() == rest.size() - after && sequence_at(rest, after, rest.size(), seq)) return {true, true};
  return {true, false};
}

std::u16string strip_address_prefix(std::u16string_view text) {
  const TextMatch m = lexicon_rule(kAddressPrefixRule).match(text);
  const std::u16string_view rest = trim_utf16(text.substr(m.matched ? m.end() : 0));
  return std::u16string(rest.empty() ? text : rest);
}

bool has_word(const WordList& words, std::u16string_view word) {
  return std::find(words.begin(), words.end(), word) != words.end();
}

bool has_any_word(const WordList& words, std::initializer_list<std::u16string_view> phrases) {
  // Each entry is compared with one list word at a time, so an entry containing a space cannot
  // match words that hold none.
  for (std::u16string_view phrase : phrases)
    if (has_word(words, phrase)) return true;
  return false;
}

}  // namespace quorin::game
