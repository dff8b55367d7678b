/*
 * Reads loosely typed JSON by script-like rules, so callers can chain lookups without checking
 * types first. Each public function is a pair of overloads, one per library type, forwarding to
 * one template, which keeps the two in step. A lookup gives a pointer, null when there is nothing
 * to point at, and the other readers take that pointer as it is. Results that point into the JSON
 * passed in are not copies, so it must outlive them.
 */
#include "text/json_access.h"

#include "text/json_values.h"
#include "text/text_convert.h"

#include <cmath>
#include <cstdint>

namespace quorin {

namespace {

template <class Json>
bool truthy_of(const Json* value) noexcept {
  if (value == nullptr) return false;
  switch (value->type()) {
    case nlohmann::json::value_t::null:
    case nlohmann::json::value_t::discarded: return false;
    case nlohmann::json::value_t::boolean: return value->template get<bool>();
    case nlohmann::json::value_t::number_integer: return value->template get<std::int64_t>() != 0;
    case nlohmann::json::value_t::number_unsigned: return value->template get<std::uint64_t>() != 0;
    case nlohmann::json::value_t::number_float: {
      const double number = value->template get<double>();
      // NaN differs from 0.0 under !=, so it needs its own test; -0.0 equals 0.0 and is false too.
      return number != 0.0 && !std::isnan(number);
    }
    case nlohmann::json::value_t::string: return !value->template get_ref<const std::string&>().empty();
    default: return true;  // arrays, objects and binary values
  }
}

template <class Json>
const Json* member_of(const Json& value, std::string_view key) noexcept {
  if (!value.is_object()) return nullptr;
  const auto it = value.find(key);
  return it == value.end() ? nullptr : &*it;
}

template <class Json>
std::string text_or_of(const Json* value, std::string_view fallback) {
  if (value == nullptr) return std::string(fallback);
  // The trimmed view points into this string, so it must be a named local. A text of " 12 " gives
  // "12"; null or [] gives empty text and so the fallback.
  const std::u16string text = json_to_text(value);
  const std::u16string_view trimmed = trim_utf16(text);
  if (trimmed.empty()) return std::string(fallback);
  return utf16_to_utf8(trimmed);
}

template <class Json>
const Json& array_of(const Json* value) noexcept {
  // A function static, so the returned reference stays valid after the call; each library type has
  // its own.
  static const Json empty = Json::array();
  if (value != nullptr && value->is_array()) return *value;
  return empty;
}

}  // namespace

bool json_truthy(const nlohmann::json* value) noexcept { return truthy_of(value); }
bool json_truthy(const nlohmann::ordered_json* value) noexcept { return truthy_of(value); }

const nlohmann::json* find_member(const nlohmann::json& value, std::string_view key) noexcept {
  return member_of(value, key);
}
const nlohmann::ordered_json* find_member(const nlohmann::ordered_json& value, std::string_view key) noexcept {
  return member_of(value, key);
}

std::string json_text_or(const nlohmann::json* value, std::string_view fallback) { return text_or_of(value, fallback); }
std::string json_text_or(const nlohmann::ordered_json* value, std::string_view fallback) {
  return text_or_of(value, fallback);
}

const nlohmann::json& array_or_empty(const nlohmann::json* value) noexcept { return array_of(value); }
const nlohmann::ordered_json& array_or_empty(const nlohmann::ordered_json* value) noexcept {
  return array_of(value);
}

}  // namespace quorin
