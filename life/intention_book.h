// Intentions: every want keeps an intention book in its "engine" member, with
// at most one current intention, a few deferred ones and a dispatch counter.
// The book is built from the stored form for one operation (a decision of the
// engine or the intake of one result) and written back by the caller when the
// operation succeeds. All records are JSON objects, as life.json stores them.
#pragma once

#include <nlohmann/json.hpp>

#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace quorin::life {

using OrderedJson = nlohmann::ordered_json;
struct LifeRecord;

// Something the engine did within one operation; never stored.
struct IntentionEvent {
  std::string kind;  // "committed" or "action_retry"
  std::string key;   // desire key
};

class IntentionBook {
 public:
  static constexpr std::size_t kDeferredLimit = 4;
  static constexpr double kDispatchTimeoutMs = 120000;
  static constexpr double kDeferredLifetimeMs = 86400000;

  // From the value intention_book_json gives; every stamp written uses `now`.
  IntentionBook(const OrderedJson& stored, double now);
  // {"current", "deferred", "dispatchSeq"}.
  OrderedJson to_json() const;

  // Keeps pursuing the current intention for a scored desire.
  void continue_current(const OrderedJson& desire);
  // Defers a copy of the intention, or abandons it (nothing kept).
  void defer(OrderedJson intention, std::string_view reason, const OrderedJson& world_context);
  // Records a dispatch of the current intention right after a commitment or an
  // armed retry for the same desire; false (and no change) otherwise.
  bool dispatch(const OrderedJson* desire);

  // One decision of the engine over the book for an offered desire; true when
  // it ended in a dispatch.
  bool decide(const OrderedJson& world_context, const OrderedJson& desire);
  // The jar page's report of the current intention: "unmatched", "in_progress",
  // "satisfied", "failed" or "deferred".
  std::string apply_result(const OrderedJson& result, const OrderedJson& world_context);

  OrderedJson current;   // null when none
  OrderedJson deferred;  // array
  double dispatch_seq = 0;
  double now = 0;
  std::vector<IntentionEvent> events;
};

// The normalised stored book of a want. A current intention that is not an
// object reads as none, and deferred entries that are not objects are dropped.
OrderedJson intention_book_json(const LifeRecord& want);
// ruleId ":" action ":" targetId, each trimmed text.
std::string desire_key(const OrderedJson& record);
// Whether a target is an empty text or one of the objects near the companion.
bool target_nearby(const OrderedJson& world_context, std::string_view target);
// "lastDispatch"."dispatchId" as text, "" when missing.
std::string last_dispatch_id(const OrderedJson& intention);
// A desire not validated ok, or one whose key was abandoned in this decision.
bool desire_rejected(const std::set<std::string>& excluded, const OrderedJson& desire);

}  // namespace quorin::life
