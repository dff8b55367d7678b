// The runtime for a game id. It lives with the office game, the one library that sees
// both runtimes: the office runtime is built on the companion runtime.
#include "game/office/office_runtime.h"
#include "game/runtime/companion_runtime.h"
#include "game/runtime/game_runtime.h"

namespace quorin::game {

std::unique_ptr<GameRuntime> make_game_runtime(const GameRuntime::Deps& deps, GameRuntime::Options&& options,
                                               double now) {
  if (options.game_id == "quorin_web") return std::make_unique<CompanionRuntime>(deps, std::move(options), now);
  if (options.game_id == "brindlemoor") return make_office_runtime(deps, std::move(options), now);
  return nullptr;
}

}  // namespace quorin::game
