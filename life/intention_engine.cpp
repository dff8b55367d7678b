// The desire-to-intention engine: a reply's action plan is matched to a ready
// want and offered to its intention book as an autonomous desire; one decision
// prunes, reactivates, times out, scores, pre-empts or commits, and may
// dispatch. A dispatch turns the want "running" under the reply's request id.
#include "life/intention_book.h"
#include "life/life_json.h"
#include "life/life_state.h"
#include "text/json_access.h"
#include "text/json_values.h"
#include "text/text_convert.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace quorin::life {

namespace {

// The offered desire's salience of 0.7 clears the 0.45 threshold by itself. The bonus and the
// margin add up: within one tier a rival needs more than 0.20 extra salience to displace the
// current intention, so above 0.90 against 0.70.
constexpr double kAutonomousSalience = 0.7;
constexpr double kCommitmentBonus = 0.12;
constexpr double kActionThreshold = 0.45;
constexpr double kPreemptionMargin = 0.08;
constexpr double kDispatchAttempts = 2;
constexpr double kUndispatchedCommitmentMs = 5000;
constexpr double kDetectionRiskLimit = 0.2;

// Unusable numbers become 0, which the code below reads as "not set" for attempts, stamps and
// deadlines.
double number_of(const OrderedJson& record, std::string_view key) {
  return detail::finite_or(detail::member_number(record, key), 0.0);
}

std::string text_of(const OrderedJson& record, std::string_view key) { return detail::member_text(record, key); }

// The tiers lie at least 20 apart, so with saliences between 0 and 1 the tier decides and salience
// ranks within it. An unknown tier weighs the same as "idle".
double tier_weight(std::string_view tier) {
  if (tier == "reflex") return 100;
  if (tier == "command") return 80;
  if (tier == "autonomous") return 50;
  return 25;
}

std::string number_text(double value) { return utf16_to_utf8(number_to_utf16(value)); }

// An intention with no attempt or no dispatch stamp cannot be overdue. Otherwise the stored
// deadline counts, and the moment itself is already late: dispatched at 1000, it is overdue at
// 121000. Without a stored deadline the same timeout is measured from the dispatch stamp.
bool dispatch_deadline_passed(const OrderedJson& intention, double now) {
  const double attempts = number_of(intention, "actionAttempts");
  const double dispatched_at = number_of(intention, "actionDispatchedAt");
  if (attempts == 0 || dispatched_at == 0) return false;
  const double deadline = number_of(intention, "actionDispatchDeadlineAt");
  if (deadline != 0) return now >= deadline;
  return now - dispatched_at >= IntentionBook::kDispatchTimeoutMs;
}

// Gives each list entry the tier, salience and effectiveScore that ranking and commit read later.
// A committed autonomous desire at 0.7 scores 50 + 0.7 + 0.12 = 50.82, and a negative salience
// counts as 0.
OrderedJson scored(const OrderedJson& candidate, bool committed) {
  OrderedJson out = candidate.is_object() ? candidate : OrderedJson::object();
  out["committed"] = committed;
  const std::string tier = detail::member_text(out, "tier", "idle");
  out["tier"] = tier;
  const double salience = std::max(number_of(out, "salience"), 0.0);
  out["salience"] = salience;
  const double bonus = committed ? kCommitmentBonus : 0.0;
  out["commitmentBonus"] = bonus;
  out["effectiveScore"] = bonus + salience + tier_weight(tier);
  return out;
}

// The engine's time-out of a dispatched current intention: a retry is armed
// below two attempts, otherwise the intention is timed out and deferred.
// Answers whether the deadline had passed.
bool time_out_current(IntentionBook& book, const OrderedJson& world_context) {
  if (!book.current.is_object() || !dispatch_deadline_passed(book.current, book.now)) return false;
  if (number_of(book.current, "actionAttempts") < kDispatchAttempts) {
    book.current["state"] = "executing";
    book.current["updatedAt"] = book.now;
    book.events.push_back({"action_retry", desire_key(book.current)});
  } else {
    // The copy is taken before current is cleared, because defer does not clear it. If defer keeps
    // the copy, its state becomes "deferred", while timedOutAt and timeoutReason stay on the
    // record.
    OrderedJson copy = book.current;
    copy["state"] = "timed_out";
    copy["timedOutAt"] = book.now;
    copy["timeoutReason"] = "action_result_timeout";
    book.current = nullptr;
    book.defer(std::move(copy), "action_result_timeout", world_context);
  }
  return true;
}

}  // namespace

