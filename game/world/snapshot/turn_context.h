// The grounding context of one utterance of the dog game's fast path: the turn
// snapshot with the companion's held object corrected, what the player pointed
// at, an index of the entities in the player's attention and nearby, and a short
// discourse memory with freshness windows. Built on the transport thread and
// destroyed when the utterance's plan is made; never shared between threads.
#pragma once

#include "game/world/snapshot/game_json.h"

#include <deque>
#include <memory>
#include <optional>
#include <unordered_map>
#include <utility>

namespace quorin::game {

struct ItemEvent {
  Json item;
  std::u16string kind = u"player_item_event";
  std::u16string role = u"theme";
  double weight = 1.0;
  double at = 0.0;
  double expires_at = 0.0;
};

class TurnContext {
 public:
  static constexpr double kMentionWindow = 15000;
  static constexpr double kTargetWindow = 30000;
  static constexpr double kPointingWindow = 8000;
  static constexpr double kThrownWindow = 15000;
  static constexpr double kObjectWindow = 60000;
  static constexpr std::size_t kItemEventLimit = 8;

  TurnContext(const Json& world, double now);
  TurnContext(const TurnContext&) = delete;
  TurnContext& operator=(const TurnContext&) = delete;

  double now() const { return now_; }
  const Json& snapshot() const { return snapshot_; }

  // Returned pointers stay valid until the next call that writes the same member.
  const Json* find_entity(std::u16string_view key) const;
  const Json* find_mention(std::u16string_view key);
  double mention_age(std::u16string_view key) const;
  std::vector<const Json*> mentioned_ids();
  std::vector<std::pair<const Json*, double>> recent_keys();

  const Json* remember_target(const Json& entity);
  std::pair<const Json*, double> last_target();
  const Json* remember_thrown_item(const Json& entity);
  const Json* last_thrown_item();
  std::vector<const ItemEvent*> item_events();
  void prune_item_events();
  const Json* remember_object(const Json& entity);
  const Json* last_object();

  // Records the entity as mentioned now under each of its keys (or the given ids).
  void index_entity(const Json& entity, const Texts* ids = nullptr);
  void prune_mentions();

  // Moves the context's clock; every stamp written at construction keeps its time.
  // Lets the freshness windows be replayed.
  void set_now(double now) { now_ = now; }

 private:
  // One per key; the keys of one entity share its view and its id list.
  struct Mention {
    std::u16string key;
    std::shared_ptr<const Json> entity;
    double at = 0.0;
    std::shared_ptr<const Texts> ids;
  };
  struct PointedKey {
    std::u16string key;
    const Json* entity = nullptr;  // into pointed_entities_
    double at = 0.0;
  };
  struct Slot {
    std::optional<Json> value;
    double at = 0.0;
  };

  void correct_held_object();
  void build_index();
  void rebuild_mention_index();
  const Mention* first_mention(std::u16string_view normalised) const;
  const Json* remember(Slot& slot, const Json& entity);

  double now_;
  Json snapshot_;
  std::vector<std::pair<std::u16string, std::size_t>> entity_keys_;  // key, position in entities_
  std::unordered_map<std::u16string, std::size_t> entity_key_index_;  // key -> position in entity_keys_
  std::deque<Json> entities_;                                         // never moves a record
  std::vector<Mention> mentions_;
  std::unordered_map<std::u16string, std::size_t> mention_index_;  // key -> first mention
  std::vector<PointedKey> pointed_keys_;
  std::deque<Json> pointed_entities_;
  Slot target_;
  std::deque<ItemEvent> item_event_log_;
  Slot thrown_item_;
  Slot object_;

  friend bool lacks_id_or_older(const TurnContext& context, const ItemEvent& event);
};

// The event is stale: its item has no truthy "id", or its expiry is not finite or before now.
bool lacks_id_or_older(const TurnContext& context, const ItemEvent& event);

}  // namespace quorin::game
