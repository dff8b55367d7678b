// Look-ups in the office turn state's "entities" (entity key -> entity), which
// the prompt blocks, the plan checks and the order parser share.
#pragma once

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <string_view>

namespace quorin::game {

// The turn state's "entities" when it is an object, else one shared empty object.
const nlohmann::ordered_json& snapshot_entities(const nlohmann::ordered_json& turn_state) noexcept;

// The value under exactly this key (any type); null when absent.
const nlohmann::ordered_json* entity_by_key(const nlohmann::ordered_json& turn_state, std::string_view key) noexcept;

// The entity's string "label"; empty for a label of another type or no object.
std::optional<std::string> office_entity_label(const nlohmann::ordered_json* entity);

// The key of the first entity (in member order) whose string "id" equals `id`; empty when none.
std::optional<std::string> entity_key_by_id(const nlohmann::ordered_json& turn_state, std::string_view id);

}  // namespace quorin::game
