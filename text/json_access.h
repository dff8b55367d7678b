// Lenient readers of JSON values in the terms a page script would use:
// truthiness, trimmed text with a default, and "this array or an empty one".
// A null pointer stands for an absent member. None of these throws.
#pragma once

#include <nlohmann/json.hpp>

#include <string>
#include <string_view>

namespace quorin {

// ECMAScript truthiness: absent, null, false, 0, NaN and "" are false; every
// other value, arrays and objects included, is true.
bool json_truthy(const nlohmann::json* value) noexcept;
bool json_truthy(const nlohmann::ordered_json* value) noexcept;

// The member of that key (of any type) when the value is an object that has it; null otherwise.
const nlohmann::json* find_member(const nlohmann::json& value, std::string_view key) noexcept;
const nlohmann::ordered_json* find_member(const nlohmann::ordered_json& value, std::string_view key) noexcept;

// String() of the value (json_to_text) trimmed of ECMAScript white space, as
// UTF-8; the default when that is empty or the value is absent.
std::string json_text_or(const nlohmann::json* value, std::string_view fallback);
std::string json_text_or(const nlohmann::ordered_json* value, std::string_view fallback);

// The value itself when it is an array, else one shared empty array.
const nlohmann::json& array_or_empty(const nlohmann::json* value) noexcept;
const nlohmann::ordered_json& array_or_empty(const nlohmann::ordered_json* value) noexcept;

}  // namespace quorin
