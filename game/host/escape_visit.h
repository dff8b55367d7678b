// The Brindlemoor office escape visit: the shared dialogue of the Tarnwick
// visit, and a return summary told by how the escape ended ("office"."result",
// "office"."abandoned" of the world states).
#pragma once

#include "game/host/game_visit.h"

namespace quorin::game {

class EscapeVisit final : public TarnwickVisit {
 public:
  EscapeVisit(CachedMemoryStore& store, Deps deps);

  std::string arrival_note() const override;
  std::optional<Departure> departure(const ordered_json& world) override;
  void observe(const ordered_json& world) override;
  void record_event(const ordered_json& event) override;
  std::optional<ordered_json> return_summary(bool quiet) override;

  const ordered_json& outcome() const { return result; }
  bool escape_abandoned() const { return abandoned; }
  const ordered_json& dialogue_before_game() const { return before_game_dialogue; }

 private:
  ordered_json result = nullptr;
  ordered_json before_game_dialogue = ordered_json::array();
  bool abandoned = false;
};

}  // namespace quorin::game
