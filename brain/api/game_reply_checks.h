// The brain library's checks and repairs of a finished game reply, on UTF-8
// bytes with the game rules of game_rules.h: the ACT spelling repairs, the
// canonical rewrite that both back ends hand back, and the verdict whether a
// reply breaks the action grammar. Nothing else in the library rewrites a game
// reply. Text that is not UTF-8 makes every rule search throw
// std::runtime_error "Game rule match failed".
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "brain/api/game_rules.h"

namespace quorin {

// The pieces of the text between line separators (rule 19), the last one only
// when it is not empty. Views into the text.
std::vector<std::string_view> split_by_game_rule(std::string_view text);

// Loose "ACT" spellings (ACT F player, ACT__F_ player) written as ACT:F:player.
// Fails on nothing but memory.
std::string repair_act_separators(std::string_view text);

// ";"-joined action lines split, then the repairs of rules 2 to 10 in order.
// A repair that matches empty throws std::logic_error "Empty game replacement".
std::string normalize_game_reply(std::string_view text);

// Mode 0: the text as it is; 1: the repaired companion-game reply; 2: the office
// reply, with actions written after the speech moved before its "SAY:" line.
std::string parse_say_reply(std::string_view text, int mode);

// True when the reply must be rejected: it breaks the action grammar.
bool check_game_reply(std::string_view text);

}  // namespace quorin
