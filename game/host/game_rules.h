// The game side's fixed rules built in one go: the utterance lexicon, the command
// tables and the game runtimes' searches. The game host builds them when it is made,
// at start-up, so that a table that does not compile stops the start with its name
// instead of failing in the middle of a game.
#pragma once

namespace quorin::game {

// Throws std::runtime_error naming the table and the rule that does not compile.
void build_game_rules();

}  // namespace quorin::game
