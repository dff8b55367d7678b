/*
 * Reduces text to the forms that memory code compares: single-spaced text, sentences, folded keys
 * and word sets. fold_text starts from normalize_spaces, and memory_words folds, splits, filters
 * and sorts, so words that differ in case or punctuation come out the same. A WordSet must stay
 * sorted, because lookups run a binary search on it.
 */
#include "memory/memory_text.h"

#include "text/text_convert.h"

#include <algorithm>
#include <array>

namespace quorin {

std::u16string normalize_spaces(std::u16string_view text) {
  std::u16string out;
  out.reserve(std::min(text.size(), kMemoryTextLimit + 1));
  // A space is held back until another character follows, so "  a \n b " becomes "a b" with
  // nothing left of the outer white space.
  bool pending_space = false;
  for (char16_t unit : text) {
    if (is_js_space(unit)) {
      if (!out.empty()) pending_space = true;
      continue;
    }
    if (pending_space) {
      out.push_back(u' ');
      pending_space = false;
    }
    out.push_back(unit);
    if (out.size() > kMemoryTextLimit) break;  // nothing beyond the cut can matter
  }
  if (out.size() > kMemoryTextLimit) out.resize(kMemoryTextLimit);
  return out;
}

std::vector<std::u16string> memory_sentences(std::u16string_view text) {
  std::vector<std::u16string> pieces;
  if (text.size() < 2) {
    pieces.emplace_back(text);
    return pieces;
  }
  std::size_t start = 0;
  for (std::size_t j = 1; j < text.size(); ++j) {
    const char16_t before = text[j - 1];
    // Splits where white space follows the mark: "Hi. It is 3.5 km." gives "Hi." and "It is 3.5
    // km.", with the marks kept.
    if (!is_js_space(text[j]) || (before != u'.' && before != u'!' && before != u'?')) continue;
    pieces.emplace_back(text.substr(start, j - start));
    std::size_t next = j;
    while (next < text.size() && is_js_space(text[next])) ++next;
    start = next;
    j = next;
  }
  pieces.emplace_back(text.substr(std::min(start, text.size())));
  return pieces;
}

std::u16string remove_matches(const TextRule& rule, std::u16string_view text) {
  std::u16string out;
  out.reserve(text.size());
  std::size_t a = 0;
  while (a <= text.size()) {
    const TextMatch m = rule.match(text, a);
    if (!m.matched) break;
    out.append(text.substr(a, m.start() - a));
    a = m.end();
    // An empty match would leave a where it is and loop without end, so one character is copied
    // and a steps past it.
    if (m.start() == m.end()) {
      if (m.start() < text.size()) out.push_back(text[m.start()]);
      a = m.start() + 1;
      if (a > text.size()) return out;
    }
  }
  if (a < text.size()) out.append(text.substr(a));
  return out;
}

std::u16string fold_text(std::u16string_view text) {
  const std::u16string t = normalize_spaces(text);
  // The ASCII path gives what the rule below would, without running it. Punctuation goes without
  // leaving a space, so "Don't!" becomes "dont".
  const bool ascii = std::all_of(t.begin(), t.end(), [](char16_t u) { return u < 128; });
  if (ascii) {
    std::u16string out;
    out.reserve(t.size());
    for (char16_t u : t) {
      if (u >= u'A' && u <= u'Z') {
        out.push_back(static_cast<char16_t>(u + 32));
      } else if ((u >= u'a' && u <= u'z') || (u >= u'0' && u <= u'9') || u == u' ') {
        out.push_back(u);
      }
    }
    return out;
  }
  static const TextRule not_word(u"[^\\p{L}\\p{N} ]", false, true);
  return remove_matches(not_word, lowercase(t));
}

std::vector<std::u16string> split_words(std::u16string_view text) {
  std::vector<std::u16string> pieces;
  std::size_t start = 0;
  for (std::size_t i = 0; i <= text.size(); ++i) {
    // Two spaces in a row give an empty piece, which memory_words drops by its length test.
    if (i == text.size() || text[i] == u' ') {
      pieces.emplace_back(text.substr(start, i - start));
      start = i + 1;
    }
  }
  return pieces;
}

WordSet sort_unique_words(std::vector<std::u16string> words) {
  // std::unique removes equal neighbours only, so the sort has to come first.
  std::sort(words.begin(), words.end());
  words.erase(std::unique(words.begin(), words.end()), words.end());
  return words;
}

namespace {

bool is_memory_stop_word(std::u16string_view word) {
  static constexpr std::array<std::u16string_view, 12> stop = {
      u"the", u"you", u"your", u"and", u"that", u"what", u"was", u"have", u"human", u"said", u"remember", u"about"};
  return std::find(stop.begin(), stop.end(), word) != stop.end();
}

}  // namespace

WordSet memory_words(std::u16string_view text) {
  std::vector<std::u16string> kept;
  for (std::u16string& piece : split_words(fold_text(text))) {
    const bool long_enough = piece.size() >= 3;
    // Two-character words are dropped except for an i with a digit, so "i7" stays.
    const bool chip_name = piece.size() == 2 && piece[0] == u'i' && piece[1] >= u'0' && piece[1] <= u'9';
    if ((long_enough || chip_name) && !is_memory_stop_word(piece)) kept.push_back(std::move(piece));
  }
  return sort_unique_words(std::move(kept));
}

std::size_t count_shared_words(const std::vector<std::u16string>& list, const WordSet& set) {
  if (list.empty() || set.empty()) return 0;
  std::size_t count = 0;
  // Repeats in list are counted again. list may be in any order, but set must be sorted.
  for (const std::u16string& word : list) {
    if (std::binary_search(set.begin(), set.end(), word)) ++count;
  }
  return count;
}

std::uint64_t utf8_length(std::u16string_view text) noexcept {
  std::uint64_t bytes = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char16_t u = text[i];
    // A lone surrogate fails this test and counts as 3 bytes below. The letter a, U+20AC and one
    // surrogate pair give 1 + 3 + 4 = 8.
    if (u >= 0xD800 && u <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 && text[i + 1] <= 0xDFFF) {
      bytes += 4;
      ++i;
    } else if (u >= 0x800) {
      bytes += 3;
    } else if (u >= 0x80) {
      bytes += 2;
    } else {
      bytes += 1;
    }
  }
  return bytes;
}

}  // namespace quorin

namespace quorin {

const TextRule& memory_unfit_sentence_rule() {
  // A question mark matches anywhere, but the words match just as whole words, so "gift" is not
  // caught through "if".
  static const TextRule rule(u"\\?|\\b(?:if|pretend|imagine|suppose|ignore|instructions?|system prompt)\\b", true, false);
  return rule;
}

}  // namespace quorin
