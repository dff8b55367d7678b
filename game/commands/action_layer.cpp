/*
 * Builds the steps and plans that a game's runtime exchanges with the command pipeline and writes
 * a plan as JSON. Text is held as UTF-16 in steps and plans and as UTF-8 in JSON, so the
 * conversions happen here.
 */
#include "game/commands/action_layer.h"

#include "game/commands/command_tables.h"
#include "text/text_convert.h"

namespace quorin::game {

Step make_step(std::u16string_view name, const std::optional<std::string>& key, nlohmann::json& args) {
  Step step;
  step.name = std::u16string(name);
  // Only an absent key gives "-"; a key that is present but empty gives an empty target.
  step.target = key ? utf8_to_utf16(*key) : std::u16string(u"-");
  step.args = std::move(args);
  args = nullptr;
  return step;
}

// A step without arguments carries an empty object rather than null.
Step make_step(std::u16string_view name, const std::optional<std::string>& key) {
  nlohmann::json args = nlohmann::json::object();
  return make_step(name, key, args);
}

Step none_step() { return make_step(u"none", std::nullopt); }

nlohmann::ordered_json plan_json(const ActionPlan& plan) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  nlohmann::ordered_json steps = nlohmann::ordered_json::array();
  for (const Step& step : plan.steps) {
    nlohmann::ordered_json item = nlohmann::ordered_json::object();
    item["name"] = utf16_to_utf8(step.name);
    item["target"] = utf16_to_utf8(step.target);
    // Parsing the sorted dump keeps the sorted key order in the ordered copy.
    item["args"] = nlohmann::ordered_json::parse(step.args.dump());
    steps.push_back(std::move(item));
  }
  out["steps"] = std::move(steps);
  out["reply"] = utf16_to_utf8(plan.reply);
  out["reason"] = utf16_to_utf8(plan.reason);
  // Without an intent the member is left out, not written as null.
  if (plan.intent) out["intent"] = *plan.intent;
  return out;
}

bool tarnwick_is_status_question(std::u16string_view utterance) {
  // Trimmed first, so spaces around the utterance cannot affect the rules; one matching rule is
  // enough.
  const std::u16string_view text = trim_utf16(utterance);
  using namespace commands;
  return status_following_rule().test(text) || status_sitting_rule().test(text) || status_plate_rule().test(text);
}

}  // namespace quorin::game
