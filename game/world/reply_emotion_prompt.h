// The mood block of a reply in the dog game: the companion's emotions in
// words, its bond with the human, and either an instruction for this moment
// (praise, scolding, an apology, low health, a question about its feelings)
// or the human's words themselves.
#pragma once

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <string_view>

namespace quorin::game {

// `emotions` maps each emotion name to its value in the emotion list's order;
// only "praise" and "scold" count as feedback kinds.
std::u16string reply_emotion_prompt(std::u16string_view words, const nlohmann::ordered_json* world,
                                    const nlohmann::ordered_json* emotions,
                                    const std::optional<std::string>& feedback_kind);

}  // namespace quorin::game
