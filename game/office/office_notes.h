// The two short notes an office turn adds for the language model: which entity
// key belongs to each cubicle the user named outright, and what changed in the
// danger belief or the hack since the turn began.
#pragma once

#include "game/office/danger_belief.h"

#include <nlohmann/json.hpp>

#include <string>
#include <string_view>

namespace quorin::game {

// "EXPLICIT CUBICLE REFERENCES ..." with label=key pairs in entity order; empty when none applies.
std::string explicit_cubicle_references_text(std::u16string_view utterance, const nlohmann::ordered_json& turn_state);

// The danger and hack updates since the stored belief and hack state; empty when neither changed.
std::string belief_update_text(const DangerBelief& stored, bool stored_hack, const DangerBelief& current,
                               bool current_hack);

}  // namespace quorin::game
