// What the companion feels and says when the player strikes it in the dog
// game: the emotion deltas of a blow, the lines of the first and second blow,
// the dying words of a fatal one and the voice of each. Built once, read-only.
#pragma once

#include <nlohmann/json.hpp>

#include <string>
#include <vector>

namespace quorin::game {

// {"irritation", "sadness", "fear", "trust", "affection", "playfulness"} in that order.
const nlohmann::ordered_json& struck_emotions();
// {"style", "emotion", "intensity"}: first blow, second blow, and the quiet voice.
const nlohmann::ordered_json& struck_annoyed_emotion();
const nlohmann::ordered_json& struck_fear_emotion();
const nlohmann::ordered_json& struck_quiet_emotion();

const std::vector<std::string>& struck_stop_lines();
const std::vector<std::string>& struck_mad_lines();
const std::vector<std::string>& betrayal_lines();

}  // namespace quorin::game
