// The rules and word sets with which the game layer reads entity labels, names,
// kinds and ids: compiled once, on first use, and only read afterwards.
#pragma once

#include "text/text_rule.h"

#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

namespace quorin::game {

struct WeaponKindRule {
  std::u16string name;
  TextRule rule;
};

using WordSet = std::unordered_set<std::u16string>;

struct GameLabels {
  TextRule prey_animal_rule;
  TextRule beast_animal_rule;
  TextRule food_name_rule;
  TextRule plaything_rule;
  TextRule valuable_rule;
  TextRule household_item_rule;
  TextRule readable_rule;
  TextRule surface_label_rule;
  TextRule journal_rule;
  TextRule diary_rule;
  TextRule letter_rule;
  TextRule note_rule;
  TextRule scroll_rule;
  TextRule plain_label_rule;
  std::vector<WeaponKindRule> weapon_kind_rules;
  TextRule word_token_rule;
  TextRule underscore_dash_rule;
  TextRule white_space_rule;
  TextRule key_form_id_rule;
  TextRule list_separator_rule;
  TextRule bare_form_id_rule;
  TextRule colon_form_id_rule;
  TextRule editor_marker_rule;
  TextRule code_identifier_rule;
  TextRule id_form_id_rule;

  WordSet focus_forward_words;
  WordSet placeholder_label_words;
  WordSet surface_marker_words;
  WordSet location_label_words;
  WordSet generic_words;
};

const GameLabels& game_labels();

inline bool in_set(const WordSet& set, std::u16string_view word) { return set.count(std::u16string(word)) != 0; }

}  // namespace quorin::game
