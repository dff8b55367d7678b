// Cubicle names the speech recogniser commonly mishears in the office game
// (foresee, furby, to be, dubai) rewritten as the coordinates the office order
// parser reads, before a voice event reaches the game runtime.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace quorin::game {

// The repaired transcript; empty unless the game is "brindlemoor" and a repair changed the text.
std::optional<std::u16string> repair_office_transcript(std::string_view game_id, std::u16string_view transcript);

}  // namespace quorin::game
