// The companion's nine emotion values put into words (the values themselves,
// their defaults, cleaning and bounded steps are in text/emotion_values.h). Pure functions: every input,
// however malformed, gives a result.
#pragma once

#include "text/emotion_values.h"

#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quorin {

struct EmotionWords {
  std::u16string_view name;
  std::u16string_view mild;
  std::u16string_view strong;
  std::u16string_view strongest;
};


// Words at three strengths; the row order breaks ties inside one phrase.
std::span<const EmotionWords> emotion_words() noexcept;


enum class EmotionStrength { mild, strong, strongest };

struct EmotionCandidate {
  std::size_t row;  // into emotion_words()
  double value;
};

// The candidates' words at `strength` whose value lies in [low, high), in candidate order.
std::vector<std::u16string> emotion_words_in_band(const std::vector<EmotionCandidate>& candidates,
                                                  EmotionStrength strength, double low, double high);
// "A", "A and B", "A, B, and C".
std::u16string join_with_and(const std::vector<std::u16string>& texts);
// The mood phrase: up to four of the strongest feelings in words, softened by trust.
std::u16string describe_emotions(const EmotionList& list);

}  // namespace quorin
