// The rules of office orders, questions and plan checks, each compiled once on
// first use and kept until exit. The clause rules see lower-cased text.
#pragma once

#include "text/text_rule.h"

namespace quorin::game::office_rules {

const TextRule& end_punctuation();
const TextRule& trailing_please();
const TextRule& space_run();
const TextRule& courtesy();
const TextRule& moving();
const TextRule& going();
const TextRule& hiding();
// Covers only the opening word and its separators, and needs a move or place word next: "no, go
// left" gives "no, ", while "no way" does not match.
const TextRule& correction();
const TextRule& instead();
const TextRule& urgency();
const TextRule& trailing_urgency();
const TextRule& comma();
const TextRule& bare_go();
const TextRule& repetition();
// Group 1 is the cubicle and group 2 the verb, if any: "2b go there now" gives "2b" and "go".
const TextRule& cubicle_shorthand();
const TextRule& bare_direction();
const TextRule& hearing_question();
const TextRule& sight_question();
const TextRule& elevator_question();
const TextRule& where_question();
const TextRule& see_question();
const TextRule& here_question();
const TextRule& decoy_order();
const TextRule& printer();
const TextRule& peek_order();
const TextRule& hide_order();
const TextRule& freeze_order();
const TextRule& hold_order();
const TextRule& come_out_order();
const TextRule& danger_claim();
const TextRule& clause_negation();
const TextRule& movement_order();
const TextRule& then_wait();
const TextRule& article();
// Ignores case because validate_office_plan tries it on the utterance as it came.
const TextRule& explicit_negation();
// Wider than explicit_negation: words of time and condition such as "when" or "before" count too.
const TextRule& hiding_negation();
const TextRule& movement_start();
const TextRule& movement_word();
const TextRule& come_out();
const TextRule& hide_start();
const TextRule& hide_clause_tail();
const TextRule& elevator_order();
const TextRule& escape_order();
const TextRule& clause_break();
const TextRule& multi_clause_negation();
const TextRule& wait_lead_in();
const TextRule& wait_request();
// Groups are who, event and the order after it: "wait until the pair passes, then go to 2b" gives
// "pair", "passes" and "go to 2b".
const TextRule& wait_order();
const TextRule& robot_answer();
const TextRule& pair_words();
const TextRule& inspector_words();
const TextRule& numbered_robot();
const TextRule& one_robot();

}  // namespace quorin::game::office_rules
