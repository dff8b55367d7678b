/*
 * Puts a list of emotion values into a short English phrase. describe_emotions picks the strongest
 * feelings, turns them into rows of the word table and walks value bands from high to low, using
 * emotion_words_in_band for the words and join_with_and to link them. Trust is not described
 * itself but changes how pride is worded.
 */
#include "personality/emotion_list.h"

#include "text/text_rule.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <exception>
#include <limits>

namespace quorin {

std::span<const EmotionWords> emotion_words() noexcept {
  // Candidates refer to these rows by index, and describe_emotions finds a row by comparing its
  // name with those in emotion_defaults, so a name spelled differently there would never be
  // described.
  static constexpr std::array<EmotionWords, 8> table{{
      {u"pride", u"proud", u"fiercely proud", u"ablaze with pride"},
      {u"playfulness", u"playful", u"exuberantly playful", u"wildly playful"},
      {u"curiosity", u"curious", u"intensely curious", u"consumed by curiosity"},
      {u"affection", u"affectionate", u"openly affectionate", u"fiercely affectionate"},
      {u"awe", u"awed", u"deeply awed", u"overwhelmed by awe"},
      {u"fear", u"wary", u"frightened", u"panicking"},
      {u"irritation", u"irritated", u"angry", u"furious"},
      {u"sadness", u"downcast", u"grieving", u"consumed by grief"},
  }};
  return table;
}

namespace {

// Kept for the life of the program; one compilation shared by every thread.
const TextRule& proud_rule() {
  // The word boundaries keep the rule from touching "proud" inside a longer word.
  static const TextRule rule = compile_js_rule(u"\\bproud\\b", false);
  return rule;
}

void replace_first(std::u16string& text, std::u16string_view from, std::u16string_view to) {
  const std::size_t at = text.find(from);
  if (at != std::u16string::npos) text.replace(at, from.size(), to);
}

std::u16string_view word_at(const EmotionWords& words, EmotionStrength strength) {
  switch (strength) {
    case EmotionStrength::strong:
      return words.strong;
    case EmotionStrength::strongest:
      return words.strongest;
    case EmotionStrength::mild:
      break;
  }
  // Reached for mild and for a value outside the enumeration, so a word is returned in either
  // case.
  return words.mild;
}

// Highest first; equal values keep their order. Inputs here are finite.
template <typename T>
void sort_by_value_descending(std::vector<T>& items) {
  // A NaN would break the ordering that the sort requires, which is why describe_emotions turns
  // such values into 0 first.
  std::stable_sort(items.begin(), items.end(), [](const T& a, const T& b) { return a.value > b.value; });
}

}  // namespace

std::vector<std::u16string> emotion_words_in_band(const std::vector<EmotionCandidate>& candidates,
                                                  EmotionStrength strength, double low, double high) {
  std::vector<std::u16string> out;
  const auto table = emotion_words();
  for (const EmotionCandidate& candidate : candidates) {
    if (candidate.row >= table.size()) continue;
    // The upper end is excluded so that adjoining bands never share a value: 0.9 is strong, not
    // mild.
    if (candidate.value >= low && candidate.value < high) {
      out.emplace_back(word_at(table[candidate.row], strength));
    }
  }
  return out;
}

std::u16string join_with_and(const std::vector<std::u16string>& texts) {
  if (texts.empty()) return {};
  if (texts.size() == 1) return texts.front();
  if (texts.size() == 2) return texts[0] + u" and " + texts[1];
  std::u16string out;
  for (std::size_t i = 0; i < texts.size(); ++i) {
    if (i + 1 == texts.size()) {
      out += u", and ";
    } else if (i > 0) {
      out += u", ";
    }
    out += texts[i];
  }
  return out;
}

std::u16string describe_emotions(const EmotionList& list) {
  struct Feeling {
    std::u16string_view name;
    double value;
  };
  std::vector<Feeling> feelings;
  for (const EmotionDefault& row : emotion_defaults()) {
    // A feeling missing from the list counts as 0, as does one that is not finite.
    const EmotionEntry* entry = find_emotion(list, row.name);
    // Unclamped on purpose: 1.4 is still "ablaze", a negative value is never described.
    const double value = entry != nullptr && std::isfinite(entry->value) ? entry->value : 0.0;
    feelings.push_back({row.name, value});
  }
  sort_by_value_descending(feelings);
  // Cuts to four before the 0.2 threshold is applied, so fewer may be described. If values tie at
  // the cut, the order of emotion_defaults decides which stay.
  feelings.resize(4);

  std::vector<EmotionCandidate> candidates;
  const auto words = emotion_words();
  // Going through the table on the outside puts candidates in row order, which the stable sort
  // below then keeps for equal values.
  for (std::size_t row = 0; row < words.size(); ++row) {
    for (const Feeling& feeling : feelings) {
      // This threshold equals the lower end of the last band, so each candidate falls into exactly
      // one band.
      if (feeling.name == words[row].name && feeling.value >= 0.2) candidates.push_back({row, feeling.value});
    }
  }
  sort_by_value_descending(candidates);

  struct Band {
    EmotionStrength strength;
    double low;
    double high;
    std::u16string_view lead;
  };
  static constexpr double kAbove = std::numeric_limits<double>::infinity();
  // The bands adjoin and run from high to low. Pride 0.95, fear 0.5 and awe 0.3 give "fiercely
  // proud, mildly wary, a little awed". A lead is written once per band and covers all of its
  // words.
  static constexpr std::array<Band, 5> bands{{
      {EmotionStrength::strongest, 0.97, kAbove, u""},
      {EmotionStrength::strong, 0.9, 0.97, u""},
      {EmotionStrength::mild, 0.6, 0.9, u""},
      {EmotionStrength::mild, 0.42, 0.6, u"mildly "},
      {EmotionStrength::mild, 0.2, 0.42, u"a little "},
  }};

  std::u16string out;
  for (const Band& band : bands) {
    const auto band_words = emotion_words_in_band(candidates, band.strength, band.low, band.high);
    if (band_words.empty()) continue;
    if (!out.empty()) out += u", ";
    out += band.lead;
    out += join_with_and(band_words);
  }
  if (out.empty()) return u"level and calm";

  const EmotionEntry* trust = find_emotion(list, kTrustName);
  // A NaN trust fails this comparison and leaves the wording alone.
  if (trust != nullptr && trust->value >= 0.5) {
    replace_first(out, u"ablaze with pride", u"brimming with confidence");
    // Must come before the rule for plain "proud", which would otherwise turn this phrase into
    // "fiercely confident".
    replace_first(out, u"fiercely proud", u"very confident");
    try {
      const TextMatch match = proud_rule().match(out);
      if (match.matched) out.replace(match.start(), match.end() - match.start(), u"confident");
    } catch (const std::exception&) {
      // A matcher failure leaves the phrase as it is; describing never fails.
    }
  }
  return out;
}

}  // namespace quorin
