// Rewriting text with a rule: every match replaced, as ECMAScript's replace
// with a global pattern does, or the first one with its groups expanded; and
// joining texts. Rule-match failures propagate to the caller.
#pragma once

#include "text/text_rule.h"

#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace quorin {

// Every match replaced, searching on from the end of the previous one; an empty
// match keeps the unit it stands on and moves one unit on.
std::u16string replace_all_matches(const TextRule& rule, std::u16string_view text, std::u16string_view replacement);

// As replace_all_matches, each match replaced by what `make` appends for it
// (it gets the output so far, the match and the whole text).
std::u16string replace_all_matches(
    const TextRule& rule, std::u16string_view text,
    const std::function<void(std::u16string& out, const TextMatch& match, std::u16string_view text)>& make);

// As replace_all_matches, each match replaced by the table's entry for the text
// of its group 1; std::out_of_range when the table lacks it (a rule that only
// captures the table's keys never does).
std::u16string replace_all_matches(const TextRule& rule, std::u16string_view text,
                                   const std::map<std::u16string, std::u16string>& table);

// The text with the first match (from offset 0) replaced by the template, whose
// "$1".."$8" name the match's groups; a copy when nothing matches.
std::u16string replace_first(std::u16string_view text, const TextRule& rule, std::u16string_view replacement);

// As replace_all_matches, with the template's "$1".."$8" expanded from each match.
std::u16string replace_all(std::u16string_view text, const TextRule& rule, std::u16string_view replacement);

// The texts joined with the separator; an empty list gives "".
std::u16string join_texts(const std::vector<std::u16string>& texts, std::u16string_view separator);

}  // namespace quorin
