// Praise and scolding in the human's words as emotion effects, and their
// revision when the transcript of a turn changes: what was applied per turn is
// remembered so that a revision takes back exactly that.
#pragma once

#include "text/emotion_values.h"

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorin {

struct Feedback {
  std::u16string kind;  // "praise", "scold", or "revised" from revise_feedback
  EmotionList effects;  // changes
};

struct FeedbackHistoryEntry {
  std::u16string id;  // the turn's id
  std::optional<Feedback> feedback;
  EmotionList applied;  // the changes the clamps let through for this turn
};

// The conversation keeps the feedback of at most this many turns.
inline constexpr std::size_t kFeedbackHistoryLimit = 128;

// An utterance is classified on its first kFeedbackInputLimit UTF-16 units once
// trimmed (cut on a character boundary), which keeps every rule inside the
// matcher's limits for the longest turn a page may send.
inline constexpr std::size_t kFeedbackInputLimit = 4096;

// Praise or scolding with its effects, or empty. Throws only the error of a failing rule match.
std::optional<Feedback> classify_feedback(std::u16string_view utterance);

// Both empty, or equal kinds and equal effects entry by entry, in order.
bool same_feedback(const std::optional<Feedback>& a, const std::optional<Feedback>& b);

// Applies a turn's feedback, or the change of it, to `emotions` and records it in
// `history`; returns the change made, or empty when nothing changed.
std::optional<Feedback> revise_feedback(std::vector<FeedbackHistoryEntry>& history, std::u16string_view turn_id,
                                        const std::optional<Feedback>& feedback, EmotionList& emotions);

// Adds each source value to the first target entry of its name, or appends it.
void add_effects(EmotionList& target, const EmotionList& source);
// Appends (name, 0) unless the name is present.
void add_effect_name(EmotionList& target, std::u16string_view name);

}  // namespace quorin
