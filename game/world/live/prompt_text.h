// Text taken from a game's JSON into a prompt: line breaks and angle brackets
// become spaces, so a value can neither open a new prompt line nor a tag, and
// the text is cut to a fixed number of UTF-16 units.
#pragma once

#include <nlohmann/json.hpp>

#include <cstddef>
#include <string>
#include <string_view>

namespace quorin::game {

// Line feed, carriage return, "<" and ">" made spaces, then the first `limit` units.
std::u16string clean_prompt_text(std::u16string_view text, std::size_t limit);
// The same over the value's String() text (absent and null give "").
std::u16string clean_prompt_value(const nlohmann::ordered_json* value, std::size_t limit);

}  // namespace quorin::game
