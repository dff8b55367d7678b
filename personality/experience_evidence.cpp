// Experience evidence: the one append with its cooldowns, duplicate test and
// size limit, and the recorders of world events, routines and jar actions.
#include "personality/experience_record.h"
#include "personality/personality_review.h"
#include "personality/personality_state.h"

#include "text/json_members.h"
#include "text/json_values.h"
#include "text/text_convert.h"

#include <algorithm>
#include <cmath>

namespace quorin {

using personality::cut_units;
using personality::member;
using personality::truthy;

namespace {

// Bottom-up merge sort: deterministic for any comparator, so a NaN time from a
// damaged file cannot make the order undefined.
template <class Before>
void merge_sort(std::vector<ExperienceRecord>& records, Before before) {
  // Sorted runs double in length on each pass: five records are merged with widths 1, 2 and 4.
  // Both bounds are capped at n, so a last run without a partner is simply moved across.
  const std::size_t n = records.size();
  if (n < 2) return;
  std::vector<ExperienceRecord> scratch(n);
  for (std::size_t width = 1; width < n; width *= 2) {
    for (std::size_t lo = 0; lo < n; lo += 2 * width) {
      const std::size_t mid = std::min(lo + width, n);
      const std::size_t hi = std::min(lo + 2 * width, n);
      std::size_t i = lo, j = mid, k = lo;
      while (i < mid && j < hi) {
        // Take from the right only when it strictly comes first: ties keep list order.
        if (before(records[j], records[i])) {
          scratch[k++] = std::move(records[j++]);
        } else {
          scratch[k++] = std::move(records[i++]);
        }
      }
      while (i < mid) scratch[k++] = std::move(records[i++]);
      while (j < hi) scratch[k++] = std::move(records[j++]);
    }
    // The merged runs become the input of the next pass; the records left in scratch have been
    // moved from and are overwritten there.
    records.swap(scratch);
  }
}

// The least time between two records of one kind, in milliseconds; a kind outside the table gets
// one minute.
double cooldown_ms(std::u16string_view kind) {
  struct Row {
    const char16_t* kind;
    double ms;
  };
  static constexpr Row rows[] = {
      {u"conversation", 60000}, {u"game", 1800000}, {u"touch", 60000},  {u"hurt", 60000},
      {u"return", 300000},      {u"music", 60000},  {u"unmet_need", 600000}, {u"play", 60000},
      {u"meal", 600000},        {u"art", 300000},   {u"explore", 60000},
  };
  for (const Row& row : rows) {
    if (kind == row.kind) return row.ms;
  }
  return 60000;
}

std::u16string text_of(const nlohmann::json* value) { return json_to_text(value); }

std::u16string string_member(const nlohmann::json& object, const char* name) {
  return utf8_to_utf16(json_string_or(object, name, ""));
}

// The shared empty object lives as long as the program, so the returned reference stays valid.
// Otherwise it refers to the caller's value and must not outlive it.
const nlohmann::json& object_or_empty(const nlohmann::json& value) {
  static const nlohmann::json empty = nlohmann::json::object();
  return value.is_object() ? value : empty;
}

// Null means that the event kind has no direct evidence kind; record_world_event handles
// social.quiet separately.
const char16_t* world_kind(std::u16string_view event_kind) {
  if (event_kind == u"touch.stroked") return u"touch";
  if (event_kind == u"touch.slapped") return u"hurt";
  if (event_kind == u"human.returned") return u"return";
  if (event_kind == u"music.started") return u"music";
  return nullptr;
}

const char16_t* jar_object_name(std::u16string_view target) {
  static constexpr const char16_t* names[] = {
      u"chew object / bone",           u"play object / ball",         u"feeding vessel / kibble bowl",
      u"drinking vessel / water bowl", u"shelter / miniature castle", u"living plant / tree",
      u"summoning mark / circle",      u"temporary play object / ribbon", u"food / bacon slice",
  };
  // Accepts exactly t0 to t8, the nine indexes of the table: t1 gives the ball, while t9 and t10
  // give null.
  if (target.size() == 2 && target[0] == u't' && target[1] >= u'0' && target[1] <= u'8') return names[target[1] - u'0'];
  return nullptr;
}

}  // namespace

// With a NaN time both comparisons are false, so merge_sort treats the pair as tied and leaves the
// left one first.
void sort_oldest_first(std::vector<ExperienceRecord>& records) {
  merge_sort(records, [](const ExperienceRecord& a, const ExperienceRecord& b) {
    if (a.at < b.at) return true;
    if (a.at == b.at) return a.seq < b.seq;
    return false;
  });
}

// Not always the exact reverse of the other order, since ties caused by a NaN time keep their list
// order in both.
void sort_newest_first(std::vector<ExperienceRecord>& records) {
  merge_sort(records, [](const ExperienceRecord& a, const ExperienceRecord& b) {
    if (a.at > b.at) return true;
    if (a.at == b.at) return a.seq > b.seq;
    return false;
  });
}

// The single way in for the recorders below. A refused record is dropped silently, so callers
// cannot tell whether it was kept.
void PersonalityState::append_experience(std::u16string_view id, std::u16string_view kind, std::u16string_view text,
                                         double at) {
  if (state.is_null() || id.empty()) return;
  std::u16string clean = collapse_units(text);
  if (clean.empty()) return;

  // Kept apart from the time because 0 is a possible record time and cannot stand for "none of
  // this kind".
  bool has_kind = false;
  double latest = 0;
  for (const ExperienceRecord& record : evidence) {
    if (record.kind != kind) continue;
    // Math.max: one NaN time makes the latest NaN, which blocks nothing.
    latest = !has_kind ? record.at : (std::isnan(latest) || std::isnan(record.at) ? std::nan("") : std::max(latest, record.at));
    has_kind = true;
  }
  // A meal at 1000000 blocks another at 1500000, since 500000 is under 600000. A time earlier than
  // the latest gives a negative difference and is blocked too.
  if (has_kind && at - latest < cooldown_ms(kind)) return;

  // The id is cut before the duplicate test, so the test compares what is actually stored; ids
  // that agree up to the cut are duplicates.
  std::u16string key = cut_units(id, kExperienceIdLimit);
  for (const ExperienceRecord& record : evidence) {
    if (record.id == key) return;
  }
  evidence.push_back({std::move(key), at, std::u16string(kind), std::move(clean), next_seq++});

  // The newest records are chosen on a sorted copy, and the survivors keep their places in the
  // original list. The record just added can itself be dropped when its time is older than all the
  // others.
  if (evidence.size() > kExperienceRecordLimit) {
    std::vector<ExperienceRecord> ranked = evidence;
    sort_newest_first(ranked);
    ranked.resize(kExperienceRecordLimit);
    std::vector<ExperienceRecord> kept;
    kept.reserve(kExperienceRecordLimit);
    for (ExperienceRecord& record : evidence) {
      // Records are matched by seq, which the append above takes from a rising counter, so the
      // ranked copies can be found again in the list.
      const bool keep = std::any_of(ranked.begin(), ranked.end(), [&](const ExperienceRecord& r) { return r.seq == record.seq; });
      if (keep) kept.push_back(std::move(record));
    }
    evidence = std::move(kept);
  }
}

// One event gives at most one record, because world_kind returns null for social.quiet, the only
// kind that the second branch accepts.
void PersonalityState::record_world_event(const nlohmann::json& event_value, double at) {
  const nlohmann::json& event = object_or_empty(event_value);
  const std::u16string kind = string_member(event, "kind");
  const nlohmann::json* id = member(event, "id");
  if (const char16_t* experience = world_kind(kind); experience != nullptr && truthy(id)) {
    append_experience(text_of(id), experience, text_of(member(event, "summary")), at);
  }
  const nlohmann::json* facts = member(event, "facts");
  if (kind == u"social.quiet" && facts != nullptr && facts->is_object() && truthy(id)) {
    const nlohmann::json* motive = member(*facts, "motive");
    if (motive != nullptr && motive->is_string() && motive->get_ref<const std::string&>() == "food") {
      // Uses a fixed sentence in place of the event's summary, and states that the reason is
      // unknown so that the record blames nobody.
      append_experience(text_of(id), u"unmet_need",
                        u"You were hungry with an empty food bowl while the human was present. Their reason is unknown.",
                        at);
    }
  }
}

// Only completed routines with an id and one of the three known names leave a record; anything
// else is ignored.
void PersonalityState::record_routine(const nlohmann::json& message_value, double at) {
  const nlohmann::json& message = object_or_empty(message_value);
  if (!message_value.is_object() || string_member(message, "status") != u"completed") return;
  const nlohmann::json* id = member(message, "id");
  if (!truthy(id)) return;
  const std::u16string name = string_member(message, "name");
  const char16_t* kind = nullptr;
  const char16_t* description = nullptr;
  if (name == u"toy") {
    kind = u"play";
    description = u"you carried the ball around and left it on the ground";
  } else if (name == u"bone") {
    kind = u"play";
    description = u"you took the bone home and gnawed it";
  } else if (name == u"meal") {
    kind = u"meal";
    description = u"you ate kibble on your own";
  } else {
    return;
  }
  // The prefix keeps a routine apart from an activity result with the same number, which would
  // otherwise fail the duplicate test in append_experience.
  append_experience(u"routine:" + text_of(id), kind,
                    std::u16string(description) + u". This happened on your own, not a shared invitation.", at);
}

void PersonalityState::record_activity_result(const nlohmann::json& message_value, double at) {
  const nlohmann::json& message = object_or_empty(message_value);
  if (string_member(message, "status") != u"completed") return;
  const std::u16string code = string_member(message, "code");
  const bool picture = truthy(member(message, "picture"));
  const char16_t* kind = nullptr;
  const char16_t* verb = nullptr;
  if (code == u"E") {
    kind = u"meal";
    verb = u"eat";
  } else if (code == u"F" || code == u"Q") {
    kind = u"play";
    verb = code == u"F" ? u"fetch" : u"paw at";
  } else if ((code == u"L" || code == u"I") && picture) {
    kind = u"art";
  } else if (code == u"I") {
    kind = u"explore";
    verb = u"investigate";
  } else {
    return;
  }
  const std::u16string id = u"outcome:" + text_of(member(message, "requestId"));
  const nlohmann::json* target = member(message, "target");
  std::u16string text;
  if (std::u16string_view(kind) == u"art") {
    text = u"You looked at picture " + text_of(target) + u": " + text_of(member(message, "picture")) +
           u". Looking alone does not establish liking it.";
  } else {
    // The name falls back in steps: a table name for t0 to t8, then the target's own text, then
    // "no object".
    std::u16string target_name = u"no object";
    const char16_t* table_name =
        target != nullptr && target->is_string() ? jar_object_name(utf8_to_utf16(target->get_ref<const std::string&>())) : nullptr;
    if (table_name != nullptr) {
      target_name = table_name;
    } else if (truthy(target)) {
      target_name = text_of(target);
    }
    // The summary goes last, so the length limit cuts into it before the facts. F on t1 with
    // shared set and no summary gives "Completed fetch with play object / ball following a human
    // invitation."; collapse_units drops the trailing space.
    const nlohmann::json* summary = member(message, "summary");
    text = u"Completed " + std::u16string(verb) + u" with " + target_name +
           (truthy(member(message, "shared")) ? u" following a human invitation" : u" on your own") + u". " +
           (truthy(summary) ? text_of(summary) : std::u16string());
  }
  append_experience(id, kind, text, at);
}

}  // namespace quorin
