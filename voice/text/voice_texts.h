// The built-in phrases and word lists of the transcript rules and filters, kept
// scrambled in the program and rebuilt once on first use.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace quorin {

// One stored text: `size` bytes, each combined with the key byte a fixed distance on.
std::string unscramble_text(const unsigned char* chunk, std::size_t size);

// P0..P3. Throws std::out_of_range above 3.
std::string_view rewrite_phrase(std::size_t index);
// L0..L9, entries separated by "|". Throws std::out_of_range above 9.
std::string_view word_list(std::size_t index);
// C0..C7; C0..C5 separated by "|", C6 and C7 single phrases. Throws std::out_of_range above 7.
std::string_view filter_list(std::size_t index);

}  // namespace quorin
