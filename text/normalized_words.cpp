/*
 * Turns text into lower-case words and keeps the views into that text valid when the record is
 * copied or moved. normalize_words builds the text first and splits it last, because the views
 * need its final address. The copy and move operations carry the views across by their offsets
 * from the old text's address.
 */
#include "text/normalized_words.h"

#include "text/text_convert.h"

#include <utility>

namespace quorin {

namespace {

bool is_word_unit(char16_t unit) { return (unit >= u'a' && unit <= u'z') || (unit >= u'0' && unit <= u'9'); }

// Views that pointed into `old_base` are moved to the same offsets in `text`.
void rebase(std::vector<std::u16string_view>& words, const std::u16string& text, const char16_t* old_base) noexcept {
  for (std::u16string_view& word : words) {
    // Only the offset counts: a word 4 units into the old text is placed 4 units into the new one,
    // so both texts must hold the same units.
    word = std::u16string_view(text.data() + (word.data() - old_base), word.size());
  }
}

}  // namespace

NormalizedWords::NormalizedWords(const NormalizedWords& other) : text(other.text), words(other.words) {
  rebase(words, text, other.text.data());
}

NormalizedWords::NormalizedWords(NormalizedWords&& other) noexcept {
  // Taken before the move, because afterwards other.text may point to a different buffer and the
  // offsets would be wrong.
  const char16_t* old_base = other.text.data();
  text = std::move(other.text);
  words = std::move(other.words);
  rebase(words, text, old_base);
  other.text.clear();
  // The moved-from record is left empty, so none of its views can refer to text it no longer owns.
  other.words.clear();
}

NormalizedWords& NormalizedWords::operator=(const NormalizedWords& other) {
  if (this != &other) {
    // The copy may throw while allocating, but it does so before this record is touched; the move
    // that follows cannot throw.
    NormalizedWords copy(other);
    *this = std::move(copy);
  }
  return *this;
}

NormalizedWords& NormalizedWords::operator=(NormalizedWords&& other) noexcept {
  if (this != &other) {
    const char16_t* old_base = other.text.data();
    text = std::move(other.text);
    words = std::move(other.words);
    rebase(words, text, old_base);
    other.text.clear();
    other.words.clear();
  }
  return *this;
}

NormalizedWords normalize_words(std::u16string_view input) {
  const std::u16string lower = lowercase(input);
  NormalizedWords out;
  out.text.reserve(lower.size());
  std::size_t i = 0;
  while (i < lower.size()) {
    if (!is_word_unit(lower[i])) {
      ++i;
      continue;
    }
    std::size_t end = i;
    while (end < lower.size() && is_word_unit(lower[end])) ++end;
    // A space goes only before a second or later run, so "  Hi, you!" gives "hi you" with nothing
    // at either end.
    if (!out.text.empty()) out.text.push_back(u' ');
    out.text.append(lower, i, end - i);
    i = end;
  }
  out.words = split_words(out.text);
  return out;
}

std::vector<std::u16string_view> split_words(std::u16string_view text) {
  std::vector<std::u16string_view> words;
  std::size_t start = 0;
  // For "a b" the start goes 0, 2, 4: the last piece ends at the text's size, and the step past it
  // ends the loop.
  while (start <= text.size()) {
    std::size_t space = text.find(u' ', start);
    if (space == std::u16string_view::npos) space = text.size();
    if (space > start) words.push_back(text.substr(start, space - start));
    start = space + 1;
  }
  return words;
}

std::u16string join_words(const std::vector<std::u16string_view>& words, std::size_t first, std::size_t end) {
  std::u16string out;
  if (end > words.size()) end = words.size();
  for (std::size_t i = first; i < end; ++i) {
    if (i > first) out.push_back(u' ');
    out += words[i];
  }
  return out;
}

}  // namespace quorin
