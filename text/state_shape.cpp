#include "text/state_shape.h"

#include <string>
#include <vector>

namespace quorin {

namespace {

struct Step {
  std::string_view name;
  bool each = false;  // every element of the list under that name
};

std::vector<Step> steps_of(std::string_view path) {
  std::vector<Step> steps;
  while (!path.empty()) {
    const std::size_t dot = path.find('.');
    std::string_view name = path.substr(0, dot);
    Step step;
    if (name.ends_with("[]")) {
      step.each = true;
      name.remove_suffix(2);
    }
    step.name = name;
    steps.push_back(step);
    if (dot == std::string_view::npos) break;
    path.remove_prefix(dot + 1);
  }
  return steps;
}

template <class Json>
bool fits(const Json& value, StateHolds holds) {
  switch (holds) {
    case StateHolds::object: return value.is_object();
    case StateHolds::list: return value.is_array();
    case StateHolds::object_or_null: return value.is_object() || value.is_null();
    case StateHolds::list_or_null: return value.is_array() || value.is_null();
  }
  return false;
}

const char* wanted(StateHolds holds) {
  switch (holds) {
    case StateHolds::object: return "an object";
    case StateHolds::list: return "a list";
    case StateHolds::object_or_null: return "an object or null";
    case StateHolds::list_or_null: return "a list or null";
  }
  return "";
}

template <class Json>
[[noreturn]] void refuse(const Json& value, const std::string& where, StateHolds holds) {
  const std::string type = value.type_name();
  std::string found = "a " + type;
  if (value.is_array()) found = "a list";
  if (value.is_object()) found = "an object";
  if (value.is_null()) found = "null";
  throw StateShapeError(where + " is " + found + ", not " + wanted(holds));
}

// The recursion follows the shape's path, never the file's own nesting.
template <class Json>
void check_steps(const Json& container, std::span<const Step> steps, std::string where, StateHolds holds) {
  if (!container.is_object()) return;
  const Step& step = steps.front();
  const auto found = container.find(step.name);
  if (found == container.end()) return;
  if (!where.empty()) where += '.';
  where += step.name;
  const bool last = steps.size() == 1;
  if (!step.each) {
    if (last) {
      if (!fits(*found, holds)) refuse(*found, where, holds);
    } else {
      check_steps(*found, steps.subspan(1), std::move(where), holds);
    }
    return;
  }
  if (!found->is_array()) return;
  for (std::size_t i = 0; i < found->size(); ++i) {
    const Json& element = (*found)[i];
    std::string at = where + "[" + std::to_string(i) + "]";
    if (last) {
      if (!fits(element, holds)) refuse(element, at, holds);
    } else {
      check_steps(element, steps.subspan(1), std::move(at), holds);
    }
  }
}

template <class Json>
void check_shape(const Json& root, std::span<const StateShape> shape) {
  for (const StateShape& place : shape) {
    const std::vector<Step> steps = steps_of(place.path);
    if (!steps.empty()) check_steps(root, std::span<const Step>(steps), std::string(), place.holds);
  }
}

}  // namespace

void check_state_shape(const nlohmann::json& root, std::span<const StateShape> shape) { check_shape(root, shape); }
void check_state_shape(const nlohmann::ordered_json& root, std::span<const StateShape> shape) {
  check_shape(root, shape);
}

}  // namespace quorin
