// The companion's nine emotion values: how they are held, defaulted, cleaned,
// moved by bounded steps and put into words. Pure functions: every input,
// however malformed, gives a result.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quorin {

// One named value: a level in [0, 1] once cleaned, or a change.
struct EmotionEntry {
  std::u16string name;
  double value = 0;

  bool operator==(const EmotionEntry&) const = default;
};

// As it arrives from pages, games and model replies: other names, repeated
// names and non-finite values included. Readers use the first entry of a name.
using EmotionList = std::vector<EmotionEntry>;

struct EmotionLevels {
  double fear = 0.28;
  double irritation = 0.34;
  double pride = 0.75;
  double curiosity = 0.72;
  double playfulness = 0.12;
  double sadness = 0;
  double affection = 0.04;
  double awe = 0.12;
  double trust = 0.08;

  bool operator==(const EmotionLevels&) const = default;
};

struct EmotionDefault {
  std::u16string_view name;
  double value;
};

struct EmotionWords {
  std::u16string_view name;
  std::u16string_view mild;
  std::u16string_view strong;
  std::u16string_view strongest;
};

// The eight feelings in canonical order (also the tie order of the strongest).
std::span<const EmotionDefault> emotion_defaults() noexcept;
inline constexpr double kTrustDefault = 0.08;
inline constexpr std::u16string_view kTrustName = u"trust";
inline constexpr double kFeelingStepLimit = 0.25;
inline constexpr double kTrustStepLimit = 0.025;

// Words at three strengths; the row order breaks ties inside one phrase.
std::span<const EmotionWords> emotion_words() noexcept;

// The first entry named `name`, or nullptr.
const EmotionEntry* find_emotion(const EmotionList& list, std::u16string_view name) noexcept;

// Exactly the eight feelings and trust, in canonical order, finite and in [0, 1].
EmotionList normalize_emotions(const EmotionList& list);
EmotionLevels emotion_levels_from_list(const EmotionList& list) noexcept;

// One bounded step: the first delta entry of `name` (when finite), clamped to
// ±limit, moves the first target entry of `name`, the sum kept in [0, 1].
void apply_emotion_delta(EmotionList& target, const EmotionList& deltas, std::u16string_view name, double limit);
// Every feeling by up to 0.25, trust by up to 0.025; other names are ignored.
void apply_emotion_deltas(EmotionList& target, const EmotionList& deltas);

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
