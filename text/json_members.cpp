/*
 * Reads one member by name and accepts only the JSON type asked for, without conversion: the text
 * "3" is not the number 3, and 0 is not false. The three readers share one lookup, whose null
 * result covers both a value that is not an object and an absent name, so either case ends in the
 * fallback.
 */
#include "text/json_members.h"

namespace quorin {

namespace {

const nlohmann::json* member(const nlohmann::json& value, const char* name) noexcept {
  if (!value.is_object()) return nullptr;
  const auto& object = value.get_ref<const nlohmann::json::object_t&>();
  const auto found = object.find(name);
  return found == object.end() ? nullptr : &found->second;
}

}  // namespace

std::string json_string_or(const nlohmann::json& value, const char* name, const char* fallback) {
  const auto* found = member(value, name);
  if (found && found->is_string()) return found->get_ref<const std::string&>();
  // Builds a std::string from the pointer, so the fallback must not be null.
  return fallback;
}

double json_number_or(const nlohmann::json& value, const char* name, double fallback) noexcept {
  const auto* found = member(value, name);
  if (!found) return fallback;
  switch (found->type()) {
    case nlohmann::json::value_t::number_integer:
      // Integers beyond 2^53 may round to the nearest double.
      return static_cast<double>(found->get_ref<const nlohmann::json::number_integer_t&>());
    case nlohmann::json::value_t::number_unsigned:
      return static_cast<double>(found->get_ref<const nlohmann::json::number_unsigned_t&>());
    case nlohmann::json::value_t::number_float:
      return found->get_ref<const nlohmann::json::number_float_t&>();
    default:
      return fallback;
  }
}

bool json_bool_or(const nlohmann::json& value, const char* name, bool fallback) noexcept {
  const auto* found = member(value, name);
  if (found && found->is_boolean()) return found->get_ref<const nlohmann::json::boolean_t&>();
  return fallback;
}

}  // namespace quorin
