// The clause parser of office orders and questions.
#include "game/office/office_orders.h"
#include "game/office/office_rules.h"

#include "game/office/office_destinations.h"
#include "game/office/office_entities.h"
#include "game/office/office_map.h"
#include "game/office/office_senses.h"
#include "game/office/office_text.h"
#include "text/json_access.h"
#include "text/json_values.h"
#include "text/text_convert.h"

#include <algorithm>

namespace quorin::game {

using Json = nlohmann::ordered_json;
using namespace office_rules;

namespace {

// Returns a copy, so text can be reassigned from one of its own groups. An optional group that
// took no part gives an empty string, which lets movement_plan compare it with words directly.
std::u16string group_of(std::u16string_view text, const TextMatch& match, std::size_t group) {
  if (!match.has(group)) return {};
  return std::u16string(text.substr(match.start(group), match.end(group) - match.start(group)));
}

void replace_first_match(std::u16string& text, const TextRule& rule, std::u16string_view replacement) {
  const TextMatch match = rule.match(text, 0);
  if (match.matched) text.replace(match.start(), match.end() - match.start(), replacement);
}

std::string member_text(const Json& object, std::string_view key) {
  return utf16_to_utf8(json_to_text(find_member(object, key)));
}

// A question moves nobody: the plan holds the single step "none" and carries the reply along with
// a short reason such as "office status".
OfficePlan answer(std::string reply, const char* reason) {
  return with_reply(plan_with_step(plain_step("none")), std::move(reply), reason);
}

// A phrase that printer() does not accept means the decoy in cell-2B. The result is empty when the
// turn state has no entity with the chosen id, since a step needs that entity's key as its target.
std::optional<OfficePlan> decoy_plan(std::u16string_view phrase, const Json& turn_state, const Json& office) {
  const char* id = printer().test(phrase) ? "printer" : "cell-2B";
  const auto key = entity_key_by_id(turn_state, id);
  if (!key) return std::nullopt;
  const Json* entity = entity_by_key(turn_state, *key);
  const Json* cell = find_member(office, "cell");
  const Json* label = entity ? find_member(*entity, "label") : nullptr;
  // Decides whether the companion already stands there. With "2B" as both the office's cell and
  // the entity's label, the plan is just "use"; with "1A" against "2B" it is "go" then "use". If
  // only one of the two values exists they count as different, so the walk is kept.
  const bool same = (cell && label && *cell == *label) || (!cell && !label);
  OfficePlan plan;
  OfficeStep go = plain_step("go");
  go.target = *key;
  if (!same) plan.steps.push_back(go);
  OfficeStep use = plain_step("use");
  use.target = *key;
  plan.steps.push_back(std::move(use));
  return plan;
}

// Reads the groups of a movement_order() match: 1 is the verb, 3 the preposition and 4 the
// destination phrase, while group 2 matters only by being present, which means hiding. An empty
// result means no destination could be named or found among the entities.
std::optional<OfficePlan> movement_plan(std::u16string_view text, const TextMatch& match, bool urgent,
                                        const Json& turn_state) {
  const std::u16string verb = group_of(text, match, 1);
  const std::u16string preposition = group_of(text, match, 3);
  std::u16string phrase = group_of(text, match, 4);
  // Both flags must be taken before the erasures below, which remove the very words they look for.
  // What is left of the phrase has to be the bare destination, because the resolver matches whole
  // phrases.
  const bool hides = verb == u"hide" || match.has(2) || preposition == u"under" || preposition == u"underneath" ||
                     office_hide_tail_rule().test(phrase);
  const bool waits = then_wait().test(phrase);
  erase_first_match(phrase, office_hide_tail_rule());
  erase_first_match(phrase, then_wait());
  erase_first_match(phrase, article());
  const OfficeDestination destination = resolve_office_destination(phrase, turn_state);
  // A direction that leads nowhere still gives a plan, one that stays put and says so, whereas a
  // phrase naming no place gives none.
  if (destination.unreachable) {
    OfficePlan plan = plan_with_step(plain_step("stay"));
    set_unreachable_reply(plan.reply);
    return plan;
  }
  if (!destination.id) return std::nullopt;
  const auto key = entity_key_by_id(turn_state, *destination.id);
  if (!key) return std::nullopt;
  OfficeStep go = plain_step("go");
  go.target = *key;
  go.run = verb == u"run" || urgent;
  OfficePlan plan = plan_with_step(std::move(go));
  // Hiding wins over waiting: an order that asks for both ends in "sneak" and gets no extra
  // "stay".
  if (hides) {
    plan.steps.push_back(plain_step("sneak"));
  } else if (waits) {
    plan.steps.push_back(plain_step("stay"));
  }
  return plan;
}

}  // namespace

// Normalises the clause, then tries questions, fixed orders, danger claims and movement in that
// order. The first rule that matches decides the result, even when that result is empty, so moving
// a rule changes what an ambiguous clause means.
std::optional<OfficePlan> parse_office_clause(std::u16string_view clause, const Json& turn_state,
                                              const DangerBelief& belief) {
  static const Json empty = Json::object();
  std::u16string text = lowercase(clause);
  // Typographic apostrophes become plain ones, so the rules need to spell contractions one way
  // only.
  std::replace(text.begin(), text.end(), u'\u2019', u'\'');
  text = std::u16string(trim_utf16(text));
  erase_first_match(text, end_punctuation());
  erase_first_match(text, trailing_please());
  text = replace_matches_with_space(text, space_run());
  erase_first_match(text, courtesy());
  replace_first_match(text, moving(), u"move ");
  replace_first_match(text, going(), u"go ");
  replace_first_match(text, hiding(), u"hide ");
  erase_first_match(text, correction());
  if (const TextMatch m = instead().match(text, 0); m.matched) text = group_of(text, m, 1);
  // Urgency must be read before its trailing words are erased on the next line. It survives as a
  // flag that makes the movement run, and it also lets a bare "go" be completed with a destination
  // below.
  const bool urgent = urgency().test(text);
  erase_first_match(text, trailing_urgency());
  text = replace_matches_with_space(text, comma());
  if (urgent && bare_go().test(text)) text += u" next";
  if (const TextMatch m = repetition().match(text, 0); m.matched) text = group_of(text, m, 1);
  // Rewrites a shorthand into the full order that the movement rule reads. Group 1 is the place
  // and group 2 an optional verb: "2b" alone in group 1 becomes "go to 2b".
  if (const TextMatch m = cubicle_shorthand().match(text, 0); m.matched) {
    text = (m.has(2) ? group_of(text, m, 2) : std::u16string(u"go")) + u" to " + group_of(text, m, 1);
  }
  if (bare_direction().test(text)) text = u"go " + text;

  // The office member may have any type, so anything but an object is replaced by the shared empty
  // object and the look-ups below can run unconditionally.
  const Json* found = office_state(turn_state);
  const Json& office = found && found->is_object() ? *found : empty;
  const Json* sensor = find_member(turn_state, "sensorOffice");
  // What was heard, seen or peeked comes from the live world's office when there is one, else from
  // the snapshot's. Questions about the elevator, the companion's place and the officers read the
  // snapshot's office alone.
  const Json& sensed = json_truthy(sensor) ? *sensor : office;
  const Json* senses = find_member(sensed, "senses");

  if (hearing_question().test(text)) return answer(sense_answer(senses, "heard"), "office hearing");
  if (sight_question().test(text)) {
    const Json* peek = find_member(sensed, "lastPeek");
    // A question containing "did" asks about the past, so the last peek answers it if one is
    // recorded; otherwise the current sight is reported.
    if (text.find(u"did") != std::u16string::npos && json_truthy(peek)) {
      return answer("On my last peek: " + member_text(*peek, "text"), "office sight");
    }
    return answer(sense_answer(senses, "seen"), "office sight");
  }
  if (elevator_question().test(text)) {
    return answer(json_truthy(find_member(office, "liftOpen")) ? "Yes. Get me to the elevator."
                                                                : "No. The final shutter is still locked.",
                  "office status");
  }
  if (where_question().test(text)) {
    // Movement is checked before hiding, so a companion with both members set reports where it is
    // heading.
    if (json_truthy(find_member(office, "moving"))) return answer("Heading to " + member_text(office, "moving") + ".", "office status");
    if (json_truthy(find_member(office, "hidden"))) {
      return answer("Under the desk at " + member_text(office, "cell") + ".", "office status");
    }
    return answer("At " + member_text(office, "cell") + ". Still exposed.", "office status");
  }
  if (see_question().test(text)) return answer(sense_answer(senses, "seen"), "office sight");
  if (here_question().test(text)) {
    const Json* officers = find_member(office, "officers");
    // A grave belief is enough for a yes, even when the officers list is empty or missing.
    const bool here = belief.grave || (officers && officers->is_array() && !officers->empty());
    return answer(here ? "Yes. Animal Control is here. Get me out." : "Not yet. Keep watching the cameras.",
                  "office status");
  }
  // The decoy result is returned as it is: if no entity fits, the clause yields no plan and is not
  // tried as another order.
  if (const TextMatch m = decoy_order().match(text, 0); m.matched) return decoy_plan(group_of(text, m, 1), turn_state, office);
  if (peek_order().test(text)) return plan_with_step(plain_step("observe"));
  if (hide_order().test(text)) return plan_with_step(plain_step("sneak"));
  if (freeze_order().test(text)) return plan_with_step(plain_step("stop"));
  if (hold_order().test(text)) return plan_with_step(plain_step("stay"));
  if (come_out_order().test(text)) return plan_with_step(plain_step("unsneak"));
  if (is_danger_claim(text, !belief.claims.empty()) && danger_claim().test(text)) {
    // From the second attempt on, the claim gets no canned warning and the clause is left without
    // a plan.
    if (belief.attempt >= 2) return std::nullopt;
    return answer(danger_answer(belief), "office warning");
  }
  // Stands between the danger claims and movement: a claim with a negation in it can still be
  // answered above, but a negated clause never becomes a walk.
  if (clause_negation().test(text)) return std::nullopt;
  if (const TextMatch m = movement_order().match(text, 0); m.matched) return movement_plan(text, m, urgent, turn_state);
  return std::nullopt;
}

}  // namespace quorin::game
