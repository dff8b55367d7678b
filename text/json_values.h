// JSON values read and written the way a web page's script would: ToNumber,
// String() and compact JSON text, for values that come from pages, games and
// stored state in any shape; none of these throws on malformed input. Also the
// one reader of state files and of messages from sockets, which refuses what
// cannot be held safely.
#pragma once

#include <nlohmann/json.hpp>

#include <string>
#include <string_view>

namespace quorin {

// A JSON string literal of UTF-16 text: short escapes for \b \t \n \f \r, \u00xx
// for other control units and for lone surrogates; "/", DEL, U+2028/9 as they are.
std::u16string json_quote_u16(std::u16string_view text);

// ECMAScript Number() of a text: trimmed, "" is 0, Infinity, 0b/0o/0x, decimals.
double parse_number(std::u16string_view text);

// ECMAScript Number() of a value; a null pointer means absent and gives NaN.
double json_number(const nlohmann::json* value);
double json_number(const nlohmann::ordered_json* value);

// ECMAScript String() of a value, except that a top-level null gives "".
std::u16string json_to_text(const nlohmann::json* value);
std::u16string json_to_text(const nlohmann::ordered_json* value);

// json_to_text trimmed, or the default (untrimmed) when that is empty.
std::u16string json_text(const nlohmann::json* value, std::u16string_view fallback);
std::u16string json_text(const nlohmann::ordered_json* value, std::u16string_view fallback);

// Compact JSON without white space; numbers in ECMAScript form, non-finite as null.
std::u16string json_compact_text(const nlohmann::json& value);
std::u16string json_compact_text(const nlohmann::ordered_json& value);

// The deepest nesting a state file may hold: enough for any state the program
// writes, and shallow enough that code copying values recursively stays safe.
inline constexpr int kStateNestingLimit = 512;

// A state file's text parsed (personality, memory and the other files read at
// start), or a request body whose errors go back to its client. Text that is not
// JSON, a nesting deeper than kStateNestingLimit and a number beyond the double
// range all throw the JSON library's parse error.
nlohmann::json parse_state_json(std::string_view text);
nlohmann::ordered_json parse_ordered_state_json(std::string_view text);

// One message from outside (a page's or a game's socket) read with the state files'
// nesting limit and without throwing: `value` is discarded when the text is not JSON,
// holds a number beyond the double range or nests deeper than kStateNestingLimit, and
// `too_deep` says it was the last, which the sender may be told.
template <typename Json>
struct OutsideJson {
  Json value;
  bool too_deep = false;
};
OutsideJson<nlohmann::json> parse_outside_json(std::string_view text);
OutsideJson<nlohmann::ordered_json> parse_ordered_outside_json(std::string_view text);

// The refusal a page hears for a message nested deeper than kStateNestingLimit.
std::string too_deep_message_text();

}  // namespace quorin
