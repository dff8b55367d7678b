/*
 * Builds steps and plans by value, moving strings and steps along so that calls can be nested.
 */
#include "game/office/office_plan.h"

namespace quorin::game {

OfficeStep plain_step(std::string name) {
  OfficeStep step;
  step.name = std::move(name);
  return step;
}

OfficePlan plan_with_step(OfficeStep step) {
  OfficePlan plan;
  plan.steps.push_back(std::move(step));
  return plan;
}

OfficePlan with_reply(OfficePlan plan, std::string reply, std::string reason) {
  plan.reply = std::move(reply);
  plan.reason = std::move(reason);
  return plan;
}

std::optional<OfficePlan> some_plan(OfficePlan plan) { return std::optional<OfficePlan>(std::move(plan)); }

void erase_first_match(std::u16string& text, const TextRule& rule) {
  // The text is cut in place, so when asks_to_hide calls this several times each rule sees what
  // the one before left.
  const TextMatch match = rule.match(text, 0);
  if (match.matched) text.erase(match.start(), match.end() - match.start());
}

}  // namespace quorin::game
