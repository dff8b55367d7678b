// The world events waiting for the companion to mention them: repeated
// deliveries dropped, a short history kept, at most eight waiting entries, one
// per group, that count their repetitions, expire, hold back a just-mentioned
// group for its repeat window and mention a chain of events at most three times.
#pragma once

#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "conversation/turns/world_event.h"

namespace quorin {

struct PendingFact {
  std::u16string name;
  std::variant<double, std::u16string, bool> value;
};

struct PendingEvent {
  std::u16string id;
  std::u16string kind;
  std::optional<std::u16string> target;
  double arrived_at = 0;
  std::u16string chain_id;
  std::optional<std::u16string> parent_id;
  std::u16string summary;
  std::vector<PendingFact> facts;
  std::optional<std::u16string> key;
  bool evaluate = true;
};

struct PendingEntry {
  std::u16string group_key;
  PendingEvent event;
  double expires_at = 0;
  std::int32_t priority = 0;
  bool marked = false;
  bool interrupting = false;
  bool no_settle = false;
};

struct EventChoice {
  std::vector<PendingEvent> events;  // at most 4, in the order chosen
  std::u16string text;
};

// A collection that keeps its keys in insertion order and forgets the oldest past its limit.
template <typename Value>
class BoundedMap {
 public:
  explicit BoundedMap(std::size_t limit) : limit_(limit) {}
  Value* find(std::u16string_view key) {
    for (auto& entry : entries_) {
      if (entry.first == key) return &entry.second;
    }
    return nullptr;
  }
  // The value of the key, created as the newest when missing; may forget the oldest.
  Value& touch(std::u16string_view key, Value fresh) {
    if (Value* value = find(key)) return *value;
    entries_.emplace_back(std::u16string(key), std::move(fresh));
    while (entries_.size() > limit_) entries_.pop_front();
    return entries_.back().second;
  }
  void clear() { entries_.clear(); }
  std::size_t size() const { return entries_.size(); }

 private:
  std::size_t limit_;
  std::deque<std::pair<std::u16string, Value>> entries_;
};

struct GroupState {
  double last_mentioned_at;
  std::uint64_t count = 0;
};

class EventQueue {
 public:
  static constexpr std::size_t kRecentLimit = 48;
  static constexpr std::size_t kPendingLimit = 8;
  static constexpr std::size_t kSeenLimit = 128;
  static constexpr std::size_t kChainLimit = 64;
  static constexpr std::size_t kGroupLimit = 64;
  static constexpr std::size_t kChoiceLimit = 4;
  static constexpr std::size_t kEntryTextUnits = 900;
  static constexpr std::size_t kChoiceTextUnits = 1400;
  static constexpr double kMergeWindowMs = 3200;

  // False without id or kind, or for an id seen before; true otherwise, queued or not.
  bool add(WorldEvent event, double now);
  bool mark(std::u16string_view id, std::u16string_view note, bool interrupting, bool no_settle);
  void remove(std::u16string_view kind);
  // Every waiting entry whose event has this id (an empty id matches empty ids).
  void remove_by_id(std::u16string_view id);
  void clear();
  // With `since`, only object events that arrived in [since, now] and at most 3200 ms ago.
  EventChoice next(std::optional<double> since, double now);

  std::deque<PendingEvent> recent;
  std::vector<PendingEntry> pending;
  BoundedMap<bool> seen_ids{kSeenLimit};
  BoundedMap<std::uint64_t> chain_mentions{kChainLimit};
  BoundedMap<GroupState> groups{kGroupLimit};
};

// The first min(size, max) units with every LF and CR made a space.
std::u16string cap_text(std::u16string_view text, std::size_t max);
PendingEvent make_pending_event(const WorldEvent& event, double now);
// "kind [target]: summary {"name":value,...}"
std::u16string format_pending_event(const PendingEvent& event);

}  // namespace quorin
