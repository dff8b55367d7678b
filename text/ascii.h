// ASCII-only tests on UTF-16 units, for the rules that fold case and find words
// the way the reply grammar does: nothing outside A-Z changes case.
#pragma once

#include <cstddef>
#include <string_view>

namespace quorin {

constexpr char16_t ascii_lower(char16_t unit) {
  return unit >= u'A' && unit <= u'Z' ? static_cast<char16_t>(unit + 32) : unit;
}

constexpr bool is_ascii_letter(char16_t unit) { return (unit >= u'A' && unit <= u'Z') || (unit >= u'a' && unit <= u'z'); }
constexpr bool is_ascii_digit(char16_t unit) { return unit >= u'0' && unit <= u'9'; }

// [_0-9A-Za-z]
constexpr bool is_ascii_word_unit(char16_t unit) { return is_ascii_letter(unit) || is_ascii_digit(unit) || unit == u'_'; }

constexpr bool equals_ascii_caseless(std::u16string_view a, std::u16string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  return true;
}

}  // namespace quorin
