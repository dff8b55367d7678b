// The companion's nine emotion values as every floor above the text layer
// holds them: named lists as they arrive, the nine levels, their defaults,
// cleaning and bounded steps. Pure functions: every input, however malformed,
// gives a result.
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

// The eight feelings in canonical order (also the tie order of the strongest).
std::span<const EmotionDefault> emotion_defaults() noexcept;
inline constexpr double kTrustDefault = 0.08;
inline constexpr std::u16string_view kTrustName = u"trust";
inline constexpr double kFeelingStepLimit = 0.25;
inline constexpr double kTrustStepLimit = 0.025;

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

}  // namespace quorin
