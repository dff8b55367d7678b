// World messages of the dog game frozen into a game::Snapshot by the live
// world and the snapshot builder, as the runtime freezes them for a turn.
#pragma once

#include "game/world/live/world_snapshot.h"
#include "memory/memory_store.h"

#include <nlohmann/json.hpp>

#include <memory>
#include <string>

namespace quorin::game::commands {

struct CommandScene {
  using Json = nlohmann::ordered_json;

  explicit CommandScene(double at = 100000) : now(at), world("quorin_web", [this] { return now; }) {}

  // A full world message of the game: the given sections over an empty scene.
  static Json message(const std::string& sections) {
    Json m = Json::parse(sections);
    m["gameId"] = "quorin_web";
    m["full"] = true;
    if (!m.contains("scene")) m["scene"] = {{"cellId", "cellar"}};
    return m;
  }

  // Accepts the message (with the next sequence number) and freezes the turn.
  std::shared_ptr<Snapshot> freeze(Json m, std::u16string_view utterance = u"") {
    m["seq"] = ++seq;
    if (!world.apply_world(std::move(m))) throw std::runtime_error("world message refused");
    return build_world_snapshot(world, memory, utterance);
  }
  std::shared_ptr<Snapshot> freeze(const std::string& sections, std::u16string_view utterance = u"") {
    return freeze(message(sections), utterance);
  }
  std::shared_ptr<Snapshot> freeze(const char* sections, std::u16string_view utterance = u"") {
    return freeze(message(sections), utterance);
  }

  double now;
  GameWorld world;
  MemoryStore memory{MemoryStore::Options{}};
  int seq = 0;
};

}  // namespace quorin::game::commands
