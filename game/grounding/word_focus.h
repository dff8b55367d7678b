// Words of a text as grounding compares them, and the one focus entity that a
// word of the utterance names.
#pragma once

#include "game/grounding/candidate_orderings.h"
#include "game/grounding/grounding_request.h"

namespace quorin::game::grounding {

// The runs of a-z, 0-9 and the apostrophe of the trimmed, lower-cased text.
Texts word_tokens(std::u16string_view text);
// The single focus (or extra) entity whose name words or tags hold a word of
// three or more units of the step's "rawText"; none for no match or several.
const Json* focus_entity_by_words(GroundingRequest& request, const Json* step, const EntityList& extra);

}  // namespace quorin::game::grounding
