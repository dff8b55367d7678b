// The plan of an office turn: the steps the companion carries out, what it says
// and why, and the robot question a conditional order may leave open.
#pragma once

#include "text/text_rule.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace quorin::game {

struct OfficeStep {
  std::string name;          // "none", "observe", "sneak", "unsneak", "stop", "stay", "go", "use", "wait_clear"
  std::string target = "-";  // an entity key of the turn state, or "-"
  std::optional<bool> run;   // only on the go step of a movement order
  std::string robot;         // the robot choice of a wait_clear step

  bool operator==(const OfficeStep& other) const {
    return name == other.name && target == other.target && run == other.run && robot == other.robot;
  }
};

struct OfficePlan {
  std::vector<OfficeStep> steps;
  std::optional<std::string> reply;
  std::optional<std::string> reason;
  // 0 an ordinary plan, 1 a clarification, 2 a clarification waiting for the robot to be named.
  std::int32_t clarification = 0;
  std::string tail;  // for 2: the order to carry out once the robot is named
};

// A step with this name, target "-", no run flag and no robot.
OfficeStep plain_step(std::string name);
// A plan of that one step, nothing else set.
OfficePlan plan_with_step(OfficeStep step);
// Sets reply and reason, replacing earlier ones.
OfficePlan with_reply(OfficePlan plan, std::string reply, std::string reason);
std::optional<OfficePlan> some_plan(OfficePlan plan);
// Removes the first match of the rule from the text; nothing when it does not match.
void erase_first_match(std::u16string& text, const TextRule& rule);

}  // namespace quorin::game
