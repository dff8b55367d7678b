// One world or object event from the jar page ("world_event", "think") or the
// voice session ("sound_observed"), as the conversation queues it.
#pragma once

#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

namespace quorin {

struct WorldFact {
  std::u16string name;
  std::variant<double, std::u16string, bool> value;
};

struct WorldChain {
  std::u16string parent_id;
  std::u16string chain_id;  // empty when absent
};

struct WorldEvent {
  std::u16string id;
  std::u16string kind;
  std::optional<std::u16string> target;
  std::u16string summary;
  std::vector<WorldFact> facts;  // in the key order of the parsed "facts" object
  std::optional<WorldChain> chain;
  std::optional<std::u16string> key;
  std::optional<bool> evaluate;
};

// Fills `event` from a JSON object; members that are absent or of another type
// leave their field as it is; anything but an object changes nothing.
void parse_world_event(const nlohmann::json& json, WorldEvent& event);

}  // namespace quorin
