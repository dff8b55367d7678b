// Yes/no tests the fast classifier asks of the normalised utterance (text of
// normalize_words), several of them only to keep idioms, questions, reported
// speech and musings from being taken as commands. Pure functions over the
// read-only lexicon; rule-engine failures propagate.
#pragma once

#include "game/intent/word_layer.h"
#include "text/text_rule.h"

#include <span>
#include <string_view>

namespace quorin::game {

bool is_scold_language(std::u16string_view text);
bool is_delivery_query(std::u16string_view text);
bool is_player_smell_question(std::u16string_view text);
// An act verb inside a question or musing; `raw` is the utterance with its punctuation.
bool is_act_question(std::u16string_view text, std::u16string_view raw);
bool is_follow_request(std::u16string_view text);
bool is_wait_or_stop_command(std::u16string_view text, const WordList& words);
bool is_negated_eat(std::u16string_view text);
bool is_guard_command(std::u16string_view text);
bool is_take_down_command(std::u16string_view text);
// After openers the text is one of the phrases, alone or followed by more words.
bool is_bare_command(std::u16string_view text, std::span<const std::u16string_view> phrases);
// A request to do one of the verbs (plain lower-case words) with what the companion holds.
bool is_held_item_request(std::u16string_view text, std::span<const std::u16string_view> verbs);
// The request rule of a verb list, compiled on its list's first use and kept.
const TextRule& held_item_request_rule(std::span<const std::u16string_view> verbs);
bool mentions_companion_inventory(std::u16string_view text);
bool mentions_item_word(std::u16string_view text);
// The thing asked for is a figure of speech ("a hand", "your thoughts on this").
bool is_abstract_give_object(std::u16string_view phrase);
bool is_read_request(std::u16string_view text, const WordList& words);

}  // namespace quorin::game
