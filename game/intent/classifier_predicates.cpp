/*
 * Decides what a player's utterance asks for by testing it against numbered lexicon rules and a
 * few literal phrases. The predicates are independent and keep no state between calls, apart from
 * the compiled rules that held_item_request_rule stores under a lock. Several of them strip the
 * address prefix first, so that their rules see the request itself. The literal phrases are
 * lowercase and compared exactly, so the text should arrive in lowercase; is_abstract_give_object
 * lowercases its own input.
 */
#include "game/intent/classifier_predicates.h"

#include "game/intent/deferral_detectors.h"
#include "game/intent/utterance_lexicon.h"
#include "text/rule_replace.h"
#include "text/text_convert.h"
#include "text/text_rule.h"

#include <map>
#include <memory>
#include <mutex>

namespace quorin::game {

namespace {

bool matches(int rule, std::u16string_view text) { return lexicon_rule(rule).test(text); }

bool any_of(std::initializer_list<int> rules, std::u16string_view text) {
  for (int rule : rules)
    if (matches(rule, text)) return true;
  return false;
}

// substr shortens the length to what is there, so a text shorter than the lead compares unequal
// and nothing is read past its end.
bool starts_with(std::u16string_view text, std::u16string_view lead) { return text.substr(0, lead.size()) == lead; }

constexpr int kObjectYouHave = 33, kYouHaveObject = 34, kItemNoun = 35;
constexpr int kTakeTargetDownWord = 86, kTakeDownTargetWord = 87;
constexpr int kScold = 134, kInsult = 135, kScoldPrefix = 139, kScoldThenAction = 140;

}  // namespace

// Rule kScold is enough alone. A scolding prefix counts when neither kScoldThenAction nor command
// language is found, so that a scold followed by an order can still be taken as the order. An
// insult counts only together with rule 136.
bool is_scold_language(std::u16string_view text) {
  if (matches(kScold, text)) return true;
  if (matches(kScoldPrefix, text) && !matches(kScoldThenAction, text) && !has_command_language(text)) return true;
  if (!matches(kInsult, text)) return false;
  return matches(136, text);
}

bool is_delivery_query(std::u16string_view text) {
  const std::u16string rest = strip_address_prefix(text);
  return matches(102, rest) || matches(103, rest);
}

bool is_player_smell_question(std::u16string_view text) { return any_of({88, 89, 90}, text); }

// Rule 105 is a veto tested on the raw text, while the others use the prepared text; swapping the
// two arguments would change the answer. Rule 104 is required before the rest are tried.
bool is_act_question(std::u16string_view text, std::u16string_view raw) {
  if (!matches(104, text)) return false;
  if (matches(105, raw)) return false;
  if (matches(106, text) && !matches(107, text)) return true;
  if (any_of({108, 109, 110, 111, 112, 113, 114}, text)) return true;
  return matches(115, strip_address_prefix(text));
}

bool is_follow_request(std::u16string_view text) {
  const std::u16string rest = strip_address_prefix(text);
  return rest == u"come here follow me" || any_of({116, 117, 118, 119, 120, 121}, rest);
}

// The word list has to come from the same text. Rules 127 to 129 decide alone; the later ones need
// "stop" as a word of its own, and rule 130 overrules them.
bool is_wait_or_stop_command(std::u16string_view text, const WordList& words) {
  if (text.empty()) return false;
  if (any_of({127, 128, 129}, text)) return true;
  if (!has_word(words, u"stop")) return false;
  if (matches(130, text)) return false;
  return matches(131, text) || matches(132, text);
}

bool is_negated_eat(std::u16string_view text) { return matches(70, text) || matches(71, text); }

bool is_guard_command(std::u16string_view text) {
  const std::u16string rest = strip_address_prefix(text);
  if (rest == u"guard" || starts_with(rest, u"guard ") || starts_with(rest, u"you guard ")) return true;
  if (matches(122, text)) return true;
  return text.find(u"keep watch") != std::u16string_view::npos ||
         text.find(u"watch this spot") != std::u16string_view::npos ||
         text.find(u"protect this place") != std::u16string_view::npos;
}

bool is_take_down_command(std::u16string_view text) {
  return matches(kTakeTargetDownWord, text) || matches(kTakeDownTargetWord, text);
}

// True when the text, freed of its address prefix and the first matches of rules 96 and 97, is one
// of the phrases or begins with one as whole words. With the phrase "sit", "sit" and "sit down"
// pass but "sitting" does not, as no space follows the phrase.
bool is_bare_command(std::u16string_view text, std::span<const std::u16string_view> phrases) {
  std::u16string rest = strip_address_prefix(text);
  rest = replace_first(rest, lexicon_rule(96), u"");
  rest = replace_first(rest, lexicon_rule(97), u"");
  const std::u16string_view view = rest;
  for (std::u16string_view phrase : phrases) {
    if (view == phrase) return true;
    if (view.size() > phrase.size() && starts_with(view, phrase) && view[phrase.size()] == u' ') return true;
  }
  return false;
}

// Builds and keeps a rule for a polite request with one of the verbs: "give" and "hand" become
// (?:give|hand) after "can you" and its variants. The verbs enter the pattern unescaped, so
// characters special to a regular expression would act as such. Their order is part of the key, so
// the same verbs in another order compile a second rule.
const TextRule& held_item_request_rule(std::span<const std::u16string_view> verbs) {
  std::u16string pattern = u"\\b(?:can|could|will|would) you(?: please)? (?:";
  for (std::size_t i = 0; i < verbs.size(); ++i) {
    if (i > 0) pattern.push_back(u'|');
    pattern += verbs[i];
  }
  pattern += u")\\b";
  // One rule per verb list, kept for the run: the classifier passes the same few lists,
  // and the start-up builds them with the lexicon. Entries are never removed, so a rule
  // found under the lock stays valid after it.
  static std::mutex mutex;
  static std::map<std::u16string, std::unique_ptr<TextRule>, std::less<>> rules;
  std::lock_guard<std::mutex> lock(mutex);
  // Indexing inserts an empty pointer for a new pattern. If compiling throws, that pointer stays
  // empty and the next call tries again.
  std::unique_ptr<TextRule>& rule = rules[pattern];
  if (!rule) rule = std::make_unique<TextRule>(compile_js_rule(pattern, false));
  return *rule;
}

bool is_held_item_request(std::u16string_view text, std::span<const std::u16string_view> verbs) {
  if (!any_of({40, 41, kObjectYouHave, kYouHaveObject, 98}, text)) return false;
  const TextMatch request = held_item_request_rule(verbs).match(text);
  if (!request.matched) return false;
  // Rule 99 looks just at the words before the request: in "please can you give me that" it sees
  // "please ".
  return !matches(99, text.substr(0, request.start()));
}

bool mentions_companion_inventory(std::u16string_view text) {
  return any_of({40, 41, kObjectYouHave, kYouHaveObject}, text);
}

bool mentions_item_word(std::u16string_view text) { return matches(47, text) || matches(kItemNoun, text); }

// Tests whether the thing to be given is not an object one can hold. The replacements of rules 210
// and 211 must come first, since the final comparison with "health report" is exact.
bool is_abstract_give_object(std::u16string_view phrase) {
  std::u16string text = replace_all(lowercase(phrase), lexicon_rule(210), u" ");
  text = replace_first(text, lexicon_rule(211), u"");
  return any_of({212, 213, 214}, text) || text == u"health report";
}

// Rule 91 is a veto and so comes before the word test, which would otherwise accept the text on
// "read" alone.
bool is_read_request(std::u16string_view text, const WordList& words) {
  if (matches(91, text)) return false;
  if (has_any_word(words, {u"summarize", u"read"})) return true;
  return matches(92, text);
}

}  // namespace quorin::game
