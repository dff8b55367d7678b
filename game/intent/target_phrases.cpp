/*
 * Finds what a command is about and returns it as plain words or as a JSON target hint. The marker
 * functions cut the text with remainder, pass what follows to extract_object_phrase, and return
 * the phrase or wrap it through make_target_hint, which builds its hints with target_hint_object.
 * The others read capture groups of numbered lexicon rules, often after stripping lead-in wording.
 * Nothing is kept between calls; the order of markers and rules sets the priority.
 */
#include "game/intent/target_phrases.h"

#include "game/intent/pronouns.h"
#include "game/intent/utterance_lexicon.h"
#include "text/rule_replace.h"
#include "text/text_convert.h"

namespace quorin::game {

namespace {

constexpr int kHeldItemQuestion = 72, kPointingQuestion = 74, kLookingQuestion = 75;
constexpr int kTakeDownTarget = 84, kTakeTargetDown = 85;

bool matches(int rule, std::u16string_view text) { return lexicon_rule(rule).test(text); }

// The match must come from this same text, since its offsets are applied to it directly.
std::u16string group(std::u16string_view text, const TextMatch& m, std::size_t g) {
  return std::u16string(text.substr(m.start(g), m.end(g) - m.start(g)));
}

// Units from 0x80 up count as letters, so a marker that ends just before an accented letter is
// still inside a word.
bool word_unit(char16_t unit) {
  return (unit >= u'a' && unit <= u'z') || (unit >= u'A' && unit <= u'Z') || (unit >= u'0' && unit <= u'9') ||
         unit >= 0x80;
}

// The text after the marker's first occurrence as whole words; none when it does not
// occur so. A marker inside a word is no marker: "go to" is not in "go tomorrow".
std::optional<std::u16string_view> remainder(std::u16string_view text, std::u16string_view marker) {
  // An empty marker selects the whole text, which lets a caller list "no marker" as one of its
  // choices.
  if (marker.empty()) return text;
  // An occurrence inside a word does not end the search. For "go to" in "ago to go to bed", the
  // hit at 1 fails because "a" stands before it; the hit at 7 passes and " bed" is returned,
  // leading space included.
  for (std::size_t at = text.find(marker); at != std::u16string_view::npos; at = text.find(marker, at + 1)) {
    const std::size_t end = at + marker.size();
    // A side of the marker that is not a word unit needs no boundary: the marker "eat " fits "eat
    // apple" because its last unit is a space, and leaves "apple".
    const bool starts = at == 0 || !word_unit(text[at - 1]) || !word_unit(marker.front());
    const bool ends = end == text.size() || !word_unit(text[end]) || !word_unit(marker.back());
    if (starts && ends) return text.substr(end);
  }
  return std::nullopt;
}

bool is_object_pronoun(std::u16string_view w) {
  return w == u"it" || w == u"him" || w == u"her" || w == u"em" || w == u"them";
}

}  // namespace

Json target_hint_object(const std::optional<std::u16string>& text, std::u16string_view kind,
                        std::u16string_view strategy) {
  Json hint = Json::object();
  hint["text"] = text ? Json(utf16_to_utf8(*text)) : Json(nullptr);
  hint["kind"] = utf16_to_utf8(kind);
  hint["strategy"] = utf16_to_utf8(strategy);
  return hint;
}

std::optional<Json> deictic_target_hint(std::u16string_view text) {
  if (matches(kHeldItemQuestion, text)) {
    const TextMatch side = lexicon_rule(73).match(text);
    // The captured side goes into both strings: "left" gives the text "left held item" and the
    // strategy "leftHeldItem". Without a capture the hint names no side.
    if (side.has(1)) {
      const std::u16string s = group(text, side, 1);
      return target_hint_object(s + u" held item", u"deictic", s + u"HeldItem");
    }
    return target_hint_object(u"held item", u"deictic", u"heldItem");
  }
  // The text is null because the words name no thing; the strategy alone says how to find it.
  if (matches(kPointingQuestion, text)) return target_hint_object(std::nullopt, u"deictic", u"pointing");
  if (matches(kLookingQuestion, text)) return target_hint_object(std::nullopt, u"deictic", u"lookTarget");
  return std::nullopt;
}

Json make_target_hint(std::u16string_view text, const std::optional<std::u16string>& object,
                      const std::optional<std::u16string>& pronoun, const std::optional<Json>& fallback) {
  // Callers pass an empty text to skip the deictic test when the wording of the utterance must not
  // override the object or pronoun they found.
  if (!text.empty())
    if (auto hint = deictic_target_hint(text)) return *hint;
  if (pronoun) return target_hint_object(canonical_pronoun(*pronoun), u"pronoun", u"discourseTarget_or_lookTarget");
  if (object) return target_hint_object(*object, u"entity", u"nearbyEntities");
  if (fallback) return *fallback;
  return target_hint_object(std::nullopt, u"deictic", u"lookTarget_or_forward_direction");
}

Json target_hint_with_fallback(std::u16string_view text, const std::optional<std::u16string>& object,
                               const std::optional<std::u16string>& pronoun) {
  // The deictic test has been made here, so the call below passes an empty text and does not
  // repeat it.
  if (auto hint = deictic_target_hint(text)) return *hint;
  return make_target_hint(u"", object, pronoun);
}

// Markers are tried in list order, not in the order they stand in the text. One that occurs but
// yields no phrase text is passed over for the next.
std::optional<std::u16string> object_after_marker(std::u16string_view text, Markers markers) {
  for (std::u16string_view marker : markers) {
    const auto rest = remainder(text, marker);
    if (!rest) continue;
    ObjectPhrase phrase = extract_object_phrase(*rest);
    if (phrase.text) return phrase.text;
  }
  return std::nullopt;
}

// Unlike object_after_marker, this commits to the first marker that occurs, even when the phrase
// behind it is empty, so the caller can see a phrase that is present without text.
ObjectPhrase object_after_first_marker(std::u16string_view text, Markers markers) {
  for (std::u16string_view marker : markers)
    if (const auto rest = remainder(text, marker)) return extract_object_phrase(*rest);
  return {};
}

std::optional<std::u16string> object_before_followup(std::u16string_view text, Markers markers) {
  for (std::u16string_view marker : markers) {
    const auto rest = remainder(text, marker);
    if (!rest) continue;
    std::u16string_view head = *rest;
    const TextMatch followup = lexicon_rule(37).match(head);
    // The cut comes before extraction so that the words of the follow-up order cannot become part
    // of the object.
    if (followup.matched) head = head.substr(0, followup.start());
    ObjectPhrase phrase = extract_object_phrase(head);
    if (phrase.text) return phrase.text;
  }
  return std::nullopt;
}

std::optional<std::u16string> pronoun_after_marker(std::u16string_view text, Markers markers) {
  for (std::u16string_view marker : markers) {
    const auto rest = remainder(text, marker);
    if (!rest) continue;
    const NormalizedWords words = normalize_words(*rest);
    // The pronoun may stand anywhere after the marker, not just next to it: behind "give", the
    // text "the apple to him" yields "him".
    for (std::u16string_view w : words.words)
      if (is_object_pronoun(w)) return canonical_pronoun(w);
  }
  return std::nullopt;
}

std::optional<Json> clause_target_after_marker(std::u16string_view text, Markers markers) {
  for (std::u16string_view marker : markers) {
    const auto rest = remainder(text, marker);
    if (!rest) continue;
    const TextMatch a = lexicon_rule(77).match(*rest);
    const TextMatch b = lexicon_rule(78).match(*rest);
    if (!a.matched && !b.matched) continue;
    // The clause starts at the earlier of the two matches, or at the only one: starts of 10 and 6
    // cut at 6. At least one matched, or the loop would have moved on.
    const std::size_t cut = !a.matched ? b.start() : !b.matched ? a.start() : std::min(a.start(), b.start());
    const std::u16string head = replace_first(rest->substr(0, cut), lexicon_rule(79), u"");
    const ObjectPhrase phrase = extract_object_phrase(head);
    if (phrase.text) return make_target_hint(u"", phrase.text, std::nullopt);
    // Something stands here but gave no phrase text, so a pronoun is looked for. If there is none
    // either, make_target_hint falls through to its look-target default. When nothing is present,
    // the next marker is tried.
    if (phrase.present) return make_target_hint(u"", std::nullopt, first_pronoun(head));
  }
  return std::nullopt;
}

std::optional<Json> report_target_hint(std::u16string_view text, Markers markers) {
  for (std::u16string_view marker : markers) {
    const auto rest = remainder(text, marker);
    if (!rest) continue;
    const TextMatch report = lexicon_rule(76).match(*rest);
    if (!report.matched) continue;
    const std::u16string_view head = rest->substr(0, report.start());
    const ObjectPhrase phrase = extract_object_phrase(head);
    if (phrase.text) {
      const NormalizedWords words = normalize_words(head);
      const std::u16string_view first = words.words.empty() ? std::u16string_view() : words.words[0];
      // A demonstrative points at something in view, so it gets a look strategy instead of a
      // search by name. With the marker "sniff", "sniff that bush and tell me what it is" starts
      // its head with "that" and becomes deictic, while "the bush" would go on to the entity hint,
      // unless the wording is deictic.
      if (first == u"this" || first == u"that" || first == u"these" || first == u"those") {
        // The whole utterance is tested, not the head, because the question may stand in the part
        // that was cut off.
        if (auto hint = deictic_target_hint(text)) return hint;
        return target_hint_object(phrase.text, u"deictic", u"lookTarget_or_forward_direction");
      }
      return make_target_hint(text, phrase.text, std::nullopt);
    }
    if (phrase.present) return make_target_hint(text, std::nullopt, first_pronoun(head));
  }
  return std::nullopt;
}

std::optional<std::u16string> eat_destination_object(std::u16string_view text) {
  const TextMatch m = lexicon_rule(69).match(text);
  if (!m.matched) return std::nullopt;
  // A match whose group holds no object phrase gives none, just like no match.
  return extract_object_phrase(group(text, m, 1)).text;
}

TakeDownTarget take_down_target(std::u16string_view text) {
  std::u16string stripped(text);
  // Each replacement removes one match per round, and removing one layer may expose another, so
  // the rules repeat until a round changes nothing. Eight rounds are the upper bound.
  for (int round = 0; round < 8; ++round) {
    std::u16string next = stripped;
    for (int rule : {80, 81, 82, 83}) next = replace_first(next, lexicon_rule(rule), u"");
    next = std::u16string(trim_utf16(next));
    if (next == stripped) break;
    stripped = std::move(next);
  }
  TextMatch m = lexicon_rule(kTakeDownTarget).match(stripped);
  if (!m.matched) m = lexicon_rule(kTakeTargetDown).match(stripped);
  if (!m.matched) return {};
  std::u16string target = group(stripped, m, 1);
  // Done before the comparison below, so "em" is reported as the pronoun "them".
  if (target == u"em") target = u"them";
  TakeDownTarget out;
  out.matched = true;
  if (target == u"it" || target == u"him" || target == u"her" || target == u"them" || target == u"that" ||
      target == u"this") {
    out.pronoun = target;
  } else if (target == u"that one" || target == u"this one") {
    // The first four units drop " one": "that one" becomes "that" and "this one" becomes "this".
    out.pronoun = target.substr(0, 4);
  } else {
    // The object can be empty while matched stays true: the command was recognised but its target
    // was not, so callers must test the fields as well.
    out.object = extract_object_phrase(target).text;
  }
  return out;
}

std::optional<std::u16string> held_item_phrase(std::u16string_view text) {
  for (const TextRule* rule : utterance_lexicon().held_item_give_rules) {
    const TextMatch m = rule->match(text);
    if (!m.has(1)) continue;
    const ObjectPhrase phrase = extract_object_phrase(group(text, m, 1));
    // A phrase that rule 46 rejects does not end the search; the next give rule may still name the
    // thing.
    if (phrase.text && !matches(46, *phrase.text)) return phrase.text;
  }
  return std::nullopt;
}

bool names_held_thing(std::u16string_view phrase) {
  const NormalizedWords words = normalize_words(phrase);
  return !words.words.empty() && (words.words[0] == u"what" || words.words[0] == u"whatever");
}

std::optional<std::u16string> give_object_words(std::u16string_view phrase) {
  const NormalizedWords words = normalize_words(phrase);
  if (words.words.empty()) return std::nullopt;
  std::size_t first = 0;
  if (matches(38, words.words[0]) || parse_count_word(words.words[0]) > 0) first = 1;
  // A count word on its own, such as "two", leaves nothing to give and returns none.
  if (first >= words.words.size()) return std::nullopt;
  return join_words(words.words, first, words.words.size());
}

namespace {

// Guesses from the ending, for words already in lower case. "apples" passes because "e" stands
// before the "s"; "glass", "cactus" and "iris" fail on "s", "u" and "i". Words shorter than three
// units are never plural.
bool is_plural_word(std::u16string_view w) {
  for (std::u16string_view irregular : {u"men", u"mice", u"feet", u"women", u"teeth", u"geese", u"people", u"children"})
    if (w == irregular) return true;
  if (w.size() < 3 || w.back() != u's') return false;
  const char16_t before = w[w.size() - 2];
  return before != u'i' && before != u's' && before != u'u';
}

}  // namespace

Json give_item_args(std::u16string_view utterance, std::u16string_view phrase, std::u16string_view target_name) {
  Json args = Json::object();
  args["targetName"] = utf16_to_utf8(target_name);
  const NormalizedWords words = normalize_words(phrase);
  // Zero means that no count was found. The phrase is read first, and the utterance is searched
  // only when the phrase opens with no count word.
  std::int64_t count = words.words.empty() ? 0 : parse_count_word(words.words[0]);
  if (count == 0) {
    const TextMatch m = lexicon_rule(39).match(utterance);
    if (m.has(1)) count = parse_count_word(group(utterance, m, 1));
  }
  // "two apples" sets itemCount to 2. A count of one sets neither key, so the name stands alone
  // even if it is plural. Without a count, a target name such as "red apples" sets allItems,
  // judged by its last word.
  if (count >= 2) {
    args["itemCount"] = count;
  } else if (count == 0) {
    const NormalizedWords name = normalize_words(target_name);
    if (!name.words.empty() && is_plural_word(name.words.back())) args["allItems"] = true;
  }
  return args;
}

std::u16string inventory_query_topic(std::u16string_view text) {
  const std::u16string rest = strip_address_prefix(text);
  if (matches(50, rest)) return u"item";
  const TextMatch m = lexicon_rule(51).match(rest);
  if (!m.has(1)) return {};
  std::u16string thing = group(rest, m, 1);
  thing = replace_first(thing, lexicon_rule(52), u"");
  thing = replace_first(thing, lexicon_rule(53), u"");
  thing = std::u16string(trim_utf16(thing));
  if (thing.empty()) return {};
  // The vetoes run before the mapping to "item" and "weapon", so a rejected thing gives an empty
  // topic even if it would also fit one of those.
  for (int rule : {54, 55, 48})
    if (matches(rule, thing)) return {};
  if (matches(56, thing)) return u"item";
  if (matches(57, thing)) return u"weapon";
  return thing;
}

std::optional<UseCommand> parse_use_command(std::u16string_view text) {
  std::u16string stripped = strip_address_prefix(text);
  // Stripping one opening can uncover another, so both rules repeat until nothing changes, four
  // rounds at most.
  for (int round = 0; round < 4; ++round) {
    std::u16string next = replace_first(stripped, lexicon_rule(93), u"");
    next = replace_first(next, lexicon_rule(83), u"");
    next = std::u16string(trim_utf16(next));
    if (next == stripped) break;
    stripped = std::move(next);
  }
  if (matches(94, stripped)) return std::nullopt;
  const TextMatch m = lexicon_rule(95).match(stripped);
  if (!m.matched) return std::nullopt;
  UseCommand out;
  out.verb = group(stripped, m, 1);
  // The command is the stripped text, so it lacks the address prefix and the lead-in words of the
  // utterance.
  out.command = stripped;
  if (m.has(2)) {
    const std::u16string object(trim_utf16(group(stripped, m, 2)));
    // A group that is blank after trimming leaves the object unset, the same as a verb without any
    // object.
    if (!object.empty()) out.object = object;
  }
  return out;
}

Json negated_transfer_reason() { return Json("negated inventory transfer - defer to planner"); }

}  // namespace quorin::game