bool IntentionBook::decide(const OrderedJson& world_context, const OrderedJson& desire) {
  // 1. Prune deferred intentions that expired or whose target went away.
  OrderedJson kept = OrderedJson::array();
  for (const OrderedJson& entry : deferred) {
    // An entry expiring exactly now is dropped too, as is one without a usable expiresAt once the
    // clock is above 0.
    if (number_of(entry, "expiresAt") > now && target_nearby(world_context, text_of(entry, "targetId"))) {
      kept.push_back(entry);
    }
  }
  deferred = std::move(kept);

  // 2. Reactivate at most one deferred intention whose time and condition have come.
  OrderedJson reactivated;
  bool has_reactivated = false;
  for (const OrderedJson& entry : deferred) {
    if (number_of(entry, "reactivateAfterAt") > now) continue;
    const OrderedJson& reactivation = object_or_empty(find_member(entry, "reactivation"));
    bool ready;
    if (text_of(reactivation, "kind") == "no_detection_risk") {
      const OrderedJson& crime = object_or_empty(find_member(world_context, "crime"));
      // A world context without a crime record reads as risk 0, so the entry is ready.
      ready = number_of(crime, "detectionRisk") < kDetectionRiskLimit;
    } else {
      ready = target_nearby(world_context, text_of(entry, "targetId"));
    }
    if (!ready) continue;
    // Works on a copy of the desire. The entry itself stays deferred until commit removes it, so a
    // reactivated desire that loses the ranking is still waiting afterwards.
    reactivated = object_or_empty(find_member(entry, "desire"));
    reactivated["reactivated"] = true;
    const double count = json_number(find_member(entry, "reactivationCount"));
    // The count goes with the desire into the next intention. A first return makes it 1, and defer
    // then refuses that intention for reasons other than a player command conflict.
    reactivated["reactivationCount"] = std::isfinite(count) ? count + 1 : 1.0;
    has_reactivated = true;
    break;
  }

  // 3. Dispatch time-out; 4. a commitment never dispatched goes stale.
  time_out_current(*this, world_context);
  std::set<std::string> excluded;
  if (current.is_object() && number_of(current, "actionAttempts") <= 0) {
    const double committed_at = number_of(current, "committedAt");
    if (committed_at != 0 && now - committed_at >= kUndispatchedCommitmentMs) {
      // The key is remembered for the rest of this decision; otherwise the same desire could be
      // offered and committed again at once. The set is local, so a later decision may take it up.
      // Committed at 10000 and not dispatched, an intention is dropped from 15000 on.
      excluded.insert(desire_key(current));
      current = nullptr;
    }
  }

  // 5. Candidates: the offered desire (unless it waits as a deferred intention), then the reactivated one.
  std::vector<OrderedJson> candidates;
  const std::string offered_key = desire_key(desire);
  // While its key is deferred, the offered desire can come back only through the reactivation
  // above, which keeps the waiting time in force.
  const bool offered_deferred = std::any_of(deferred.begin(), deferred.end(), [&](const OrderedJson& entry) {
    return desire_key(entry) == offered_key;
  });
  if (!offered_deferred) candidates.push_back(desire);
  if (has_reactivated) candidates.push_back(reactivated);
  candidates.erase(std::remove_if(candidates.begin(), candidates.end(),
                                  [&](const OrderedJson& c) { return desire_rejected(excluded, c); }),
                   candidates.end());

  // 6. What the current intention still pursues.
  bool has_current_desire = false;
  OrderedJson current_desire;
  std::string current_key;
  if (current.is_object()) {
    // Once an action has been dispatched, the intention is kept even if its target leaves, since a
    // result may still be due. A command does not depend on its target being near either.
    const bool keeps = text_of(current, "tier") == "command" ||
                       target_nearby(world_context, text_of(current, "targetId")) ||
                       number_of(current, "actionAttempts") > 0 || number_of(current, "actionDispatchedAt") > 0;
    if (keeps) {
      current_key = desire_key(current);
      // A fresh candidate with the same key replaces the desire stored at commitment, so new
      // salience values take effect.
      const auto same = std::find_if(candidates.begin(), candidates.end(),
                                     [&](const OrderedJson& c) { return desire_key(c) == current_key; });
      if (same != candidates.end()) {
        current_desire = *same;
      } else {
        current_desire = object_or_empty(find_member(current, "desire"));
        current_desire["committed"] = true;
      }
      has_current_desire = true;
    }
  }

  // 7. Score and rank.
  std::vector<OrderedJson> list = candidates;
  // The current desire is added only when no candidate has its key, so it is not ranked twice.
  if (has_current_desire && std::none_of(candidates.begin(), candidates.end(), [&](const OrderedJson& c) {
        return desire_key(c) == current_key;
      })) {
    list.push_back(current_desire);
  }
  for (OrderedJson& entry : list) entry = scored(entry, has_current_desire && desire_key(entry) == current_key);
  // Equal scores keep their order: the offered desire, then the reactivated one, then the current
  // one.
  std::stable_sort(list.begin(), list.end(), [](const OrderedJson& a, const OrderedJson& b) {
    return number_of(a, "effectiveScore") > number_of(b, "effectiveScore");
  });

  // 8. A current intention nothing pursues any more is dropped.
  if (current.is_object() && !has_current_desire) current = nullptr;
  if (list.empty()) return false;
  const OrderedJson best = list.front();

  // Replaces current without saving it, so the caller must defer the old intention first. The
  // order at the end matters as well: dispatch checks both the new current intention and the
  // "committed" event.
  const auto commit = [&](const OrderedJson& chosen) {
    const std::string key = desire_key(chosen);
    OrderedJson remaining = OrderedJson::array();
    for (const OrderedJson& entry : deferred) {
      // Removes waiting entries for the chosen key, so the same desire is not both current and
      // deferred.
      if (desire_key(entry) != key) remaining.push_back(entry);
    }
    deferred = std::move(remaining);

    OrderedJson intention = OrderedJson::object();
    intention["id"] = "intention:" + text_of(chosen, "id") + ":" + number_text(now);
    for (const char* member : {"id", "ruleId", "action", "targetId"}) {
      const OrderedJson* value = find_member(chosen, member);
      // The desire's id is stored as desireId because "id" names the intention itself. Falsy
      // members are left out; an empty targetId is then absent, but desire_key gives the same key
      // for both forms.
      if (json_truthy(value)) intention[std::string(member) == "id" ? "desireId" : member] = *value;
    }
    const OrderedJson* policy = find_member(chosen, "completionPolicy");
    if (json_truthy(policy)) {
      intention["completionPolicy"] = *policy;
    } else {
      intention["completionPolicy"] =
          json_truthy(find_member(chosen, "allowAutonomousAction")) ? "action_result" : "manual";
    }
    intention["tier"] = detail::member_text(chosen, "tier", "idle");
    intention["state"] = "committed";
    if (const OrderedJson* reason = find_member(chosen, "reason"); json_truthy(reason)) intention["reason"] = *reason;
    // Reading a const JSON object with [] requires the member to exist; scored has set both of
    // these.
    intention["salience"] = chosen["salience"];
    intention["effectiveScore"] = chosen["effectiveScore"];
    intention["committedAt"] = now;
    intention["updatedAt"] = now;
    const double count = json_number(find_member(chosen, "reactivationCount"));
    intention["reactivationCount"] = std::isfinite(count) ? count : 0.0;
    // Zero attempts and zero stamps mark an intention as not dispatched, for the deadline check
    // and for the stale-commitment rule.
    intention["actionAttempts"] = 0;
    intention["actionDispatchedAt"] = 0;
    intention["actionDispatchDeadlineAt"] = 0;
    intention["actionLastProgressAt"] = 0;
    intention["lastDispatch"] = nullptr;
    const double cost = json_number(find_member(chosen, "preemptionCost"));
    intention["lease"] = OrderedJson{{"interruptible", true}, {"preemptionCost", std::isfinite(cost) ? cost : 0.0}};
    intention["desire"] = chosen;
    current = std::move(intention);
    events.push_back({"committed", key});
    return dispatch(&chosen);
  };

  // 10. Keep pursuing, or let a clearly stronger desire pre-empt.
  if (current.is_object() && has_current_desire) {
    const auto mine_it = std::find_if(list.begin(), list.end(),
                                      [&](const OrderedJson& c) { return desire_key(c) == current_key; });
    const OrderedJson mine = *mine_it;
    // If the best entry is the current desire itself, the difference is 0 and it is simply
    // continued. A rival has to clear the threshold as well as the margin.
    if (number_of(best, "salience") >= kActionThreshold &&
        number_of(best, "effectiveScore") - number_of(mine, "effectiveScore") > kPreemptionMargin) {
      defer(current, "preempted_by_stronger_desire", world_context);
      return commit(best);
    }
    continue_current(mine);
    // Succeeds only if the time-out step armed a retry for this key in this decision. Otherwise
    // the earlier dispatch is still pending and the answer is false.
    return dispatch(&mine);
  }
  // 11. Nothing current: commit when the best desire is strong enough.
  if (number_of(best, "salience") < kActionThreshold) return false;
  return commit(best);
}

