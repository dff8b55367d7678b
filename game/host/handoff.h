// The small text operations of the visits' shared dialogue: the blank test,
// counting and cutting UTF-8 by UTF-16 units, and JSON quoting of UTF-8 text.
// Malformed UTF-8 is counted and copied without validation; none throws.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace quorin::game {

// Empty, or only ECMAScript white space; a four-byte sequence or a stray
// continuation byte is never blank.
bool is_blank(std::string_view text);
// UTF-16 units of the text, a sequence led by 0xF0 or above counting two.
std::size_t units_of(std::string_view text);
// The longest prefix of whole sequences that fits in n UTF-16 units.
std::string cut_to_units(std::string_view text, std::size_t n);
// Appends the text as a JSON string literal; bytes of 0x80 and above as they are.
void json_quote_utf8(std::string& out, std::string_view text);
// A string through json_quote_utf8, anything else as its compact JSON text.
void append_json_value(std::string& out, const nlohmann::ordered_json& value);
// The turn is an object whose "key" is a string equal to the key.
bool has_key(const nlohmann::ordered_json& turn, std::string_view key);

}  // namespace quorin::game
