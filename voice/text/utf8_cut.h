// Byte budgets that never split a UTF-8 character, so a cut text still passes a
// strict conversion later.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace quorin {

// At most max_bytes of text, ending before any continuation byte that would be
// orphaned by the cut.
inline std::string utf8_prefix(std::string_view text, std::size_t max_bytes) {
  if (text.size() <= max_bytes) return std::string(text);
  std::size_t cut = max_bytes;
  // Step back over at most three continuation bytes to the start of the character.
  for (int i = 0; i < 3 && cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80; ++i) --cut;
  return std::string(text.substr(0, cut));
}

}  // namespace quorin
