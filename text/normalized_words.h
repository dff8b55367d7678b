// The human's words in the one form every utterance table is written for:
// lower-cased runs of ASCII letters and digits joined by single spaces.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace quorin {

// `words` views `text`, so copying or moving the record re-points them at the
// new record's own text (a short text lives inside the record itself).
struct NormalizedWords {
  std::u16string text;
  std::vector<std::u16string_view> words;

  NormalizedWords() = default;
  NormalizedWords(const NormalizedWords& other);
  NormalizedWords(NormalizedWords&& other) noexcept;
  NormalizedWords& operator=(const NormalizedWords& other);
  NormalizedWords& operator=(NormalizedWords&& other) noexcept;
  ~NormalizedWords() = default;
};

// ‘Don't!’ gives ‘don t’; any unit outside a-z and 0-9 after lower-casing separates words.
NormalizedWords normalize_words(std::u16string_view text);

// Pieces between U+0020, empty pieces dropped; the views point into `text`.
std::vector<std::u16string_view> split_words(std::u16string_view text);

// Words first..end-1 (end bounded by the list size) joined with single spaces.
std::u16string join_words(const std::vector<std::u16string_view>& words, std::size_t first, std::size_t end);

}  // namespace quorin
