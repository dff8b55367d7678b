// Cuts reply text into speech chunks while it streams: whole sentences where
// possible, else a clause, a short first chunk, or a cut at a space.
// Pure functions over views into the caller's text.
#pragma once

#include <cstddef>
#include <string_view>
#include <vector>

namespace quorin {

struct SpeechChunkOptions {
  std::size_t max_chunk_units = 170;
  std::size_t first_chunk_words = 9;
  std::size_t min_clause_words = 4;
};

struct SpeechChunkSplit {
  std::vector<std::u16string_view> chunks;
  std::u16string_view rest;
  bool first_cut_mid_sentence = false;
};

struct SpeechChunkCut {
  bool found = false;
  std::u16string_view chunk;
  std::u16string_view rest;
  bool ends_open = false;
};

SpeechChunkCut find_speech_chunk(std::u16string_view text, bool first, const SpeechChunkOptions& options);

// Throws std::invalid_argument "speech chunk limits must be positive".
SpeechChunkSplit split_speech_chunks(const char16_t* text, std::size_t size, bool flush, bool first,
                                     SpeechChunkOptions options);
inline SpeechChunkSplit split_speech_chunks(std::u16string_view text, bool flush, bool first,
                                            SpeechChunkOptions options) {
  return split_speech_chunks(text.data(), text.size(), flush, first, options);
}

}  // namespace quorin
