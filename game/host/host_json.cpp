/*
 * Writes JSON values as compact text and doubles as whole decimal numbers. Containers are walked
 * by write_compact with a stack of its own, while scalars and object keys go through scalar_text,
 * so nesting depth costs heap memory and not call stack. Both compact_text overloads share that
 * walk; truncated_decimal stands apart from it.
 */
#include "game/host/host_json.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <vector>

namespace quorin::game {
namespace {

template <class J>
std::string scalar_text(const J& value) {
  return value.dump(-1, ' ', false, J::error_handler_t::replace);
}

template <class J>
std::string write_compact(const J& root) {
  struct Level {
    const J* value;
    typename J::const_iterator next;
    bool first;
  };
  std::string out;
  std::vector<Level> stack;
  auto enter = [&](const J& value) {
    if (value.is_array() || value.is_object()) {
      out += value.is_array() ? '[' : '{';
      stack.push_back({&value, value.cbegin(), true});
    } else {
      out += scalar_text(value);
    }
  };
  enter(root);
  while (!stack.empty()) {
    Level& level = stack.back();
    if (level.next == level.value->cend()) {
      out += level.value->is_array() ? ']' : '}';
      stack.pop_back();
      continue;
    }
    if (!level.first) out += ',';
    level.first = false;
    const J& child = *level.next;
    if (level.value->is_object()) {
      out += scalar_text(J(level.next.key()));
      out += ':';
    }
    // Step past the child before entering it: when this container is on top again it must resume
    // at the next sibling.
    ++level.next;
    enter(child);  // may grow the stack: `level` is not used after this
  }
  return out;
}

}  // namespace

std::string compact_text(const nlohmann::json& value) { return write_compact(value); }
std::string compact_text(const nlohmann::ordered_json& value) { return write_compact(value); }

std::string truncated_decimal(double value) {
  std::int64_t whole = 0;
  // Casting a double outside the 64-bit range is undefined, so NaN and the two limits are handled
  // before the cast. For example, 1e19 gives 9223372036854775807 and -2.7 gives -2.
  if (std::isnan(value)) {
    whole = 0;
  } else if (value >= 9.2233720368547758e18) {
    whole = INT64_MAX;
  } else if (value <= -9.2233720368547758e18) {
    whole = INT64_MIN;
  } else {
    whole = static_cast<std::int64_t>(value);
  }
  char buffer[24];
  const auto end = std::to_chars(buffer, buffer + sizeof buffer, whole).ptr;
  return std::string(buffer, end);
}

}  // namespace quorin::game
