// Text operations the office order parser and the plan checks share: the rule
// for a hiding clause at the end of an order, blanking matches, spoken row and
// column words as digits and letters, and the reply for a direction with no
// reachable cubicle.
#pragma once

#include "text/text_rule.h"

#include <optional>
#include <string>
#include <string_view>

namespace quorin::game {

// " (?:and(?: then)?|then|to) " + office_hide_pattern() + "$", case-sensitive.
const TextRule& office_hide_tail_rule();

// Every match of the rule replaced by one space.
std::u16string replace_matches_with_space(std::u16string_view text, const TextRule& rule);

// Whole words "one" to "four" as "1" to "4".
std::u16string replace_spoken_rows(std::u16string_view text);
// Whole words "bee", "see", "dee" as "b", "c", "d" (column A has no word here).
std::u16string replace_spoken_columns(std::u16string_view text);

// Sets the reply to "There is no reachable cubicle that way. Holding here."
void set_unreachable_reply(std::optional<std::string>& reply);

}  // namespace quorin::game
