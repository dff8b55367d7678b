// The jar page's action and routine results: each counts once, closes the want
// it served through the want's intention book, and a completed one records what
// was sensed, readies meal wants and may teach a ritual.
#include "life/intention_book.h"
#include "life/jar_tables.h"
#include "life/life_json.h"
#include "life/life_state.h"
#include "text/json_access.h"
#include "text/json_values.h"
#include "text/text_convert.h"

#include <cmath>

namespace quorin::life {

namespace {

// A count of UTF-16 units, not bytes, so the reason is converted to UTF-16 before it is cut to
// this length.
constexpr std::size_t kReasonUnits = 160;
constexpr std::size_t kRoutineIdUnits = 100;
constexpr double kLargestExactWhole = 9007199254740991.0;  // 2^53 - 1

// Chooses the sense by which a step meets its target. Code "I" is the one whose answer depends on
// the target: smell if the jar tables hold a smell text for it, sight otherwise. An empty return
// means that the step leaves no encounter.
std::string sense_of(std::string_view code, std::string_view target) {
  if (code == "L") return "sight";
  if (code == "I") return jar_sense_text(target, "smell") ? "smell" : "sight";
  if (std::string_view("ER").find(code) != std::string_view::npos) return "taste";
  if (std::string_view("FPYZS").find(code) != std::string_view::npos) return "touch";
  return "";
}

}  // namespace

void LifeState::apply_action_result(const OrderedJson& raw_result, const std::optional<Observation>& cue) {
  // Page text may carry broken byte sequences; what is kept must stay savable.
  const OrderedJson result = detail::lenient_json(raw_result);
  const OrderedJson* request_value = find_member(result, "requestId");
  if (!json_truthy(request_value)) return;
  const std::string status = json_text_utf8(find_member(result, "status"));
  if (status != "failed" && status != "rejected" && status != "completed" && status != "cancelled") return;
  const std::string request = json_text_utf8(request_value);
  // Asked after the id and status checks, so a report with an unknown status returns without
  // touching the evidence. A false answer ends the call before a want, an encounter or a ritual is
  // touched.
  if (!note_evidence("result:" + request)) return;

  const OrderedJson* reason_value = find_member(result, "reason");
  for (LifeRecord& want : wants) {
    // Only a running want that still holds this request id is closed, and the break below stops at
    // the first match.
    if (want.status != "running" || !want.request || *want.request != request) continue;
    // The book is a working copy built from the want. What apply_result changes in it lasts only
    // because to_json is written back to want.engine at the end of this block.
    IntentionBook book(intention_book_json(want), now());
    OrderedJson intake = OrderedJson::object();
    if (const OrderedJson* code = find_member(result, "code")) intake["actionId"] = *code;
    const OrderedJson* target = find_member(result, "target");
    intake["targetId"] = json_truthy(target) ? *target : OrderedJson("");
    if (book.current.is_object()) {
      const OrderedJson* dispatch = find_member(book.current, "lastDispatch");
      // The dispatch id comes from the book's own last dispatch, not from the page's result.
      if (dispatch != nullptr && dispatch->is_object()) {
        if (const OrderedJson* id = find_member(*dispatch, "dispatchId")) intake["dispatchId"] = *id;
      }
    }
    intake["status"] = status;
    if (reason_value != nullptr) {
      intake["reason"] = *reason_value;
      intake["message"] = *reason_value;
    }
    intake["resumeWhenAvailable"] = reason_value != nullptr && reason_value->is_string() &&
                                    reason_value->get_ref<const std::string&>() == "jar suspended";

    const std::string outcome = book.apply_result(intake, world_context);
    // The book's outcome decides first, and the page's status only separates the last case: a
    // "failed" result that the book defers goes back to "pending", while one neither deferred nor
    // satisfied becomes "abandoned".
    if (outcome == "deferred") {
      want.status = "pending";
    } else if (outcome == "satisfied") {
      want.status = "completed";
    } else {
      want.status = status == "cancelled" ? "cancelled" : "abandoned";
    }
    // With the request cleared, this want no longer matches a result that carries the old id.
    want.request.reset();
    want.retry_at = 0;
    if (book.deferred.is_array() && !book.deferred.empty()) {
      // Only the first deferred entry sets the retry time. A missing or non-finite time leaves the
      // 0 set above.
      const double after = json_number(find_member(book.deferred[0], "reactivateAfterAt"));
      if (std::isfinite(after)) want.retry_at = after;
    }
    const std::string reason = json_truthy(reason_value) ? json_text_utf8(reason_value) : status;
    want.reason = utf16_to_utf8(detail::cut_utf16_units(utf8_to_utf16(reason), kReasonUnits, false));
    want.engine = book.to_json();
    break;
  }

  // Reached even when no want matched, so routines that no want asked for are still learned from.
  if (status == "completed") {
    const OrderedJson* steps = find_member(result, "steps");
    std::vector<const OrderedJson*> walked;
    if (steps != nullptr && steps->is_array() && !steps->empty()) {
      for (const OrderedJson& step : *steps) walked.push_back(&step);
    } else {
      walked.push_back(&result);
    }
    // The knowledge is rebuilt once for all steps: it depends only on the final encounters.
    bool sensed = false;
    for (const OrderedJson* step : walked) {
      const OrderedJson* code_value = find_member(*step, "code");
      // A step without a code is skipped here but still counts in the walked.size() given to
      // learn_ritual.
      if (code_value == nullptr || code_value->is_null()) continue;
      const std::string code = json_text_utf8(code_value);
      const std::string target = json_text_utf8(find_member(*step, "target"));
      const std::string sense = sense_of(code, target);
      // The call stands left of the || on purpose: reversed, short-circuiting would skip
      // note_encounter for every step after the first one that reported a change.
      if (!sense.empty()) sensed = detail::note_encounter(*this, target, sense, request) || sensed;
      if (code == "E") {
        const double at = now();
        for (LifeRecord& want : wants) {
          if (want.status == "pending" && want.trigger == "meal" && want.expires > at) want.ready = 1;
        }
      }
    }
    if (sensed) rebuild_knowledge();
    learn_ritual(result, cue, static_cast<int>(walked.size()));
  }
  // Runs after the matching want has been settled, and for all four accepted statuses, not just
  // "completed".
  expire_wants();
}

// Rewrites a completed routine message as a one-step action result and sends it down the same
// path. An id "r7" becomes request "routine:r7", which is then noted as "result:routine:r7", so a
// routine cannot collide with an action whose id is plain "r7".
void LifeState::routine_result(const OrderedJson& message) {
  if (json_text_or(find_member(message, "status"), "") != "completed") return;
  const OrderedJson* id = find_member(message, "id");
  if (id == nullptr || !id->is_string()) return;
  const std::u16string wide_id = utf8_to_utf16(id->get_ref<const std::string&>());
  if (wide_id.empty() || wide_id.size() > kRoutineIdUnits) return;
  const JarRoutine* routine = find_jar_routine(json_text_utf8(find_member(message, "name")));
  if (routine == nullptr) return;
  if (routine->name == "meal") {
    const OrderedJson* pieces = find_member(message, "piecesEaten");
    if (pieces == nullptr || !pieces->is_number()) return;
    const double count = json_number(pieces);
    // Only a meal needs a count, and it must be a positive whole number that a double holds
    // exactly: 3 passes, while 0, -1, 2.5 and NaN drop the whole message.
    if (!std::isfinite(count) || std::trunc(count) != count || std::fabs(count) > kLargestExactWhole || !(count > 0)) {
      return;
    }
  }
  OrderedJson result = OrderedJson::object();
  result["requestId"] = "routine:" + utf16_to_utf8(wide_id);
  result["code"] = routine->letter;
  result["target"] = routine->object;
  result["status"] = "completed";
  apply_action_result(result, std::nullopt);
}

}  // namespace quorin::life
