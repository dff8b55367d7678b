// The second step of a personality review: the verifier's verdict, the
// application of a verified proposal under the bond damper and the soft rails,
// the retry after a failed step and the memory part of the outcome.
#include "personality/personality_review.h"
#include "personality/proposal.h"

#include "text/json_values.h"
#include "text/text_convert.h"

#include <algorithm>
#include <cmath>
#include <optional>

namespace quorin {

using personality::cut_units;
using personality::member;
using personality::truthy;

namespace {

std::string text_member(const OrderedJson& object, const char* name, std::size_t limit, std::u16string_view fallback = u"") {
  return utf16_to_utf8(cut_units(json_text(member(object, name), fallback), limit));
}

double finite_or(double value, double fallback) { return std::isfinite(value) ? value : fallback; }

// Limits how far the listed traits may move within one time window. Gains and losses have budgets
// of their own: a max_loss of 0 forbids falls, which is not the same as having none.
struct Damper {
  bool enabled = true;
  std::vector<std::string> traits;
  double window_ms = 86400000;
  double max_gain = 0.02;
  std::optional<double> max_loss;  // none: falls are not limited

  bool damps(const std::string& name) const { return std::find(traits.begin(), traits.end(), name) != traits.end(); }
};

// Each setting falls back on its own, so a partial bondGainDamper object keeps the defaults for
// the rest.
Damper read_damper(const OrderedJson& configuration) {
  static const OrderedJson empty = OrderedJson::object();
  const OrderedJson* found = member(configuration, "bondGainDamper");
  const OrderedJson& settings = found != nullptr && found->is_object() ? *found : empty;
  Damper damper;
  if (const OrderedJson* enabled = member(settings, "enabled"); enabled != nullptr && enabled->is_boolean()) {
    damper.enabled = enabled->get<bool>();
  }
  const OrderedJson* traits = member(settings, "traits");
  // A given list replaces the default trait instead of adding to it; a truthy value that is not an
  // array leaves no trait damped.
  if (!truthy(traits)) {
    damper.traits.emplace_back("playerAttachment");
  } else if (traits->is_array()) {
    for (const OrderedJson& element : *traits) {
      const std::u16string name = json_text(&element, u"");
      if (!name.empty()) damper.traits.push_back(utf16_to_utf8(name));
    }
  }
  damper.window_ms = finite_or(json_number(member(settings, "windowMs")), 86400000);
  damper.max_gain = std::max(0.0, finite_or(json_number(member(settings, "maxGainPerWindow")), 0.02));
  const OrderedJson* loss = member(settings, "maxLossPerWindow");
  // Missing or null leaves falls unlimited, but a value that gives no finite number becomes 0 and
  // so stops them.
  if (loss != nullptr && !loss->is_null()) damper.max_loss = std::max(0.0, finite_or(json_number(loss), 0));
  return damper;
}

double number_or_zero(const OrderedJson& object, const char* name) {
  return finite_or(json_number(member(object, name)), 0);
}

// The members that each result has, whatever the outcome; record_verification reads all three
// without checking. Callers add the proposal, verification or record where there is one.
OrderedJson shape(bool applied, const char* reason, const OrderedJson& state) {
  OrderedJson result = OrderedJson::object();
  result["applied"] = applied;
  result["reason"] = reason;
  result["state"] = state;
  return result;
}

}  // namespace

// Approval needs a JSON true, so an empty or malformed reply becomes a rejection with the risk
// "rejected" unless it names its own.
OrderedJson normalize_verdict(const OrderedJson& reply_value) {
  static const OrderedJson empty = OrderedJson::object();
  const OrderedJson& reply = reply_value.is_object() ? reply_value : empty;
  const OrderedJson* approved_value = member(reply, "approved");
  const bool approved = approved_value != nullptr && approved_value->is_boolean() && approved_value->get<bool>();
  OrderedJson verdict = OrderedJson::object();
  verdict["approved"] = approved;
  verdict["risk"] = text_member(reply, "risk", 60, approved ? u"low" : u"rejected");
  verdict["reason"] = text_member(reply, "reason", 400);
  OrderedJson failed = OrderedJson::array();
  if (const OrderedJson* list = member(reply, "failedCriteria"); list != nullptr && list->is_array()) {
    for (const OrderedJson& element : *list) {
      if (failed.size() >= 12) break;
      const std::u16string text = cut_units(json_text(&element, u""), 80);
      if (!text.empty()) failed.push_back(utf16_to_utf8(text));
    }
  }
  verdict["failedCriteria"] = std::move(failed);
  verdict["retryInstruction"] = text_member(reply, "retryInstruction", 320);
  return verdict;
}

// Works on a migrated copy and returns the new state inside the result, leaving the caller's state
// as it was. The proposal is normalized here against that copy, so its steps are bounded by the
// traits held now. Each step then passes the damper, the soft rails and the 0 to 1 range, in that
// order.
OrderedJson apply_verified_proposal(const OrderedJson& state, const OrderedJson& proposal, const OrderedJson& verdict_reply,
                                    const OrderedJson& configuration, double active_time, double max_step) {
  const OrderedJson s = migrate_personality_state(state, configuration);
  const OrderedJson p = normalize_proposal(proposal, s, max_step);
  const OrderedJson v = normalize_verdict(verdict_reply);
  // Checked before the verdict, so a proposal of no change reports this reason even when the
  // verifier rejected it, and its result has no verification member.
  if (!p["shouldChange"].get<bool>()) return shape(false, "proposal_no_change", s);
  if (!v["approved"].get<bool>()) {
    OrderedJson result = shape(false, "verification_rejected", s);
    result["verification"] = v;
    return result;
  }

  const OrderedJson& before = s["traits"];
  OrderedJson after = before;
  // Starts from the stored momentum, so traits this proposal does not name keep theirs;
  // remaining_momentum holds only those handled here.
  OrderedJson momentum = s["momentum"].is_object() ? s["momentum"] : OrderedJson::object();
  OrderedJson applied_deltas = OrderedJson::object();
  OrderedJson remaining_momentum = OrderedJson::object();

  const Damper damper = read_damper(configuration);
  double start = active_time;
  double gained = 0;
  double lost = 0;
  if (damper.window_ms > 0) {
    const double stored_start = number_or_zero(s, "bondGainWindowStartAt");
    // An open window keeps its start and its totals; otherwise a new one opens at active_time with
    // both at 0. With a window of 1000 and a stored start of 5000, a change at 5900 still counts
    // against the old totals and one at 6000 starts afresh. A window of 0 or less never carries
    // totals over.
    if (active_time - stored_start < damper.window_ms) {
      start = stored_start;
      gained = std::max(0.0, number_or_zero(s, "bondGainWindowGained"));
      lost = std::max(0.0, number_or_zero(s, "bondGainWindowLost"));
    }
  }
  const SoftRails rails = soft_rails(configuration);

  for (const OrderedJson& change : p["traitChanges"]) {
    const std::string trait = change["trait"].get<std::string>();
    const double current = finite_or(json_number(member(before, trait.c_str())), 0);
    double step = json_number(member(change, "applyNow"));
    const bool damped = damper.damps(trait);
    if (damper.enabled && damped) {
      // Only what is left of the budget may be used: with max_gain 0.02 and 0.015 already gained,
      // a step of 0.03 becomes 0.005.
      if (step > 0) step = std::min(step, std::max(0.0, damper.max_gain - gained));
      if (step < 0 && damper.max_loss) step = std::max(step, -std::max(0.0, *damper.max_loss - lost));
    }
    double factor = 1;
    if (step != 0 && rails.enabled) {
      // Room is the distance to the rail ahead, in zones, so a step shrinks linearly once it
      // starts inside the zone. With max 0.9, zone 0.2 and current 0.8, room is 0.5 and a step of
      // 0.03 becomes 0.015. Only the rail in the direction of travel counts, so a trait near the
      // top can still fall freely.
      const double room = step > 0 ? (rails.max - current) / rails.zone : (current - rails.min) / rails.zone;
      factor = std::min(room, 1.0);
      // At or past the rail the factor is 0. The test also catches a zone of 0, where the division
      // gives an infinity or NaN.
      if (!std::isfinite(room) || !(factor > 0)) factor = 0;
    }
    const double applied = round_decimal(4, step * factor);
    const double sum = current + applied;
    const double next = std::isfinite(sum) ? std::min(1.0, std::max(0.0, sum)) : current;
    // Measured again after the range limit, so the record and the totals hold the real move: 0.99
    // plus 0.03 stops at 1 and counts as 0.01.
    const double delta = round_decimal(4, next - current);
    // Totals are kept even while the damper is disabled, so enabling it within a window finds them
    // up to date.
    if (damped) {
      if (delta > 0) gained = round_decimal(4, gained + delta);
      if (delta < 0) lost = round_decimal(4, lost - delta);
    }
    if (delta != 0) {
      after[trait] = next;
      applied_deltas[trait] = delta;
    }
    // What is left of the way to the target: a target of 0.8 with the trait now at 0.53 leaves
    // 0.27. A trait that has arrived loses its entry, so no stale momentum stays behind.
    const double remaining = round_decimal(4, json_number(member(change, "target")) - next);
    if (std::fabs(remaining) >= 0.0001) {
      momentum[trait] = remaining;
      remaining_momentum[trait] = remaining;
    } else {
      momentum.erase(trait);
    }
  }

  const bool block_changed = p["newMutablePersonalityBlock"] != s["currentBlock"];
  // Returns s, not the values worked out above, so a no-op raises no version and stores neither
  // new momentum nor new window totals. A changed text alone is enough to go on.
  if (applied_deltas.empty() && !block_changed) {
    OrderedJson result = shape(false, "clamped_noop", s);
    result["proposal"] = p;
    result["verification"] = v;
    return result;
  }

  const double version = json_number(member(s, "version"));
  // Keeps both sides of the change, old and new text and traits before and after, so the earlier
  // values can be read from the record alone.
  OrderedJson record = OrderedJson::object();
  record["version"] = static_cast<double>(version + 1);
  record["previousVersion"] = s["version"];
  record["createdAt"] = active_time;
  record["changeKind"] = p["changeKind"];
  record["reason"] = p["reason"];
  record["evidenceIds"] = p["evidenceIds"];
  record["oldMutablePersonalityBlock"] = s["currentBlock"];
  record["newMutablePersonalityBlock"] = p["newMutablePersonalityBlock"];
  record["traitsBefore"] = before;
  record["traitsAfter"] = after;
  record["appliedDeltas"] = applied_deltas;
  record["remainingMomentum"] = remaining_momentum;
  record["emotionTargetChanges"] = p["emotionTargetChanges"];
  record["emotionSensitivityChanges"] = p["emotionSensitivityChanges"];
  record["rollbackHooks"] = p["rollbackHooks"];
  record["verifier"] = v;
  record["rollbackAvailable"] = true;

  OrderedJson next = s;
  next["version"] = static_cast<double>(version + 1);
  next["currentBlock"] = p["newMutablePersonalityBlock"];
  next["traits"] = after;
  // A new text makes the present traits the baseline and drops the old extrema; without one, both
  // carry on from the last text change.
  const OrderedJson baseline = block_changed ? after : s["traitsAtLastBlockChange"];
  next["traitsAtLastBlockChange"] = baseline;
  const OrderedJson* stored_extrema = block_changed ? nullptr : member(s, "traitExtremaSinceBlockChange");
  next["traitExtremaSinceBlockChange"] = trait_extrema(stored_extrema, after, baseline);
  next["momentum"] = momentum;
  next["bondGainWindowStartAt"] = start;
  next["bondGainWindowGained"] = gained;
  next["bondGainWindowLost"] = lost;
  OrderedJson history = s["history"].is_array() ? s["history"] : OrderedJson::array();
  // The newest record goes to the back and the oldest leave from the front; record_verification
  // relies on this order to find the record it stamps.
  history.push_back(record);
  while (history.size() > kHistoryLimit) history.erase(history.begin());
  next["history"] = std::move(history);

  OrderedJson result = shape(true, "applied", next);
  result["record"] = std::move(record);
  result["proposal"] = p;
  result["verification"] = v;
  return result;
}

// Parses the verdict, puts full evidence ids into the accepted proposal, applies it and hands the
// resulting state to finish_review. Throws when there is no personality.
ReviewOutcome PersonalityState::record_verification(PersonalityReview& review, std::u16string_view reply, double now) {
  // A verdict that arrives after "begin again" must not bring a personality back.
  if (state.is_null()) throw std::runtime_error("no personality");
  const OrderedJson verdict = parse_review_json(reply);

  // The proposal cites evidence by short id, and the review holds pairs of short and full id. This
  // must come before the proposal is applied, since the record copies its evidenceIds. Ids without
  // a pair are dropped.
  OrderedJson translated = OrderedJson::array();
  if (const OrderedJson* cited = member(review.accepted_proposal, "evidenceIds"); cited != nullptr && cited->is_array()) {
    for (const OrderedJson& id : *cited) {
      if (!id.is_string()) continue;
      const std::u16string short_id = utf8_to_utf16(id.get_ref<const std::string&>());
      const auto pair = std::find_if(review.evidence_ids.begin(), review.evidence_ids.end(),
                                     [&](const auto& entry) { return entry.first == short_id; });
      if (pair != review.evidence_ids.end()) translated.push_back(utf16_to_utf8(pair->second));
    }
  }
  if (review.accepted_proposal.is_object()) review.accepted_proposal["evidenceIds"] = translated;

  const OrderedJson config = review_state_config(review.max_trait_step, review.max_bond_gain);
  // The damper's window runs on the state's activeMs, not on now, which only stamps the review.
  const double active = json_number(member(state, "activeMs"));
  OrderedJson result = apply_verified_proposal(state, review.accepted_proposal, verdict, config,
                                               std::isfinite(active) ? active : 0.0, review.max_trait_step);
  // Only an applied result has a record, and then the history ends with a copy of it. The two are
  // separate values, so both get the stamp.
  if (result.contains("record")) {
    result["state"]["history"].back()["reviewedAt"] = now;
    result["record"]["reviewedAt"] = now;
  }

  std::u16string reason;
  // The verifier's reason comes first; the proposal's own is used when that is empty or the result
  // has no verification.
  if (const OrderedJson* verification = member(result, "verification")) {
    reason = collapse_text(member(*verification, "reason"));
  }
  if (reason.empty()) reason = collapse_text(member(review.proposal, "reason"));
  return finish_review(review, result["state"], result["applied"].get<bool>(),
                       utf8_to_utf16(result["reason"].get_ref<const std::string&>()), reason, now);
}

void PersonalityState::set_retry(double now) {
  // Indexing a null JSON value would turn it into an object, and so create a state where there is
  // none.
  if (state.is_null()) return;
  state["retryAt"] = now + kRetryDelayMs;
}

void PersonalityState::record_review_outcome(ReviewOutcome& outcome, bool applied, std::uint64_t added) {
  OrderedJson result = OrderedJson::object();
  result["applied"] = applied;
  result["added"] = added;
  outcome.memory_result = std::move(result);
}

void PersonalityState::record_review_outcome(ReviewOutcome& outcome, std::string_view error) {
  // No error text means there was no failure: the outcome is then nothing applied and 0 added,
  // while a real error has no added count.
  if (error.empty()) {
    record_review_outcome(outcome, false, 0);
    return;
  }
  OrderedJson result = OrderedJson::object();
  result["applied"] = false;
  result["error"] = utf16_to_utf8(utf8_to_utf16(error));  // valid UTF-8 whatever the message held
  outcome.memory_result = std::move(result);
}

}  // namespace quorin