namespace detail {

// A running want whose page never reported (a reload, a lost message) would hold
// its live slot for a day: past its dispatch deadline it is timed out the way
// the engine times out a pending one.
void time_out_lost_dispatches(LifeState& life) {
  const double now = life.now();
  for (LifeRecord& want : life.wants) {
    if (want.status != "running") continue;
    IntentionBook book(intention_book_json(want), now);
    if (!book.current.is_object() || !dispatch_deadline_passed(book.current, now)) continue;
    // Read beforehand, because the time-out may clear current.
    const std::string intention_id = text_of(book.current, "id");
    time_out_current(book, life.world_context);
    want.request.reset();
    want.reason = "action_result_timeout";
    if (book.current.is_object()) {
      // Below two attempts the next plan for this want sends the retry.
      want.status = "pending";
      // The book is not written back. The stored deadline is still past, so the next decision
      // finds it again and arms the retry in its own events, which are not stored.
      continue;
    }
    // defer gives no answer, so its outcome is read from the list: the intention may have been
    // refused or cut by the limit.
    const bool deferred = std::any_of(book.deferred.begin(), book.deferred.end(), [&](const OrderedJson& entry) {
      return text_of(entry, "id") == intention_id;
    });
    want.status = deferred ? "pending" : "abandoned";
    want.retry_at = deferred ? number_of(book.deferred[0], "reactivateAfterAt") : 0.0;
    want.engine = book.to_json();
  }
}

}  // namespace detail

