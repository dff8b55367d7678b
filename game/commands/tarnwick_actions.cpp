/*
 * Fills an ActionLayer with lambdas that capture nothing, so the layer does not depend on the life
 * of any other object. Each lambda forwards its arguments to one free function of the dog game;
 * bind also changes the type of a refusal, and fast_plan turns an optional plan into JSON.
 */
#include "game/commands/tarnwick_actions.h"

#include "game/commands/command_parser.h"
#include "game/commands/fast_path.h"
#include "game/commands/step_binder.h"

#include <stdexcept>

namespace quorin::game::commands {

ActionLayer tarnwick_actions() {
  ActionLayer layer;
  layer.bind = [](const std::vector<Step>& steps, const Snapshot& snapshot, GameWorld& world, std::u16string_view) {
    try {
      return tarnwick_bind_steps(steps, snapshot, world);
    } catch (const actions::BindError& error) {
      // Just the text of a BindError is carried over, so a caller can handle a refusal without
      // knowing that type; other exceptions pass through unchanged.
      throw std::runtime_error(error.what());
    }
  };
  layer.parse = [](std::u16string_view utterance, const Snapshot& snapshot, const nlohmann::ordered_json* last_result) {
    return tarnwick_parse_command(utterance, CommandScope{&snapshot, last_result, std::nullopt});
  };
  layer.fast_plan = [](std::u16string_view utterance, const Snapshot& snapshot,
                       const nlohmann::ordered_json* last_result) -> nlohmann::ordered_json {
    const std::optional<ActionPlan> plan = tarnwick_fast_plan(utterance, snapshot, last_result);
    // No plan becomes JSON null, so "nothing matched" is a value of the hook's own return type.
    return plan ? plan_json(*plan) : nlohmann::ordered_json(nullptr);
  };
  layer.is_status_question = [](std::u16string_view utterance) { return tarnwick_is_status_question(utterance); };
  layer.clarify = [](std::u16string_view utterance, const Snapshot& snapshot) {
    return tarnwick_clarify_target(utterance, snapshot);
  };
  return layer;
}

}  // namespace quorin::game::commands
