// One raw game entity, in whatever shape the game sent it, as the fixed
// normalised record every later reader uses: 33 members of fixed types and
// defaults, in a fixed order, with a display name and lower-case tags.
#pragma once

#include "game/world/snapshot/game_json.h"

namespace quorin::game {

// Never fails on any input shape; `default_kind` is the kind the caller's list implies.
Json normalize_entity(const Json* raw, std::u16string_view default_kind);

}  // namespace quorin::game
