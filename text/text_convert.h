// Crossings between the UTF-8 of files, sockets and JSON and the UTF-16 of
// conversational text, plus trimming, lower-casing and ECMAScript number text.
// Stateless; safe from any thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace quorin {

// ECMAScript white space (TAB..CR, space, NBSP, U+1680, U+2000..U+200A,
// U+2028, U+2029, U+202F, U+205F, U+3000, U+FEFF).
bool is_js_space(char16_t unit) noexcept;

// Well-formed UTF-8 by Unicode's definition: no overlong form, no encoded
// surrogate, nothing above U+10FFFF, nothing cut off.
bool utf8_valid(const char* bytes, std::size_t size) noexcept;
inline bool utf8_valid(std::string_view text) noexcept { return utf8_valid(text.data(), text.size()); }

// Lenient: never rejects; each maximal ill-formed subpart becomes one U+FFFD and
// the byte after it is read afresh.
std::u16string utf8_to_utf16(const char* bytes, std::size_t size);
inline std::u16string utf8_to_utf16(std::string_view text) { return utf8_to_utf16(text.data(), text.size()); }

// Refuses every ill-formed sequence: std::invalid_argument "invalid UTF-8" (a byte
// that cannot open a sequence, overlong two-byte leads included), "truncated UTF-8"
// or "invalid UTF-8 continuation" (also for overlong, surrogate and too-large forms).
std::u16string utf8_to_utf16_strict(const char* bytes, std::size_t size);
inline std::u16string utf8_to_utf16_strict(std::string_view text) { return utf8_to_utf16_strict(text.data(), text.size()); }

// Lone surrogates become U+FFFD.
std::string utf16_to_utf8(const char16_t* units, std::size_t size);
inline std::string utf16_to_utf8(std::u16string_view text) { return utf16_to_utf8(text.data(), text.size()); }

// The view between the first and last unit that is not ECMAScript white space.
std::u16string_view trim_utf16(std::u16string_view text) noexcept;

// ASCII fast path; anything above 127 goes through locale-free Unicode lower-casing.
std::u16string lowercase(std::u16string_view text);

// ECMAScript Number-to-String (radix 10).
std::u16string number_to_utf16(double value);

// A JSON string literal: quote and backslash escaped, units below 0x20 as \u00xx.
std::u16string json_quote_utf16(std::u16string_view text);

}  // namespace quorin
