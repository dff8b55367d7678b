// The wording of the world prompt text every game reply carries: the WORLD
// block, one compact line per entity, the RECENT lines and the crypt's
// CURRENT PUZZLES. The snapshot builder composes these; all text is UTF-16.
#pragma once

#include "game/world/live/world_snapshot.h"

#include <nlohmann/json.hpp>

#include <deque>
#include <string>
#include <string_view>

namespace quorin::game {

// Number.prototype.toFixed(1): "NaN", "Infinity", the number text from 1e21
// up, otherwise one fraction digit rounded half away from zero on the exact value.
std::u16string js_number_text(double value);

// "o2=Name;kind;tag,tag;5m;strength=..." for one entity of a snapshot.
std::u16string world_entity_line(std::string_view handle, const nlohmann::ordered_json& entity, bool companion_game,
                                 const nlohmann::ordered_json& root);

// The phrase of a live hostile's strength against the player, empty when the
// levels cannot tell.
std::u16string strength_phrase(const nlohmann::ordered_json& entity, const nlohmann::ordered_json& root);

// WORLD block with the listed entity lines; needs the snapshot's handles, look and ground.
std::u16string world_block(const Snapshot& snapshot, const nlohmann::ordered_json& root);
// "RECENT\n" and the lines, or nothing.
std::u16string recent_block(const std::deque<std::u16string>& recent);
// The crypt's puzzle state, or nothing outside the crypt.
std::u16string puzzles_block(const nlohmann::ordered_json& root);

}  // namespace quorin::game
