// The last check of a gated command: the catalogue action against the grounded
// target, the supplied arguments and the turn snapshot. Either one reason code
// or the complete argument object the step will carry. Rejections are results.
#pragma once

#include "game/world/snapshot/game_json.h"

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quorin::game::commands {

// {"ok", "reason", "actionId", ...} in the fixed member order of each outcome.
Json validate_action(const Json* action, std::string_view action_id, const Json* target, const Json* supplied,
                     const Json& context, std::u16string_view named_target, const Json& snapshot);

// What every late rejection is built from.
struct ValidationSubject {
  const std::string& action_id;  // trimmed
  const Json* action;
  const Json& arguments;
  const Json* target;
};

Json early_validation_failure(const ValidationSubject& subject, std::string_view reason, bool with_action);
Json validation_failure(const ValidationSubject& subject, std::string_view reason);

// The action's parameter whose trimmed name is "targetId"; null when none.
const Json* target_parameter(const Json* action);
// A "position" (or "raw"."position") whose x, y, z are finite and at most 1e7 in magnitude.
bool has_valid_position(const Json* entity);
bool is_actor_like(const Json* entity);
bool is_object_like(const Json* entity);
bool is_lootable_target(const Json* entity);
bool is_edible_target(const Json* entity);

// Writes the parameter's converted value into `arguments`, or appends its name to a list.
void convert_argument(const Json& parameter, const Json* supplied, Json& arguments, std::vector<std::string>& missing,
                      std::vector<std::string>& invalid);

struct KindFailure {
  std::string reason;
  std::u16string expected_type;
};
std::optional<KindFailure> check_target_kind(std::u16string_view semantic, const Json* parameter, const Json* target,
                                             bool inventory, const Json& snapshot);

struct PreconditionState {
  const std::string& action_id;
  std::u16string_view semantic;
  const Json* target;
  const Json& context;
  const Json& snapshot;
  std::u16string_view target_label;
  bool all_matches = false;
  bool item_used = false;
  Json& arguments;
};
bool check_precondition(std::u16string_view name, PreconditionState& state);

}  // namespace quorin::game::commands

namespace quorin::game::commands {

// The confidence an attack on a non-hostile target needs by how it was grounded:
// 0.75 for a strong strategy, 0.68 for a nearby one, no permission otherwise.
bool strategy_permits_attack(std::u16string_view strategy, double confidence);

}  // namespace quorin::game::commands
