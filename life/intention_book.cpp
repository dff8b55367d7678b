/*
 * Holds the in-memory operations on one intention book. intention_book_json and the constructor
 * filter the stored form, so the other methods can rely on current being an object or null and on
 * deferred being an array of objects. desire_key is the identity that links desires, the current
 * intention, deferred entries and events. defer adds to the waiting list and leaves current to its
 * caller. dispatch stamps the current intention, but needs a matching entry in events first, so a
 * decision must set current and push its event before calling it.
 */
#include "life/intention_book.h"

#include "life/entity_keys.h"
#include "life/life_state.h"
#include "text/json_access.h"
#include "text/json_values.h"
#include "text/text_convert.h"

#include <algorithm>
#include <cmath>

namespace quorin::life {

namespace {

std::string text_of(const OrderedJson& record, std::string_view key) {
  return json_text_or(find_member(record, key), "");
}

// A NaN or infinity would make the comparisons and sums below meaningless, and nlohmann/json
// writes such a value as null, so it is turned into 0 here.
double number_or_zero(const OrderedJson* value) {
  const double number = json_number(value);
  return std::isfinite(number) ? number : 0.0;
}

double number_of(const OrderedJson& record, std::string_view key) { return number_or_zero(find_member(record, key)); }

std::string number_text(double value) { return utf16_to_utf8(number_to_utf16(value)); }

}  // namespace

OrderedJson intention_book_json(const LifeRecord& want) {
  OrderedJson book = OrderedJson::object();
  const OrderedJson& engine = want.engine;
  const OrderedJson* current = find_member(engine, "current");
  book["current"] = json_truthy(current) && current->is_object() ? *current : OrderedJson(nullptr);
  OrderedJson deferred = OrderedJson::array();
  const OrderedJson* stored = find_member(engine, "deferred");
  if (json_truthy(stored)) {
    for (const OrderedJson& entry : array_or_empty(stored)) {
      if (entry.is_object()) deferred.push_back(entry);
    }
  }
  book["deferred"] = std::move(deferred);
  const double seq = json_number(find_member(engine, "dispatchSeq"));
  book["dispatchSeq"] = std::isfinite(seq) ? seq : 0.0;
  return book;
}

// Filters the stored value again, so it need not come from intention_book_json. The events list
// starts empty, which means that a commitment or retry armed in an earlier operation cannot
// release a dispatch in this one.
IntentionBook::IntentionBook(const OrderedJson& stored, double at) : now(at) {
  const OrderedJson* c = find_member(stored, "current");
  current = c != nullptr && c->is_object() ? *c : OrderedJson(nullptr);
  deferred = OrderedJson::array();
  for (const OrderedJson& entry : array_or_empty(find_member(stored, "deferred"))) {
    if (entry.is_object()) deferred.push_back(entry);
  }
  dispatch_seq = number_or_zero(find_member(stored, "dispatchSeq"));
}

OrderedJson IntentionBook::to_json() const {
  OrderedJson out = OrderedJson::object();
  out["current"] = current;
  out["deferred"] = deferred;
  out["dispatchSeq"] = dispatch_seq;
  return out;
}

// For example ruleId "r1", action "eat" and targetId "t2" give "r1:eat:t2". A missing member reads
// as empty text, so a record without a targetId and one with an empty targetId share the key
// "r1:eat:".
std::string desire_key(const OrderedJson& record) {
  return text_of(record, "ruleId") + ":" + text_of(record, "action") + ":" + text_of(record, "targetId");
}

bool target_nearby(const OrderedJson& world_context, std::string_view target) {
  const std::u16string wide = utf8_to_utf16(target);
  const std::string trimmed = utf16_to_utf8(trim_utf16(wide));
  // An empty target means that nothing has to be near, so the test passes even when the world
  // context has no object list.
  if (trimmed.empty()) return true;
  const OrderedJson& objects = object_or_empty(find_member(world_context, "objects"));
  const OrderedJson* nearby = find_member(objects, "nearby");
  if (nearby == nullptr || !nearby->is_array()) return false;

  std::set<std::string> wanted;
  const OrderedJson target_value = trimmed;
  // Both sides are expanded to identity keys and lowercased, and one shared key is enough for a
  // match.
  for (const std::string& key : entity_identity_keys(&target_value)) wanted.insert(lowercase_utf8(key));
  if (wanted.empty()) return false;

  for (const OrderedJson& entry : *nearby) {
    if (!json_truthy(&entry)) continue;
    const OrderedJson& raw = object_or_empty(find_member(entry, "raw"));
    const OrderedJson* first = find_member(entry, "targetEntityId");
    if (!json_truthy(first)) first = find_member(entry, "entityId");
    if (!json_truthy(first)) first = find_member(entry, "id");
    // The name is a fallback: it takes part in the match only when the first truthy id yields no
    // text.
    std::string label = json_text_or(first, "");
    if (label.empty()) label = text_of(entry, "name");
    const OrderedJson label_value = label;
    const OrderedJson* sources[] = {&label_value,
                                    find_member(entry, "targetEntityId"),
                                    find_member(entry, "entityId"),
                                    find_member(entry, "id"),
                                    find_member(raw, "targetEntityId"),
                                    find_member(raw, "entityId"),
                                    find_member(raw, "id")};
    for (const OrderedJson* source : sources) {
      if (source == nullptr) continue;
      for (const std::string& key : entity_identity_keys(source)) {
        if (wanted.count(lowercase_utf8(key)) != 0) return true;
      }
    }
  }
  return false;
}

std::string last_dispatch_id(const OrderedJson& intention) {
  const OrderedJson* record = find_member(intention, "lastDispatch");
  if (record == nullptr) return "";
  return text_of(*record, "dispatchId");
}

// The check is strict: "ok" must be the boolean true. A missing validation, a number 1 or a text
// "true" counts as rejected.
bool desire_rejected(const std::set<std::string>& excluded, const OrderedJson& desire) {
  const OrderedJson* validation = find_member(desire, "validation");
  if (validation == nullptr || !validation->is_object()) return true;
  const OrderedJson* ok = find_member(*validation, "ok");
  if (ok == nullptr || !ok->is_boolean() || !ok->get<bool>()) return true;
  return excluded.count(desire_key(desire)) != 0;
}

// Refreshes the score and the desire but leaves the attempt count and dispatch stamps alone, so a
// running dispatch keeps its deadline.
void IntentionBook::continue_current(const OrderedJson& desire) {
  if (!current.is_object()) return;
  current["state"] = "executing";
  const OrderedJson* salience = find_member(desire, "salience");
  const OrderedJson* score = find_member(desire, "effectiveScore");
  current["salience"] = salience != nullptr ? *salience : OrderedJson(nullptr);
  current["effectiveScore"] = score != nullptr ? *score : OrderedJson(nullptr);
  current["updatedAt"] = now;
  current["desire"] = desire;
}

// Takes the intention by value because it is restamped here while the caller may still hold the
// original as current. The early returns are the cases where it is abandoned and the list stays as
// it was.
void IntentionBook::defer(OrderedJson intention, std::string_view reason, const OrderedJson& world_context) {
  if (!intention.is_object()) return;
  const std::string target = text_of(intention, "targetId");
  if (!target_nearby(world_context, target)) return;
  if (reason == "player_command_conflict" && text_of(intention, "tier") == "command") return;
  // Commit carries the count over from the reactivated desire, so an intention that has already
  // come back once is not deferred a second time, except for a player command conflict.
  if (number_of(intention, "reactivationCount") >= 1 && reason != "player_command_conflict") return;
  const std::string kind = reason == "crime_risk" ? "no_detection_risk" : "target_visible";
  // An empty target passed the nearby test above, but there is no object whose presence could
  // later trigger the reactivation.
  if (kind == "target_visible" && target.empty()) return;

  // The lifetime comes from the intention, then from its desire, and then from the one-day
  // default.
  double lifetime = json_number(find_member(intention, "deferredTtlMs"));
  if (!std::isfinite(lifetime)) {
    lifetime = json_number(find_member(object_or_empty(find_member(intention, "desire")), "deferredTtlMs"));
  }
  if (!std::isfinite(lifetime)) lifetime = kDeferredLifetimeMs;
  // A crime risk needs no waiting time because its own condition holds it back. With other reasons
  // the wait is fixed: deferred at 1000 for a time-out, the entry is due at 61000.
  const double delay = reason == "crime_risk" ? 0.0 : reason == "player_command_conflict" ? 5000.0 : 60000.0;

  intention["state"] = "deferred";
  intention["deferredAt"] = now;
  intention["expiresAt"] = now + lifetime;
  intention["reactivateAfterAt"] = now + delay;
  intention["deferReason"] = std::string(reason);
  intention["reactivation"] = OrderedJson{{"kind", kind}};

  deferred.push_back(std::move(intention));
  std::vector<OrderedJson> entries(deferred.begin(), deferred.end());
  // The sort is stable and the new entry was appended last, so among equal saliences the newest is
  // cut first. With four entries at 0.7, a fifth at 0.7 is dropped, while one at 0.8 moves to the
  // front and pushes out the last 0.7.
  std::stable_sort(entries.begin(), entries.end(), [](const OrderedJson& a, const OrderedJson& b) {
    return number_of(a, "salience") > number_of(b, "salience");
  });
  if (entries.size() > kDeferredLimit) entries.resize(kDeferredLimit);
  deferred = OrderedJson::array();
  for (OrderedJson& entry : entries) deferred.push_back(std::move(entry));
}

bool IntentionBook::dispatch(const OrderedJson* desire) {
  if (desire == nullptr || !json_truthy(find_member(*desire, "allowAutonomousAction"))) return false;
  const std::string key = desire_key(*desire);
  // The event must carry the key of this very desire, so merely continuing an intention does not
  // send its action again.
  const bool armed = std::any_of(events.begin(), events.end(), [&](const IntentionEvent& event) {
    return (event.kind == "committed" || event.kind == "action_retry") && event.key == key;
  });
  if (!armed) return false;
  if (!current.is_object() || desire_key(current) != key) return false;

  const double attempts = json_number(find_member(current, "actionAttempts"));
  const double attempt = std::isfinite(attempts) ? attempts + 1 : 1.0;
  // Counted after the last refusal, so a false answer leaves the book unchanged.
  dispatch_seq += 1;

  OrderedJson record = OrderedJson::object();
  record["seq"] = dispatch_seq;
  const OrderedJson* id = find_member(current, "id");
  record["intentionId"] = id != nullptr ? *id : OrderedJson(nullptr);
  if (const OrderedJson* desire_id = find_member(current, "desireId")) record["desireId"] = *desire_id;
  record["attempt"] = attempt;
  record["actionId"] = text_of(current, "action");
  // The sequence number belongs to the book and carries on across intentions, while the attempt
  // number starts again with each commitment.
  record["dispatchId"] =
      text_of(current, "id") + ":attempt:" + number_text(attempt) + ":seq:" + number_text(dispatch_seq);
  record["timeoutMs"] = kDispatchTimeoutMs;
  record["deadlineAt"] = now + kDispatchTimeoutMs;

  current["state"] = "executing";
  current["actionAttempts"] = attempt;
  current["actionDispatchedAt"] = now;
  current["actionDispatchDeadlineAt"] = now + kDispatchTimeoutMs;
  current["lastDispatch"] = std::move(record);
  current["updatedAt"] = now;
  return true;
}

}  // namespace quorin::life
