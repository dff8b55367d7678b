/*
 * Turns loosely shaped attitude records into a fixed form and merges them into the bounded list on
 * LifeState. A raw record passes through normalize_disposition, which fills defaults and limits
 * the numbers, and disposition_key then decides whether it updates an entry or starts a new one.
 * The key must be taken from the normalised record, because the defaults take part in it. After an
 * insertion or update the list is trimmed to kDispositionLimit by weight, while the surviving
 * entries keep their order.
 */
#include "life/dispositions.h"

#include "life/entity_keys.h"
#include "life/life_json.h"
#include "life/life_state.h"
#include "text/json_access.h"
#include "text/json_values.h"

#include <algorithm>
#include <cmath>
#include <numeric>
#include <set>
#include <string_view>

namespace quorin::life {

namespace {

// Applies to the merged triggers only; normalize_disposition passes no cap, so a new entry keeps
// all its distinct triggers.
constexpr std::size_t kTriggerCap = 16;
constexpr std::size_t kProvenanceLimit = 32;
constexpr const char* kPositiveParameters[] = {"encounterDecay",      "confidenceDecay",      "minimumStrength",
                                               "minimumConfidence",   "removeBelowStrength",  "removeBelowConfidence"};

std::string text_of(const OrderedJson& record, std::string_view key, std::string_view fallback = "") {
  return json_text_or(find_member(record, key), fallback);
}

double number_of(const OrderedJson& record, std::string_view key) { return json_number(find_member(record, key)); }

double finite_or(double value, double fallback) { return std::isfinite(value) ? value : fallback; }

double positive_or_zero(double value) { return std::isfinite(value) && value > 0 ? value : 0.0; }

// Id and name stand in for each other: a subject with only the name "Apple" gets "Apple" as both,
// and one with neither gets the id "unknown". The type is set before subject_kind(out) reads it. A
// tag subject ignores the tags it came with and carries just its own lower-cased id.
OrderedJson normalized_subject(const OrderedJson& subject) {
  const OrderedJson* id = find_member(subject, "id");
  const OrderedJson* name = find_member(subject, "name");
  OrderedJson out = OrderedJson::object();
  out["type"] = text_of(subject, "type", "entity");
  std::string id_text = json_text_or(json_truthy(id) ? id : name, "");
  out["id"] = id_text.empty() ? std::string("unknown") : id_text;
  out["name"] = json_text_or(json_truthy(name) ? name : id, "");
  OrderedJson tags = OrderedJson::array();
  if (subject_kind(out) == "tag") {
    tags.push_back(lowercase_utf8(out["id"].get<std::string>()));
  } else {
    for (const OrderedJson& tag : array_or_empty(find_member(subject, "tags"))) {
      std::string text = json_text_or(&tag, "");
      if (!text.empty()) tags.push_back(std::move(text));
    }
  }
  out["tags"] = std::move(tags);
  return out;
}

}  // namespace

// Several types fold into one kind, so a "cell" and a "place" with the same id share one entry. A
// missing or unlisted type counts as "entity".
std::string subject_kind(const OrderedJson& subject) {
  const std::string type = text_of(subject, "type", "unknown");
  if (type == "tag" || type == "item_tag" || type == "actor_tag") return "tag";
  if (type == "place" || type == "location" || type == "cell" || type == "site" || type == "region") return "place";
  if (type == "activity" || type == "game" || type == "trick" || type == "routine") return "activity";
  return "entity";
}

// Kind "preference" with subject type "item_tag" and id "Sweet" gives "preference:tag:sweet". A
// record without a kind is keyed under "disposition" here, whereas normalize_disposition fills in
// "preference", so the two keys differ unless the record is normalised first.
std::string disposition_key(const OrderedJson& record) {
  const OrderedJson& subject = object_or_empty(find_member(record, "subject"));
  return text_of(record, "kind", "disposition") + ":" + subject_kind(subject) + ":" +
         lowercase_utf8(text_of(subject, "id", "unknown"));
}

OrderedJson distinct_texts(const OrderedJson* value, std::optional<std::size_t> cap) {
  OrderedJson out = OrderedJson::array();
  if (value == nullptr || !value->is_array()) return out;
  std::set<std::string> seen;
  for (const OrderedJson& element : *value) {
    std::string text = json_text_or(&element, "");
    if (text.empty()) continue;
    if (!seen.insert(lowercase_utf8(text)).second) continue;
    // Tested after the duplicate check, so repeats use up no room: "Bread", "bread", "Ale" with a
    // cap of 2 gives "Bread", "Ale".
    if (cap && out.size() >= *cap) break;
    out.push_back(std::move(text));
  }
  return out;
}

OrderedJson distinct_event_ids(const OrderedJson* value) {
  OrderedJson out = OrderedJson::array();
  if (value == nullptr || !value->is_array()) return out;
  std::vector<std::string> ids;
  std::set<std::string> seen;
  for (const OrderedJson& element : *value) {
    std::string text = json_text_or(&element, "");
    if (text.empty() || !seen.insert(text).second) continue;
    ids.push_back(std::move(text));
  }
  // With 40 distinct ids first is 8, so the ids at 8 to 39 remain. A repeated id keeps the place
  // of its first occurrence and does not move toward the end.
  const std::size_t first = ids.size() > kProvenanceLimit ? ids.size() - kProvenanceLimit : 0;
  for (std::size_t i = first; i < ids.size(); ++i) out.push_back(std::move(ids[i]));
  return out;
}

OrderedJson normalize_disposition(const OrderedJson& raw, double now) {
  const OrderedJson& subject_in = object_or_empty(find_member(raw, "subject"));
  const std::string kind = text_of(raw, "kind", "preference");
  OrderedJson subject = normalized_subject(subject_in);

  OrderedJson keyed = OrderedJson::object();
  keyed["kind"] = kind;
  keyed["subject"] = subject;
  const std::string key = disposition_key(keyed);

  OrderedJson out = OrderedJson::object();
  out["id"] = text_of(raw, "id", key);
  out["kind"] = kind;
  out["subject"] = std::move(subject);
  // finite_or comes before the clamp because a NaN would pass through std::clamp. Infinity also
  // takes the default, so an infinite valence becomes 0 and not 1.
  out["valence"] = std::clamp(finite_or(number_of(raw, "valence"), 0.0), -1.0, 1.0);
  const double strength = number_of(raw, "strength");
  out["strength"] = std::isfinite(strength) && std::min(strength, 1.0) > 0 ? std::min(strength, 1.0) : 0.0;
  out["confidence"] = std::clamp(finite_or(number_of(raw, "confidence"), 0.5), 0.0, 1.0);
  out["triggers"] = distinct_texts(find_member(raw, "triggers"), std::nullopt);
  out["learnedFrom"] = text_of(raw, "learnedFrom");
  out["provenanceEventIds"] = distinct_event_ids(find_member(raw, "provenanceEventIds"));
  out["lastReinforcedAt"] = finite_or(number_of(raw, "lastReinforcedAt"), now);
  out["decayRate"] = finite_or(number_of(raw, "decayRate"), 0.0);
  // Zero stands for absent, non-finite and negative values alike, so a reader cannot tell these
  // apart afterwards.
  for (const char* parameter : kPositiveParameters) out[parameter] = positive_or_zero(number_of(raw, parameter));
  const OrderedJson* metadata = find_member(raw, "metadata");
  out["metadata"] = metadata != nullptr && metadata->is_object() ? *metadata : OrderedJson::object();
  return out;
}

// Works in three stages: decide whether the record may start an entry, normalise it and merge or
// append by key, then trim the list if it has grown past its limit. A record that may not create
// and finds no entry changes nothing.
void LifeState::merge_disposition(const OrderedJson& raw) {
  OrderedJson copy = detail::lenient_json(raw);
  const OrderedJson subject = object_or_empty(find_member(copy, "subject"));

  // Transient points and machine ids without a readable name may only update
  // an entry that already exists: they never make one of their own.
  bool may_create = true;
  if (is_transient_point(text_of(subject, "id"))) {
    may_create = false;
  } else {
    const OrderedJson* name = find_member(subject, "name");
    const OrderedJson* probe = json_truthy(name) ? name : find_member(subject, "id");
    // The name is judged if there is one, else the id. A name "skyrim:ref:0001A2B3" with base name
    // "Wolf" is stored under the name "Wolf" with its given id untouched; without a readable base
    // name the record can only update.
    if (is_entity_key(json_text_or(probe, ""))) {
      const std::string base_name = text_of(subject, "baseName");
      if (base_name.empty() || is_entity_key(base_name)) {
        may_create = false;
      } else {
        OrderedJson named = subject;
        named["name"] = base_name;
        copy["subject"] = std::move(named);
      }
    }
  }

  const double at = now();
  // Normalised after the renaming above, so the readable name is the one that gets stored.
  OrderedJson fresh = normalize_disposition(copy, at);
  const std::string key = disposition_key(fresh);
  auto entry = std::find_if(dispositions.begin(), dispositions.end(),
                            [&](const auto& pair) { return pair.first == key; });
  if (entry == dispositions.end()) {
    if (!may_create) return;
    dispositions.emplace_back(key, std::move(fresh));
  } else {
    const OrderedJson& stored = entry->second;
    // Keeps the stored subject, so an update that carries only a machine id does not overwrite a
    // readable name.
    if (!may_create) fresh["subject"] = stored.contains("subject") ? stored["subject"] : OrderedJson(nullptr);
    // Starting from the stored record keeps members that normalisation does not produce. The fresh
    // members then overwrite the rest, and the steps below restore or combine those that must not
    // simply be replaced.
    OrderedJson merged = stored.is_object() ? stored : OrderedJson::object();
    for (const auto& [member, value] : fresh.items()) merged[member] = value;

    if (text_of(stored, "id").empty()) merged["id"] = fresh["id"];
    else merged["id"] = stored["id"];
    const auto take = [&](const char* member, double low, double high) {
      const double value = number_of(fresh, member);
      merged[member] = std::isfinite(value) ? std::clamp(value, low, high) : number_of(stored, member);
    };
    // Newer numbers replace older ones and are not averaged: a stored strength of 0.8 followed by
    // a fresh 0.3 ends at 0.3.
    take("strength", 0.0, 1.0);
    take("confidence", 0.0, 1.0);
    take("valence", -1.0, 1.0);

    // Stored triggers go first, so once 16 are held the older ones stay and new ones are dropped.
    OrderedJson triggers = OrderedJson::array();
    for (const OrderedJson& t : array_or_empty(find_member(stored, "triggers"))) triggers.push_back(t);
    for (const OrderedJson& t : array_or_empty(find_member(fresh, "triggers"))) triggers.push_back(t);
    merged["triggers"] = distinct_texts(&triggers, kTriggerCap);

    // The same order has the opposite effect here, since distinct_event_ids keeps the end of the
    // list: past 32 ids the oldest are dropped.
    OrderedJson ids = OrderedJson::array();
    for (const OrderedJson& id : array_or_empty(find_member(stored, "provenanceEventIds"))) ids.push_back(id);
    for (const OrderedJson& id : array_or_empty(find_member(fresh, "provenanceEventIds"))) ids.push_back(id);
    merged["provenanceEventIds"] = distinct_event_ids(&ids);

    // An update that names no source leaves the earlier one standing.
    if (json_truthy(find_member(fresh, "learnedFrom"))) {
      merged["learnedFrom"] = fresh["learnedFrom"];
    } else {
      const OrderedJson* old = find_member(stored, "learnedFrom");
      merged["learnedFrom"] = old != nullptr ? *old : OrderedJson(nullptr);
    }
    merged["lastReinforcedAt"] = finite_or(number_of(fresh, "lastReinforcedAt"), at);
    for (const char* parameter : kPositiveParameters) {
      merged[parameter] = finite_or(number_of(fresh, parameter), number_of(stored, parameter));
    }
    // Merged one level deep: a fresh member replaces the stored one of that name whole, nested
    // objects included.
    OrderedJson metadata = object_or_empty(find_member(stored, "metadata"));
    for (const auto& [member, value] : object_or_empty(find_member(fresh, "metadata")).items()) {
      metadata[member] = value;
    }
    merged["metadata"] = std::move(metadata);
    entry->second = std::move(merged);
  }

  // This early return also keeps the unsigned subtraction in the removal loop below from wrapping
  // round.
  if (dispositions.size() <= kDispositionLimit) return;
  // Strength times confidence: 0.9 with 0.2 weighs 0.18 and is dropped before 0.5 with 0.5 at
  // 0.25. Non-finite values count as 0, because a NaN would break the strict ordering that the
  // sort relies on.
  const auto weight = [&](std::size_t i) {
    const OrderedJson& record = dispositions[i].second;
    const double strength = finite_or(number_of(record, "strength"), 0.0);
    const double confidence = finite_or(number_of(record, "confidence"), 0.0);
    return finite_or(strength * confidence, 0.0);
  };
  const auto reinforced = [&](std::size_t i) {
    return finite_or(number_of(dispositions[i].second, "lastReinforcedAt"), 0.0);
  };
  std::vector<std::size_t> ranking(dispositions.size());
  std::iota(ranking.begin(), ranking.end(), 0);
  // Sorts indexes, first to go in front. Equal weights fall back to the older reinforcement time,
  // and after that the stable sort drops the earlier entry.
  std::stable_sort(ranking.begin(), ranking.end(), [&](std::size_t a, std::size_t b) {
    const double wa = weight(a), wb = weight(b);
    if (wa != wb) return wa < wb;
    return reinforced(a) < reinforced(b);
  });
  std::vector<bool> removed(dispositions.size(), false);
  // Marks positions instead of erasing, so the remaining entries keep their list order. An entry
  // added by this very call can be among those marked.
  for (std::size_t i = 0; i < dispositions.size() - kDispositionLimit; ++i) removed[ranking[i]] = true;
  std::vector<std::pair<std::string, OrderedJson>> kept;
  kept.reserve(kDispositionLimit);
  for (std::size_t i = 0; i < dispositions.size(); ++i) {
    if (!removed[i]) kept.push_back(std::move(dispositions[i]));
  }
  dispositions = std::move(kept);
}

}  // namespace quorin::life
