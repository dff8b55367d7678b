// The one door from a game's runtime into the command pipeline: five hooks,
// the fast plan value and its JSON form, and the dog game's status questions.
#pragma once

#include "game/world/live/world_snapshot.h"
#include "text/act_grammar.h"

#include <nlohmann/json.hpp>

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorin::game {

// Target "-" without a key; the arguments are moved in and the source left null.
Step make_step(std::u16string_view name, const std::optional<std::string>& key, nlohmann::json& args);
Step make_step(std::u16string_view name, const std::optional<std::string>& key);

// The single step that asks the game for nothing.
Step none_step();

struct ActionPlan {
  std::vector<Step> steps;
  std::u16string reply;
  std::u16string reason;
  std::optional<std::string> intent;
};

// {"steps", "reply", "reason"[, "intent"]}, in that order.
nlohmann::ordered_json plan_json(const ActionPlan& plan);

// An empty std::function is an unset hook; a runtime never calls one.
struct ActionLayer {
  std::function<std::vector<nlohmann::json>(const std::vector<Step>&, const Snapshot&, GameWorld&, std::u16string_view)>
      bind;
  std::function<std::optional<std::vector<Step>>(std::u16string_view, const Snapshot&, const nlohmann::ordered_json*)>
      parse;
  std::function<nlohmann::ordered_json(std::u16string_view, const Snapshot&, const nlohmann::ordered_json*)> fast_plan;
  std::function<bool(std::u16string_view)> is_status_question;
  std::function<std::optional<std::string>(std::u16string_view, const Snapshot&)> clarify;
};

// Asks whether the companion follows, sits or stands on a plate.
bool tarnwick_is_status_question(std::u16string_view utterance);

}  // namespace quorin::game
