// The small builders and tests behind a reply's prompt: the personality
// section, the joined context parts, the closing "HUMAN" block, the waking of
// a sleeping companion, the summoning cue, the feedback reaction cue, the stop
// request test, the tone word for speech and the tone read from the reply.
// Pure functions of their arguments (take_summoning_cue records the turn);
// the fixed rules are compiled once, on first use.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "personality/emotion_list.h"
#include "text/text_rule.h"

namespace quorin {

struct ActionResult {
  std::u16string code;
  std::u16string target;  // "-" or empty when none
  std::u16string status;  // "completed", "failed", ...
  std::u16string reason;  // may be empty
};

// The context parts of one brain request, joined in this order.
struct ContextSections {
  std::u16string personality;
  std::u16string return_context;
  std::u16string return_conversation;
  std::u16string said_on_return;
  std::u16string last_follow_up;
  std::vector<ActionResult> action_results;  // oldest first
  std::u16string stored_pictures;
  std::u16string lived_context;
  std::u16string recalled;
};

enum WakeOutcome : int { kAwake = 0, kStillAsleep = 1, kWoken = 2 };

struct WakeState {
  int outcome = kAwake;
  std::u16string text;  // the state text the turn uses
};

struct SummoningRecord {
  std::vector<std::u16string> turns;
  bool enabled = false;
  std::uint64_t limit = 5;
};

struct ToneGuess {
  std::u16string tone;
  std::optional<std::u16string> emotion;
  std::optional<double> intensity;
};

// The text with the first match (from offset 0) replaced; unchanged without one.
std::u16string replace_first_match(const TextRule& rule, std::u16string_view text, std::u16string_view replacement);

// The human asks the companion to stop talking ("Quorin, that's enough!").
bool is_enough_request(std::u16string_view text);

// Some line (split at U+000A only) is exactly "mood=asleep".
bool has_asleep_mood(std::u16string_view state_text);

// Whether a stimulus wakes the sleeping companion and the state text for the
// turn. `roll` in [0, 1]; 1 wakes it whenever it sleeps and no words hold it.
WakeState wake_state_lines(std::u16string_view state_text, bool check_sleep, bool has_words, std::u16string_view words,
                           double roll);

// The state text with its relationship phase written in, then the PERSONALITY
// section unless the cached system prompt already carries this block.
std::u16string personality_block(std::u16string_view state_text, bool has_personality, std::u16string_view block_text,
                                 bool personality_cached, double bond);

std::u16string action_results_block(const ContextSections& sections);

std::u16string human_block(std::u16string_view context, std::u16string_view extra, std::u16string_view prefix,
                           std::optional<std::u16string_view> event, std::u16string_view words, bool act_only);

// The summoning cue for this turn text, or empty; the record is not changed.
std::u16string find_listed_text_utf16(const SummoningRecord& record, std::u16string_view text);
// The same, recording the turn text when it takes a free place.
std::u16string take_summoning_cue(SummoningRecord& record, std::u16string_view text);
// The built-in summoning cue.
const std::u16string& summoning_cue_text();

// The reaction cue for "praise" or "scold"; empty for any other kind.
std::u16string feedback_reaction_text(std::u16string_view kind);

// "angry", "quiet", "annoyed", "happy", "playful" or "neutral".
std::u16string tone_label(const EmotionLevels& levels, std::u16string_view hint);

ToneGuess infer_reply_tone(std::u16string_view tone, std::u16string_view reply_text, std::u16string_view human_text);

}  // namespace quorin
