// The program's built-in tables: the vocabulary with which the companion hears
// orders, praise, scolding and what only looks like them, the personality and
// jar-life tables, and a few short prompt texts. Each table is built once, on
// first use, under thread-safe static initialisation and never changes, so any
// thread may read it without a lock. The contents live in text/tables/*.json.
#pragma once

#include "text/emotion_values.h"
#include "text/table_builders.h"
#include "text/text_rule.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

namespace quorin {

// A cue that makes an order wait (‘when i say’, ‘on my command’); `skip` is the
// number of words after the match that belong to the cue itself.
struct CueRule {
  TextRule rule;
  int skip;
};

// An emotional disclosure: kind 0 distress, guilt or unreality; kind 1 warmth,
// thanks or farewell.
struct DisclosureRule {
  TextRule rule;
  int kind;
};

// One record of the feedback effect table.
struct FeedbackRule {
  std::uint32_t kind;  // 1 praise, 2 scold
  std::vector<std::u16string> phrases;
  std::vector<std::u16string> padded_phrases;  // " " + normalised phrase + " "
  std::vector<std::u16string> words;
  EmotionList effects;
  EmotionList relation_effects;  // only "affinity" and "trust" reach a feedback
};

// Named apart from the personality's own trait record, which the program links
// beside this one; the generated tables spell it TraitDefault.
struct TraitTableRow {
  std::string name;
  double value;
};
using TraitDefault = TraitTableRow;

struct Utf8Pair {
  std::string key;
  std::string text;
};

// Prompt texts.
const std::u16string& saved_memories_heading();
std::span<const std::u16string_view> welcome_back_tones();  // 14 tone instructions
// The tone for a return's tone index: entry 0 for an index outside 0..13 or an empty entry.
std::u16string_view welcome_back_tone(long long index);
const std::u16string& catalog_text_116();
const std::u16string& catalog_text_117();
std::span<const std::u16string_view> interaction_cue_texts();  // catalog texts 105, 106, 107

// Command vocabulary.
const WordSet& command_verbs();
const WordSet& command_skip_words();
const WordSet& command_skip_words2();
std::span<const WordSet> dump_object_words();  // determiners, pronouns, containers
const WordSet& loot_exclusion_words();
const PhraseList& command_lead_phrases();
const PhraseList& command_tail_phrases();
const TextRule& take_out_rule();
const TextRule& take_down_rule();
const TextRule& request_rule();
const TextRule& retreat_rule();
const TextRule& addressed_command_rule();
const TextRule& command_opening_rule();
const TextRule& fall_back_rule();
const TextRule& negation_tail_rule();
const TextRule& reported_speech_rule();
const TextRule& question_opening_rule();
const TextRule& retraction_rule();
std::span<const CueRule> cue_rules();

// Praise and scolding vocabulary.
const std::u16string& praise_filler_list();
const std::u16string& praise_intensifier_text();
const std::u16string& praise_adjective_list();
const std::u16string& praise_core_list();
const std::u16string& praise_lead_list();
const std::u16string& scold_filler_list();
const std::u16string& scold_core_list();
const std::u16string& scold_lead_list();
const TextRule& praise_sentence_rule();
const TextRule& praise_lead_rule();
const TextRule& praise_then_command_rule();
const TextRule& scold_sentence_rule();
const TextRule& scold_lead_rule();
const TextRule& scold_then_command_rule();
const TextRule& insult_sentence_rule();
const TextRule& dog_word_rule();
const TextRule& stop_stealing_question_rule();
const TextRule& stop_stealing_rule();
const TextRule& no_behaviour_rule();
const TextRule& leading_quote_rule();  // runs on the text before normalisation
const std::vector<FeedbackRule>& feedback_effect_table();
const EmotionList& default_scold_effects();  // the effects of the second record

// Utterance exclusion vocabulary.
const TextRule& condition_word_rule();
const TextRule& after_rule();
const TextRule& code_word_rule();
const TextRule& sequence_rule();
const TextRule& and_rule();
const TextRule& use_verb_rule();
const TextRule& clause_command_rule();  // caseless, on the text before normalisation
std::span<const TextRule> help_request_rules();
const TextRule& lead_in_rule();
const TextRule& good_time_rule();
const TextRule& question_word_rule();
const TextRule& doubt_rule();
const TextRule& acknowledgement_rule();
const TextRule& if_you_say_so_rule();
const TextRule& how_are_you_rule();
const TextRule& who_are_you_rule();
const TextRule& you_have_rule();
const TextRule& on_you_tail_rule();
const TextRule& article_rule();
const TextRule& not_object_rule();
const TextRule& can_you_rule();
const TextRule& then_give_rule();
const TextRule& desire_rule();
const TextRule& own_action_rule();
const TextRule& intention_rule();
const TextRule& intention_verb_rule();
const TextRule& negated_guard_rule();
const TextRule& harm_verb_rule();
const TextRule& is_that_allowed_rule();
const TextRule& no_wait_rule();
const TextRule& is_that_rule();
const TextRule& invocation_rule();
const TextRule& banish_rule();
std::span<const TextRule> idiom_rules();
std::span<const DisclosureRule> disclosure_rules();
std::span<const TextRule> negated_warmth_rules();
const PhraseSet& feedback_exclusion_phrases();   // requests for silence
const PhraseSet& feedback_exclusion_phrases2();  // permissions to talk again
const PhraseSet& feedback_exclusion_utterances();  // ‘don't touch anything’

// Personality, evidence and jar-life tables (UTF-8; the rules match UTF-16).
const nlohmann::ordered_json& personality_defaults();
const std::vector<TraitDefault>& default_traits();
const std::vector<std::string>& emotion_names();
const TextRule& specific_event_rule();
const TextRule& quoted_text_rule();
const TextRule& contraction_rule();
const TextRule& proper_name_rule();
const TextRule& personality_heading_rule();
const std::unordered_set<std::string>& game_world_words();
const std::unordered_set<std::string>& evidence_stop_words();
const std::vector<Utf8Pair>& jar_event_kinds();
const std::vector<Utf8Pair>& jar_activity_phrases();
const std::vector<Utf8Pair>& jar_action_names();
const std::vector<Utf8Pair>& jar_object_kinds();

// The first entry of a jar map whose key equals `key`, or nullptr.
const Utf8Pair* find_jar_entry(const std::vector<Utf8Pair>& map, std::string_view key) noexcept;

}  // namespace quorin
