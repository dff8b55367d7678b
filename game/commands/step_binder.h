// The last gate before the game: one to eight planned steps become game
// commands {"arguments", "id", "targetId"}, or the whole plan is refused.
#pragma once

#include "game/world/live/world_snapshot.h"
#include "text/act_grammar.h"

#include <nlohmann/json.hpp>

#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

namespace quorin::game::actions {

class BindError : public std::runtime_error {
 public:
  explicit BindError(const std::string& message) : std::runtime_error(message) {}
};

}  // namespace quorin::game::actions

namespace quorin::game::commands {

// What the binder reads of the live world, for one call.
struct LiveWorldView {
  const std::unordered_set<std::string>& live_ids;
  std::u16string_view area;
  std::vector<nlohmann::ordered_json> entities;
  const nlohmann::ordered_json* world_message = nullptr;
};

// Throws game::actions::BindError.
std::vector<nlohmann::json> bind_steps(const std::vector<Step>& steps, const Snapshot& snapshot,
                                       const LiveWorldView& view);
std::vector<nlohmann::json> tarnwick_bind_steps(const std::vector<Step>& steps, const Snapshot& snapshot,
                                                const GameWorld& world);

// Some element is a string equal to the tag.
bool tags_contain(const nlohmann::ordered_json& tags, std::string_view tag);

}  // namespace quorin::game::commands