// Wants are expired first so that a stale one cannot be matched. The book is a working copy: if
// the decision does not dispatch, it is discarded and the matched want keeps its stored engine,
// status and attempts.
bool LifeState::run_autonomous_rule(std::string_view request_id, const OrderedJson& plan, bool act_now) {
  expire_wants();
  if (!json_truthy(&plan)) return false;
  const OrderedJson* steps = find_member(plan, "steps");
  if (steps != nullptr && steps->is_array() && steps->size() > 1) return false;

  const OrderedJson* target_value = find_member(plan, "target");
  const bool has_target = json_truthy(target_value);
  if (has_target) {
    const OrderedJson& objects = object_or_empty(find_member(world_context, "objects"));
    const OrderedJson& nearby = array_or_empty(find_member(objects, "nearby"));
    const bool known = std::any_of(nearby.begin(), nearby.end(), [&](const OrderedJson& entry) {
      const OrderedJson* id = find_member(entry, "id");
      // This is JSON equality, so a number 1 in the plan does not match an id stored as the text
      // "1".
      return id != nullptr && *id == *target_value;
    });
    if (!known) return false;
  }
  const std::string code = json_text_utf8(find_member(plan, "code"));
  const std::string target = has_target ? json_text_utf8(target_value) : std::string("-");

  const double at = now();
  LifeRecord* want = nullptr;
  for (LifeRecord* candidate : active_wants()) {
    // Acting now waives the want's own retry time but not its readiness, its status or the match
    // of code and target. The first match is taken.
    if (candidate->status == "pending" && candidate->ready != 0 && (act_now || !(candidate->retry_at > at)) &&
        candidate->code == code && candidate->target == target) {
      want = candidate;
      break;
    }
  }
  if (want == nullptr) return false;

  IntentionBook book(intention_book_json(*want), at);
  if (act_now) {
    // The deferred entries have their own waiting time, which must be lifted as well; otherwise
    // the decision would still hold the desire back.
    for (OrderedJson& entry : book.deferred) entry["reactivateAfterAt"] = at;
  }
  // A want marks "no target" with "-", while the book expects empty text. Passed on as it is, "-"
  // would be looked up among the nearby objects.
  const std::string target_id = want->target == "-" ? std::string() : want->target;
  OrderedJson desire = OrderedJson::object();
  desire["id"] = want->id;
  desire["ruleId"] = want->id;
  desire["action"] = want->code;
  desire["targetId"] = target_id;
  desire["salience"] = kAutonomousSalience;
  desire["tier"] = "autonomous";
  desire["allowAutonomousAction"] = true;
  // Without this boolean, desire_rejected would remove the desire from the candidates.
  desire["validation"] = OrderedJson{{"ok", true}, {"arguments", {{"targetId", target_id}}}};
  if (!book.decide(world_context, desire)) return false;

  want->status = "running";
  want->request = detail::lenient_utf8(request_id);
  // Stops at the largest 32-bit value, since signed overflow is undefined.
  if (want->attempts < std::numeric_limits<std::int32_t>::max()) ++want->attempts;
  want->engine = book.to_json();
  return true;
}

}  // namespace quorin::life
