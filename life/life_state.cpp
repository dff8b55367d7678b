/*
 * Makes outside text and JSON fit to store, looks up members leniently and answers the basic
 * questions about a life: which wants are live, which evidence is new and what knowledge follows
 * from the encounters. The helpers meet bad input with a null, a fallback or a fixed sort key, and
 * the LifeState methods lean on them. Sorting settles equal times by seq, so records that tie keep
 * the order in which they were numbered. Knowledge and its focus are derived from the encounters
 * and stay stale after a change to those until rebuild_knowledge runs.
 */
#include "life/life_state.h"

#include "life/jar_tables.h"
#include "life/life_json.h"
#include "text/json_access.h"
#include "text/json_values.h"
#include "text/text_convert.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace quorin::life {

namespace detail {

std::string lenient_utf8(std::string_view text) { return utf16_to_utf8(utf8_to_utf16(text)); }

namespace {

OrderedJson lenient_json_at(const OrderedJson& value, int depth) {
  switch (value.type()) {
    case nlohmann::json::value_t::string: return lenient_utf8(value.get_ref<const std::string&>());
    case nlohmann::json::value_t::array: {
      // The root has depth 0, so 512 nested containers are kept and a 513th becomes null, the same
      // limit the file parser applies.
      if (depth >= LifeState::kFileDepthLimit) return nullptr;
      OrderedJson out = OrderedJson::array();
      for (const OrderedJson& element : value) out.push_back(lenient_json_at(element, depth + 1));
      return out;
    }
    case nlohmann::json::value_t::object: {
      if (depth >= LifeState::kFileDepthLimit) return nullptr;
      OrderedJson out = OrderedJson::object();
      // Two names that differ only in broken bytes can become equal once repaired. The later value
      // then overwrites the earlier one, in the earlier one's place.
      for (const auto& [key, member] : value.items()) out[lenient_utf8(key)] = lenient_json_at(member, depth + 1);
      return out;
    }
    // Neither kind exists in JSON text, so the file could not give it back.
    case nlohmann::json::value_t::binary:
    case nlohmann::json::value_t::discarded: return nullptr;
    default: return value;
  }
}

}  // namespace

OrderedJson lenient_json(const OrderedJson& value) { return lenient_json_at(value, 0); }

// NaN compares false with everything, which would break the ordering std::stable_sort requires. As
// minus infinity it counts as the oldest time: first among live wants, last in the knowledge
// ranking.
double sort_key(double value) { return std::isnan(value) ? -std::numeric_limits<double>::infinity() : value; }

double finite_or(double value, double fallback) { return std::isfinite(value) ? value : fallback; }

std::string member_text(const OrderedJson& record, std::string_view key, std::string_view fallback) {
  return json_text_or(find_member(record, key), fallback);
}

double member_number(const OrderedJson& record, std::string_view key) {
  return json_number(find_member(record, key));
}

std::u16string cut_utf16_units(std::u16string_view text, std::size_t units, bool whole_code_points) {
  if (text.size() <= units) return std::u16string(text);
  std::size_t end = units;
  // Reading text[end] is within bounds because the text is longer than units here. For "ab"
  // followed by a surrogate pair, cutting at 3 would keep half the pair, so the end moves back to
  // 2.
  if (whole_code_points && end > 0 && text[end - 1] >= 0xD800 && text[end - 1] <= 0xDBFF && text[end] >= 0xDC00 &&
      text[end] <= 0xDFFF) {
    --end;
  }
  return std::u16string(text.substr(0, end));
}

}  // namespace detail

// The pointer leads into the value itself. An ordered object keeps its members in a vector, so
// adding or erasing a member can invalidate it.
const OrderedJson* find_member(const OrderedJson& value, std::string_view key) {
  if (!value.is_object()) return nullptr;
  const auto it = value.find(key);
  return it == value.end() ? nullptr : &*it;
}

OrderedJson* find_member(OrderedJson& value, std::string_view key) {
  if (!value.is_object()) return nullptr;
  const auto it = value.find(key);
  return it == value.end() ? nullptr : &*it;
}

const OrderedJson& object_or_empty(const OrderedJson* value) {
  static const OrderedJson empty = OrderedJson::object();
  return value != nullptr && value->is_object() ? *value : empty;
}

