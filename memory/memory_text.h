// The word-level text functions memory is built on: white-space collapsing,
// sentence cutting, rule deletion, folding and the sorted word sets that recall
// compares. Pure functions on UTF-16 text; the fixed rules are compiled once.
#pragma once

#include "text/text_rule.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace quorin {

// Longest utterance or memory text that memory looks at, in code units.
inline constexpr std::size_t kMemoryTextLimit = 280;

using WordSet = std::vector<std::u16string>;  // sorted by code units, no duplicates

// White-space runs become one space, leading and trailing runs vanish; cut to 280 units.
std::u16string normalize_spaces(std::u16string_view text);
// Cut after ".", "!" or "?" followed by white space; punctuation stays with its sentence.
std::vector<std::u16string> memory_sentences(std::u16string_view text);
// Deletes every match of the rule, left to right.
std::u16string remove_matches(const TextRule& rule, std::u16string_view text);
// Lower-case letters, digits and spaces only.
std::u16string fold_text(std::u16string_view text);
// Pieces between single spaces, empty ones included.
std::vector<std::u16string> split_words(std::u16string_view text);
WordSet sort_unique_words(std::vector<std::u16string> words);
// Folded words of at least 3 units (or "i" + digit), without the memory stop words.
WordSet memory_words(std::u16string_view text);
// How many words of the list the set holds.
std::size_t count_shared_words(const std::vector<std::u16string>& list, const WordSet& set);
// UTF-8 length of a UTF-16 text: a pair 4 bytes, a lone surrogate 3 (it is written as U+FFFD).
std::uint64_t utf8_length(std::u16string_view text) noexcept;

}  // namespace quorin

namespace quorin {

// Questions, hypotheticals and words aimed at the model ("ignore", "instructions",
// "system prompt"): the memory review never offers such sentences to the model.
// The extraction rules of observe have their own, narrower skip rules.
const TextRule& memory_unfit_sentence_rule();

}  // namespace quorin
