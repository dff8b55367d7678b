/*
 * Turns a proposed list of steps into one that may be carried out, or throws with a text for the
 * user. The steps are first copied while the companion's place is tracked, which is where walks to
 * decoys come in. The checks then run on that enlarged list, so an added walk is held to the same
 * rules as a planned one. The hiding step comes last, once the order of the moves is known to be
 * valid.
 */
#include "game/office/office_plan_check.h"
#include "game/office/office_rules.h"

#include "game/office/cubicle_references.h"
#include "game/office/office_entities.h"
#include "game/office/office_map.h"
#include "game/office/office_orders.h"
#include "game/office/office_text.h"
#include "text/json_access.h"
#include "text/text_convert.h"

#include <algorithm>
#include <array>
#include <stdexcept>

namespace quorin::game {

using Json = nlohmann::ordered_json;
using namespace office_rules;

namespace {

std::optional<std::string> label_of(const Json& turn_state, const std::string& key) {
  return office_entity_label(entity_by_key(turn_state, key));
}

// Whether the user's words ask for the single move to end in hiding.
bool asks_to_hide(std::u16string_view utterance, bool waits_first) {
  std::u16string t = lowercase(utterance);
  // The negation rules spell "don't" with a straight apostrophe, so a curly one would slip past
  // them.
  std::replace(t.begin(), t.end(), u'\u2019', u'\'');
  t = replace_matches_with_space(trim_utf16(t), space_run());
  if (waits_first) {
    // The wait clause is cut off first because its "until" or "when" would count as a negation
    // below. "When the pair passes, go to 2b and hide." leaves "go to 2b and hide"; a wait with no
    // order after it leaves nothing, and the answer is no.
    std::u16string copy = t;
    erase_first_match(copy, end_punctuation());
    if (const auto wait = parse_wait_clause(copy)) t = wait->then.value_or(std::u16string());
  }
  if (hiding_negation().test(t)) return false;
  // The trailing rules are anchored at the end, so the punctuation must go before "please", and
  // "please" before "now": "go hide now please." shrinks to "go hide".
  erase_first_match(t, courtesy());
  erase_first_match(t, end_punctuation());
  erase_first_match(t, trailing_please());
  erase_first_match(t, trailing_urgency());
  if (!movement_start().test(t) || come_out().test(t)) return false;
  // With two moves it is unclear which should end in hiding: "go to 2b, then run to 3c and hide"
  // counts "go" and "run" and is refused.
  std::size_t words = 0;
  for (std::size_t p = 0; p <= t.size();) {
    const TextMatch m = movement_word().match(t, p);
    if (!m.matched) break;
    ++words;
    p = m.end() > m.start() ? m.end() : m.end() + 1;
  }
  if (words > 1) return false;
  return hide_clause_tail().test(t) || hide_start().test(t);
}

}  // namespace

const Json& office_decoys() {
  static const Json decoys = [] {
    Json out = Json::object();
    out["printer"] = Json{{"kind", "printer"}, {"name", "jammed printer"}};
    out["cell-2B"] = Json{{"kind", "cup"}, {"name", "broken cup"}};
    return out;
  }();
  return decoys;
}

CheckedOfficePlan validate_office_plan(const std::vector<OfficeStep>& steps, const Json& turn_state,
                                       std::u16string_view utterance) {
  static const std::array<const char*, 10> allowed = {"go",    "sit",   "use",     "none",    "stop",
                                                      "stay",  "sneak", "unsneak", "observe", "wait_clear"};
  CheckedOfficePlan out;
  // The label of the place the companion will have reached at each point of the plan; empty when
  // the state gives no cell as a string.
  std::optional<std::string> cell;
  if (const Json* office = office_state(turn_state)) {
    const Json* value = find_member(*office, "cell");
    if (value && value->is_string()) cell = value->get<std::string>();
  }
  for (const OfficeStep& step : steps) {
    if (step.name == "go") {
      cell = label_of(turn_state, step.target);
    } else if (step.name == "use") {
      const Json* entity = entity_by_key(turn_state, step.target);
      const Json* id = entity ? find_member(*entity, "id") : nullptr;
      if (!id || !id->is_string() || !office_decoys().contains(id->get_ref<const std::string&>())) {
        throw std::runtime_error("Only the printer and cup are noise decoys.");
      }
      const std::optional<std::string> decoy = office_entity_label(entity);
      // A walk is added only when the companion is elsewhere. From another cell, two "use" steps
      // on the printer become go, use, use, as the first one updates the place.
      if (cell != decoy) {
        OfficeStep go = plain_step("go");
        go.target = step.target;
        out.steps.push_back(std::move(go));
      }
      cell = decoy;
    }
    out.steps.push_back(step);
  }

  const std::vector<std::string> named = explicit_cubicle_codes(utterance);
  // With no cubicle or several named, or with a negation, the words don't fix one destination, so
  // the steps are not compared with them.
  if (named.size() == 1 && !explicit_negation().test(utterance)) {
    for (const OfficeStep& step : out.steps) {
      if (step.name == "go" && label_of(turn_state, step.target) != named.front()) {
        throw std::runtime_error("The instruction named " + named.front() +
                                 "; the model selected a different cubicle. Please repeat the destination.");
      }
    }
  }
  for (const OfficeStep& step : out.steps) {
    if (std::find(allowed.begin(), allowed.end(), step.name) == allowed.end()) {
      throw std::runtime_error("Only movement, hiding, waiting and noise decoys are available in the office.");
    }
  }
  for (std::size_t i = 1; i < out.steps.size(); ++i) {
    if (out.steps[i].name == "wait_clear") throw std::runtime_error("Wait for clear must be the first action.");
  }
  const bool waits_first = !out.steps.empty() && out.steps.front().name == "wait_clear";
  const auto first_go =
      std::find_if(out.steps.begin(), out.steps.end(), [](const OfficeStep& s) { return s.name == "go"; });
  if (waits_first && first_go != out.steps.end() && first_go->target != out.steps.front().target) {
    throw std::runtime_error("The wait destination must match the next move.");
  }

  const auto go_count = std::count_if(out.steps.begin(), out.steps.end(), [](const OfficeStep& s) { return s.name == "go"; });
  // The count is tested first because first_go may be the end, and stepping past that is
  // undefined. A bare go qualifies too, as nothing follows it.
  if (go_count == 1 && std::all_of(first_go + 1, out.steps.end(), [](const OfficeStep& s) {
        return s.name == "sit" || s.name == "stay";
      })) {
    if (asks_to_hide(utterance, waits_first)) {
      // Inserting invalidates first_go, so the position is taken as an index before: for
      // wait_clear, go, stay it is 2, giving wait_clear, go, sneak, stay.
      const auto at = static_cast<std::size_t>(first_go - out.steps.begin()) + 1;
      out.steps.insert(out.steps.begin() + static_cast<std::ptrdiff_t>(at), plain_step("sneak"));
    }
  }
  out.uses_decoy = std::any_of(out.steps.begin(), out.steps.end(), [](const OfficeStep& s) { return s.name == "use"; });
  return out;
}

std::string robot_ids_text(std::string_view robot, const Json& office) {
  const auto ids = select_robots(robot.empty() ? std::string_view("nearby") : robot, office);
  if (!ids) throw std::runtime_error("Which robot\u2014the pair or the desk inspector?");
  std::string out;
  for (const auto& id : *ids) out += (out.empty() ? "" : ",") + id;
  return out;
}

}  // namespace quorin::game
