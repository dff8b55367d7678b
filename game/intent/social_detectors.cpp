/*
 * Tells talk from orders by testing numbered lexicon rules against an utterance, often with one
 * rule that accepts and others that veto. The detectors keep no state of their own and share the
 * lexicon. Those that take t expect normalised text; raw serves rule 105, which runs on the text
 * as given, and detect_emotional_bid normalises it itself.
 */
#include "game/intent/social_detectors.h"

#include "game/intent/deferral_detectors.h"
#include "game/intent/utterance_lexicon.h"
#include "game/intent/word_layer.h"
#include "text/rule_replace.h"
#include "text/text_convert.h"

namespace quorin::game {

namespace {

bool matches(int rule, std::u16string_view text) { return lexicon_rule(rule).test(text); }

constexpr int kPunctuatedCommandRule = 105;  // case-insensitive, on the raw text

}  // namespace

bool is_volitional_statement(std::u16string_view t, std::u16string_view raw) {
  const TextMatch wish = lexicon_rule(145).match(t);
  if (!wish.matched) return false;
  if (matches(141, t)) return false;
  if (matches(kPunctuatedCommandRule, raw)) return false;
  // Only the text after the wish is tested, so words before or inside it cannot satisfy rule 146.
  return matches(146, t.substr(wish.end()));
}

bool is_urgent_help_request(std::u16string_view t) {
  for (int rule : {124, 123, 125, 126})
    if (matches(rule, t)) return true;
  return false;
}

std::optional<EmotionalBid> detect_emotional_bid(std::u16string_view raw) {
  const UtteranceLexicon& lexicon = utterance_lexicon();
  const NormalizedWords normalized = normalize_words(raw);
  const std::u16string_view t = normalized.text;
  if (t.empty()) return std::nullopt;
  const EmotionCueRule* row = nullptr;
  // The first matching row wins, so table order decides between two cues in one utterance.
  for (const EmotionCueRule& candidate : lexicon.emotion_cue_rules) {
    if (candidate.rule->test(t)) {
      row = &candidate;
      break;
    }
  }
  if (row == nullptr) return std::nullopt;
  // A rejection here ends the search; later rows are not tried.
  if (row->emotion == u"gratitude" || row->emotion == u"warmth" || row->emotion == u"farewell")
    for (const TextRule* rule : lexicon.rejected_gratitude_rules)
      if (rule->test(t)) return std::nullopt;
  EmotionalBid bid;
  bid.emotion = row->emotion;
  bid.cue = row->cue;
  bid.hasCommand = has_command_language(t) || matches(kPunctuatedCommandRule, raw) || is_urgent_help_request(t);
  return bid;
}

std::optional<InventoryClaim> parse_inventory_claim(std::u16string_view t) {
  const std::u16string s = strip_address_prefix(t);
  if (matches(58, s) || matches(59, s)) return std::nullopt;
  const TextMatch claim = lexicon_rule(60).match(s);
  if (!claim.matched) return std::nullopt;
  // The verb is a view into s, and the offsets count from the start of s, not of t, so s must stay
  // unchanged until the verb is tested below.
  const std::u16string_view verb = std::u16string_view(s).substr(claim.start(1), claim.end(1) - claim.start(1));
  std::u16string object = s.substr(claim.start(2), claim.end(2) - claim.start(2));
  object = replace_first(object, lexicon_rule(61), u"");
  object = replace_first(object, lexicon_rule(62), u"");
  object = std::u16string(trim_utf16(object));
  if (object.empty()) return std::nullopt;
  // Tested after the removals and the trim, so the vetoes see the object as it would be returned.
  for (int rule : {63, 54, 64, 48})
    if (matches(rule, object)) return std::nullopt;
  InventoryClaim out;
  out.object = std::move(object);
  out.explicitInventory = matches(65, verb) || matches(66, s);
  out.correction = matches(67, s) || matches(68, s);
  return out;
}

bool is_verb_idiom(std::u16string_view t) {
  for (const TextRule* rule : utterance_lexicon().idiom_rules)
    if (rule->test(t)) return true;
  return false;
}

bool is_wellbeing_question(std::u16string_view t) { return matches(100, strip_address_prefix(t)); }

bool is_identity_question(std::u16string_view t) { return matches(101, strip_address_prefix(t)); }

bool is_praise_language(std::u16string_view t) {
  // Rule 133 accepts at once, even beside command language; rule 137 alone also needs rule 138 and
  // command words to be absent.
  if (matches(133, t)) return true;
  if (!matches(137, t)) return false;
  return !matches(138, t) && !has_command_language(t);
}

}  // namespace quorin::game
