// The office runtime's side of the game: the telephone call (answered, running,
// ended), the robots that make the danger grave, noises and failures kept as
// recent lines, and the replies spoken without the model: the phone answer,
// what a peek showed and the warning when a scanner reaches the companion's desk.
#include "game/office/office_runtime.h"

#include "life/game_texts.h"
#include "text/builtin_texts.h"
#include "text/text_convert.h"

namespace quorin::game {

namespace {

constexpr char16_t kCctvLine[] =
    u"CCTV evidence: Three Animal Control robots entered with capture poles. Two are approaching your workstation, "
    u"where one will scan underneath the desk; the independent searcher checks elsewhere. The threat is real.";
constexpr char16_t kPhoneLine[] = u"Quorin answered the office phone.";
constexpr char16_t kScannerWarning[] = u"Amber scanner on my desk. Where next?";

// The first `limit` units, never ending on the first half of a surrogate pair.
std::u16string first_units(std::u16string text, std::size_t limit) {
  // With a limit of 220, a text whose unit 219 is a high surrogate is cut to 219 units, so that no
  // half character is passed on.
  if (text.size() <= limit) return text;
  std::size_t cut = limit;
  if (cut > 0 && text[cut - 1] >= 0xD800 && text[cut - 1] <= 0xDBFF) --cut;
  text.resize(cut);
  return text;
}

// A missing office counts as not live, which is how world_state ends a running call when the
// office disappears from the world.
bool phase_is_live(const nlohmann::ordered_json* office) {
  return office && member_string(*office, "phase", "") == "live";
}

// Joins inspection and cell, so the same inspection moving on to another cell counts as a new
// danger and can be warned of again.
std::string warning_key(const nlohmann::ordered_json& officer) {
  return member_string(officer, "inspectionId", "") + ":" + member_string(officer, "targetCell", "");
}

// An officer about to scan the companion's own cubicle.
bool scans_our_desk(const nlohmann::ordered_json& officer, const nlohmann::ordered_json& office) {
  return officer.is_object() && member_string(officer, "stage", "") == "warning" &&
         member_string(officer, "targetCell", "") == member_string(office, "cell", "");
}

// Null for a missing office or an "officers" member that is no array. The pointer leads into the
// office object and must not outlive it.
const nlohmann::ordered_json* officers_of(const nlohmann::ordered_json* office) {
  if (!office) return nullptr;
  auto list = office->find("officers");
  return list != office->end() && list->is_array() ? &*list : nullptr;
}

}  // namespace

// start_reply takes the reply over, so the text is delivered through active, and only if a reply
// is active after the start.
void OfficeRuntime::say_reaction(const std::string& reason, std::u16string_view text, const std::string& tone,
                                 double now) {
  Active reply = runtime_reply(now);
  reply.reason = reason;
  start_reply(std::move(reply), {{"type", "assistant_start"}, {"source", "reaction"}, {"reason", reason}}, now);
  if (active) deliver_fast_reply(*active, text, reason, tone, now);
}

// The flag is set before any other work, so a repeated or nested call returns at once. It also
// keeps game_event from answering the phone again. Since on_call is not cleared here, later worlds
// that are not live come back to this method and stop at the flag.
void OfficeRuntime::end_call(const std::string& reason, double now) {
  if (call_ended) return;
  call_ended = true;
  warning_due = -1;
  belief.pending_tail.reset();
  if (visit && world.world) visit->observe(*world.world);
  idle_prefill_at = -1;
  cancel_companion_actions(reason, now);
  CompanionRuntime::drop_turn(std::nullopt, now);
  // The cached turns and their order are emptied together, so the order holds no key without a
  // turn.
  turns.clear();
  turn_order.clear();
  cancel_assistant(reason, now);
  emit({{"type", "pipeline_reset"}, {"reason", reason}});
  emit({{"type", "playback_stop"}, {"reason", reason}});
}

// The base decides whether the state is accepted. A refused one returns early and can neither
// change the belief nor end the call.
bool OfficeRuntime::world_state(const ordered_json& state, double now) {
  if (!CompanionRuntime::world_state(state, now)) return false;
  if (const ordered_json* office = member_object(&state, "office"); office && note_officers(belief, office)) {
    world.push_recent(kCctvLine);
  }
  if (on_call && !phase_is_live(member_object(world.world.get(), "office"))) end_call("telephone disconnected", now);
  return true;
}

// Arms the scanner warning but does not speak it; tick does that after the delay, once it has
// checked the danger again. The visit is updated only during a call.
void OfficeRuntime::react_to_world(double now) {
  if (on_call && visit && world.world) {
    visit->departure(*world.world);
    visit->observe(*world.world);
  }
  const ordered_json* office = member_object(world.world.get(), "office");
  if (const ordered_json* officers = officers_of(office)) {
    for (const ordered_json& officer : *officers) {
      if (!scans_our_desk(officer, *office)) continue;
      // A missing scanIn reads as 0 and so arms nothing. With the limit of 3 seconds, 3.0 still
      // arms a warning and 2.9 does not.
      if (is_live() && member_number(officer, "scanIn", 0) >= kWarningScanIn) {
        const std::string key = warning_key(officer);
        // A danger already spoken of is not armed again, and a warning still waiting is not
        // replaced by another. Armed at 1000 ms, it falls due at 1150 ms.
        if (key != last_warning_key && warning_due < 0) {
          warning_due = now + kWarningDelayMs;
          pending_warning_key = key;
        }
      }
      // Stops at the first officer scanning this desk, even when that scan was too close to warn
      // of.
      break;
    }
  }
  refresh_idle_prompt(now);
}

void OfficeRuntime::game_event(const ordered_json& event, double now) {
  advance_clock(now);
  // A session that is gone gets no reset, stop or reply from a late event.
  if (is_disconnected) return;
  const std::string type = member_string(event, "type", "");
  // Handled ahead of the world_ready test, because this event must get through while no world is
  // ready. The other events are dropped until then.
  if (type == "world_loaded") {
    CompanionRuntime::game_event(event, now);
    return;
  }
  if (!world_ready) return;
  if (type == "office_ended") {
    if (visit && world.world) visit->observe(*world.world);
    // Unlike hanging up, this needs no running call: a mission that ends before the phone is
    // answered still sets call_ended, and a late answer is then ignored.
    end_call("mission ended", now);
  } else if (type == "office_phone_hung_up") {
    if (on_call) end_call("receiver replaced", now);
  } else if (type == "office_phone_answered") {
    // A repeated answer, one after the call has ended, or one outside the live phase does nothing.
    if (!on_call && !call_ended && phase_is_live(member_object(world.world.get(), "office"))) answer_phone(now);
  } else if (type == "office_noise" || type == "action_failed") {
    auto text = event.find("text");
    if (is_live() && text != event.end() && text->is_string()) {
      world.push_recent(first_units(utf8_to_utf16(text->get<std::string>()), kNoiseUnits));
    }
  }
}

// on_call has to be set before react_to_world, which updates the visit only during a call. The
// first attempt gets a ready-made line; later ones go to the model.
void OfficeRuntime::answer_phone(double now) {
  emit({{"type", "pipeline_reset"}, {"reason", "phone answered"}});
  on_call = true;
  react_to_world(now);
  world.push_recent(kPhoneLine);
  if (attempt < 2) {
    // Without a random source the first line is used; with one, a draw below 0.5 selects it.
    const bool first = !deps.random || deps.random() < 0.5;
    say_reaction("office phone", utf8_to_utf16(first ? life::office_phone_line() : catalog_text(92)), "annoyed", now);
    return;
  }
  // A later attempt: the model answers the ringing phone as a world event.
  Utterance ring;
  ring.source = "event";
  ring.reason = "office phone";
  ring.temperature = 0.9;
  CompanionRuntime::human_message(catalog_text(41), ring, now);
}

// The peek is matched and its description copied before the base handles the result, because
// matching needs the dispatch as it stood when the result arrived. Speaking waits until
// afterwards, when it is known whether anything else is going on.
void OfficeRuntime::action_result(const ordered_json& result, double now) {
  advance_clock(now);
  std::optional<std::string> description;
  if (dispatch && dispatch->next < dispatch->commands.size() && result.is_object()) {
    const json& command = dispatch->commands[dispatch->next];
    const auto text_of = [&](const char* key) {
      auto it = command.is_object() ? command.find(key) : command.end();
      return command.is_object() && it != command.end() && it->is_string() ? it->get<std::string>() : std::string();
    };
    const std::string id = text_of("id");
    auto dispatch_id = result.find("dispatchId");
    // The result must name this dispatch, the same action and the same target, and be both
    // terminal and successful. A late result of another dispatch is therefore not spoken as a
    // peek.
    const bool peek_done = dispatch_id != result.end() && dispatch_id->is_string() &&
                           dispatch_id->get<std::string>() == dispatch->dispatch_id && id == "dog_observe" &&
                           member_string(result, "actionId", "") == id &&
                           member_string(result, "targetId", "") == text_of("targetId") &&
                           member_bool(result, "terminal") && member_bool(result, "succeeded");
    if (peek_done) {
      if (const ordered_json* inspection = member_object(&result, "inspection")) {
        std::string text = member_string(*inspection, "description", "");
        if (!text.empty()) description = std::move(text);
      }
    }
  }
  CompanionRuntime::action_result(result, now);
  // If a turn, a reply, speech or a further dispatch is under way, the description is discarded,
  // not kept for later.
  if (description && is_live() && visible && !turn && !active && !speaking && !dispatch) {
    say_reaction("office peek", first_units(utf8_to_utf16(*description), kPeekUnits), "quiet", now);
  }
}

void OfficeRuntime::tick(double now) {
  advance_clock(now);
  if (warning_due >= 0 && now >= warning_due) {
    // Cleared before the checks, so an armed warning gets one try. If the try fails,
    // last_warning_key is unchanged and a later world can arm the same danger again.
    warning_due = -1;
    const ordered_json* office = member_object(world.world.get(), "office");
    const ordered_json* officer = nullptr;
    if (const ordered_json* officers = officers_of(office)) {
      // The officer is looked up again by key, because the world may have been replaced during the
      // delay and a stored pointer would dangle.
      for (const ordered_json& entry : *officers) {
        if (entry.is_object() && warning_key(entry) == pending_warning_key) {
          officer = &entry;
          break;
        }
      }
    }
    const bool idle = is_live() && visible && app_connected && !reactions.quiet && !turn && !active && !speaking;
    // A found officer implies an office, so the order of these tests protects the dereference of
    // office. Stage, cell and scan time are tested again because they may have changed since
    // arming.
    if (idle && officer && now - last_human_at >= kWarningQuietMs && scans_our_desk(*officer, *office) &&
        member_number(*officer, "scanIn", 0) >= kWarningScanIn) {
      last_warning_key = pending_warning_key;
      say_reaction("office scanner", kScannerWarning, "quiet", now);
    }
  }
  CompanionRuntime::tick(now);
}

// Disarms the warning, so that a later tick does not find one still due.
void OfficeRuntime::disconnected(double now) {
  warning_due = -1;
  CompanionRuntime::disconnected(now);
}

}  // namespace quorin::game
