// The dog game's action layer: the five hooks a companion runtime keeps, bound
// to the binder, the explicit-command parser, the fast path, the status
// questions and the plate clarification.
#pragma once

#include "game/commands/action_layer.h"

namespace quorin::game::commands {

// All five hooks set; they keep no state. `bind` reports a refusal as a plain
// std::runtime_error with the binder's text.
ActionLayer tarnwick_actions();

}  // namespace quorin::game::commands
