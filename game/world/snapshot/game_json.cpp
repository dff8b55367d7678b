/*
 * Looks up members of JSON values and reduces them to texts, flags and numbers without throwing on
 * a wrong shape. The lookups return pointers into the caller's value, which feed straight into the
 * other helpers because json_field, is_present and is_true all take a null pointer. Those pointers
 * hold only while that value lives and is not restructured. Texts are compared as UTF-16, while
 * JSON holds UTF-8, so conversion happens at each crossing.
 */
#include "game/world/snapshot/game_json.h"

#include "text/text_convert.h"

#include <cmath>

namespace quorin::game {

const Json* json_field(const Json* value, const char* key) {
  if (value == nullptr || !value->is_object()) return nullptr;
  const auto found = value->find(key);
  return found == value->end() ? nullptr : &*found;
}

// A failed step needs no check of its own, since json_field passes null through. A null key is
// skipped, which is how one function serves one, two or three levels.
const Json* json_path(const Json* value, const char* first, const char* second, const char* third) {
  const Json* at = json_field(value, first);
  if (second != nullptr) at = json_field(at, second);
  if (third != nullptr) at = json_field(at, third);
  return at;
}

bool is_present(const Json* value) {
  if (value == nullptr || value->is_null()) return false;
  if (value->is_string()) {
    // Blank text counts as missing: "  " trims to nothing and gives false.
    const std::u16string text = utf8_to_utf16(value->get_ref<const std::string&>());
    return !trim_utf16(text).empty();
  }
  if (value->is_array() || value->is_object()) return !value->empty();
  return true;
}

std::u16string json_text_lower(const Json* value) { return lowercase(json_text(value, u"")); }

std::u16string lowercase_string(std::u16string_view text) { return lowercase(trim_utf16(text)); }

bool has_tag(const Json* entity, std::u16string_view tag) {
  const Json* tags = json_field(entity, "tags");
  if (tags == nullptr || !tags->is_array()) return false;
  for (const Json& element : *tags) {
    // The type test must come first, because get_ref throws on an element that is not a string.
    if (element.is_string() && utf8_to_utf16(element.get_ref<const std::string&>()) == tag) return true;
  }
  return false;
}

bool has_any_tag(const Json* entity, const std::vector<std::u16string_view>& tags) {
  for (const std::u16string_view tag : tags) {
    if (has_tag(entity, tag)) return true;
  }
  return false;
}

Texts entity_tags(const Json* entity) {
  Texts out;
  const Json& tags = array_or_empty(json_field(entity, "tags"));
  out.reserve(tags.size());
  for (const Json& element : tags) out.push_back(lowercase(json_text(&element, u"")));
  return out;
}

void add_unique_lowercase(Texts& list, std::u16string text) {
  // Folding comes before the comparison, so "Iron" and " iron " leave one "iron". The match is
  // exact, so duplicates are found only if the list already holds folded texts.
  text = lowercase_string(text);
  if (text.empty() || contains_text(list, text)) return;
  list.push_back(std::move(text));
}

Texts merge_text_lists(const Json* array, const Texts& further) {
  Texts out;
  for (const Json& element : array_or_empty(array)) add_unique_lowercase(out, json_text(&element, u""));
  for (const std::u16string& text : further) add_unique_lowercase(out, text);
  return out;
}

Json texts_to_json_array(const Texts& texts) {
  Json out = Json::array();
  for (const std::u16string& text : texts) out.push_back(utf16_to_utf8(text));
  return out;
}

int compare_text(std::u16string_view text, const char16_t* literal) { return text == literal ? 0 : 1; }

bool contains_text(const Texts& list, std::u16string_view text) {
  for (const std::u16string& element : list) {
    if (element == text) return true;
  }
  return false;
}

std::string utf8(std::u16string_view text) { return utf16_to_utf8(text); }

const Json* as_object(const Json* value) {
  // Static, so the returned pointer stays valid after the call and callers can look up members
  // without a null test.
  static const Json empty = Json::object();
  return value != nullptr && value->is_object() ? value : &empty;
}

bool is_true(const Json* value) { return value != nullptr && value->is_boolean() && value->get<bool>(); }

const Json* first_truthy(std::initializer_list<const Json*> values) {
  for (const Json* value : values) {
    if (json_truthy(value)) return value;
  }
  return nullptr;
}

const Json* first_present(std::initializer_list<const Json*> values) {
  for (const Json* value : values) {
    // Only null is passed over, so false, 0 and "" are taken as values.
    if (value != nullptr && !value->is_null()) return value;
  }
  return nullptr;
}

double finite_or(const Json* value, double fallback) {
  const double number = json_number(value);
  return std::isfinite(number) ? number : fallback;
}

}  // namespace quorin::game
