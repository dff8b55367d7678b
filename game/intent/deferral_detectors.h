// The detectors with which the fast classifier leaves an utterance to the
// language-model planner: a retraction or second thoughts, a standing order
// that waits for a trigger the companion can observe, plan language with
// conditions, code words or several steps; and the test for explicit command
// wording with which the social detectors stand aside. T is the normalised
// utterance (normalize_words). Rule-engine failures propagate.
#pragma once

#include <string_view>

namespace quorin::game {

// "actually", "never mind", "hold on" ...; or a command verb (or "fall back")
// before the first "but" that is not the first word, with no observable trigger.
bool is_contrast_retraction(std::u16string_view t);

// A standing order such as "when I whistle, attack": a trigger the companion can
// observe with an unnegated command verb around it, outside reported speech and questions.
bool has_observable_trigger(std::u16string_view t);

// Conditions, code words, or sequences of two or more command verbs.
bool has_conditional_plan_language(std::u16string_view t);

// Explicit command wording: take-down wording, retreat wording, a request
// opener, an address word or a leading word before a command verb, or a loot command.
bool has_command_language(std::u16string_view t);

}  // namespace quorin::game
