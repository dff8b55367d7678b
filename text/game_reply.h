// Streaming parser of one model reply in a companion game: normalises loose ACT
// spellings, releases speech as soon as it is safe, and reads the final plan.
#pragma once

#include "text/act_grammar.h"
#include "text/reply_repairs.h"
#include "text/text_rule.h"

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorin {

// The tone as the speech path takes it.
struct SpeechEmotion {
  std::u16string style;
  std::optional<std::u16string> emotion;
  std::optional<double> intensity;

  bool operator==(const SpeechEmotion&) const = default;
};

SpeechEmotion speech_emotion(ReplyTone tone);

namespace game {

struct ReplyPlan {
  std::u16string speech;  // what was not yet released when the plan was taken
  std::vector<Step> steps;
};

class GameReply {
 public:
  GameReply() = default;
  virtual ~GameReply() = default;

  // Adds a streamed piece and returns the speech released by this call; never throws.
  virtual std::u16string append(std::u16string_view chunk, bool final);
  // The whole reply normalised into the canonical grammar.
  virtual std::u16string finish();

  const std::u16string& finished_text();
  bool has_act_and_say();
  std::optional<std::vector<Step>> action_section_plan();
  ReplyPlan plan();
  // Calls `dispatch` with growing valid plans while the reply streams; returns the
  // last candidate text that planned.
  std::optional<std::u16string> early_steps(const std::function<void(const std::vector<Step>&)>& dispatch);

  std::u16string text;
  std::u16string spoken;
  std::optional<SpeechEmotion> style;
  std::u16string finished;
  bool finished_valid = false;

 protected:
  std::u16string release_speech(bool final);
};

// The office game's replies: actions first, then "SAY:"; no speech before that line.
class OfficeReply : public GameReply {
 public:
  std::u16string append(std::u16string_view chunk, bool final) override;
  std::u16string finish() override;
};

std::u16string rule_replace_first(const TextRule& rule, std::u16string_view text, std::u16string_view pattern);
std::u16string rule_replace_all(const TextRule& rule, std::u16string_view text, std::u16string_view pattern);
std::u16string normalize_act_lines(std::u16string_view text);
std::vector<std::u16string_view> split_lines(std::u16string_view text);

}  // namespace game
}  // namespace quorin
