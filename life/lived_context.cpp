// The "LIVED CONTEXT" section of every prompt: the wants still waiting, the
// well-established shared patterns and what the companion sensed of the jar
// objects the conversation is about. Reads the life state, changes nothing.
#include "life/entity_keys.h"
#include "life/jar_tables.h"
#include "life/life_json.h"
#include "life/life_state.h"
#include "text/json_values.h"
#include "text/text_convert.h"

#include <algorithm>
#include <cmath>
#include <set>

namespace quorin::life {

namespace {

constexpr std::size_t kPatternLines = 4;
constexpr std::size_t kEncounterLines = 3;
// Limits the body alone, in UTF-16 units. The heading line and the final newline add 15, so the
// whole section is at most 1815.
constexpr std::size_t kBodyUnits = 1800;
constexpr double kPatternFreshnessMs = 2592000000;  // 30 days

std::string text_of(const OrderedJson& record, std::string_view key) { return json_text_utf8(find_member(record, key)); }

std::string verb_or_undefined(std::string_view letter) {
  const auto verb = jar_verb(letter);
  return verb ? std::string(*verb) : std::string("undefined");
}

// The newline before and the equals sign after pin the id to a whole declaration: "t1" is found in
// a line "t1=ball" but not in "t12=ball". A declaration at the very start of the text, with no
// newline before it, does not count.
bool present(std::u16string_view state_text, std::string_view id) {
  return state_text.find(u"\n" + utf8_to_utf16(id) + u"=") != std::u16string_view::npos;
}

// min(x, 1) when x is finite and that is above 0, else 0.
double unit_or_zero(double x) {
  // So 3 gives 1 and -0.5 gives 0, while NaN and infinity give 0 as well: a broken number counts
  // as no strength or confidence at all.
  const double low = std::min(x, 1.0);
  return std::isfinite(x) && low > 0 ? low : 0.0;
}

std::vector<std::string> query_words(const std::string& query) {
  std::vector<std::string> words;
  std::set<std::string> seen;
  std::string word;
  const auto flush = [&] {
    // A word is kept at its first appearance only, so repeating it does not raise an entry's
    // score.
    if (!word.empty() && seen.insert(word).second) words.push_back(word);
    word.clear();
  };
  for (const char c : query) {
    // Everything else ends a word, capitals and the bytes of non-ASCII letters included, so the
    // query has to be lowercased first. "red ball, red" gives "red" and "ball".
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) {
      word += c;
    } else {
      flush();
    }
  }
  // The last word has no separator after it and would be lost without this.
  flush();
  return words;
}

}  // namespace

