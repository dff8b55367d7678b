/*
 * Works out the target type, number and gender that a pronoun implies and packs them into a target
 * hint. pronoun_target_hint wraps the text in a small hint, and pronoun_features looks up its
 * first word in the table and lets values given in the hint override the row.
 */
#include "game/intent/pronouns.h"

#include "text/text_convert.h"

namespace quorin::game {

std::span<const PronounRow> pronoun_table() {
  // Static storage keeps the returned span valid. An empty column means the word leaves that
  // feature open.
  static constexpr PronounRow kRows[] = {
      {u"it", u"", u"singular", u""},           {u"them", u"", u"plural", u""},
      {u"they", u"actor", u"plural", u""},      {u"these", u"", u"plural", u""},
      {u"those", u"", u"plural", u""},          {u"he", u"actor", u"singular", u"male"},
      {u"him", u"actor", u"singular", u"male"}, {u"his", u"actor", u"singular", u"male"},
      {u"himself", u"actor", u"singular", u"male"}, {u"she", u"actor", u"singular", u"female"},
      {u"her", u"actor", u"singular", u"female"},   {u"hers", u"actor", u"singular", u"female"},
      {u"herself", u"actor", u"singular", u"female"}};
  return kRows;
}

std::u16string canonical_pronoun(std::u16string_view word) {
  std::u16string out = lowercase(trim_utf16(word));
  if (out == u"em") return u"them";
  return out;
}

std::u16string json_string_lower(const Json* value) {
  // Unlike json_to_lower_text, a number or other non-string reads as "".
  if (value == nullptr || !value->is_string()) return {};
  const std::u16string text = utf8_to_utf16(value->get_ref<const std::string&>());
  return lowercase(trim_utf16(text));
}

Json pronoun_features(const Json& hint) {
  const std::u16string text = json_string_lower(json_field(&hint, "text"));
  // Without a space, find gives npos and substr takes the whole text.
  const std::size_t space = text.find(u' ');
  const std::u16string word = canonical_pronoun(std::u16string_view(text).substr(0, space));
  // Stays all empty for a word outside the table.
  PronounRow row{};
  for (const PronounRow& candidate : pronoun_table()) {
    if (candidate.word == word) {
      row = candidate;
      break;
    }
  }
  const auto pick = [&](const char* key, std::u16string_view fallback) {
    const std::u16string given = json_string_lower(json_field(&hint, key));
    return utf16_to_utf8(given.empty() ? std::u16string(fallback) : given);
  };
  Json out = Json::object();
  out["word"] = utf16_to_utf8(word);
  out["targetType"] = pick("targetType", row.targetType);
  out["number"] = pick("number", row.number);
  out["gender"] = pick("gender", row.gender);
  return out;
}

Json pronoun_target_hint(std::u16string_view text) {
  Json hint = Json::object();
  hint["text"] = utf16_to_utf8(text);
  // Overrides the table, so even "it" yields an actor here. "them" gives actor and plural, and its
  // empty gender is left out below.
  hint["targetType"] = "actor";
  const Json features = pronoun_features(hint);
  Json out = Json::object();
  out["text"] = features["word"];
  out["kind"] = "pronoun";
  out["strategy"] = "discourseTarget_or_lookTarget";
  for (const char* key : {"targetType", "number", "gender"})
    if (!features[key].get_ref<const std::string&>().empty()) out[key] = features[key];
  return out;
}

}  // namespace quorin::game
