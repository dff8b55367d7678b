// The brain library's game rules: 21 8-bit patterns over UTF-8 game replies,
// compiled once on first use; matching keeps its scratch data per thread.
// The token stream uses rule 1 (texts at which a game reply stops); the game
// reply checks (game_reply_checks.h) use the others.
#pragma once

#include <array>
#include <cstddef>
#include <string_view>
#include <utility>

namespace quorin {

inline constexpr std::size_t kGameRuleCount = 21;

struct GameMatch {
  bool matched = false;
  // Byte offsets of groups 0..3; a group that took no part reads (0, 0).
  std::array<std::pair<std::size_t, std::size_t>, 4> groups{};
};

// Throws std::out_of_range for a rule above 20, std::runtime_error
// "Game rule compilation failed" on first use and "Game rule match failed".
GameMatch match_game_rule(std::size_t rule, const char* text, std::size_t size, std::size_t start);
inline GameMatch match_game_rule(std::size_t rule, std::string_view text, std::size_t start = 0) {
  return match_game_rule(rule, text.data(), text.size(), start);
}

// The same search of a text that an earlier search on it has accepted as UTF-8,
// without checking it again, so a walk over many matches stays linear. The
// start must be on a character boundary.
GameMatch match_game_rule_again(std::size_t rule, const char* text, std::size_t size, std::size_t start);
inline GameMatch match_game_rule_again(std::size_t rule, std::string_view text, std::size_t start) {
  return match_game_rule_again(rule, text.data(), text.size(), start);
}

}  // namespace quorin
