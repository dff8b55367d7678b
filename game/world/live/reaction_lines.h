// The companion's short spoken reactions in the dog game: one fixed list of
// lines per reaction key, read by the reaction engine, which rotates through a
// list and fills in "{name}", "{progress}" and "{total}".
#pragma once

#include <map>
#include <string>
#include <vector>

namespace quorin::game {

using ReactionLineTable = std::map<std::string, std::vector<std::string>>;

// Built on the first call (the first line of "enemy_powerful" is built-in text
// 42); the same table afterwards, kept until exit.
const ReactionLineTable& reaction_lines();

}  // namespace quorin::game
