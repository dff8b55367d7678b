/*
 * Builds the shared lexicon once: a table of numbered rules, a row of word sets, and lists that
 * group some of the rules for the detectors. The constructor first borrows the game label rules as
 * numbers 1 to 32, then borrows or compiles the rows of the source tables, and last fills the
 * groups, which copy pointers out of the finished table. Patterns made from word lists come from
 * composed_rule_pattern. Readers go through utterance_lexicon, which makes the single instance on
 * first use.
 */
#include "game/intent/utterance_lexicon.h"

#include "game/intent/lexicon_sources.h"
#include "text/builtin_tables.h"
#include "text/rule_replace.h"

#include <algorithm>
#include <stdexcept>
#include <string>

namespace quorin::game {

namespace {

// The position of a name is its slot in sets_, so moving or inserting a name changes which set a
// slot holds.
constexpr std::u16string_view kSetNames[] = {
    u"object_phrase_stop_words", u"deictic_words", u"placeholder_nouns", u"proximity_words", u"landmark_nouns",
    u"leading_interjections", u"address_words", u"determiner_words", u"demonstrative_pronouns",
    u"container_nouns", u"linking_verbs", u"command_verbs", u"clause_link_words", u"subject_pronouns",
    u"plant_item_kinds", u"fetchable_kinds", u"holder_kinds"};

// A missing name is a mistake in the tables and throws, where an empty list would quietly match
// nothing. The message copies the name unit by unit, which works for the ASCII names used here.
const LexiconList& list(std::u16string_view name) {
  for (const LexiconList& row : lexicon_lists())
    if (row.name == name) return row;
  throw std::logic_error("utterance lexicon list missing: " + std::string(name.begin(), name.end()));
}

std::u16string text(std::u16string_view name) {
  for (const LexiconText& row : lexicon_texts())
    if (row.name == name) return std::u16string(row.text);
  throw std::logic_error("utterance lexicon text missing: " + std::string(name.begin(), name.end()));
}

std::vector<std::u16string> strings(std::u16string_view name) {
  const auto items = list(name).items;
  return std::vector<std::u16string>(items.begin(), items.end());
}

// Sorted longest first by build_alternation, while joined below keeps the order of the table and
// adds no group.
std::u16string alternation_of(std::u16string_view name) {
  std::vector<std::u16string> words = strings(name);
  return build_alternation(words);
}

std::u16string joined(std::u16string_view name) { return join_texts(strings(name), u"|"); }

PhraseList sequences(std::u16string_view name) {
  for (const LexiconSequences& row : lexicon_sequences()) {
    if (row.name != name) continue;
    PhraseList out;
    for (const auto& seq : row.sequences) out.emplace_back(seq.begin(), seq.end());
    return out;
  }
  throw std::logic_error("utterance lexicon sequences missing");
}

// The pattern pieces are read only while the lexicon is built.
std::u16string item_nouns() { return alternation_of(u"item_nouns"); }
std::u16string item_categories() { return alternation_of(u"item_categories"); }
// The group does not capture, so it can be placed inside a larger pattern without shifting the
// group numbers.
std::u16string object_nouns() {
  return u"(?:items?|objects?|things?|something|anything|one|" + item_categories() + u"|" + item_nouns() + u")";
}
// Captures the target, which take_down_target reads as group 1. The variant below accepts the same
// words without a capture; a change to one word list belongs in both.
std::u16string take_target_group() {
  return u"(that one|this one|it|that|this|them|em|him|her|" + text(u"take_object_phrase") + u")";
}
std::u16string take_target_word() {
  return u"(?:it|that|this|them|em|him|her|that one|this one|" + text(u"take_object_phrase") + u")";
}

}  // namespace

// Sorts the caller's vector in place. A JavaScript alternation takes the first alternative that
// fits, so longer words must come first: "apple", "fig", "apple pie" become (?:apple
// pie|apple|fig), and "apple" cannot cut "apple pie" short. The stable sort keeps words of equal
// length in their given order.
std::u16string build_alternation(std::vector<std::u16string>& words) {
  std::stable_sort(words.begin(), words.end(),
                   [](const std::u16string& a, const std::u16string& b) { return a.size() > b.size(); });
  return u"(?:" + join_texts(words, u"|") + u")";
}

// A new compose name in the source table needs its own branch here, since an unknown name falls
// through to an empty pattern. The bare "ve" and "m" in these patterns stand for contractions
// whose apostrophe has become a space, as in "you ve" and "i m".
std::u16string composed_rule_pattern(std::u16string_view name) {
  if (name == u"object_you_have_rule") return u"\\b" + object_nouns() + u" you (?:have|ve|got)\\b";
  if (name == u"you_have_object_rule")
    return u"\\byou (?:have|ve|got) (?:a |an |any |some |the )?" + object_nouns() +
           u"(?: (?:with you|in your (?:pack|inventory|mouth|jaws)))?$";
  if (name == u"item_noun_rule") return u"\\b" + item_nouns() + u"\\b";
  // Behind a determiner or number, one letter or digit is enough, so "give me two apples" matches
  // up to the "a" of "apples". Without one, a known item noun or category must follow, with up to
  // three words before it. The rule shows that a thing is asked for, not which.
  if (name == u"give_me_object_rule")
    return u"\\b(?:give|hand) me (?:(?:(?:the|that|this|my|your|a|an|some|any|all|every|each|both|one|two|three|"
           u"four|five|six|seven|eight|nine|ten|eleven|twelve|[0-9]+) [a-z0-9])|(?:(?:[a-z0-9]+\\s+){0,3}" +
           item_nouns() + u")\\b|(?:(?:[a-z0-9]+\\s+){0,3}" + item_categories() + u")\\b)";
  // Up to five words may stand between the held-thing word and "in my hand", which leaves room for
  // a description; the side is optional.
  if (name == u"held_item_question_rule") {
    const std::u16string held = text(u"held_thing_words");
    return u"\\b(?:" + held + u"\\s+i\\s+(?:am|m)\\s+(?:holding|carrying)|what\\s+(?:am|m)\\s+i\\s+(?:holding|carrying)|" +
           held + u"(?:\\s+[a-z0-9]+){0,5}\\s+(?:in|from)\\s+my\\s+(?:(?:left|right)\\s+)?hands?)\\b";
  }
  if (name == u"pointing_question_rule")
    return u"\\b(?:" + text(u"pointed_thing_words") +
           u"\\s+i\\s+(?:am|m)|(?:what|where)\\s+(?:am|m)\\s+i)\\s+(?:pointing|aiming)\\s+(?:at|to|toward)\\b";
  if (name == u"looking_question_rule")
    return u"\\b(?:" + text(u"pointed_thing_words") +
           u"\\s+i\\s+(?:am|m)|(?:what|where)\\s+(?:am|m)\\s+i)\\s+looking\\s+(?:at|to|toward)\\b";
  // The first two of these four rules are tied to the end of the text and capture the target; the
  // word variants are not. "take it down now" therefore fits the third rule but not the second.
  if (name == u"take_down_target_rule") return u"(?:^|\\b)take down " + take_target_group() + u"$";
  if (name == u"take_target_down_rule") return u"(?:^|\\b)take " + take_target_group() + u" (?:down|out)$";
  if (name == u"take_target_down_word_rule") return u"\\btake " + take_target_word() + u" (?:down|out)\\b";
  if (name == u"take_down_target_word_rule") return u"\\btake down " + take_target_word() + u"\\b";
  if (name == u"praise_rule") return sentence_pattern(joined(u"praise_phrases"), text(u"praise_fillers"));
  if (name == u"scold_rule") return sentence_pattern(joined(u"scold_phrases"), text(u"scold_fillers"));
  if (name == u"insult_rule")
    return sentence_pattern(
        u"(?:fuck|screw|damn) you|i (?:really |absolutely |so |bloody |fucking |freaking )?hate you|you bastard",
        text(u"scold_fillers"));
  if (name == u"praise_prefix_rule") return lead_pattern(joined(u"short_praise_phrases"), text(u"praise_fillers"));
  if (name == u"praise_then_action_rule")
    return lead_command_pattern(joined(u"short_praise_phrases"), text(u"praise_fillers"));
  if (name == u"scold_prefix_rule") return lead_pattern(joined(u"short_scold_phrases"), text(u"scold_fillers"));
  if (name == u"scold_then_action_rule")
    return lead_command_pattern(joined(u"short_scold_phrases"), text(u"scold_fillers"));
  return {};
}

// Returns pattern text without compiling it, with a composed pattern taking precedence over a
// literal one as in the constructor. The result is empty both for a row marked empty and for a
// number that has no row.
std::u16string lexicon_rule_pattern(int number) {
  for (const LexiconRuleSource& row : lexicon_rule_sources()) {
    if (row.number != number) continue;
    if (row.empty) return {};
    if (!row.compose.empty()) return composed_rule_pattern(row.compose);
    return std::u16string(row.pattern);
  }
  return {};
}

bool lexicon_rule_caseless(int number) {
  if (number >= 1 && number <= 32) return false;  // the label rules keep their own flags
  for (const LexiconRuleSource& row : lexicon_rule_sources())
    if (row.number == number) return row.caseless;
  return false;
}

// Numbers follow the order of these lists: 14 label rules, then the weapon kinds, then 10 token
// and identifier rules. The total of 32 thus requires exactly eight weapon kinds, at 15 to 22.
// Reordering a list renumbers its rules without any error. The table keeps pointers into the game
// labels, which must therefore outlive it.
UtteranceLexicon::UtteranceLexicon() {
  const GameLabels& labels = game_labels();
  const TextRule* label_rules[] = {
      &labels.prey_animal_rule, &labels.beast_animal_rule, &labels.food_name_rule, &labels.plaything_rule,
      &labels.valuable_rule, &labels.household_item_rule, &labels.readable_rule, &labels.surface_label_rule,
      &labels.journal_rule, &labels.diary_rule, &labels.letter_rule, &labels.note_rule, &labels.scroll_rule,
      &labels.plain_label_rule};
  int number = 1;
  for (const TextRule* rule : label_rules) rules_[number++] = rule;
  for (const WeaponKindRule& row : labels.weapon_kind_rules) rules_[number++] = &row.rule;
  for (const TextRule* rule : {&labels.word_token_rule, &labels.underscore_dash_rule, &labels.white_space_rule,
                               &labels.key_form_id_rule, &labels.list_separator_rule, &labels.bare_form_id_rule,
                               &labels.colon_form_id_rule, &labels.editor_marker_rule, &labels.code_identifier_rule,
                               &labels.id_form_id_rule})
    rules_[number++] = rule;
  if (number != 33) throw std::logic_error("game label rules are not 32");

  const auto sources = lexicon_rule_sources();
  // The reserve is needed for correctness: rules_ keeps the addresses of elements, and a
  // reallocation would leave them dangling. Each row adds at most one rule, so the row count is
  // enough.
  owned_rules_.reserve(sources.size());
  for (const LexiconRuleSource& row : sources) {
    // The slot gets no rule, so has_rule reports false and rule throws for this number.
    if (row.empty) continue;
    if (row.shared != nullptr) {
      rules_[row.number] = row.shared();
      continue;
    }
    const std::u16string pattern = row.compose.empty() ? std::u16string(row.pattern) : composed_rule_pattern(row.compose);
    // The compile error is wrapped to name the rule number, which the engine's own message cannot
    // know.
    try {
      owned_rules_.push_back(compile_js_rule(pattern, row.caseless));
    } catch (const std::exception& failure) {
      throw std::runtime_error("rule " + std::to_string(row.number) + ": " + failure.what());
    }
    rules_[row.number] = &owned_rules_.back();
  }

  // Reserved for the same reason as the rules: sets_ points at the elements.
  owned_sets_.reserve(std::size(kSetNames));
  for (std::size_t i = 0; i < std::size(kSetNames); ++i) {
    const LexiconList& row = list(kSetNames[i]);
    if (row.shared != nullptr) {
      sets_[i] = row.shared();
      continue;
    }
    quorin::WordSet set;
    set.max_load_factor(1.0f);
    set.insert(row.items.begin(), row.items.end());
    // The address is taken after the move, because the local set ends with this round of the loop.
    owned_sets_.push_back(std::move(set));
    sets_[i] = &owned_sets_.back();
  }

  quiet_request_phrases = build_word_set(list(u"quiet_request_phrases").items);
  talk_more_phrases = build_word_set(list(u"talk_more_phrases").items);
  no_touch_phrases = build_word_set(list(u"no_touch_phrases").items);
  exact_command_phrases.max_load_factor(1.0f);
  for (std::u16string_view phrase : list(u"exact_command_phrases").items) exact_command_phrases.emplace(phrase);

  request_prefix_sequences = sequences(u"request_prefix_sequences");
  place_word_sequences = sequences(u"place_word_sequences");
  courtesy_tail_sequences = sequences(u"courtesy_tail_sequences");

  // Must run after the rules are in place, since it copies their pointers. Rows are added in
  // source order, and that is the order in which detect_emotional_bid tries them.
  for (const LexiconRuleSource& row : sources)
    if (row.number >= 169 && row.number <= 192) emotion_cue_rules.push_back({row.emotion, row.cue, rules_[row.number]});
  constexpr bool kTriggerFlags[] = {true, true, false, false, false};
  // The flag index is the rule number less 152: rules 152 and 153 get true, and 154, at index 2,
  // is the first to get false.
  for (int n = 152; n <= 156; ++n) standing_order_trigger_rules.push_back({rules_[n], kTriggerFlags[n - 152]});
  // These ranges tie the lists to the numbering of the source table, so renumbering a rule means
  // changing them too. For the held-item rules the order counts, as held_item_phrase returns the
  // first usable phrase.
  for (int n = 42; n <= 45; ++n) held_item_give_rules.push_back(rules_[n]);
  for (int n = 164; n <= 168; ++n) rejected_gratitude_rules.push_back(rules_[n]);
  for (int n = 195; n <= 209; ++n) idiom_rules.push_back(rules_[n]);
}

bool UtteranceLexicon::has_rule(int number) const noexcept {
  // Numbers start at 1 and include kRuleCount itself. The range is checked before the lookup, so
  // any integer may be asked about.
  return number >= 1 && number <= kRuleCount && rules_[number] != nullptr;
}

const TextRule& UtteranceLexicon::rule(int number) const {
  if (!has_rule(number)) throw std::out_of_range("no lexicon rule " + std::to_string(number));
  return *rules_[number];
}

// The first call builds the lexicon, and threads that arrive meanwhile wait for it. If the build
// throws, the exception reaches the caller and the next call tries again.
const UtteranceLexicon& utterance_lexicon() {
  // Never destroyed: a thread may still be matching while the program exits.
  static const UtteranceLexicon* const lexicon = new UtteranceLexicon();
  return *lexicon;
}

// Forces the build at a moment the caller chooses, so that a broken table or pattern throws here
// and not while the first utterance is being read.
void init_utterance_lexicon() { (void)utterance_lexicon(); }

}  // namespace quorin::game
