// Names that speech recognition bent a little: rough sound keys of a word and
// whether a heard word sounds like one of a candidate's name words.
#pragma once

#include "game/world/snapshot/game_json.h"

namespace quorin::game::grounding {

// One or two keys of a-z and 0-9, or none.
Texts phonetic_keys(std::u16string_view text);
// A prefix either way, or keys at most one edit apart; words under four units never match.
bool sounds_like_name(std::u16string_view word, const Texts& names);
// json_number of "threat"; 0 when not finite or absent.
double threat_value(const Json* entity);
// The evidence type of a name matched by sound.
Json asr_repair_type();

}  // namespace quorin::game::grounding
