// Rewriting text with a rule: every match replaced, as ECMAScript's replace
// with a global pattern does.
#pragma once

#include "text/text_rule.h"

#include <string>
#include <string_view>

namespace quorin {

// Every match replaced, searching on from the end of the previous one; an empty
// match keeps the unit it stands on and moves one unit on.
std::u16string replace_all_matches(const TextRule& rule, std::u16string_view text, std::u16string_view replacement);

}  // namespace quorin
