/*
 * Turns an action plan into JSON for its caller, converting the UTF-16 texts to UTF-8. The ordered
 * JSON type keeps members in the order they are added: code, target, then steps.
 */
#include "conversation/turns/action_plan.h"

#include "text/text_convert.h"

namespace quorin {
namespace {

using OrderedJson = nlohmann::ordered_json;

// An absent text becomes null, so "target" is present in every object.
OrderedJson optional_text(const std::optional<std::u16string>& text) {
  return text ? OrderedJson(utf16_to_utf8(*text)) : OrderedJson(nullptr);
}

}  // namespace

OrderedJson action_plan_json(const JarPlan& plan) {
  OrderedJson out = OrderedJson::object();
  out["code"] = utf16_to_utf8(plan.action);
  out["target"] = optional_text(plan.target);
  // A list of one step or none is left out, and the plan's own code and target stand alone.
  if (plan.steps && plan.steps->size() >= 2) {
    OrderedJson steps = OrderedJson::array();
    for (const JarStep& step : *plan.steps) {
      OrderedJson item = OrderedJson::object();
      item["code"] = utf16_to_utf8(step.code);
      item["target"] = optional_text(step.target);
      steps.push_back(std::move(item));
    }
    out["steps"] = std::move(steps);
  }
  return out;
}

OrderedJson json_utf8_array(const std::vector<std::u16string>& texts) {
  OrderedJson out = OrderedJson::array();
  for (const std::u16string& text : texts) out.push_back(utf16_to_utf8(text));
  return out;
}

}  // namespace quorin
