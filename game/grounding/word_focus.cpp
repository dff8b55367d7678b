/*
 * Splits text into lower-cased words and uses them to pick the one entity that an utterance names.
 * The focus search cuts both the step's text and the entity names with the same word rule, so the
 * two sides compare by plain equality. It gives an entity only when exactly one distinct candidate
 * matches.
 */
#include "game/grounding/word_focus.h"

#include "game/commands/command_tables.h"
#include "game/grounding/entity_kinds.h"
#include "game/grounding/focus_candidates.h"
#include "text/text_convert.h"

namespace quorin::game::grounding {

Texts word_tokens(std::u16string_view text) {
  const std::u16string lowered = lowercase(trim_utf16(text));
  const TextRule& rule = commands::command_word_rule();
  Texts words;
  std::size_t start = 0;
  while (start <= lowered.size()) {
    const TextMatch m = rule.match(lowered, start);
    if (!m.matched) break;
    words.push_back(lowered.substr(m.start(), m.end() - m.start()));
    // An empty match would leave start where it is and loop forever, so it moves on by one unit.
    start = m.end() > m.start() ? m.end() : m.end() + 1;
  }
  return words;
}

const Json* focus_entity_by_words(GroundingRequest& request, const Json* step, const EntityList& extra) {
  Texts query = word_tokens(member_text(step, "rawText"));
  std::erase_if(query, [](const std::u16string& w) { return w.size() < 3; });
  if (query.empty()) return nullptr;
  EntityList candidates = focus_candidates(request);
  candidates.insert(candidates.end(), extra.begin(), extra.end());
  EntityList matches;
  Texts matched_keys;
  for (const Json* c : candidates) {
    if (!json_truthy(c) || is_companion(request, c)) continue;
    const Json* id = json_field(c, "id");
    std::u16string key = json_truthy(id) ? json_text(id, u"") : std::u16string();
    if (key.empty()) key = entity_display_name(c);
    key = lowercase(key);
    // Only entities that matched leave a key, so the same id in both the focus list and extra
    // counts once and does not look ambiguous.
    if (key.empty() || contains_text(matched_keys, key)) continue;
    Texts vocabulary = word_tokens(entity_display_name(c));
    for (const Json& tag : array_or_empty(json_field(c, "tags"))) vocabulary.push_back(lowercase(json_text(&tag, u"")));
    bool hit = false;
    for (const std::u16string& w : query) {
      if (contains_text(vocabulary, w)) {
        hit = true;
        break;
      }
    }
    if (hit) {
      matches.push_back(c);
      matched_keys.push_back(std::move(key));
    }
  }
  return matches.size() == 1 ? matches.front() : nullptr;
}

}  // namespace quorin::game::grounding
