// The reaction keys of the dog game and what each one decides: priority for
// the single waiting slot, repeat window, how long a waiting reaction stays
// worth saying, the named sets, the speaking style and the event types that
// raise a key; plus the small JSON and text helpers the reaction code shares.
#pragma once

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <string_view>

namespace quorin::game {

// Absent for a text that is not one of the 45 keys.
std::optional<double> reaction_priority(std::string_view key);
std::optional<double> reaction_repeat_window(std::string_view key);
// 12000, 45000 or 4000 ms; 4000 for any key not in the two longer groups.
double reaction_pending_expiry(std::string_view key);
// "annoyed", "happy", "angry", "quiet" or "neutral".
std::string_view reaction_style(std::string_view key);
// True for the keys that have spoken lines.
bool reaction_has_lines(std::string_view key);

bool is_outcome_reaction(std::string_view key);
bool is_danger_reaction(std::string_view key);
bool is_interrupting_reaction(std::string_view key);
bool is_combat_reaction(std::string_view key);
bool is_chamber_reaction(std::string_view key);
bool is_calm_reaction(std::string_view key);
// A waiting reaction of this kind gives way to a "victory" proposal.
bool is_superseded_by_victory(std::string_view key);
bool is_hurt_reaction(std::string_view key);
// "deep_entry" and "crypt_entry".
bool is_place_entry_key(std::string_view key);

// The key a game event type raises.
std::optional<std::string> reaction_key_for_event(std::string_view type);

// Absent "undefined", null "null", a string as it is, else String() as UTF-8.
std::string json_display_text(const nlohmann::ordered_json* value);
// "type:" and the trimmed, lower-cased name, or "type:" and the id's display text.
std::string entity_type_text(const nlohmann::ordered_json* name, const nlohmann::ordered_json* id);
// Every occurrence, left to right; an inserted replacement is not searched again.
std::u16string replace_placeholders(std::u16string_view text, std::u16string_view placeholder,
                                    std::u16string_view replacement);
// An object whose "x", "y" and "z" are finite JSON numbers.
bool has_position(const nlohmann::ordered_json* value);
bool is_integer_number(const nlohmann::ordered_json* value);
bool json_string_equals(const nlohmann::ordered_json* value, std::string_view text);
// Equal values; absent and null match only themselves when neither side holds a value.
bool json_same(const nlohmann::ordered_json* a, const nlohmann::ordered_json* b);

}  // namespace quorin::game
