// The fixed tables of the dog game's command pipeline and of target grounding:
// the verb-to-action aliases, the action id sets, the item kind tables, the
// rules the grounding routines match and the word tables of name matching.
// Generated from game/commands/data/command_tables.json; each table is built on
// first use with thread-safe one-time initialisation and only read afterwards.
#pragma once

#include "text/text_rule.h"

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace quorin::game::commands {

using WordSet = std::unordered_set<std::u16string_view>;
using WordMap = std::unordered_map<std::u16string_view, std::u16string_view>;

struct ActionAlias {
  std::u16string_view verb;
  std::string_view action;  // empty only for "none"
};

struct WordRow {
  std::u16string_view word;
  std::span<const std::u16string_view> words;
};

std::span<const ActionAlias> command_action_aliases();
// The action id of the first row with that verb (case-sensitive); none for an unknown verb.
std::optional<std::string_view> action_for_verb(std::u16string_view verb);
// The verb of the row with that action id; the empty id names no verb.
std::optional<std::u16string_view> verb_for_action(std::string_view action);

const std::unordered_set<std::string>& risky_target_actions();
const std::unordered_set<std::string>& ambiguity_refusing_actions();

const WordSet& item_kinds();
const WordMap& item_kind_aliases();
const WordMap& item_noun_kinds();

// Step kinds and books.
const TextRule& book_word_rule();
const TextRule& read_this_rule();
const TextRule& what_it_says_rule();
// A pointed location of the headset, not an entity.
const TextRule& vr_point_rule();
// Heard-name keys, in the order they apply.
const TextRule& phonetic_ph_rule();
const TextRule& phonetic_word_end_ce_rule();
const TextRule& phonetic_ci_rule();
const TextRule& phonetic_cy_rule();
const TextRule& phonetic_c_rule();
const TextRule& phonetic_other_rule();
const TextRule& phonetic_leading_vowels_rule();
// Splits a lower-cased text into words.
const TextRule& command_word_rule();
// An id that names the surface of something.
const TextRule& surface_id_rule();
// An id that names a base form (a kind of thing), not a placed object.
const TextRule& form_reference_rule();

// Status questions.
const TextRule& status_following_rule();
const TextRule& status_sitting_rule();
const TextRule& status_plate_rule();
// Command text normalisation.
const TextRule& trailing_punctuation_rule();
const TextRule& white_space_run_rule();
const TextRule& address_please_rule();
const TextRule& trailing_please_rule();
const TextRule& leading_fillers_rule();
const TextRule& negation_condition_rule();
const TextRule& question_framing_rule();
const TextRule& pick_up_form_rule();
const TextRule& compound_object_rule();
const TextRule& fetch_form_rule();
const TextRule& fetch_person_rule();
const TextRule& bare_repetition_rule();
const TextRule& trailing_repetition_rule();
// Fetch targets.
const TextRule& thrown_item_phrase_rule();
const TextRule& bare_pronoun_rule();
const TextRule& trailing_place_word_rule();
const TextRule& demonstrative_start_rule();
// Object references and their content words.
const TextRule& plate_beside_rule();
const TextRule& one_with_rule();
const TextRule& the_one_rule();
const TextRule& article_rule();
const TextRule& content_word_rule();
// The explicit-command parser.
const TextRule& sentence_break_rule();
const TextRule& repeat_request_rule();
const TextRule& then_break_rule();
const TextRule& leading_and_rule();
const TextRule& loot_request_rule();
const TextRule& loot_quantifier_rule();
const TextRule& lead_out_rule();
const TextRule& go_there_rule();
const TextRule& emote_rule();
const TextRule& go_to_rule();
const TextRule& plate_ending_rule();
const TextRule& step_on_rule();
const TextRule& it_or_that_rule();
const TextRule& verb_form_rule();
const TextRule& inside_question_rule();
const TextRule& fetched_pronoun_rule();
const TextRule& described_object_rule();
const TextRule& i_threw_rule();
const TextRule& correction_rule();
const TextRule& plate_sequence_rule();
// Plate clarification.
const TextRule& plate_question_rule();
const TextRule& named_plate_rule();

// The fast path and its special commands.
const TextRule& pointing_at_tail_rule();
const TextRule& bare_command_rule();
const TextRule& hint_place_tail_rule();
const TextRule& generic_hostile_role_rule();
const TextRule& noun_word_rule();
const TextRule& rabbit_chase_rule();
const TextRule& placement_words_rule();
const TextRule& bring_word_rule();
const TextRule& step_on_request_rule();
const TextRule& gap_synonyms_rule();
const TextRule& leading_exclamation_rule();
const TextRule& gap_remark_rule();
const TextRule& gap_command_rule();
const TextRule& gap_word_rule();
// Gate predicates.
const TextRule& refusal_speech_rule();
const TextRule& internal_source_rule();
// Action validation and inventory items.
const TextRule& form_target_id_rule();
const TextRule& item_kind_word_rule();
const TextRule& weapon_word_rule();
const TextRule& item_word_rule();

const WordSet& caster_words();
const WordSet& ranged_fighter_words();
const WordSet& melee_fighter_words();
std::span<const WordRow> race_gender_labels();
std::span<const WordRow> noun_related_words();
const WordSet& entity_kind_words();

// Every rule of these tables by name.
std::vector<NamedRule> command_table_rules();

// The first row whose word equals the query; null when none does.
const WordRow* find_word_row(std::span<const WordRow> rows, std::u16string_view word);

inline bool in_set(const WordSet& set, std::u16string_view word) { return set.count(word) != 0; }

}  // namespace quorin::game::commands
