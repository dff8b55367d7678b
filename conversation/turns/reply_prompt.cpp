/*
 * Passes the reply's inputs to describe_interaction as facts, then turns the wording that comes
 * back into the prompt's suffix, extra text, speech flag and token limit.
 */
#include "conversation/turns/reply_prompt.h"

#include "conversation/turns/event_kinds.h"

namespace quorin {

ReplyPrompt reply_prompt(const ReplyPromptInput& input) {
  InteractionFacts facts;
  facts.kinds = input.event_kinds;
  facts.greeting_angle = input.greeting_angle;
  facts.return_betrayal = input.betrayal_return;
  facts.return_angry = input.angry_return;
  facts.return_calm = input.calm_return;
  facts.return_prompt = input.handoff;
  // Only kWoken is passed on; kStillAsleep and any other value become kAwake.
  facts.wake_outcome = input.sleep_mode == kWoken ? kWoken : kAwake;
  facts.typed = input.typed;
  facts.feedback = input.feedback;
  facts.words = input.words;
  facts.last_said = input.last_reply;
  facts.no_answer_cue = input.command;
  facts.recalled_past = input.backstory;
  facts.related_memories = input.related_memories;
  facts.use_picture_text = input.easel;
  facts.picture_text = input.easel_text;
  facts.image_observations = input.pictures;
  facts.meal_preparing = input.meal;
  const InteractionWording wording = describe_interaction(facts);
  ReplyPrompt out;
  out.suffix = wording.cue_text;
  if (input.memory_answer && !input.memory_answer->empty()) {
    // The answer starts on its own line without a blank one before it: cue "A" and answer "B" give
    // "A\nB\n", and a cue that already ends in a newline gets no second.
    if (!out.suffix.empty() && out.suffix.back() != u'\n') out.suffix += u"\n";
    out.suffix += *input.memory_answer;
    out.suffix += u"\n";
  }
  out.extra = wording.context_text;
  out.flag = wording.speak && !input.quiet_choice;
  out.max_tokens = wording.max_reply_tokens;
  return out;
}

}  // namespace quorin
