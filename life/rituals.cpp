// Rituals: a completed action that answered the human's last jar deed within
// 90 seconds teaches or reinforces a familiarity with that shared pattern, at
// most once per cue event and once per 30 minutes.
#include "life/dispositions.h"
#include "life/jar_tables.h"
#include "life/life_json.h"
#include "life/life_state.h"
#include "text/json_access.h"
#include "text/json_values.h"

#include <algorithm>
#include <cmath>

namespace quorin::life {

namespace {

constexpr double kCueWindowMs = 90000;
constexpr double kReinforcementSpacingMs = 1800000;
// One shared activity pulls valence toward this value. The weight below is its share in the
// average when it meets a negative familiarity, and also the strength it takes away there.
constexpr double kActivityValence = 0.4;
constexpr double kActivityWeight = 0.162;
constexpr const char* kLearnedFrom = "completed a shared activity";

double finite_or(double value, double fallback) { return detail::finite_or(value, fallback); }

// 1 - min(x, 1), or 1 when min(x, 1) is not above 0 or x is not finite.
double headroom(double x) {
  const double low = std::min(x, 1.0);
  // The room left for growth shrinks to 0 as x nears 1: 0.45 leaves 0.55. An infinite x gives 1,
  // not 0, because it is caught as not finite.
  if (!std::isfinite(x) || !(low > 0)) return 1.0;
  return 1.0 - low;
}

// Builds the reinforced record as a copy and leaves base untouched. existed tells a stored record
// from one just made, which can neither be opposed nor have an old valence to average in.
OrderedJson reinforce(const OrderedJson& base, bool existed, const Observation& cue, double now) {
  const double v = detail::member_number(base, "valence");
  const double s = detail::member_number(base, "strength");
  const double c = detail::member_number(base, "confidence");
  const OrderedJson& old_metadata = object_or_empty(find_member(base, "metadata"));
  const double stored_count = detail::member_number(old_metadata, "evidenceCount");
  const OrderedJson* ids = find_member(base, "provenanceEventIds");
  // Without a usable count, the number of provenance ids stands in for the evidence so far.
  const double e = std::isfinite(stored_count) ? stored_count
                                               : static_cast<double>(ids != nullptr && ids->is_array() ? ids->size() : 0);
  const bool opposed = existed && std::isfinite(v) && v <= -0.001;

  OrderedJson metadata = old_metadata;
  metadata["ruleId"] = "shared-activity";
  metadata["eventType"] = "shared_activity";
  const double e_next = std::max(e + 1, 1.0);
  metadata["evidenceCount"] = e_next;
  const double positive = detail::member_number(old_metadata, "positiveEvidence");
  metadata["positiveEvidence"] = std::isfinite(positive) ? positive + 1 : 1.0;
  metadata["negativeEvidence"] = finite_or(detail::member_number(old_metadata, "negativeEvidence"), 0.0);
  metadata["contradictionCount"] =
      finite_or(detail::member_number(old_metadata, "contradictionCount"), 0.0) + (opposed ? 1.0 : 0.0);

  double v_next, s_next, c_next;
  if (opposed) {
    // The shared activity (valence +0.4, weight 0.162) works against a negative familiarity.
    const double d = s - kActivityWeight;
    // The familiarity is too weak to withstand the activity, so it turns positive with little
    // strength. With s = 0.1, d is -0.062 and the new strength is 0.062 * 0.5 = 0.031. With s =
    // 0.18 the difference is negative and the strength becomes 0.
    if (d <= 0.04) {
      v_next = kActivityValence;
      const double turned = std::min(std::min(std::max(kActivityWeight - s, 0.0), s) * 0.5, 1.0);
      s_next = std::isfinite(turned) && turned > 0 ? turned : 0.0;
    } else {
      // Otherwise the valence is an average weighted by strength, and the strength drops by 0.162.
      // With v = -0.6 and s = 0.5 this gives -0.2352 / 0.662, about -0.355, and strength 0.338.
      v_next = std::clamp((v * s + kActivityValence * kActivityWeight) / std::max(s + kActivityWeight, 0.000001), -1.0,
                          1.0);
      s_next = std::isfinite(d) ? std::clamp(d, 0.0, 1.0) : s;
    }
    double floor = finite_or(detail::member_number(base, "minimumConfidence"), 0.0);
    // Opposition costs at most 0.075 of confidence and does not take it below the record's own
    // minimumConfidence.
    floor = std::max(floor, c - 0.075);
    c_next = std::isfinite(floor) ? std::clamp(floor, 0.0, 1.0) : c;
  } else {
    // Growth slows as strength rises: from 0 one activity adds the full 0.18, at 1 it adds
    // nothing. Confidence follows the same pattern with a smaller step.
    const double grown = s + 0.18 * std::pow(headroom(s), 1.35);
    s_next = std::isfinite(grown) ? std::clamp(grown, 0.0, 1.0) : s;
    const double surer = c + 0.1 * std::pow(headroom(c), 1.15);
    c_next = std::isfinite(surer) ? std::clamp(surer, 0.0, 1.0) : c;
    // A running mean over the evidence count: e = 3 and v = 0.2 give (0.6 + 0.4) / 4 = 0.25.
    v_next = existed ? std::clamp((e * v + kActivityValence) / e_next, -1.0, 1.0) : kActivityValence;
  }

  OrderedJson out = base;
  out["valence"] = v_next;
  out["strength"] = s_next;
  out["confidence"] = c_next;
  out["triggers"] = distinct_texts(find_member(base, "triggers"), 16);
  out["learnedFrom"] = kLearnedFrom;
  // The cue is appended to a copy of the list and distinct_event_ids is applied before it is
  // stored, so ids must still point into the unchanged base here.
  OrderedJson provenance = ids != nullptr && ids->is_array() ? *ids : OrderedJson::array();
  provenance.push_back(cue.id);
  out["provenanceEventIds"] = distinct_event_ids(&provenance);
  out["lastReinforcedAt"] = now;
  metadata["lastReinforcementOpposed"] = opposed;
  metadata["lastEffectiveStrengthDelta"] = s_next - s;
  metadata["lastEffectiveConfidenceDelta"] = c_next - c;
  metadata["unreinforcedDecayUnits"] = 0;
  metadata["lastDecayAccelerationScale"] = 1;
  metadata["lastDecayReason"] = "";
  out["metadata"] = std::move(metadata);
  return out;
}

}  // namespace

// The tests run before anything is stored, and any failure leaves quietly. note_evidence comes
// last among them because it records the cue.
void LifeState::learn_ritual(const OrderedJson& result, const std::optional<Observation>& cue, int step_count) {
  if (!cue) return;
  const std::optional<std::string_view> description = jar_event_description(cue->kind);
  if (!description) return;
  // Written as a negated "less than" so that an age that is not a number also stops here, as does
  // one of exactly 90000 ms.
  if (!(now() - cue->at < kCueWindowMs)) return;
  if (step_count != 1) return;
  const OrderedJson* code_value = find_member(result, "code");
  if (code_value == nullptr) return;
  const std::string code = json_text_utf8(code_value);
  const std::optional<std::string_view> verb = jar_verb(code);
  if (!verb) return;
  const OrderedJson* target_value = find_member(result, "target");
  const std::string target = json_truthy(target_value) ? json_text_utf8(target_value) : std::string();
  // A dash holds the place of an absent target, so the subject id keeps the same number of parts,
  // as in "ritual:ball.kicked:F:t1".
  const std::string slot = target.empty() ? std::string("-") : target;

  const std::string subject_id = "ritual:" + cue->kind + ":" + code + ":" + slot;
  OrderedJson subject = OrderedJson::object();
  subject["id"] = subject_id;
  subject["name"] = std::string(*verb) + " " + target + " when " + std::string(*description);
  subject["type"] = "routine";
  const std::string key = disposition_key(
      OrderedJson{{"kind", "familiarity"}, {"subject", {{"type", "routine"}, {"id", subject_id}}}});

  // The pointer leads into dispositions, so it is fetched again after each call that may change
  // the store.
  const auto stored = [&]() -> const OrderedJson* {
    for (const auto& [entry_key, record] : dispositions) {
      if (entry_key == key) return &record;
    }
    return nullptr;
  };
  // Spacing is checked before the cue is noted. A cue turned away here is therefore not used up. A
  // record without a usable time counts as reinforced at 0.
  if (const OrderedJson* existing = stored()) {
    const double last = finite_or(detail::member_number(*existing, "lastReinforcedAt"), 0.0);
    if (now() - last < kReinforcementSpacingMs) return;
  }
  if (!note_evidence("ritual:" + cue->id)) return;

  const OrderedJson* existing = stored();
  OrderedJson base;
  if (existing != nullptr) {
    base = *existing;
  } else {
    OrderedJson fresh = OrderedJson::object();
    fresh["kind"] = "familiarity";
    fresh["subject"] = subject;
    fresh["valence"] = kActivityValence;
    // Starting values only: the reinforcement in this same call is applied on top. From 0 and 0.45
    // it leads to strength 0.18 and confidence of about 0.50.
    fresh["strength"] = 0;
    fresh["confidence"] = 0.45;
    fresh["triggers"] = OrderedJson::array();
    fresh["learnedFrom"] = kLearnedFrom;
    fresh["metadata"] = OrderedJson{{"ruleId", "shared-activity"}, {"eventType", "shared_activity"}};
    base = normalize_disposition(fresh, now());
  }
  merge_disposition(reinforce(base, existing != nullptr, *cue, now()));

  if (const OrderedJson* merged = stored()) {
    // The pattern's parts are added in a second merge, to the record as the first merge stored it.
    // A copy is edited because the store must not change under the reference handed to
    // merge_disposition.
    OrderedJson copy = *merged;
    if (!copy["metadata"].is_object()) copy["metadata"] = OrderedJson::object();
    copy["metadata"]["cue"] = cue->kind;
    copy["metadata"]["code"] = code;
    copy["metadata"]["target"] = slot;
    merge_disposition(copy);
  }
}

}  // namespace quorin::life
