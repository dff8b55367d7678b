// The per-reply prompt texts that follow a reply's line: what the human turn,
// the interaction and the game-return replies hand over, and the suffix, extra
// text, speech flag and token limit made from it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace quorin {

struct ReplyPromptInput {
  std::vector<std::u16string> event_kinds;
  std::optional<std::int32_t> greeting_angle;
  bool betrayal_return = false;
  bool angry_return = false;
  bool calm_return = false;
  std::optional<std::u16string> handoff;
  int sleep_mode = 0;
  bool typed = false;
  std::u16string feedback;
  std::u16string words;
  std::u16string last_reply;
  bool command = false;
  std::u16string backstory;
  std::u16string related_memories;
  bool easel = false;
  std::u16string easel_text;
  std::u16string pictures;
  std::optional<std::u16string> memory_answer;
  bool quiet_choice = false;
  bool meal = false;
  bool summoned = false;
};

struct ReplyPrompt {
  std::u16string suffix;
  std::u16string extra;
  bool flag = true;
  std::int32_t max_tokens = 120;
};

// The cue of the events, wake state, hand-off, feedback and answer, then the
// memory and picture sections; the easel text and memory answer follow.
ReplyPrompt reply_prompt(const ReplyPromptInput& input);

}  // namespace quorin
