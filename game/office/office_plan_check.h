// The check every office plan passes before it is bound to game commands: a
// walk added before a decoy and a sneak after a move the user wanted to end in
// hiding, the office's action rules, and the one cubicle the user named. Also
// the noise decoys and the robot ids a wait command carries.
#pragma once

#include "game/office/office_plan.h"

#include <nlohmann/json.hpp>

#include <string>
#include <string_view>
#include <vector>

namespace quorin::game {

struct CheckedOfficePlan {
  std::vector<OfficeStep> steps;
  bool uses_decoy = false;  // some step is "use"
};

// Throws std::runtime_error with a text for the user when the plan is not allowed.
CheckedOfficePlan validate_office_plan(const std::vector<OfficeStep>& steps, const nlohmann::ordered_json& turn_state,
                                       std::u16string_view utterance);

// {"printer": {"kind": "printer", "name": "jammed printer"}, "cell-2B": {"kind": "cup", "name": "broken cup"}}.
const nlohmann::ordered_json& office_decoys();

// The robot ids the word names ("nearby" when empty), joined by ","; throws
// std::runtime_error "Which robot—the pair or the desk inspector?" when it names none.
std::string robot_ids_text(std::string_view robot, const nlohmann::ordered_json& office);

}  // namespace quorin::game
