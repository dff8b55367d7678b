/*
 * Accepts or rejects incoming world messages and turns the newest accepted one into an id set and
 * a merged entity list. Once apply_world has checked a message, it clears place-bound memory if
 * the place changed, stores the message as immutable shared JSON, and rebuilds known_ids by
 * walking it with index_world. The entities method walks the same candidates in the same order, so
 * both views of the world agree on what is in sight. The candidate pointers point into the stored
 * message, so they are good only while that message is held.
 */
#include "game/world/live/game_world.h"

#include "game/world/live/prompt_text.h"
#include "text/json_access.h"
#include "text/json_values.h"

#include <cmath>
#include <unordered_map>

namespace quorin::game {
namespace {

using Json = nlohmann::ordered_json;

const Json& empty_object() {
  static const Json empty = Json::object();
  return empty;
}

constexpr double kLargestSeq = 9007199254740991.0;  // 2^53 - 1

// Units the string would take in UTF-16: one per lead or single byte, and a
// second for every four-byte sequence.
std::size_t utf16_length(const std::string& text) {
  std::size_t units = 0;
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    // Continuation bytes (10xxxxxx) add nothing, so a two-byte letter counts 1, while a four-byte
    // emoji counts 1 here and 1 more below, matching its surrogate pair.
    if ((byte & 0xC0) != 0x80) ++units;
    if (byte >= 0xF0) ++units;
  }
  return units;
}

}  // namespace

GameWorld::GameWorld(std::string game_id_in, std::function<double()> clock_in)
    : game_id(std::move(game_id_in)), clock(std::move(clock_in)) {}

double GameWorld::now() const { return clock ? clock() : 0.0; }

std::u16string GameWorld::place_key(const Json* message) {
  const Json* scene = message == nullptr ? nullptr : find_member(*message, "scene");
  if (scene == nullptr) return {};
  const Json* cell = find_member(*scene, "cellId");
  // A falsy "cellId" falls through to "location". The cleaned text is compared as a whole later,
  // so any difference in it counts as a new place.
  const Json* value = json_truthy(cell) ? cell : find_member(*scene, "location");
  return clean_prompt_value(value, kPlaceUnits);
}

bool GameWorld::apply_world(Json message) {
  if (!message.is_object()) return false;
  const Json* id = find_member(message, "gameId");
  if (id == nullptr || !id->is_string() || id->get_ref<const std::string&>() != game_id) return false;
  const Json* full = find_member(message, "full");
  if (full == nullptr || !full->is_boolean() || !full->get<bool>()) return false;
  const Json* seq_value = find_member(message, "seq");
  if (seq_value == nullptr || !seq_value->is_number()) return false;
  const double seq = seq_value->get<double>();
  // NaN fails the floor comparison because it never equals itself, and infinity passes that but
  // fails the range test. What remains is a whole number that a double holds exactly, which makes
  // the cast to int64 below lossless.
  if (!(std::floor(seq) == seq) || std::fabs(seq) > kLargestSeq) return false;
  // last_seq starts at -1, so a first message with seq 0 is accepted. A repeat of the current seq
  // is refused, as is an older one.
  if (!(seq > static_cast<double>(last_seq))) return false;

  // The key must be read before the message is moved into the shared pointer. No member has
  // changed up to this point, which is what lets every earlier return leave the state untouched.
  std::u16string next_place = place_key(&message);
  if (next_place != place) {
    referents = Json::object();
    recent.clear();
  }
  last_seq = static_cast<std::int64_t>(seq);
  // A fresh object is made for each message instead of editing the old one, so holders of the
  // previous pointer keep seeing the world they took.
  world = std::make_shared<const Json>(std::move(message));
  place = std::move(next_place);
  known_ids.clear();
  std::vector<const Json*> candidates;
  // Runs after world is replaced, since index_world reads that member and not the local message.
  index_world(candidates);
  for (const Json* candidate : candidates) {
    if (auto entity = entity_id(candidate)) known_ids.insert(std::move(*entity));
  }
  return true;
}

