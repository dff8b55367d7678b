// The live world of one game runtime: the newest accepted full world message,
// shared read-only with every snapshot taken from it, plus what outlives single
// messages: the place key, the ids in view, a few recent lines and the
// referents the conversation has touched. Transport thread only.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

namespace quorin::game {

class GameWorld {
 public:
  using Json = nlohmann::ordered_json;

  static constexpr std::size_t kPlaceUnits = 120;
  static constexpr std::size_t kRecentUnits = 450;
  static constexpr std::size_t kIdUnits = 160;
  static constexpr std::size_t kTagLimit = 12;

  GameWorld(std::string game_id, std::function<double()> clock);

  // True when the message is a full world message of this game with a newer
  // integral "seq"; a rejected message changes nothing.
  bool apply_world(Json message);
  // Candidate entities of the newest message in their fixed order; entries may be null.
  void index_world(std::vector<const Json*>& out) const;
  // The candidate's "id" when it is a string of at most 160 UTF-16 units.
  static std::optional<std::string> entity_id(const Json* candidate);
  // Each id once, at its first position, merged from all its views, with a "tags" array.
  std::vector<Json> entities() const;

  void push_recent(std::u16string_view line);
  void push_recent_json(const Json& value);
  // A falsy value is ignored; otherwise {"id": value, "at": clock} under the kind.
  void note_referent(std::string_view kind, Json value);
  // The scene's truthy "cellId", else its "location", as cleaned text.
  static std::u16string place_key(const Json* message);

  double now() const;

  std::string game_id;
  std::function<double()> clock;
  std::int64_t last_seq = -1;
  std::unordered_set<std::string> known_ids;
  std::shared_ptr<const Json> world;
  std::u16string place;
  std::deque<std::u16string> recent;
  Json referents = Json::object();
};

// The companion's inventory value of a world message: a truthy
// "companionInventory", else "companion"."inventory"; null when neither.
const nlohmann::ordered_json* companion_inventory(const nlohmann::ordered_json& message);

}  // namespace quorin::game
