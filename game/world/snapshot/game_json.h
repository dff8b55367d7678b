// Reading a game's world JSON the way the page's script would: member lookup
// that tolerates any shape, presence, trimmed and lower-cased text, tag lists
// and a few text operations. A null pointer is an absent member, distinct from
// JSON null. Nothing here throws on malformed input.
#pragma once

#include "text/json_access.h"
#include "text/json_values.h"
#include "text/rule_replace.h"
#include "text/text_rule.h"

#include <nlohmann/json.hpp>

#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

namespace quorin::game {

using Json = nlohmann::ordered_json;
using Texts = std::vector<std::u16string>;

// The member under `key`; null when the value is absent, not an object or has no such member.
const Json* json_field(const Json* value, const char* key);
// Nested lookup through up to three keys; null as soon as a step fails.
const Json* json_path(const Json* value, const char* first, const char* second = nullptr,
                      const char* third = nullptr);

// Absent and null: false. A string: non-empty once trimmed. Arrays and objects: non-empty.
// Booleans and numbers: always true.
bool is_present(const Json* value);

// json_text with an empty default, lower-cased.
std::u16string json_text_lower(const Json* value);
// The text trimmed, then lower-cased.
std::u16string lowercase_string(std::u16string_view text);

// The entity's "tags" array holds a string equal to the tag (exact, no trimming or folding).
bool has_tag(const Json* entity, std::u16string_view tag);
bool has_any_tag(const Json* entity, const std::vector<std::u16string_view>& tags);
// One lower-cased json_text per element of "tags", empty ones included, no de-duplication.
Texts entity_tags(const Json* entity);
// Appends the trimmed, lower-cased text unless it is empty or already in the list.
void add_unique_lowercase(Texts& list, std::u16string text);
// The array's element texts, then the further texts, each through add_unique_lowercase.
Texts merge_text_lists(const Json* array, const Texts& further);
Json texts_to_json_array(const Texts& texts);

// An ECMAScript pattern compiled once per call site, without UTF mode.
inline TextRule compile_rule(std::u16string_view pattern, bool caseless) { return compile_js_rule(pattern, caseless); }

// 0 when equal code unit by code unit, 1 otherwise.
int compare_text(std::u16string_view text, const char16_t* literal);
bool contains_text(const Texts& list, std::u16string_view text);

// UTF-8 for JSON strings.
std::string utf8(std::u16string_view text);

// The value when it is an object, else one shared empty object.
const Json* as_object(const Json* value);
// The member holds the JSON boolean true (no other value counts).
bool is_true(const Json* value);
// The first truthy value, or null.
const Json* first_truthy(std::initializer_list<const Json*> values);
// The first value that is present and not JSON null, or null.
const Json* first_present(std::initializer_list<const Json*> values);
// json_number of the value when finite, else the fallback.
double finite_or(const Json* value, double fallback);

}  // namespace quorin::game
