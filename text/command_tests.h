// Order tests on the human's normalised words: negation before a word, command
// words, orders that wait for a cue, orders taken back and explicit orders.
// Pure functions over the built-in tables; they throw only when a rule match fails.
#pragma once

#include <cstddef>
#include <string_view>
#include <vector>

namespace quorin {

// The (up to) three words before word i end in a negation (‘do not’, ‘never’).
bool is_negated_at(const std::vector<std::u16string_view>& words, std::size_t i);
// Some word from index i on is a command verb not negated by the words before it.
bool has_unnegated_command_from(const std::vector<std::u16string_view>& words, std::size_t i);
// Some word is a command verb, or the text says ‘fall back’, ‘pull back’ or ‘back off’.
bool has_command_word(std::u16string_view text);

// An order that waits for a cue: ‘sit when i whistle’, ‘when i say go attack’.
bool is_conditional_command(std::u16string_view text);
// An order taken back or qualified: ‘actually’, ‘never mind’, ‘sit but not there’.
bool is_retraction(std::u16string_view text);
// An order by its shape: ‘take it out’, ‘can you’, ‘quorin sit’, ‘fetch the bone’, ‘loot it’.
bool is_explicit_command(std::u16string_view text);

}  // namespace quorin
