// JSON helpers of the game host: compact text that never throws on the bytes
// it is given, and lenient member readers for the insertion-ordered game frames.
#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace quorin::game {

// Compact JSON text (no indentation, UTF-8 kept); invalid UTF-8 becomes U+FFFD.
// Written without recursion, so a deeply nested frame cannot exhaust the stack.
std::string compact_text(const nlohmann::json& value);
std::string compact_text(const nlohmann::ordered_json& value);

// The string member, or the fallback when the value is not an object, the key
// is missing or the member is not a string.
template <class J>
std::string text_member(const J& value, std::string_view key, std::string_view fallback = {}) {
  if (!value.is_object()) return std::string(fallback);
  const auto it = value.find(key);
  if (it == value.end() || !it->is_string()) return std::string(fallback);
  return it->template get<std::string>();
}

// The boolean member, or the fallback in the same cases.
template <class J>
bool bool_member(const J& value, std::string_view key, bool fallback) {
  if (!value.is_object()) return fallback;
  const auto it = value.find(key);
  if (it == value.end() || !it->is_boolean()) return fallback;
  return it->template get<bool>();
}

// The numeric member as a double, or the fallback in the same cases.
template <class J>
double number_member(const J& value, std::string_view key, double fallback) {
  if (!value.is_object()) return fallback;
  const auto it = value.find(key);
  if (it == value.end() || !it->is_number()) return fallback;
  return it->template get<double>();
}

// The member itself when the value is an object that has it; null otherwise.
template <class J>
const J* member(const J& value, std::string_view key) {
  if (!value.is_object()) return nullptr;
  const auto it = value.find(key);
  return it == value.end() ? nullptr : &*it;
}

// Decimal text of a double truncated toward zero, saturated to the 64-bit range; NaN gives 0.
std::string truncated_decimal(double value);

}  // namespace quorin::game
