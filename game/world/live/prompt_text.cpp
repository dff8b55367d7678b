/*
 * Copies at most `limit` units and then replaces characters one for one in that copy, so cleaning
 * can neither lengthen the text nor shift it.
 */
#include "game/world/live/prompt_text.h"

#include "text/json_values.h"

namespace quorin::game {

std::u16string clean_prompt_text(std::u16string_view text, std::size_t limit) {
  std::u16string out(text.substr(0, limit));
  for (char16_t& unit : out) {
    if (unit == u'\n' || unit == u'\r' || unit == u'<' || unit == u'>') unit = u' ';
  }
  return out;
}

std::u16string clean_prompt_value(const nlohmann::ordered_json* value, std::size_t limit) {
  return clean_prompt_text(json_to_text(value), limit);
}

}  // namespace quorin::game
