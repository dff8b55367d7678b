// The evidence block of a reply to the human's words, from the turn's frozen
// snapshot: named entities the WORLD block left out, what is pointed at now,
// the last thrown item and the pressure plates near the companion.
#pragma once

#include "game/world/live/world_snapshot.h"

#include <string>
#include <string_view>

namespace quorin::game {

// The four sections in order, each empty when it does not apply; only the first
// outside the companion game.
std::u16string utterance_evidence_prompt(const Snapshot& snapshot, std::u16string_view text, bool pointing_followup);

// The words ask what the human points or looks at.
bool is_pointing_question(std::u16string_view text);

}  // namespace quorin::game
