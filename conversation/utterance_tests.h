// Tests and rewrites of the human's words that the conversation runs when it
// prepares a reply.
#pragma once

#include "text/text_rule.h"

#include <string>
#include <string_view>

namespace quorin {

// Every match replaced, searching on from the end of the previous one; an empty
// match keeps the unit it stands on and moves one unit on.
std::u16string replace_all_matches(const TextRule& rule, std::u16string_view text, std::u16string_view replacement);

// The human praises the companion as a good dog (‘You're a really good boy, Quorin!’).
// Throws only the error of a failing rule match.
bool is_praise(std::u16string_view text);

}  // namespace quorin
