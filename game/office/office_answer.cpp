// Whole office utterances: escape and elevator orders, orders that wait for
// robots, clauses joined into one plan, and the fast path across turns.
#include "game/office/cubicle_references.h"
#include "game/office/office_map.h"
#include "game/office/office_orders.h"
#include "game/office/office_rules.h"
#include "text/json_access.h"
#include "text/json_values.h"
#include "text/text_convert.h"

#include <algorithm>
#include <set>

namespace quorin::game {

using Json = nlohmann::ordered_json;
using namespace office_rules;

namespace {

// The match must come from this same text, and an optional group must be checked with has() first.
std::u16string group_of(std::u16string_view text, const TextMatch& match, std::size_t group) {
  return std::u16string(text.substr(match.start(group), match.end(group) - match.start(group)));
}

// What office_answer hands to the wait-order reader.
std::u16string wait_order_form(std::u16string_view text) {
  // Shared by office_answer and the nested check in conditional_order, so both judge a wait order
  // on the same form.
  std::u16string prepared(trim_utf16(normalize_cubicle_references(text)));
  erase_first_match(prepared, end_punctuation());
  return prepared;
}

// The static empty object lets callers look up members without a null check. Otherwise the
// reference points into turn_state and is valid only as long as that is.
const Json& office_object(const Json& turn_state) {
  static const Json empty = Json::object();
  const Json* office = office_state(turn_state);
  return office && office->is_object() ? *office : empty;
}

}  // namespace

// The lead-in and the request wording are erased from a copy before the order rule runs. An absent
// third group leaves `then` unset, meaning a wait with no onward order.
std::optional<WaitClause> parse_wait_clause(std::u16string_view utterance) {
  std::u16string text(utterance);
  erase_first_match(text, wait_lead_in());
  erase_first_match(text, wait_request());
  const TextMatch match = wait_order().match(text, 0);
  if (!match.matched) return std::nullopt;
  WaitClause clause{group_of(text, match, 1), group_of(text, match, 2), std::nullopt};
  if (match.has(3)) clause.then = group_of(text, match, 3);
  return clause;
}

OfficePlan clarification_plan(std::string reply, std::optional<std::string> tail) {
  OfficePlan plan = with_reply(plan_with_step(plain_step("stay")), std::move(reply), "conditional clarification");
  // The presence of a tail decides the code, not its content: an empty string still gives 2, which
  // makes office_fast_plan remember the question. Without a tail the code is 1 and nothing is
  // stored.
  if (tail) {
    plan.clarification = 2;
    plan.tail = std::move(*tail);
  } else {
    plan.clarification = 1;
  }
  return plan;
}

std::vector<std::string> officer_ids(const std::vector<const Json*>& robots) {
  std::vector<std::string> ids;
  for (const Json* robot : robots) ids.push_back(utf16_to_utf8(json_to_text(find_member(*robot, "id"))));
  return ids;
}

std::optional<std::vector<std::string>> select_robots(std::string_view choice, const Json& office) {
  const Json& officers = array_or_empty(find_member(office, "officers"));
  std::vector<const Json*> near;
  for (const Json& robot : officers) {
    const Json* nearby = find_member(robot, "nearby");
    // Either sign is enough: a robot with "nearby" false but distance 4 still counts as near.
    if ((nearby && nearby->is_boolean() && nearby->get<bool>()) || js_member_number(&robot, "distance") <= 6) {
      near.push_back(&robot);
    }
  }
  // A lone "robot" is clear only when exactly one is near. With none or several there is no
  // selection, and the caller asks which one is meant.
  if (choice == "robot") {
    if (near.size() == 1) return officer_ids(near);
    return std::nullopt;
  }
  if (choice == "nearby") {
    // The list may be empty when officers exist but none is near. That is still a selection, and
    // conditional_order tests only whether there is one.
    if (!officers.empty()) return officer_ids(near);
    return std::nullopt;
  }
  std::vector<const Json*> chosen;
  for (const Json& robot : officers) {
    const bool inspector = choice == "inspector";
    const bool patrol = choice == "patrol";
    // The two group names are looked up by role and may select several robots; any other choice
    // must equal a robot's id.
    const char* key = inspector || patrol ? "role" : "id";
    const std::string want = inspector ? "desk inspector" : patrol ? "paired patrol" : std::string(choice);
    const Json* value = find_member(robot, key);
    if (value && value->is_string() && value->get_ref<const std::string&>() == want) chosen.push_back(&robot);
  }
  if (chosen.empty()) return std::nullopt;
  return officer_ids(chosen);
}

bool contains_any_word(const std::vector<OfficeStep>& steps, const std::vector<std::string>& words) {
  return std::any_of(steps.begin(), steps.end(), [&](const OfficeStep& step) {
    return std::find(words.begin(), words.end(), step.name) != words.end();
  });
}

// Returns nothing only when the utterance is not a wait order. Once it is one, the result is
// either a waiting plan or a question to the player. The onward order goes back through
// office_answer, so the two functions call each other.
std::optional<OfficePlan> conditional_order(std::u16string_view utterance, const Json& turn_state,
                                            const DangerBelief& belief) {
  const auto clause = parse_wait_clause(utterance);
  if (!clause) return std::nullopt;
  const std::u16string who = lowercase(clause->who);
  std::string choice;
  // The first rule that matches wins, and wording none of them knows means the nearby robots.
  // Spoken numbers start at 1 and patrol ids at 0, so "robot 1" becomes "robot-patrol-0".
  if (pair_words().test(who)) {
    choice = "patrol";
  } else if (inspector_words().test(who)) {
    choice = "inspector";
  } else if (numbered_robot().test(who)) {
    choice = who == u"robot 1" ? "robot-patrol-0" : who == u"robot 2" ? "robot-patrol-1" : "robot-searcher";
  } else if (one_robot().test(who)) {
    choice = "robot";
  } else {
    choice = "nearby";
  }
  if (!select_robots(choice, office_object(turn_state))) {
    // An empty string stands for a missing onward order, so that the player's answer can still
    // complete this wait.
    return clarification_plan("Which robot\u2014the pair or the desk inspector? Holding here.",
                              clause->then ? utf16_to_utf8(*clause->then) : std::string());
  }
  std::optional<OfficePlan> then;
  if (clause->then && !clause->then->empty()) {
    // A "then" order that is itself a wait order would be read as one again,
    // once per repetition; its answer is known without that.
    if (parse_wait_clause(wait_order_form(*clause->then))) {
      return clarification_plan("Where should I go once they are clear?", std::nullopt);
    }
    then = office_answer(*clause->then, turn_state, belief);
    // The onward order must contain a movement and no further wait. Anything else leads to the
    // question about where to go.
    if (!then || contains_any_word(then->steps, {"wait_clear"}) || !contains_any_word(then->steps, {"go"})) {
      return clarification_plan("Where should I go once they are clear?", std::nullopt);
    }
  }
  OfficeStep wait = plain_step("wait_clear");
  // The step stores the choice, not the ids that select_robots found. The search for "go" below
  // always succeeds, because a plan without one was turned away above.
  wait.robot = choice;
  OfficePlan plan;
  if (then) {
    const auto go = std::find_if(then->steps.begin(), then->steps.end(), [](const OfficeStep& s) { return s.name == "go"; });
    wait.target = go->target;
  }
  plan.steps.push_back(std::move(wait));
  if (then) plan.steps.insert(plan.steps.end(), then->steps.begin(), then->steps.end());
  const std::string reply =
      plan.steps.size() == 1 ? "Holding until they\u2019re clear." : "Holding. I\u2019ll move when they\u2019re clear.";
  return with_reply(std::move(plan), reply, "conditional guidance");
}

std::optional<OfficePlan> office_answer(std::u16string_view utterance, const Json& turn_state, const DangerBelief& belief) {
  const std::u16string_view trimmed = trim_utf16(utterance);
  // While the elevator is open, either kind of order is answered as a fixed movement order. That
  // fixed text must match neither of these rules, or the call would recurse without end.
  if (elevator_order().test(trimmed) || escape_order().test(trimmed)) {
    const Json* lift = find_member(office_object(turn_state), "liftOpen");
    if (lift && lift->is_boolean() && lift->get<bool>()) return office_answer(u"run to the elevator", turn_state, belief);
    return with_reply(plan_with_step(plain_step("none")), "The elevator is still locked.", "office status");
  }
  // Rewriting has to precede the split into clauses, because a spoken reference can itself contain
  // "and" or a comma: "two and desk c" becomes "2c".
  const std::u16string rewritten = normalize_cubicle_references(utterance);
  if (auto plan = conditional_order(wait_order_form(rewritten), turn_state, belief)) return plan;

  std::u16string text = rewritten;
  std::replace(text.begin(), text.end(), u'\u2019', u'\'');
  std::vector<std::u16string> clauses;
  auto keep = [&](std::u16string_view piece) {
    const std::u16string_view clause = trim_utf16(piece);
    if (!clause.empty()) clauses.emplace_back(clause);
  };
  std::size_t p = 0;
  while (p <= text.size()) {
    const TextMatch match = clause_break().match(text, p);
    if (!match.matched) break;
    keep(std::u16string_view(text).substr(p, match.start() - p));
    p = match.end();
    // More than eight clauses reject the whole utterance; it is never cut down to the first eight.
    if (clauses.size() > 8) return std::nullopt;
  }
  keep(std::u16string_view(text).substr(std::min(p, text.size())));
  if (clauses.empty() || clauses.size() > 8) return std::nullopt;
  if (clauses.size() > 1) {
    // The clauses are rejoined with single spaces, so the negation rule can see across the breaks
    // the split removed. A single clause skips this test.
    std::u16string joined;
    for (const auto& clause : clauses) joined += (joined.empty() ? u"" : u" ") + clause;
    if (multi_clause_negation().test(joined)) return std::nullopt;
  }
  std::vector<OfficePlan> plans;
  for (const auto& clause : clauses) {
    auto plan = parse_office_clause(clause, turn_state, belief);
    // One clause that cannot be read rejects the utterance, so a plan never carries out just part
    // of what was said.
    if (!plan) return std::nullopt;
    plans.push_back(std::move(*plan));
  }
  OfficePlan joined;
  for (const auto& plan : plans) {
    for (const auto& step : plan.steps) {
      // "none" is skipped before the duplicate check, so sneak, none, sneak, go becomes sneak, go.
      // Equal steps with a different step between them are kept.
      if (plans.size() > 1 && step.name == "none") continue;
      if (!joined.steps.empty() && joined.steps.back() == step) continue;
      joined.steps.push_back(step);
    }
  }
  if (joined.steps.empty()) joined.steps.push_back(plain_step("none"));
  // Repeated movement to one target is allowed, but two different targets make the utterance
  // ambiguous and there is no plan.
  std::set<std::string> go_targets;
  for (const auto& step : joined.steps) {
    if (step.name == "go") go_targets.insert(step.target);
  }
  if (joined.steps.size() > 8 || go_targets.size() > 1) return std::nullopt;
  for (const auto& plan : plans) {
    // The first clause with a non-empty reply supplies both reply and reason, so the two always
    // belong together.
    if (plan.reply && !plan.reply->empty()) {
      joined.reply = plan.reply;
      joined.reason = plan.reason;
      break;
    }
  }
  return joined;
}

std::optional<OfficePlan> office_fast_plan(std::u16string_view utterance, const Json& turn_state, DangerBelief& belief) {
  const std::u16string_view trimmed = trim_utf16(utterance);
  std::optional<OfficePlan> plan;
  const TextMatch answer = robot_answer().match(trimmed, 0);
  // A short answer is replayed as a full wait order. With "inspector" as the answer and "go to 3c"
  // pending, the text becomes "wait until the inspector passes, then go to 3c". An empty tail
  // leaves off the second half.
  if (answer.matched && belief.pending_tail) {
    std::u16string replay = u"wait until the " + group_of(trimmed, answer, 1) + u" passes";
    if (!belief.pending_tail->empty()) replay += u", then " + utf8_to_utf16(*belief.pending_tail);
    plan = office_answer(replay, turn_state, belief);
  } else {
    plan = office_answer(utterance, turn_state, belief);
  }
  if (!plan) return plan;
  // Asking which robot stores the onward order, and a plan with any real step clears it. A plan of
  // only "none", or no plan, leaves the question open for a later turn.
  if (plan->clarification == 2) {
    belief.pending_tail = plan->tail;
  } else if (std::any_of(plan->steps.begin(), plan->steps.end(), [](const OfficeStep& s) { return s.name != "none"; })) {
    belief.pending_tail.reset();
  }
  return plan;
}

void update_danger_belief(std::u16string_view utterance, const Json& turn_state, DangerBelief& belief,
                          std::string_view claim_id) {
  // The warning is counted first, so the level tested next already includes it. With one claim
  // stored, a movement order counts as insisting: "u1" warns, "u2" orders a move, and the level
  // becomes convinced. If both came under one id, the duplicate check refuses the second count.
  // The plan made here is discarded, and office_answer cannot alter the belief.
  note_danger_claim(belief, utterance, claim_id);
  if (danger_level(belief) != "dismissive") return;
  const auto plan = office_answer(utterance, turn_state, belief);
  if (plan && contains_any_word(plan->steps, {"go", "sneak", "unsneak"})) note_danger_claim(belief, u"Trust me", claim_id);
}

}  // namespace quorin::game
