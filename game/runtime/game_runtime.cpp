// The runtime for a game id.
#include "game/runtime/game_runtime.h"

#include "game/runtime/companion_runtime.h"

namespace quorin::game {

std::unique_ptr<GameRuntime> make_game_runtime(const GameRuntime::Deps& deps, GameRuntime::Options&& options,
                                               double now) {
  // The match is exact, and options is moved from on this branch alone, so after a null result the
  // caller still holds them.
  if (options.game_id == "quorin_web") return std::make_unique<CompanionRuntime>(deps, std::move(options), now);
  return nullptr;
}

}  // namespace quorin::game
