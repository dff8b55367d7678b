// UTF-8 crossings of the recognizer's text: strict decoding to UTF-16, repair by
// maximal subparts, and the white-space sets used for trimming.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace quorin::asr {

// Throws std::invalid_argument "invalid UTF-8" on any ill-formed sequence
// (overlong forms, surrogates, values above U+10FFFF, stray or missing
// continuation bytes).
std::u16string utf8_to_utf16_checked(std::string_view bytes);
bool is_valid_utf8(std::string_view bytes) noexcept;

// Each maximal ill-formed subpart becomes one U+FFFD.
std::u32string utf8_repaired_code_points(std::string_view bytes);
std::string code_points_to_utf8(std::u32string_view points);
void append_utf8(std::string& out, char32_t point);

// Unicode space separators (category Zs) and tab.
bool is_white_space(char32_t point) noexcept;
// The set above plus U+000A..U+000D, U+0085 and the line and paragraph separators.
bool is_white_space_or_newline(char32_t point) noexcept;

}  // namespace quorin::asr
