/*
 * Looks each reaction key up in a static table and answers from its row: numbers, style and set
 * membership. Those lookups go through key_row, so an unknown key is treated alike throughout:
 * absent priority and window, the 4000 ms expiry, the neutral style and membership of no set.
 * Event types have a table of their own. The JSON helpers further down tell an absent value (a
 * null pointer) from a JSON null where the two differ in meaning.
 */
#include "game/world/reactions/reaction_keys.h"

#include "game/world/live/world_line_data.h"
#include "text/json_access.h"
#include "text/json_values.h"
#include "text/text_convert.h"

#include <cmath>
#include <unordered_map>

namespace quorin::game {
namespace {

using Json = nlohmann::ordered_json;

// The index is built once, on the first call, and holds views and pointers into the table, so the
// rows must stay in place for the life of the process. If a key occurred twice, emplace would keep
// the first row.
const data::ReactionKeyRow* key_row(std::string_view key) {
  static const std::unordered_map<std::string_view, const data::ReactionKeyRow*> rows = [] {
    std::unordered_map<std::string_view, const data::ReactionKeyRow*> map;
    for (const data::ReactionKeyRow& row : data::reaction_key_rows()) map.emplace(row.key, &row);
    return map;
  }();
  const auto found = rows.find(key);
  return found == rows.end() ? nullptr : found->second;
}

// `set` is a bit mask tested against the row's own bits; with several bits given, one in common is
// enough.
bool in_set(std::string_view key, unsigned set) {
  const data::ReactionKeyRow* row = key_row(key);
  return row != nullptr && (row->sets & set) != 0;
}

bool ascii_space(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

}  // namespace

std::optional<double> reaction_priority(std::string_view key) {
  const data::ReactionKeyRow* row = key_row(key);
  return row != nullptr ? std::optional<double>(row->priority) : std::nullopt;
}

std::optional<double> reaction_repeat_window(std::string_view key) {
  const data::ReactionKeyRow* row = key_row(key);
  return row != nullptr ? std::optional<double>(row->repeat_window_ms) : std::nullopt;
}

double reaction_pending_expiry(std::string_view key) {
  const data::ReactionKeyRow* row = key_row(key);
  return row != nullptr ? row->pending_expiry_ms : 4000.0;
}

// The style pointer may be null in a row, and a string_view must not be built from null, hence the
// second test.
std::string_view reaction_style(std::string_view key) {
  const data::ReactionKeyRow* row = key_row(key);
  return row != nullptr && row->style != nullptr ? std::string_view(row->style) : std::string_view("neutral");
}

// The style pointer doubles as the marker for spoken lines, so a "neutral" answer from
// reaction_style does not prove that a key has any.
bool reaction_has_lines(std::string_view key) {
  const data::ReactionKeyRow* row = key_row(key);
  return row != nullptr && row->style != nullptr;
}

bool is_outcome_reaction(std::string_view key) { return in_set(key, data::kOutcomeSet); }
bool is_danger_reaction(std::string_view key) { return in_set(key, data::kDangerSet); }
bool is_interrupting_reaction(std::string_view key) { return in_set(key, data::kInterruptingSet); }
bool is_combat_reaction(std::string_view key) { return in_set(key, data::kCombatSet); }
bool is_chamber_reaction(std::string_view key) { return in_set(key, data::kChamberSet); }
bool is_calm_reaction(std::string_view key) { return in_set(key, data::kCalmSet); }

// This group is written out here, not kept as a bit in the table, so a new key joins it only by
// being added to this list.
bool is_superseded_by_victory(std::string_view key) {
  return key == "ambush" || key == "enemy_near" || key == "player_hurt" || key == "combat_start" ||
         key == "enemy_wounded" || key == "enemy_powerful" || key == "companion_hurt" || key == "player_critical";
}

bool is_hurt_reaction(std::string_view key) { return key == "companion_hurt" || key == "player_hurt"; }

bool is_place_entry_key(std::string_view key) { return key == "deep_entry" || key == "crypt_entry"; }

std::optional<std::string> reaction_key_for_event(std::string_view type) {
  for (const data::ReactionEventRow& row : data::reaction_event_rows()) {
    if (type == row.type) return std::string(row.key);
  }
  return std::nullopt;
}

std::string json_display_text(const Json* value) {
  if (value == nullptr) return "undefined";
  if (value->is_null()) return "null";
  if (value->is_string()) return value->get<std::string>();
  return utf16_to_utf8(json_to_text(value));
}

// The name wins over the id: "  Ice Wolf " gives "type:ice wolf". A null, absent or blank name
// falls through to the id, and with no id either the result is "type:undefined".
std::string entity_type_text(const Json* name, const Json* id) {
  if (name != nullptr && !name->is_null()) {
    const std::string text = name->is_string() ? name->get<std::string>() : utf16_to_utf8(json_to_text(name));
    bool ascii = true;
    // Pure ASCII can be trimmed and lowered byte by byte. Other text goes through UTF-16, because
    // a letter may span several UTF-8 bytes.
    for (const char c : text) ascii = ascii && static_cast<unsigned char>(c) < 0x80;
    std::string cleaned;
    if (ascii) {
      std::size_t begin = 0, end = text.size();
      while (begin < end && ascii_space(text[begin])) ++begin;
      while (end > begin && ascii_space(text[end - 1])) --end;
      cleaned = text.substr(begin, end - begin);
      for (char& c : cleaned) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      }
    } else {
      cleaned = utf16_to_utf8(lowercase(trim_utf16(utf8_to_utf16(text))));
    }
    if (!cleaned.empty()) return "type:" + cleaned;
  }
  return "type:" + json_display_text(id);
}

std::u16string replace_placeholders(std::u16string_view text, std::u16string_view placeholder,
                                    std::u16string_view replacement) {
  // An empty placeholder would be found at every position without moving `from` forward, and the
  // loop would never end.
  if (placeholder.empty()) return std::u16string(text);
  std::u16string out;
  std::size_t from = 0;
  while (true) {
    const std::size_t at = text.find(placeholder, from);
    if (at == std::u16string_view::npos) break;
    out.append(text.substr(from, at - from));
    out.append(replacement);
    from = at + placeholder.size();
  }
  out.append(text.substr(from));
  return out;
}

bool has_position(const Json* value) {
  if (value == nullptr || !value->is_object()) return false;
  for (const char* axis : {"x", "y", "z"}) {
    const Json* coordinate = find_member(*value, axis);
    if (coordinate == nullptr || !coordinate->is_number() || !std::isfinite(coordinate->get<double>())) return false;
  }
  return true;
}

// Judges the value, not the JSON type: 3 and 3.0 both pass, 3.5 does not. Infinity equals its own
// floor, so the finite test is needed.
bool is_integer_number(const Json* value) {
  if (value == nullptr || !value->is_number()) return false;
  const double number = value->get<double>();
  return std::isfinite(number) && std::floor(number) == number;
}

bool json_string_equals(const Json* value, std::string_view text) {
  return value != nullptr && value->is_string() && value->get_ref<const std::string&>() == text;
}

bool json_same(const Json* a, const Json* b) {
  const bool a_holds = a != nullptr && !a->is_null();
  const bool b_holds = b != nullptr && !b->is_null();
  // Numbers compare by value, so 1 equals 1.0, while the member order of objects counts in
  // ordered_json.
  if (a_holds && b_holds) return *a == *b;
  if (a_holds != b_holds) return false;
  return (a == nullptr) == (b == nullptr);
}

}  // namespace quorin::game