std::u16string LifeState::lived_context_prompt(std::u16string_view state_text, std::u16string_view human_words) const {
  std::vector<std::string> lines;

  for (const LifeRecord* want : active_wants()) {
    // The target "-" names no object and needs no check. Other wants are left out while the world
    // block does not declare their target, though they still take one of the places active_wants
    // allows.
    if (want->target != "-" && !present(state_text, want->target)) continue;
    std::string state;
    if (want->status == "running") {
      state = "in progress";
    } else if (want->ready != 0) {
      state = "ready to reconsider";
    } else {
      state = "waiting for " + want->trigger;
    }
    lines.push_back("Want: " + verb_or_undefined(want->code) + " " + want->target + "; " + state + " (" + want->code +
                    ":" + want->target + ").");
  }

  const double at = now();
  std::vector<const OrderedJson*> patterns;
  for (const auto& entry : dispositions) {
    const OrderedJson& record = entry.second;
    const OrderedJson& metadata = object_or_empty(find_member(record, "metadata"));
    const double raw_valence = detail::member_number(record, "valence");
    // A valence that is not finite becomes 0, which the next check drops as too weak.
    const double valence = std::isfinite(raw_valence) ? std::clamp(raw_valence, -1.0, 1.0) : 0.0;
    const double strength = unit_or_zero(detail::member_number(record, "strength"));
    const double confidence = unit_or_zero(detail::member_number(record, "confidence"));
    const double weight = strength * confidence;
    if (std::fabs(valence) < 0.1 || strength < 0.25 || confidence < 0.3) continue;
    const OrderedJson* high_impact = find_member(metadata, "highImpactEvidence");
    const bool high = high_impact != nullptr && high_impact->is_boolean() && high_impact->get<bool>();
    // The single minimums are not enough: strength 0.25 with confidence 0.3 weighs only 0.075.
    // Values of 0.6 and 0.6 weigh 0.36 and pass, while 0.5 and 0.6 weigh 0.30 and need the high
    // impact mark.
    if (!(weight >= 0.35 || (weight >= 0.25 && high))) continue;
    const double count = detail::member_number(metadata, "evidenceCount");
    if (!std::isfinite(count) || count < 3) continue;
    const double reinforced = detail::finite_or(detail::member_number(record, "lastReinforcedAt"), 0.0);
    // Written as a negated comparison so that a NaN clock also rejects the pattern. A record
    // without a reinforcement time counts as reinforced at 0, far too old under a real clock.
    if (!(at - reinforced < kPatternFreshnessMs)) continue;
    patterns.push_back(&record);
  }
  // Sorts by the stored strength, not the clamped one used above. Equal strengths keep the order
  // of the dispositions.
  std::stable_sort(patterns.begin(), patterns.end(), [](const OrderedJson* a, const OrderedJson* b) {
    return detail::finite_or(detail::member_number(*a, "strength"), 0.0) >
           detail::finite_or(detail::member_number(*b, "strength"), 0.0);
  });
  if (patterns.size() > kPatternLines) patterns.resize(kPatternLines);
  for (const OrderedJson* record : patterns) {
    const OrderedJson& metadata = object_or_empty(find_member(*record, "metadata"));
    const auto description = jar_event_description(text_of(metadata, "cue"));
    lines.push_back("Familiar shared pattern (" + text_of(metadata, "evidenceCount") + " occasions): when " +
                    (description ? std::string(*description) : std::string("undefined")) + ", you " +
                    verb_or_undefined(text_of(metadata, "code")) + " " + text_of(metadata, "target") + ".");
  }

  // Without human words the target met most recently stands in as the query, so the section can
  // still recall it.
  const std::string query = lowercase_utf8(human_words.empty() ? knowledge_focus : utf16_to_utf8(human_words));
  const std::vector<std::string> words = query_words(query);
  if (!words.empty()) {
    std::vector<std::pair<double, const OrderedJson*>> scored;
    for (const OrderedJson& entry : knowledge) {
      std::string search = text_of(entry, "domain") + " " + text_of(entry, "topic") + " " + text_of(entry, "text");
      if (const OrderedJson* tags = find_member(entry, "tags"); tags != nullptr && tags->is_array()) {
        for (const OrderedJson& tag : *tags) search += " " + json_text_utf8(tag);
      }
      search = lowercase_utf8(search);
      // Each entry starts at 0.75 and must match a word to rise above that; two matching words
      // give 2.75. A match is any substring, so "all" also finds "ball".
      double score = 0.75;
      for (const std::string& word : words) {
        if (search.find(word) != std::string::npos) score += 1;
      }
      if (score > 0.75) scored.emplace_back(score, &entry);
    }
    std::stable_sort(scored.begin(), scored.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
    if (scored.size() > kEncounterLines) scored.resize(kEncounterLines);
    for (const auto& [score, entry] : scored) {
      const OrderedJson& metadata = object_or_empty(find_member(*entry, "metadata"));
      const std::string target = text_of(metadata, "target");
      // Checked after the cut to three, so an absent object leaves its line empty-handed rather
      // than making room for the next entry.
      if (!present(state_text, target)) continue;
      lines.push_back("Encountered " + target + " (" + text_of(*entry, "topic") + "; " + text_of(metadata, "sense") +
                      "): " + text_of(*entry, "text"));
    }
  }

  // Returning here keeps a bare heading out of the prompt.
  if (lines.empty()) return {};
  std::string body;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) body += '\n';
    body += lines[i];
  }
  // Cut on a code point boundary so the section never ends in half a pair.
  return u"LIVED CONTEXT\n" + detail::cut_utf16_units(utf8_to_utf16(body), kBodyUnits, true) + u"\n";
}

}  // namespace quorin::life
