// Readers of one member of a parsed page or game message that never throw on a
// mismatch: a missing member or one of another type gives the default.
#pragma once

#include <nlohmann/json.hpp>
#include <string>

namespace quorin {

std::string json_string_or(const nlohmann::json& value, const char* name, const char* fallback);
double json_number_or(const nlohmann::json& value, const char* name, double fallback) noexcept;
bool json_bool_or(const nlohmann::json& value, const char* name, bool fallback) noexcept;

}  // namespace quorin
