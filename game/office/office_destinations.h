// Where a destination phrase of an office order leads: a landmark, a cubicle
// written row first or column first, or a direction from the companion's cubicle.
#pragma once

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <string_view>

namespace quorin::game {

struct OfficeDestination {
  std::optional<std::string> id;  // the cubicle's id ("fern", "cell-2B")
  bool unreachable = false;       // a direction with no cubicle that way; id is then empty
};

// The phrase is lower case and trimmed. A phrase naming nothing gives an empty result.
OfficeDestination resolve_office_destination(std::u16string_view phrase, const nlohmann::ordered_json& turn_state);

}  // namespace quorin::game
