/*
 * Decides whether a heard word is close enough to a name by reducing both to rough sound keys and
 * allowing one edit between them. sounds_like_name tries the cheap prefix test first and builds a
 * name's keys only when that fails.
 */
#include "game/grounding/name_similarity.h"

#include "game/commands/command_tables.h"
#include "text/text_convert.h"

#include <algorithm>
#include <cmath>

namespace quorin::game::grounding {

namespace {

// Levenshtein distance of at most one, stopping once a whole row exceeds it.
bool within_one_edit(std::u16string_view a, std::u16string_view b) {
  // Two rows are enough, because each cell needs only its left, upper and upper-left neighbours.
  std::vector<std::size_t> row(b.size() + 1), next(b.size() + 1);
  for (std::size_t j = 0; j <= b.size(); ++j) row[j] = j;
  for (std::size_t i = 1; i <= a.size(); ++i) {
    next[0] = i;
    std::size_t smallest = next[0];
    for (std::size_t j = 1; j <= b.size(); ++j) {
      next[j] = std::min({row[j] + 1, next[j - 1] + 1, row[j - 1] + (a[i - 1] == b[j - 1] ? 0 : 1)});
      smallest = std::min(smallest, next[j]);
    }
    // The smallest value of a row cannot shrink in later rows, so once it reaches 2 the final cell
    // cannot be 1.
    if (smallest > 1) return false;
    row.swap(next);
  }
  return row[b.size()] <= 1;
}

bool starts_with(std::u16string_view text, std::u16string_view prefix) {
  return text.size() >= prefix.size() && text.substr(0, prefix.size()) == prefix;
}

}  // namespace

Texts phonetic_keys(std::u16string_view text) {
  using namespace commands;
  std::u16string key = lowercase(text);
  key = replace_all(key, phonetic_ph_rule(), u"f");
  key = replace_all(key, phonetic_word_end_ce_rule(), u"se");
  key = replace_all(key, phonetic_ci_rule(), u"si");
  key = replace_all(key, phonetic_cy_rule(), u"sy");
  // Runs after the replacements that yield s, which would otherwise find their c already turned
  // into k.
  key = replace_all(key, phonetic_c_rule(), u"k");
  key = replace_all(key, phonetic_other_rule(), u"");
  if (key.empty()) return {};
  Texts keys = {key};
  std::u16string bare = replace_first(key, phonetic_leading_vowels_rule(), u"");
  // The second key is added only when stripping the start changed the key and left something of
  // it.
  if (!bare.empty() && bare != key) keys.push_back(std::move(bare));
  return keys;
}

bool sounds_like_name(std::u16string_view word, const Texts& names) {
  if (word.size() < 4) return false;
  const Texts keys = phonetic_keys(word);
  for (const std::u16string& name : names) {
    if (name.size() < 4) continue;
    // This compares the text as given, so word and names need the same letter case; only the keys
    // are lower-cased.
    if (starts_with(name, word) || starts_with(word, name)) return true;
    const Texts name_keys = phonetic_keys(name);
    for (const std::u16string& k : keys) {
      for (const std::u16string& n : name_keys) {
        // Subtracting the smaller size avoids unsigned wrap-around. Lengths 7 and 5 differ by 2,
        // which already takes two edits, so the row computation is skipped.
        const std::size_t gap = k.size() > n.size() ? k.size() - n.size() : n.size() - k.size();
        if (gap > 1) continue;
        if (k == n || within_one_edit(k, n)) return true;
      }
    }
  }
  return false;
}

double threat_value(const Json* entity) {
  if (entity == nullptr || !entity->is_object()) return 0;
  const double threat = json_number(json_field(entity, "threat"));
  return std::isfinite(threat) ? threat : 0;
}

Json asr_repair_type() { return "asr_target_repair"; }

}  // namespace quorin::game::grounding