void GameWorld::index_world(std::vector<const Json*>& out) const {
  // Before the first accepted message world is null, and the empty object makes every lookup below
  // find nothing.
  const Json& root = world ? *world : empty_object();
  const Json* focus_member = find_member(root, "focus");
  const Json& focus = focus_member != nullptr && focus_member->is_object() ? *focus_member : empty_object();
  // A missing target is pushed as null; entity_id turns null into no id, so callers that go
  // through it need no check of their own.
  out.push_back(find_member(focus, "lookTarget"));
  out.push_back(find_member(focus, "lookSurface"));
  if (const Json* forward = find_member(focus, "forwardTargets"); forward != nullptr && forward->is_array()) {
    for (const Json& element : *forward) out.push_back(&element);
  }
  if (const Json* player = find_member(root, "player"); player != nullptr && player->is_object()) {
    // Iterating a JSON object yields its member values, so hands keyed by name and hands in a list
    // are walked alike.
    if (const Json* hands = find_member(*player, "hands"); hands != nullptr && (hands->is_object() || hands->is_array())) {
      for (const Json& hand : *hands) {
        out.push_back(find_member(hand, "grabbedItem"));
        out.push_back(find_member(hand, "equippedItem"));
      }
    }
  }
  if (const Json* inventory = companion_inventory(root); inventory != nullptr && inventory->is_object()) {
    if (const Json* items = find_member(*inventory, "items"); items != nullptr && items->is_array()) {
      for (const Json& item : *items) out.push_back(&item);
    }
  }
  for (const char* group : {"actors", "objects"}) {
    const Json* section = find_member(root, group);
    if (section == nullptr || !section->is_object()) continue;
    if (const Json* nearby = find_member(*section, "nearby"); nearby != nullptr && nearby->is_array()) {
      for (const Json& element : *nearby) out.push_back(&element);
    }
  }
}

std::optional<std::string> GameWorld::entity_id(const Json* candidate) {
  if (candidate == nullptr) return std::nullopt;
  const Json* id = find_member(*candidate, "id");
  if (id == nullptr || !id->is_string()) return std::nullopt;
  const std::string& text = id->get_ref<const std::string&>();
  if (utf16_length(text) > kIdUnits) return std::nullopt;
  return text;
}

std::vector<GameWorld::Json> GameWorld::entities() const {
  std::vector<const Json*> candidates;
  index_world(candidates);
  std::vector<Json> result;
  result.reserve(candidates.size());
  std::unordered_map<std::string, std::size_t> positions;
  for (const Json* candidate : candidates) {
    std::optional<std::string> id = entity_id(candidate);
    // Past this line the candidate is known to be non-null and to have a usable id.
    if (!id) continue;
    const auto found = positions.find(*id);
    const bool seen = found != positions.end();
    // A new id is the candidate's members in its order: one copy of the object.
    Json merged = seen ? result[found->second] : *candidate;
    // The earlier views' tags stand in when this view has none worth keeping.
    Json earlier_tags;
    if (seen) {
      // Copied out first because the loop below may overwrite "tags" in the merged object.
      if (const Json* tags = find_member(merged, "tags")) earlier_tags = *tags;
      // Later views win member by member, and members they lack survive. A first view with name
      // "Box" and tags ["x"], then one with a distance and null tags, ends with the name, the
      // distance and ["x"].
      for (auto it = candidate->begin(); it != candidate->end(); ++it) merged[it.key()] = it.value();
    }
    const Json* own_tags = find_member(*candidate, "tags");
    const Json* chosen = json_truthy(own_tags) ? own_tags : (seen ? &earlier_tags : nullptr);
    Json tags = Json::array();
    // Tags that are truthy but not an array give an empty list, and an empty array in the newer
    // view replaces the earlier tags.
    if (chosen != nullptr && chosen->is_array()) {
      for (std::size_t i = 0; i < chosen->size() && i < kTagLimit; ++i) tags.push_back((*chosen)[i]);
    }
    merged["tags"] = std::move(tags);
    if (seen) {
      result[found->second] = std::move(merged);
    } else {
      // The size is read before the push, so it is the index the new entry is about to get.
      // Indexes stay right when entries are replaced in place.
      positions.emplace(std::move(*id), result.size());
      result.push_back(std::move(merged));
    }
  }
  return result;
}

void GameWorld::push_recent(std::u16string_view line) {
  recent.push_back(clean_prompt_text(line, kRecentUnits));
  const std::size_t keep = game_id == "quorin_web" ? 3 : 5;
  while (recent.size() > keep) recent.pop_front();
}

void GameWorld::push_recent_json(const Json& value) { push_recent(clean_prompt_value(&value, kRecentUnits)); }

void GameWorld::note_referent(std::string_view kind, Json value) {
  // Objects and arrays count even when empty, unlike the other falsy values.
  if (!json_truthy(&value)) return;
  Json entry = Json::object();
  entry["id"] = std::move(value);
  entry["at"] = static_cast<double>(now());
  // One entry is kept per kind, so a newer referent replaces the older one until a change of place
  // clears them all.
  referents[std::string(kind)] = std::move(entry);
}

const nlohmann::ordered_json* companion_inventory(const nlohmann::ordered_json& message) {
  if (!message.is_object()) return nullptr;
  // A truthy value wins whatever its type; index_world then takes items from it only if it is an
  // object.
  if (const Json* inventory = find_member(message, "companionInventory"); json_truthy(inventory)) return inventory;
  if (const Json* companion = find_member(message, "companion"); companion != nullptr && companion->is_object()) {
    return find_member(*companion, "inventory");
  }
  return nullptr;
}

}  // namespace quorin::game
