// Helpers shared by the life state's own files: lenient conversion of outside
// text and JSON into valid UTF-8 (a save must never fail on what the life
// holds), NaN-proof ordering keys and the common member readers.
#pragma once

#include "life/life_state.h"

#include <string>
#include <string_view>

namespace quorin::life::detail {

// The text with every broken byte sequence replaced, valid UTF-8.
std::string lenient_utf8(std::string_view text);
// A copy whose texts and member names are valid UTF-8; values nested deeper
// than the file depth limit become null.
OrderedJson lenient_json(const OrderedJson& value);

// How many containers deep the value nests (0 for a scalar, 1 for a flat array or object).
int nesting_levels(const OrderedJson& value);
// The value with every container below `levels` nested containers replaced by null; a value
// placed in life.json is bounded by where it lands there, so the file always loads again.
OrderedJson bounded_json(const OrderedJson& value, int levels);

// A key for sorting that keeps comparators strict when a value is NaN.
double sort_key(double value);
double finite_or(double value, double fallback);

// json_text_or of a member with a default, json_number of a member.
std::string member_text(const OrderedJson& record, std::string_view key, std::string_view fallback = "");
double member_number(const OrderedJson& record, std::string_view key);

// Adds or refreshes one encounter without rebuilding the knowledge; false when
// the jar has no such object or sense.
bool note_encounter(LifeState& life, std::string_view target, std::string_view sense, std::string_view source);

// Running wants past their dispatch deadline are timed out (part of the want upkeep).
void time_out_lost_dispatches(LifeState& life);

// The first n UTF-16 code units of a UTF-16 text; with whole_code_points a
// surrogate pair is never split.
std::u16string cut_utf16_units(std::u16string_view text, std::size_t units, bool whole_code_points);

}  // namespace quorin::life::detail
