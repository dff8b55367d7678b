// Intake of the jar page's report of an action: its status is sorted into one
// of five classes, matched against the book's current intention, and the
// intention keeps running, is satisfied, or ends failed or cancelled, with a
// deferred copy when the failure names a cause that may pass.
#include "life/entity_keys.h"
#include "life/intention_book.h"
#include "life/life_json.h"
#include "life/life_state.h"
#include "text/json_access.h"
#include "text/json_values.h"
#include "text/text_convert.h"
#include "text/text_rule.h"

#include <algorithm>
#include <cmath>
#include <initializer_list>

namespace quorin::life {

namespace {

// How deep the copy of a result kept with a failed intention may nest.
constexpr int kStoredResultLevels = 8;

// The page_dispatch_id pattern is anchored at both ends: lower-case words, an optional "native-",
// then one or two numbers. An id with anything more around that shape is not taken for a page id,
// and goes on to be compared with the book's own.
struct IntakeRules {
  TextRule page_dispatch_id{u"^[a-z0-9_]+-(?:native-)?\\d+(?:-\\d+)?\\z", true, false};
  TextRule timed_out{u"\\b(?:timed out|timeout)\\b", false, false};
  TextRule unreachable{u"\\b(?:path (?:not found|blocked|failed)|blocked path|target (?:temporarily )?unreachable|"
                       u"temporarily (?:blocked|unreachable)|no route|navmesh|can'?t reach|cannot reach|"
                       u"out of range|too far)\\b",
                       false, false};
};

// The patterns are built on the first call and shared by later ones, so a report does not pay for
// compiling them again.
const IntakeRules& rules() {
  static const IntakeRules instance;
  return instance;
}

bool one_of(std::string_view word, std::initializer_list<std::string_view> words) {
  return std::find(words.begin(), words.end(), word) != words.end();
}

// The first of the members that is present, or null.
const OrderedJson* first_present(const OrderedJson& record, std::initializer_list<std::string_view> keys) {
  for (const std::string_view key : keys) {
    const OrderedJson* value = find_member(record, key);
    // A member that is there but not truthy is passed over and the next key is tried, so the order
    // of the keys is an order of precedence.
    if (json_truthy(value)) return value;
  }
  return nullptr;
}

std::string text_of(const OrderedJson* value) { return json_text_or(value, ""); }

// Only a real JSON boolean counts. A text "true" or a number 1 gives nullopt, so a caller's tests
// against true and against false both fail and the flag has no say.
std::optional<bool> boolean_member(const OrderedJson& record, std::string_view key) {
  const OrderedJson* value = find_member(record, key);
  if (value == nullptr || !value->is_boolean()) return std::nullopt;
  return value->get<bool>();
}

// The order of the tests decides. A word for started, progress, cancelled or failed wins over the
// flags, but a success word is read only after succeeded=false and the error texts. So "completed"
// with an error text is failed, while "running" with succeeded=false stays in_progress. An unknown
// word without flags counts as progress, and a report with neither word nor flags counts as
// failed.
std::string status_class(const std::string& word, const OrderedJson& result) {
  const std::optional<bool> terminal = boolean_member(result, "terminal");
  const std::optional<bool> succeeded = boolean_member(result, "succeeded");
  std::string out;
  if (one_of(word, {"started", "accepted", "ack", "acknowledged", "received", "submitted", "queued", "enqueued",
                    "scheduled"})) {
    out = "started";
  } else if (one_of(word, {"in_progress", "progress", "running", "executing", "pending", "waiting", "moving"})) {
    out = "in_progress";
  } else if (one_of(word, {"cancelled", "canceled", "aborted", "abort"})) {
    out = "cancelled";
  } else if (one_of(word, {"failed", "failure", "error", "timeout", "timed_out", "bridge_timeout",
                           "action_result_timeout", "rejected", "reject", "refused", "denied", "no_op", "noop"})) {
    out = "failed";
  } else if (succeeded == false) {
    out = "failed";
  } else if (!text_of(first_present(result, {"error", "errorText", "errorMessage"})).empty()) {
    out = "failed";
  } else if (one_of(word, {"succeeded", "satisfied", "success", "complete", "completed", "done", "ok", "arrived"}) ||
             terminal == true || succeeded == true) {
    out = "succeeded";
  } else if (terminal == false || !word.empty()) {
    out = "in_progress";
  } else {
    out = "failed";
  }
  // A report that calls itself not terminal cannot finish the intention: "done" with
  // terminal=false becomes in_progress. Failed and cancelled are left as they are.
  if (terminal == false && (out == "started" || out == "succeeded")) out = "in_progress";
  return out;
}

// Evidence is tried from the strongest to the weakest: intention id, dispatch id, sequence number,
// then action and target. The first pair of dispatch ids or sequence numbers known on both sides
// settles the question either way.
bool concerns(const OrderedJson& intention, const OrderedJson& result, const OrderedJson& runtime,
              const OrderedJson& arguments) {
  const auto own_or_runtime = [&](std::string_view key) {
    const OrderedJson* own = find_member(result, key);
    return text_of(json_truthy(own) ? own : find_member(runtime, key));
  };
  const std::string intention_id = own_or_runtime("intentionId");
  // The intention id can only rule a report out. An equal id is not enough, because the report may
  // belong to an earlier dispatch of the same intention, so the checks go on.
  if (!intention_id.empty() && intention_id != text_of(find_member(intention, "id"))) return false;

  std::string dispatch_id = own_or_runtime("dispatchId");
  // The page's own action ids ("move-12", "bark-native-3-1") are no identity of this book.
  if (rules().page_dispatch_id.test(utf8_to_utf16(dispatch_id))) dispatch_id.clear();
  const std::string expected_dispatch = last_dispatch_id(intention);
  if (!dispatch_id.empty() && !expected_dispatch.empty()) return dispatch_id == expected_dispatch;

  const OrderedJson* seq_member = find_member(result, "seq");
  // Presence, not truthiness, picks the source here: a seq of 0 in the result hides the runtime's
  // seq, and the test below then finds no usable number.
  const double seq = json_number(seq_member != nullptr ? seq_member : find_member(runtime, "seq"));
  const double expected_seq = json_number(find_member(object_or_empty(find_member(intention, "lastDispatch")), "seq"));
  // Both numbers must be finite and above 0 to count. Then 4 against 5 refuses the report even if
  // action and target agree.
  if (std::isfinite(seq) && seq > 0 && std::isfinite(expected_seq) && expected_seq > 0) return seq == expected_seq;

  const std::string action = text_of(first_present(result, {"actionId", "id"}));
  // Without usable ids or numbers the action name must be given and equal. Two empty names do not
  // match.
  if (action.empty() || action != text_of(find_member(intention, "action"))) return false;

  const OrderedJson* target = first_present(result, {"targetEntityId", "targetId"});
  if (target == nullptr) target = first_present(arguments, {"targetEntityId", "targetId"});
  const OrderedJson* own_target = first_present(intention, {"targetEntityId", "targetId"});
  const std::string result_target = text_of(target);
  const std::string intention_target = text_of(own_target);
  // A target unknown on either side is no contradiction, so the equal action name is enough.
  if (result_target.empty() || intention_target.empty()) return true;
  const OrderedJson a = result_target;
  const OrderedJson b = intention_target;
  return same_entity(a, b);
}

// Returns the cause the deferred copy waits for, or empty text when the failure is final. The
// reason code is asked before the status word, and the message last: word "timeout" with reason
// "path_blocked" gives "target_visible".
std::string deferral_reason(const std::string& word, const OrderedJson& result, const std::string& message) {
  // The resume flag must be tested before the general rule for cancellations below, which would
  // return empty text. "abort" and "aborted" are not covered by the flag and stay final.
  if (boolean_member(result, "resumeWhenAvailable") == true && one_of(word, {"canceled", "cancelled"})) {
    return "player_command_conflict";
  }
  if (one_of(word, {"abort", "aborted", "canceled", "cancelled"})) return "";
  const std::string code = lowercase_utf8(text_of(first_present(result, {"reason", "failureReason"})));
  if (one_of(code, {"timeout", "timed_out", "bridge_timeout", "action_result_timeout"})) return "action_result_timeout";
  if (one_of(code, {"observed", "crime_risk", "detection_risk", "guard_intervened"})) return "crime_risk";
  if (one_of(code, {"path_blocked", "path_not_found", "temporary_block", "target_unreachable",
                    "target_temporarily_unreachable"})) {
    return "target_visible";
  }
  if (one_of(word, {"timeout", "timed_out", "bridge_timeout", "action_result_timeout"})) return "action_result_timeout";
  const std::u16string wide = utf8_to_utf16(message);
  // The timeout wording is tried first, so a message with both "path blocked" and "timed out" is
  // deferred as a timeout.
  if (rules().timed_out.test(wide)) return "action_result_timeout";
  if (rules().unreachable.test(wide)) return "target_visible";
  return "";
}

}  // namespace

// Returns "unmatched", "in_progress", "satisfied", "deferred" or "failed". A cancellation has no
// return word of its own: it shows in the state of the ended record, and the caller gets "failed"
// or "deferred". Nothing in the book changes before the report is matched.
std::string IntentionBook::apply_result(const OrderedJson& result, const OrderedJson& world_context) {
  const std::string word = lowercase_utf8(text_of(first_present(result, {"status", "state", "phase"})));
  const std::string kind = status_class(word, result);
  if (!current.is_object()) return "unmatched";

  const OrderedJson* arguments_member = find_member(result, "arguments");
  const OrderedJson& arguments = object_or_empty(arguments_member);
  const OrderedJson* runtime = first_present(result, {"runtime", "dispatch"});
  if (runtime == nullptr && arguments_member != nullptr && arguments_member->is_object()) {
    runtime = find_member(arguments, "_runtime");
  }
  if (!concerns(current, result, object_or_empty(runtime), arguments)) return "unmatched";

  if (kind == "started" || kind == "in_progress") {
    const OrderedJson* wait_member = first_present(result, {"leaseMs", "timeoutMs"});
    if (wait_member == nullptr) wait_member = find_member(result, "progressTimeoutMs");
    double wait = json_number(wait_member);
    // An absent, zero, negative or non-finite wait falls back to the default, so the deadline lies
    // after now. Each progress report sets it afresh: leaseMs 5000 gives now + 5000.
    if (!std::isfinite(wait) || !(wait > 0)) wait = kDispatchTimeoutMs;
    current["state"] = "executing";
    current["actionLastProgressAt"] = now;
    current["actionDispatchDeadlineAt"] = now + wait;
    current["lastActionStatus"] = kind;
    current["updatedAt"] = now;
    return "in_progress";
  }

  // The intention leaves the current slot before the outcome is handled, so the slot is already
  // empty when defer runs. On success the moved record is simply dropped.
  OrderedJson ended = std::move(current);
  current = nullptr;
  if (kind == "succeeded") return "satisfied";

  ended["state"] = kind == "cancelled" ? "cancelled" : "failed";
  ended["failedAt"] = now;
  std::string reason = text_of(first_present(result, {"reason", "failureReason"}));
  if (reason.empty()) reason = kind == "cancelled" ? "action_cancelled" : "action_failed";
  ended["failureReason"] = reason;
  // Results are flat records; a page's deeply nested value is not kept.
  ended["result"] = detail::bounded_json(result, kStoredResultLevels);

  const std::string message = lowercase_utf8(text_of(find_member(result, "message")));
  // This must come before deferral_reason, whose timeout pattern would match "timed out" in the
  // same message and defer the intention.
  if (message.find("native action timed out before completion") != std::string::npos) return "failed";
  const std::string because = deferral_reason(word, result, message);
  if (because.empty()) return "failed";
  // The id is read before ended is moved into defer, since it is needed for the search afterwards.
  const std::string id = text_of(find_member(ended, "id"));
  defer(std::move(ended), because, world_context);
  // defer reports nothing back here, so the list itself is searched. "deferred" is returned only
  // when an entry with this id is really in it.
  const bool kept = std::any_of(deferred.begin(), deferred.end(),
                                [&](const OrderedJson& entry) { return text_of(find_member(entry, "id")) == id; });
  return kept ? "deferred" : "failed";
}

}  // namespace quorin::life
