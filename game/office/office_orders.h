// Office utterances answered and planned without the language model: the
// clause parser, the whole-utterance answer with its status orders and
// robot-conditional orders, the fast path that keeps the robot question open
// across turns, and the danger update that runs before it. An empty result
// leaves the turn to the language model.
#pragma once

#include "game/office/danger_belief.h"
#include "game/office/office_plan.h"

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorin::game {

// One clause of an utterance as a plan.
std::optional<OfficePlan> parse_office_clause(std::u16string_view clause, const nlohmann::ordered_json& turn_state,
                                              const DangerBelief& belief);

// A whole utterance: escape and elevator orders, wait orders, then up to eight clauses joined.
std::optional<OfficePlan> office_answer(std::u16string_view utterance, const nlohmann::ordered_json& turn_state,
                                        const DangerBelief& belief);

struct WaitClause {
  std::u16string who;                 // the words naming the robots
  std::u16string event;               // what they do ("passes", "gone" ...)
  std::optional<std::u16string> then;  // the order to carry out afterwards
};

// "wait until the pair passes, then go to 2b" and the like, after courtesy words.
std::optional<WaitClause> parse_wait_clause(std::u16string_view utterance);

// An order that waits until robots have passed (the utterance normalised as office_answer does).
std::optional<OfficePlan> conditional_order(std::u16string_view utterance, const nlohmann::ordered_json& turn_state,
                                            const DangerBelief& belief);

// One stay step, the reply, reason "conditional clarification"; kind 2 with the tail when given, else 1.
OfficePlan clarification_plan(std::string reply, std::optional<std::string> tail);

// The robot ids a choice ("patrol", "inspector", "robot", "nearby" or an id) names; empty when none.
std::optional<std::vector<std::string>> select_robots(std::string_view choice, const nlohmann::ordered_json& office);

// String() of each robot's "id".
std::vector<std::string> officer_ids(const std::vector<const nlohmann::ordered_json*>& robots);

// Whether any step's name is one of the words.
bool contains_any_word(const std::vector<OfficeStep>& steps, const std::vector<std::string>& words);

// The fast path of a turn: replays a bare answer to an open robot question as
// the whole wait order, and opens, keeps or closes the question in the belief.
std::optional<OfficePlan> office_fast_plan(std::u16string_view utterance, const nlohmann::ordered_json& turn_state,
                                           DangerBelief& belief);

// Counts the utterance as a warning; after one warning, an order to move or hide
// in a later utterance counts as the user insisting.
void update_danger_belief(std::u16string_view utterance, const nlohmann::ordered_json& turn_state,
                          DangerBelief& belief, std::string_view claim_id);

}  // namespace quorin::game