std::string json_text_utf8(const OrderedJson* value) { return utf16_to_utf8(json_to_text(value)); }

namespace {

OrderedJson fresh_world_context() { return OrderedJson{{"objects", OrderedJson{{"nearby", OrderedJson::array()}}}}; }

}  // namespace

LifeState::LifeState(Clock clock_callback, IdMaker id_callback)
    : clock(std::move(clock_callback)), make_id(std::move(id_callback)), world_context(fresh_world_context()) {}

double LifeState::now() const { return clock ? clock() : 0.0; }

namespace {

template <class Record, class Wants>
std::vector<Record*> live_wants(Wants& wants, double now) {
  std::vector<Record*> live;
  for (auto& want : wants) {
    // A want that expires exactly now is no longer live, and neither is one whose expiry is NaN.
    if ((want.status == "pending" || want.status == "running") && want.expires > now) live.push_back(&want);
  }
  std::stable_sort(live.begin(), live.end(), [](const Record* a, const Record* b) {
    const double ca = detail::sort_key(a->created), cb = detail::sort_key(b->created);
    if (ca != cb) return ca < cb;
    return a->seq < b->seq;
  });
  // Cutting after the sort keeps the oldest wants. A fifth live want stays in the life and shows
  // up here once an older one ends.
  if (live.size() > LifeState::kLiveWantLimit) live.resize(LifeState::kLiveWantLimit);
  return live;
}

}  // namespace

std::vector<LifeRecord*> LifeState::active_wants() { return live_wants<LifeRecord>(wants, now()); }

std::vector<const LifeRecord*> LifeState::active_wants() const { return live_wants<const LifeRecord>(wants, now()); }

bool LifeState::note_evidence(std::string_view id) {
  // Stored ids are in repaired form, so the new one is repaired before comparing; a raw id with
  // broken bytes would never match its own entry.
  const std::string text = detail::lenient_utf8(id);
  for (const EvidenceEntry& entry : evidence) {
    if (entry.id == text) return false;
  }
  evidence.push_back({text, now(), next_seq++});
  return true;
}

void LifeState::rebuild_knowledge() {
  std::vector<const Encounter*> ranking;
  ranking.reserve(encounters.size());
  for (const Encounter& encounter : encounters) ranking.push_back(&encounter);
  std::stable_sort(ranking.begin(), ranking.end(), [](const Encounter* a, const Encounter* b) {
    const double la = detail::sort_key(a->last_at), lb = detail::sort_key(b->last_at);
    if (la != lb) return la > lb;
    return a->seq < b->seq;
  });
  // The limit applies before the jar lookups below, so an encounter they skip still uses up a
  // place and the knowledge can hold fewer entries than the limit.
  if (ranking.size() > kKnowledgeLimit) ranking.resize(kKnowledgeLimit);

  // The focus is the target met most recently, taken before the lookups, so it may name an object
  // that gets no entry.
  knowledge_focus = ranking.empty() ? std::string() : ranking.front()->target;
  knowledge.clear();
  for (const Encounter* encounter : ranking) {
    const JarObject* object = find_jar_object(encounter->target);
    if (object == nullptr) continue;
    const std::optional<std::string_view> text = jar_sense_text(encounter->target, encounter->sense);
    if (!text) continue;
    const std::u16string source = utf8_to_utf16(encounter->source);
    // This is a view into source, which therefore has to stay alive until the entry is filled.
    const std::u16string_view trimmed = trim_utf16(source);
    OrderedJson entry = OrderedJson::object();
    entry["id"] = encounter->target + ":" + encounter->sense;
    entry["domain"] = "objects";
    entry["topic"] = object->label;
    entry["text"] = std::string(*text);
    entry["confidence"] = 0.75;
    entry["source"] = trimmed.empty() ? std::string("knowledge") : utf16_to_utf8(trimmed);
    entry["tags"] = OrderedJson::array({encounter->target});
    entry["metadata"] = OrderedJson{{"target", encounter->target}, {"sense", encounter->sense}};
    knowledge.push_back(std::move(entry));
  }
}

}  // namespace quorin::life
