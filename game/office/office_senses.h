// The companion's short answer to "what do you hear" and "what do you see"
// while it hides, from the senses the game reports in its office state.
#pragma once

#include <nlohmann/json.hpp>

#include <string>
#include <string_view>

namespace quorin::game {

// The senses value may be null (absent). Any sense other than "heard" is answered as "seen".
std::string sense_answer(const nlohmann::ordered_json* senses, std::string_view sense);

}  // namespace quorin::game
