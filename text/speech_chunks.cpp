#include "text/speech_chunks.h"

#include "text/text_convert.h"

#include <algorithm>
#include <array>
#include <stdexcept>

namespace quorin {

namespace {

bool is_sentence_end(char16_t unit) { return unit == u'.' || unit == u'!' || unit == u'?' || unit == 0x2026; }

bool is_closer(char16_t unit) {
  switch (unit) {
    case 0x0022:
    case 0x0027:
    case u')':
    case u']':
    case u'}':
    case 0x00BB:
    case 0x2019:
    case 0x201D:
      return true;
    default:
      return false;
  }
}

bool is_clause_mark(char16_t unit) {
  return unit == u',' || unit == u';' || unit == u':' || unit == 0x2013 || unit == 0x2014;
}

bool is_ascii_letter(char16_t unit) { return (unit >= u'A' && unit <= u'Z') || (unit >= u'a' && unit <= u'z'); }
bool is_ascii_alnum(char16_t unit) { return is_ascii_letter(unit) || (unit >= u'0' && unit <= u'9'); }

bool has_ascii_letter(std::u16string_view text) { return std::any_of(text.begin(), text.end(), is_ascii_letter); }

// Words after which a first chunk would sound cut off mid-phrase.
bool is_weak_word(std::u16string_view word) {
  static constexpr std::array<std::u16string_view, 51> kWeakWords = {
      u"a",    u"an",    u"the",  u"and",   u"or",  u"but",  u"nor",  u"of",    u"to",    u"in",   u"on",
      u"at",   u"by",    u"for",  u"from",  u"with", u"into", u"onto", u"upon",  u"as",    u"than", u"that",
      u"this", u"these", u"those", u"my",   u"your", u"his",  u"her",  u"its",   u"our",   u"their", u"i",
      u"me",   u"we",    u"us",   u"he",    u"she", u"it",   u"they", u"them",  u"is",    u"are",  u"was",
      u"were", u"be",    u"am",   u"so",    u"if",  u"no",   u"not"};
  if (word.size() > 5) return false;
  char16_t lowered[5];
  for (std::size_t i = 0; i < word.size(); ++i) {
    const char16_t unit = word[i];
    lowered[i] = (unit >= u'A' && unit <= u'Z') ? static_cast<char16_t>(unit + 32) : unit;
  }
  const std::u16string_view key(lowered, word.size());
  return std::find(kWeakWords.begin(), kWeakWords.end(), key) != kWeakWords.end();
}

SpeechChunkCut cut_at(std::u16string_view text, std::size_t c) {
  SpeechChunkCut cut;
  cut.found = true;
  cut.chunk = trim_utf16(text.substr(0, c));
  cut.rest = text.substr(c);
  return cut;
}

std::size_t skip_space(std::u16string_view text, std::size_t i, std::size_t end) {
  while (i < end && is_js_space(text[i])) ++i;
  return i;
}

}  // namespace

SpeechChunkCut find_speech_chunk(std::u16string_view text, bool first, const SpeechChunkOptions& options) {
  if (text.empty()) return {};
  const std::size_t end = std::min(options.max_chunk_units, text.size());
  const bool longer = options.max_chunk_units < text.size();

  // Sentence end followed by white space (or the window's end).
  for (std::size_t i = 0; i < end; ++i) {
    if (!is_sentence_end(text[i])) continue;
    std::size_t j = i + 1;
    while (j < end && is_sentence_end(text[j])) ++j;
    while (j < end && is_closer(text[j])) ++j;
    if (j == end) return cut_at(text, end);
    if (is_js_space(text[j])) return cut_at(text, skip_space(text, j, end));
    // Marks up to j are sentence ends and closers that lead to the same unit; go on after them.
    i = j - 1;
  }

  // Clause mark after enough words.
  std::size_t words = 0;
  for (std::size_t i = 0; i < end; ++i) {
    const char16_t unit = text[i];
    if (!is_js_space(unit) && (i == 0 || is_js_space(text[i - 1]))) ++words;
    if (!is_clause_mark(unit)) continue;
    std::size_t j = i + 1;
    while (j < end && is_closer(text[j])) ++j;
    const bool is_break = j == end || is_js_space(text[j]);
    if (is_break && words >= options.min_clause_words) return cut_at(text, skip_space(text, j, end));
  }

  // A first chunk cut after a few words so speech starts early.
  if (first) {
    std::size_t target = options.first_chunk_words;
    std::size_t count = 0;
    std::size_t i = skip_space(text, 0, end);
    while (i < end) {
      const std::size_t word_start = i;
      while (i < end && !is_js_space(text[i])) ++i;
      if (i == end) break;
      const std::u16string_view word = text.substr(word_start, i - word_start);
      ++count;
      const std::size_t next = skip_space(text, i, end);
      if (count == target) {
        if (target < options.first_chunk_words + 3 && is_weak_word(word)) {
          if (next == end) break;
          ++target;
        } else {
          SpeechChunkCut cut = cut_at(text, next);
          cut.ends_open = !cut.chunk.empty() && is_ascii_alnum(cut.chunk.back());
          return cut;
        }
      }
      i = next;
    }
  }

  // Too long for the window: cut at its last space.
  if (longer) {
    const std::size_t space = text.substr(0, end).rfind(u' ');
    if (space != std::u16string_view::npos && space >= 21) {
      SpeechChunkCut cut;
      cut.found = true;
      cut.chunk = trim_utf16(text.substr(0, space));
      cut.rest = text.substr(space + 1);
      return cut;
    }
  }
  return {};
}

SpeechChunkSplit split_speech_chunks(const char16_t* text, std::size_t size, bool flush, bool first,
                                     SpeechChunkOptions options) {
  if (options.max_chunk_units == 0 || options.first_chunk_words == 0 || options.min_clause_words == 0)
    throw std::invalid_argument("speech chunk limits must be positive");
  const std::u16string_view whole(text, size);
  SpeechChunkSplit split;
  split.rest = whole;
  while (true) {
    const SpeechChunkCut cut = find_speech_chunk(split.rest, first, options);
    if (!cut.found) break;
    split.rest = cut.rest;
    // Chunks without a letter (punctuation, digits, other scripts) are not spoken.
    if (!has_ascii_letter(cut.chunk)) continue;
    if (split.chunks.empty()) split.first_cut_mid_sentence = cut.ends_open;
    split.chunks.push_back(cut.chunk);
    first = false;
  }
  if (flush) {
    const std::u16string_view last = trim_utf16(split.rest);
    if (has_ascii_letter(split.rest) && !last.empty()) split.chunks.push_back(last);
    split.rest = whole.substr(size);
  }
  return split;
}

}  // namespace quorin
