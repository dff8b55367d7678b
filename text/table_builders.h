// Builders that turn the word and pattern lists of the built-in tables into
// alternations, patterns, word sets and padded phrases when a table is built.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

namespace quorin {

// Whole normalised words, held as views over static literals.
using WordSet = std::unordered_set<std::u16string_view>;
// Normalised phrases, compared with a whole normalised utterance.
using PhraseSet = std::unordered_set<std::u16string>;
// Word sequences in table order; the first matching sequence wins.
using PhraseList = std::vector<std::vector<std::u16string_view>>;

// The alternatives joined with "|".
std::u16string join_alternation(std::span<const std::u16string> alternatives);
std::u16string join_alternation(std::span<const std::u16string_view> alternatives);

// The whole utterance is one core alternative with filler words around it.
std::u16string sentence_pattern(std::u16string_view core, std::u16string_view fillers);
// The utterance opens, after fillers, with a core alternative.
std::u16string lead_pattern(std::u16string_view core, std::u16string_view fillers);
// The same opening followed within 12 word or space characters by a command verb.
std::u16string lead_command_pattern(std::u16string_view core, std::u16string_view fillers);

// Maximum load factor 1.0; every string is held in its normalised form.
PhraseSet build_word_set(std::span<const std::u16string_view> phrases);
// " " + normalised text + " " for each string, in order.
std::vector<std::u16string> pad_phrases(std::span<const std::u16string_view> phrases);

}  // namespace quorin
