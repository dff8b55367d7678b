#include "text/emotion_values.h"

#include <algorithm>
#include <array>
#include <cmath>

namespace quorin {

std::span<const EmotionDefault> emotion_defaults() noexcept {
  static constexpr std::array<EmotionDefault, 8> table{{
      {u"fear", 0.28},
      {u"irritation", 0.34},
      {u"pride", 0.75},
      {u"curiosity", 0.72},
      {u"playfulness", 0.12},
      {u"sadness", 0},
      {u"affection", 0.04},
      {u"awe", 0.12},
  }};
  return table;
}

namespace {

// Capped at 1, then raised to at least 0 (a NaN passes through both).
double unit_range(double value) { return std::max(std::min(value, 1.0), 0.0); }

// The cleaned value of the first entry named `name`, or `fallback`.
double cleaned_or(const EmotionList& list, std::u16string_view name, double fallback) {
  const EmotionEntry* entry = find_emotion(list, name);
  if (entry == nullptr || !std::isfinite(entry->value)) return fallback;
  return unit_range(entry->value);
}

}  // namespace

const EmotionEntry* find_emotion(const EmotionList& list, std::u16string_view name) noexcept {
  for (const EmotionEntry& entry : list) {
    if (entry.name == name) return &entry;
  }
  return nullptr;
}

EmotionList normalize_emotions(const EmotionList& list) {
  EmotionList out;
  out.reserve(emotion_defaults().size() + 1);
  for (const EmotionDefault& row : emotion_defaults()) {
    out.push_back({std::u16string(row.name), cleaned_or(list, row.name, row.value)});
  }
  out.push_back({std::u16string(kTrustName), cleaned_or(list, kTrustName, kTrustDefault)});
  return out;
}

EmotionLevels emotion_levels_from_list(const EmotionList& list) noexcept {
  EmotionLevels levels;
  const auto take = [&](double& field, std::u16string_view name) { field = cleaned_or(list, name, field); };
  take(levels.fear, u"fear");
  take(levels.irritation, u"irritation");
  take(levels.pride, u"pride");
  take(levels.curiosity, u"curiosity");
  take(levels.playfulness, u"playfulness");
  take(levels.sadness, u"sadness");
  take(levels.affection, u"affection");
  take(levels.awe, u"awe");
  take(levels.trust, kTrustName);
  return levels;
}

void apply_emotion_delta(EmotionList& target, const EmotionList& deltas, std::u16string_view name, double limit) {
  const EmotionEntry* delta = find_emotion(deltas, name);
  if (delta == nullptr || !std::isfinite(delta->value)) return;
  const double step = std::clamp(delta->value, -limit, limit);
  for (EmotionEntry& entry : target) {
    if (entry.name != name) continue;
    // A level that is not a number moves from 0, so the result stays in range.
    const double old = std::isnan(entry.value) ? 0.0 : entry.value;
    entry.value = unit_range(old + step);
    return;
  }
  // A list that never held the name (a game's eight feelings without trust)
  // gains it, moved from 0 like every missing value this subsystem reads.
  target.push_back({std::u16string(name), unit_range(step)});
}

void apply_emotion_deltas(EmotionList& target, const EmotionList& deltas) {
  for (const EmotionDefault& row : emotion_defaults()) apply_emotion_delta(target, deltas, row.name, kFeelingStepLimit);
  apply_emotion_delta(target, deltas, kTrustName, kTrustStepLimit);
}

}  // namespace quorin
