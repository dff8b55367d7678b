// The companion's nine emotion values as the game side reads and writes them.
#include <cmath>

#include "conversation/host/conversation.h"
#include "text/text_convert.h"

namespace quorin {

// Looks up nine names in the normalized list; a name that is absent there reads as 0.0, so every
// level has a value.
EmotionLevels normalized_emotion_levels(const EmotionList& list) {
  const EmotionList normalized = normalize_emotions(list);
  const auto value = [&](std::u16string_view name) {
    const EmotionEntry* entry = find_emotion(normalized, name);
    return entry ? entry->value : 0.0;
  };
  EmotionLevels levels;
  levels.fear = value(u"fear");
  levels.irritation = value(u"irritation");
  levels.pride = value(u"pride");
  levels.curiosity = value(u"curiosity");
  levels.playfulness = value(u"playfulness");
  levels.sadness = value(u"sadness");
  levels.affection = value(u"affection");
  levels.awe = value(u"awe");
  levels.trust = value(u"trust");
  return levels;
}

nlohmann::json Conversation::emotions_json() const {
  nlohmann::json out = nlohmann::json::object();
  // An empty object means no emotions have been set, which differs from nine zeros.
  if (!emotions) return out;
  out["fear"] = emotions->fear;
  out["irritation"] = emotions->irritation;
  out["pride"] = emotions->pride;
  out["curiosity"] = emotions->curiosity;
  out["playfulness"] = emotions->playfulness;
  out["sadness"] = emotions->sadness;
  out["affection"] = emotions->affection;
  out["awe"] = emotions->awe;
  out["trust"] = emotions->trust;
  return out;
}

void Conversation::set_emotions(const nlohmann::json& values, double now) {
  raise_clock(now);
  if (!values.is_object()) return;
  EmotionList list;
  for (const auto& [name, value] : values.items()) {
    // A value that is not a number stays in the list as NaN, leaving its treatment to
    // normalize_emotions.
    list.push_back({utf8_to_utf16(name), value.is_number() ? value.get<double>() : std::nan("")});
  }
  emotions = normalized_emotion_levels(list);
  const std::u16string line = u"mood=" + describe_emotions(normalize_emotions(list));
  // The line counts only at the start of the text or right after a newline, so "mood=" inside
  // another line is left alone.
  std::size_t at = std::u16string::npos;
  if (state_text.starts_with(u"mood=")) {
    at = 0;
  } else if (const std::size_t found = state_text.find(u"\nmood="); found != std::u16string::npos) {
    at = found + 1;
  }
  // Without a mood line the new levels are kept, but the state text stays as it was.
  if (at == std::u16string::npos) return;
  // In "a\nmood=old\nb" the line starts at 2 and ends at 10, so eight units are replaced and the
  // newline survives.
  const std::size_t end = state_text.find(u'\n', at);
  state_text.replace(at, (end == std::u16string::npos ? state_text.size() : end) - at, line);
  // The UTF-8 copy has to follow each change of state_text.
  state_text_utf8 = utf16_to_utf8(state_text);
}

}  // namespace quorin
