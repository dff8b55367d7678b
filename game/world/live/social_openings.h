// The companion opening a conversation by itself in quiet company in the dog
// game: a memory callback, a question from a fixed table (some bound to the
// area of the world), or a remark on an ignored question. The choosers only
// decide and update their state; the runtime speaks what they return.
#pragma once

#include "memory/memory_record.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

namespace quorin::game {

struct SocialQuestion {
  std::string kind;  // "social_opening", "memory_callback" or "ignored_question"
  std::string key;
  std::u16string question;
  std::string style = "quiet";
  double asked_at = 0.0;  // set when its line finished playing
};

struct SocialState {
  // No opening before construction time + 90 s.
  SocialState(double now, std::function<double()> random);

  void clear_question();

  double quiet_since = 0.0;
  bool quiet_running = false;
  bool question_open = false;
  bool question_settled = false;
  std::optional<SocialQuestion> asked;
  std::int32_t openings = 0;
  double next_opening_at = 0.0;
  std::optional<std::string> last_kind;
  std::function<double()> random;  // [0, 1); empty reads 0
  std::unordered_set<std::string> used_keys;

  double draw() const;
};

struct OpeningPlace {
  std::optional<std::string> cell;  // "scene"."cellId" when a string
  std::u16string location;
  bool has_scene = false;
};

struct OpeningQuestion {
  std::string key;
  std::u16string question;
  std::optional<std::string> place;
};

// The 24 questions in table order.
const std::vector<OpeningQuestion>& opening_questions();
// The three remarks on an ignored question.
const std::vector<std::u16string>& ignored_question_lines();

// `memory_now` is the memory store's own clock reading: record times are
// stamped on that clock, while `now` is the runtime's.
std::optional<SocialQuestion> social_opening(SocialState& state, const std::vector<MemoryRecord>& records,
                                             double memory_now, bool busy, const OpeningPlace& place, double now);

std::optional<SocialQuestion> ignored_question_opening(SocialState& state, bool suppress, bool moved, double now);

// The human's words answer a question rather than dodge it.
bool is_substantive_reply(std::u16string_view text);

}  // namespace quorin::game
