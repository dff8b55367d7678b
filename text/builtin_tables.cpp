// The few table readers that are code rather than data; the tables themselves
// are generated from text/tables/*.json.
#include "text/builtin_tables.h"

namespace quorin {

const EmotionList& default_scold_effects() {
  // The table keeps its records for the whole run, so a reference into it stays valid.
  static const EmotionList& effects = feedback_effect_table().at(1).effects;
  return effects;
}

std::u16string_view welcome_back_tone(long long index) {
  const auto tones = welcome_back_tones();
  if (index >= 0 && static_cast<unsigned long long>(index) < tones.size() && !tones[index].empty()) return tones[index];
  return tones[0];
}

const Utf8Pair* find_jar_entry(const std::vector<Utf8Pair>& map, std::string_view key) noexcept {
  for (const Utf8Pair& entry : map) {
    if (entry.key == key) return &entry;
  }
  return nullptr;
}

}  // namespace quorin
