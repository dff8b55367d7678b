// The shape a state file must have where its store reads a list or an object. A store that
// found a number there would read it as empty and its next save would replace what the user
// had, so such a file is damaged: check_state_shape says where, and the file's reader throws.
#pragma once

#include <nlohmann/json.hpp>

#include <span>
#include <stdexcept>
#include <string_view>

namespace quorin {

// What belongs at a place of a state file.
enum class StateHolds { object, list, object_or_null, list_or_null };

// One place the store reads: member names joined by ".", each followed by "[]" to mean every
// element of that list ("rows[]", "wants[].engine.deferred[]"). A place is looked at only
// inside containers of the kind its path names, so a shape lists the outer places too.
struct StateShape {
  std::string_view path;
  StateHolds holds;
};

// A state file whose value at a place of its shape is of another type.
class StateShapeError : public std::invalid_argument {
 public:
  using std::invalid_argument::invalid_argument;
};

// Throws StateShapeError naming the first offending place, as in
// `"wants"[2]."engine" is an array, not an object`. Absent members are always fine; a root
// that is not an object is its reader's business and passes.
void check_state_shape(const nlohmann::json& root, std::span<const StateShape> shape);
void check_state_shape(const nlohmann::ordered_json& root, std::span<const StateShape> shape);

}  // namespace quorin
