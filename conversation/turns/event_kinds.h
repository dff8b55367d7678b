// The kinds of world events the companion may answer: for each, whether it
// earns a reply, may interrupt one, how it is grouped and repeated, how long it
// may wait and how urgent it is; and the wording of a reply's cue and context
// from the facts of the events and words it answers.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "conversation/turns/prompt_sections.h"

namespace quorin {

struct EventKind {
  std::u16string kind;
  bool reply = true;
  bool interrupts = false;
  double repeat_window_ms = 10000;
  std::u16string group;  // empty: the kind names its own group
  double lifetime_ms = 30000;
  std::int32_t priority = 1;
};

struct InteractionFacts {
  std::vector<std::u16string> kinds;
  std::optional<std::int32_t> greeting_angle;
  bool return_betrayal = false;
  bool return_angry = false;
  bool return_calm = false;
  std::optional<std::u16string> return_prompt;
  bool asleep_announcement = false;
  int wake_outcome = kAwake;
  bool typed = false;
  std::u16string feedback;
  std::u16string words;
  std::u16string last_said;
  bool no_answer_cue = false;
  std::u16string recalled_past;
  std::u16string related_memories;
  bool use_picture_text = false;
  std::u16string picture_text;
  std::u16string image_observations;
  std::optional<std::u16string> extra_context;
  bool act_only = false;
  bool meal_preparing = false;
};

struct InteractionWording {
  std::u16string cue_text;
  std::u16string context_text;
  bool speak = true;
  std::int32_t max_reply_tokens = 120;
};

// The table row of the kind, or the default row; valid for the whole run.
const EventKind& event_kind(std::u16string_view kind);

// "snack.thrown", "ball.kicked" and "bowl.filled": things the human does to the jar's objects.
bool is_object_event(std::u16string_view kind);

// The 14 welcome focus texts a returning human may be greeted with.
const std::vector<std::u16string>& welcome_focus_texts();

InteractionWording describe_interaction(const InteractionFacts& facts);

}  // namespace quorin
