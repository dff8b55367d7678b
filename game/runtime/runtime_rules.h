// The searches of the game runtimes, outside the utterance lexicon and the command
// tables: the companion's own words in its replies and a few whole-utterance orders.
// Generated from game/runtime/data/runtime_rules.json; every rule is caseless, built
// on first use with thread-safe one-time initialisation and only read afterwards.
#pragma once

#include "text/text_rule.h"

#include <vector>

namespace quorin::game {

// An ASCII letter: a prepared arrival line has something to speak.
const TextRule& spoken_letter_rule();
// The companion's body mode keeps it where it is.
const TextRule& holding_place_rule();
// An ACT line or a role marker in a reply's text.
const TextRule& act_marker_rule();
// Whole-utterance orders to fall quiet or to talk again.
const TextRule& quiet_command_rule();
const TextRule& talk_command_rule();
// "what about now" after a pointing question.
const TextRule& pointing_followup_rule();
const TextRule& throw_words_rule();
const TextRule& restart_words_rule();
// The office game's stop order.
const TextRule& office_stop_rule();

// Every rule above by name.
std::vector<NamedRule> runtime_table_rules();

}  // namespace quorin::game
