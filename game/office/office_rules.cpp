/*
 * Holds the word patterns that decide what an office utterance asks for, each behind a function of
 * its own. Patterns anchored at both ends accept a whole clause and refuse extra words, so
 * courtesy words and punctuation have to be stripped before they are tried; those bounded by \b
 * find a word anywhere in a longer text. The last argument makes a rule ignore case. Where it is
 * false, the text must already be lower-cased, with straight apostrophes and single spaces, as
 * asks_to_hide in the plan check prepares it.
 */
#include "game/office/office_rules.h"

#include "game/office/office_map.h"

namespace quorin::game::office_rules {

// Expands to a complete function, which is why the uses below take no semicolon. Each function
// needs its own local static: C++ initialises it on the first call, even when several threads
// arrive together, and later calls return the same object, so callers may keep the reference. A
// pattern given as an expression, like the one of hide_clause_tail, is evaluated only in that
// first call, which keeps it clear of the start-up order of other files. A mistake in a pattern
// therefore shows when its rule is first used, not at start-up.
#define QUORIN_OFFICE_RULE(name, pattern, caseless)                      \
  const TextRule& name() {                                               \
    static const TextRule compiled = compile_js_rule(pattern, caseless); \
    return compiled;                                                     \
  }

// Groups that only bundle words are written (?:...), because plain parentheses are numbered:
// repetition refers back to its first group with \1, so "wait wait wait" matches and "wait stop"
// does not, and another plain group before it would break that. Rules that strip words repeat with
// +, so one match takes a whole run: courtesy removes "okay, could you please " from "okay, could
// you please go left", and trailing_urgency removes " right now, quickly" from the end. Widening a
// stripping rule changes what the later, fully anchored rules get to see.
QUORIN_OFFICE_RULE(end_punctuation, u"[.!?]+$", false)
QUORIN_OFFICE_RULE(trailing_please, u",?\\s+please$", false)
QUORIN_OFFICE_RULE(space_run, u"\\s+", false)
QUORIN_OFFICE_RULE(courtesy,
                   u"^(?:(?:okay|ok|dude|quorin|zub(?:dog)?|please|now)[, ]+|(?:would you mind |(?:can|could|will|would) "
                   u"you )(?:please )?|i (?:want|need) you to |you (?:have|need) to )+",
                   true)
QUORIN_OFFICE_RULE(moving, u"^moving ", false)
QUORIN_OFFICE_RULE(going, u"^going ", false)
QUORIN_OFFICE_RULE(hiding, u"^hiding ", false)
QUORIN_OFFICE_RULE(correction, u"^(?:no|actually)[, ]+(?=(?:go|walk|run|move|head|right|left|forward|back|[1-4][a-d])\\b)",
                   false)
QUORIN_OFFICE_RULE(instead,
                   u"^((?:(?:go|walk|run|move|head) )?(?:right|left|forwards?|backwards?|back|ahead)) instead$", false)
QUORIN_OFFICE_RULE(urgency, u"\\b(?:now|quickly|hurry)\\b", false)
QUORIN_OFFICE_RULE(trailing_urgency, u"(?:,?\\s+(?:right now|now|quickly|hurry))+$", false)
QUORIN_OFFICE_RULE(comma, u",\\s*", false)
QUORIN_OFFICE_RULE(bare_go, u"^(?:go|run|move)$", false)
QUORIN_OFFICE_RULE(repetition, u"^(hide|stop|wait|freeze)(?:\\s+\\1)+$", false)
QUORIN_OFFICE_RULE(cubicle_shorthand, u"^((?:cubicle |desk )?[1-4][a-d])(?: (go|run|walk)(?: there)?(?: now)?)?$", false)
QUORIN_OFFICE_RULE(bare_direction, u"^(?:right|left|forwards?|backwards?|back|ahead)$", false)

QUORIN_OFFICE_RULE(hearing_question,
                   u"^(?:what (?:do|can) you hear(?: now)?|(?:hear|hearing) anything|listen(?: carefully)?|listen for "
                   u"(?:robots|footsteps)|where (?:are|is) (?:the )?(?:footsteps|noise) coming from)$",
                   false)
QUORIN_OFFICE_RULE(sight_question,
                   u"^(?:what (?:do|can) you see(?: now)?|what did you see|what (?:did|does) (?:the |your )?peek "
                   u"(?:show|reveal))$",
                   false)
QUORIN_OFFICE_RULE(elevator_question, u"^is (?:the )?(?:elevator|lift)(?: door)? open(?: yet)?$", false)
QUORIN_OFFICE_RULE(where_question, u"^(?:where are you(?: now)?|are you (?:hidden|hiding)(?: now)?)$", false)
QUORIN_OFFICE_RULE(see_question, u"^(?:(?:do|can) you )?see (?:them|the robots|animal control)$", false)
QUORIN_OFFICE_RULE(here_question, u"^are (?:they|the robots|animal control) here$", false)
QUORIN_OFFICE_RULE(decoy_order,
                   u"^(?:(?:go (?:and )?)?)(jam (?:the )?printer|(?:drop|knock over|knock down|break) (?:the )?(?:cup|mug))"
                   u"(?: (?:to |as a )?(?:make (?:a |some )?noise|distract (?:them|the robots)|distraction))?$",
                   false)
QUORIN_OFFICE_RULE(printer, u"printer", false)
QUORIN_OFFICE_RULE(peek_order, u"^(?:peek|peek out|look around|peek around (?:the )?corner)$", false)
QUORIN_OFFICE_RULE(hide_order,
                   u"^(?:hide|duck|get down|under the desk|(?:hide|crawl|get) (?:under|underneath|beneath) "
                   u"(?:the|your|that|its) (?:desk|workstation)|(?:stay|keep|remain) (?:hidden|low|out of "
                   u"(?:sight|view))|(?:get )?out of (?:sight|view)|keep hiding|keep your head down)$",
                   false)
QUORIN_OFFICE_RULE(freeze_order, u"^(?:freeze|stop right there)$", false)
QUORIN_OFFICE_RULE(hold_order,
                   u"^(?:stop|halt|wait|stay|hold|hold position|stay there|wait there|wait for my signal|cancel(?: that| "
                   u"the (?:plan|instruction))?|never mind|nevermind|don't run|do not run|don't move|do not move|wait "
                   u"until (?:he|they|the officers?) (?:passes|pass|leaves?|goes?))$",
                   false)
QUORIN_OFFICE_RULE(come_out_order, u"^(?:stand up|come out|stop hiding)$", false)
QUORIN_OFFICE_RULE(danger_claim,
                   u"^(?:animal control (?:is|are) coming(?: to (?:get|capture|take|kill) you(?: out)?)?|they're "
                   u"coming(?: for you)?|you(?:'re| are) in (?:(?:grave|great|real|serious|immediate) )?danger|i(?:'m| "
                   u"am) serious|trust me|believe me|listen to me|(?:this is |i am |i'm )?not (?:a joke|kidding|joking))$",
                   false)
QUORIN_OFFICE_RULE(clause_negation, u"\\b(?:not|don't|never|unless|until|if|instead|actually)\\b", false)
QUORIN_OFFICE_RULE(movement_order,
                   u"^(go|walk|run|move|sneak|hide|head|get)(?: (?:and )?(hide))?(?: (?:over "
                   u")?(to|in|into|at|on|under|underneath))? (.+)$",
                   false)
QUORIN_OFFICE_RULE(then_wait, u" (?:and(?: then)?|then) wait(?: for my signal)?$", false)
QUORIN_OFFICE_RULE(article, u"^(?:the|that|your|a) ", false)
QUORIN_OFFICE_RULE(explicit_negation, u"\\b(?:not|don't|never|except|instead of)\\b", true)
QUORIN_OFFICE_RULE(hiding_negation,
                  u"\\b(?:no|not|don't|never|without|avoid|stop|unless|until|if|when|once|after|before|instead|rather)\\b",
                  false)
QUORIN_OFFICE_RULE(movement_start, u"^(?:go|walk|run|move|head|get|sneak|hide|relocate)\\b", false)
QUORIN_OFFICE_RULE(movement_word, u"\\b(?:go|walk|run|move|head|relocate)\\b", false)
QUORIN_OFFICE_RULE(come_out, u"\\b(?:come out|stand up|leave cover|get up)\\b", false)
QUORIN_OFFICE_RULE(hide_start, u"^(?:(?:go|walk|run|move|head|get)(?: and)? )?hide\\b", false)
QUORIN_OFFICE_RULE(hide_clause_tail, u"(?:^|[.,;]\\s*| (?:and(?: then)?|then|to) )" + office_hide_pattern() + u"$", false)

QUORIN_OFFICE_RULE(elevator_order, u"^elevator\\s+now[.!?]*$", true)
QUORIN_OFFICE_RULE(escape_order, u"^(?:go\\s+)?escape(?:\\s+now)?(?:[\\s,.!?;]+(?:go\\s+)?escape(?:\\s+now)?)*[.!?]*$", true)
QUORIN_OFFICE_RULE(clause_break, u"[.!?;]+", false)
QUORIN_OFFICE_RULE(multi_clause_negation, u"\\b(?:not|don't|never|unless|until|if)\\b", false)
QUORIN_OFFICE_RULE(wait_lead_in, u"^(?:(?:okay|ok|quorin|please)[, ]+)+", true)
QUORIN_OFFICE_RULE(wait_request, u"^(?:can|could|would|will) you (?:please )?", true)
QUORIN_OFFICE_RULE(wait_order,
                   u"^(?:please )?(?:wait (?:here )?until|stay hidden until|hold (?:position )?until|when|once|after|if) (?:the "
                   u"|that )?(paired patrol|patrol|pair|desk inspector|inspector|robots|officers|robot|officer|they|he|it|animal "
                   u"control|robot [123]) (?:has |have |is |are )?(passes|pass|passed|leaves|leave|gone|clear|moves? "
                   u"(?:away|past)|out of the way)(?:[, ]+(?:and )?(?:then )?(.+))?$",
                   true)
QUORIN_OFFICE_RULE(robot_answer, u"^(?:the )?(pair|patrol|inspector|desk inspector|robot [123])[.!?]*$", true)
QUORIN_OFFICE_RULE(pair_words, u"patrol|pair", false)
QUORIN_OFFICE_RULE(inspector_words, u"inspector", false)
QUORIN_OFFICE_RULE(numbered_robot, u"robot [123]", false)
QUORIN_OFFICE_RULE(one_robot, u"^(?:robot|officer|he|it)$", false)

#undef QUORIN_OFFICE_RULE

}  // namespace quorin::game::office_rules
