// What became of a dispatched command: the last command completed, a recent
// line and a world memory, the batch moved on, and inspections, sniffs and
// failures turned into the runtime's own game events.
#include "game/runtime/companion_runtime.h"

#include <cmath>
#include <cstdint>

#include "text/text_convert.h"

namespace quorin::game {

namespace {

std::string string_of(const nlohmann::json& value, const char* key) {
  auto it = value.find(key);
  return it != value.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

// The limit counts bytes, not characters. With "né" (6E C3 A9) and a limit of 2, the byte at 2 is
// a continuation, so the cut moves back to 1 and leaves "n" rather than half a character.
std::string utf8_prefix(std::string_view text, std::size_t limit) {
  if (text.size() <= limit) return std::string(text);
  std::size_t cut = limit;
  // Step back over continuation bytes so the cut falls on a character boundary.
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  return std::string(text.substr(0, cut));
}

// The short form kept for the recent line and memory instead of the full wording. The name is cut
// to 40 bytes and the summary to 150, and the last sentence tells the reader that the full text
// needs another inspection.
std::string readable_summary(const std::string& name, const std::string& summary, bool has_text) {
  const std::string label = name.empty() ? std::string("the writing") : utf8_prefix(name, 40);
  if (!has_text) return "Could not read " + label + ".";
  std::string out = "Read " + label + ". ";
  if (!summary.empty()) out += "Summary: " + utf8_prefix(summary, 150) + ". ";
  out += "Inspect again for full wording; summary only.";
  return out;
}

// Joins the sniff text with what was read or found inside. Other kinds give the sniff alone, and
// an empty return tells action_result that there is nothing to say.
std::string observation_speech(const std::string& kind, const std::string& sniff, const std::string& content,
                               bool empty, bool unreadable, std::uint32_t variant) {
  std::string text = sniff;
  if (kind == "readable") {
    if (!text.empty()) text += " ";
    text += unreadable || content.empty() ? std::string("I cannot make out the writing.") : "The writing says: " + content;
  } else if (kind == "corpse" || kind == "container") {
    std::string said;
    // The order decides conflicts: unreadable wins over empty, and empty wins over any content
    // that was supplied.
    if (unreadable) {
      said = "I cannot make out the contents.";
    } else if (empty) {
      said = "There is nothing inside.";
    } else if (content.empty()) {
      said = "I cannot make out the contents.";
    } else {
      // The prefix "Inside: " is eight characters long, so "Inside: a key" becomes "Inside, a key"
      // and then gains its full stop.
      said = content.rfind("Inside: ", 0) == 0 ? "Inside, " + content.substr(8) : content;
      said += ".";
    }
    if (!text.empty()) text += " ";
    text += said;
  }
  if (text.empty()) return text;
  static const char* const leads[] = {"All right. ", "Here is what I found. ", "My nose has an answer. "};
  return leads[variant % 3] + text;
}

// Accepts a result only for the command now waiting. The dispatch id, action id and target must
// all match; a stale or foreign result is dropped without touching the batch.
void CompanionRuntime::action_result(const ordered_json& result, double now) {
  advance_clock(now);
  if (!dispatch || dispatch->next >= dispatch->commands.size() || !result.is_object()) return;
  const json command = dispatch->commands[dispatch->next];
  const std::string id = string_of(command, "id");
  const std::string target = string_of(command, "targetId");
  if (member_string(result, "dispatchId", "") != dispatch->dispatch_id || !result.contains("dispatchId") ||
      !result["dispatchId"].is_string() || member_string(result, "actionId", "") != id ||
      member_string(result, "targetId", "") != target) {
    return;
  }
  // Progress reports end here, so the batch keeps waiting for the final result.
  if (!member_bool(result, "terminal")) return;
  const bool succeeded = member_bool(result, "succeeded");
  if (last_command && string_of(*last_command, "dispatchId") == member_string(result, "dispatchId", "")) {
    (*last_command)["succeeded"] = succeeded;
    (*last_command)["terminal"] = true;
    (*last_command)["at"] = now;
  }
  const ordered_json* inspection = member_object(&result, "inspection");
  // Both helpers cope with a missing inspection, giving "" or false, so the code below needn't
  // test for it each time.
  auto field = [&](const char* key) { return inspection ? member_string(*inspection, key, "") : std::string(); };
  auto flag = [&](const char* key) { return inspection && member_bool(*inspection, key); };
  std::string detail;
  if (inspection) {
    // The first non-empty text wins: contents, then description, then the raw text.
    detail = field("contentsSummary");
    if (detail.empty()) detail = field("description");
    if (detail.empty()) detail = field("text");
  }
  std::string read_text;
  if (game_id == "quorin_web" && succeeded && inspection && field("kind") == "readable") {
    read_text = readable_summary(field("name"), field("summary"), !flag("unreadableContents") && !field("text").empty());
  }
  std::string shown = !read_text.empty() ? read_text : detail;
  if (shown.empty()) {
    // With nothing inspected, the search or inventory data is shown as JSON. Only this dumped form
    // is cut, to 320 bytes, so it may end in the middle of a value.
    if (auto search = result.find("search"); search != result.end()) {
      shown = search->dump();
    } else if (auto inventory = result.find("inventory"); inventory != result.end()) {
      shown = inventory->dump();
    } else {
      shown = "\"\"";
    }
    shown = utf8_prefix(shown, 320);
  }
  const std::string full_text = member_string(result, "text", "");
  // Left empty when a reading summary exists, so the result's own text doesn't join the summary in
  // the recent line and memory.
  const std::string result_text = read_text.empty() ? utf8_prefix(full_text, 220) : std::string();
  world.push_recent(utf8_to_utf16(id + " " + member_string(result, "status", "") + ": " + result_text + " " + shown));

  if (succeeded) {
    if (!target.empty()) world.note_referent("acted", target);
    CachedMemoryStore& memory = deps.conversation->memory_store();
    // Must come before dispatch_actions, which may give the batch a new dispatch id or clear it.
    memory.remember_world(utf8_to_utf16(id + ": " + result_text + " " + shown), utf8_to_utf16(dispatch->dispatch_id));
    deps.conversation->persist_memory();
    // Holds the turn alive, because dispatch_actions can reset the batch while the entity lookup
    // below still needs its snapshot.
    const std::shared_ptr<Turn> kept = dispatch->turn;
    // Moving on first lets the next command start before the game event for this one is raised.
    ++dispatch->next;
    dispatch_actions(now);
    if ((id == "dog_investigate" || id == "dog_sniff") && game_id == "quorin_web") {
      const ordered_json* entity = nullptr;
      if (kept && kept->snapshot) {
        for (const Snapshot::EntityRef& ref : kept->snapshot->entities) {
          if (member_string(ref.entity, "id", "") == target && ref.entity.contains("id")) {
            entity = &ref.entity;
            break;
          }
        }
      }
      std::string kind = field("kind");
      if (kind.empty() && entity) kind = member_string(*entity, "kind", "");
      std::string sniff;
      std::string content;
      bool empty = false;
      bool unreadable = false;
      if (inspection) {
        sniff = field("sniff");
        content = kind == "readable" ? field("text") : field("contentsSummary");
        empty = flag("empty");
        unreadable = flag("unreadableContents");
      }
      double scaled = draw() * 3;
      if (!(scaled >= 0)) scaled = 0;
      if (scaled > 4294967295.0) scaled = 4294967295.0;
      const auto variant = static_cast<std::uint32_t>(scaled);
      const std::string speech = observation_speech(kind, sniff, content, empty, unreadable, variant);
      ordered_json event = ordered_json::object();
      event["type"] = "action_observation";
      if (!speech.empty()) {
        // For a readable the two differ: the event text carries the short summary while the speech
        // carries the full wording.
        event["text"] = !read_text.empty() ? read_text : speech;
        event["speech"] = speech;
      } else {
        std::string name = field("name");
        if (name.empty()) name = entity ? member_string(*entity, "name", "") : std::string("the target");
        // Nothing was found to say, so the event asks for an impression and states plainly that no
        // discovery was made.
        event["text"] = "Sniff completed: " + name +
                        ". No authored scent or hidden contents were discovered. Give a brief impression in your "
                        "own voice using only known object details; do not invent discoveries. " +
                        detail;
      }
      game_event(event, now);
    } else if (!dispatch && !detail.empty() && (id == "dog_investigate" || id == "dog_observe" || id == "dog_sniff")) {
      // Raised only once the batch is over, so a remark doesn't come between two commands. In the
      // dog game investigate and sniff took the branch above, which leaves dog_observe.
      const std::string name = !field("name").empty() ? field("name") : target;
      ordered_json event = ordered_json::object();
      event["type"] = "action_observation";
      event["text"] = "Inspection of " + name + ": " + detail;
      game_event(event, now);
    }
    return;
  }
  // A failure drops the rest of the batch as well. The text id is copied first because the
  // ownership checks below need it after the reset.
  const std::string text_id = dispatch->text_id;
  dispatch.reset();
  if (game_id == "quorin_web") {
    // Speech is cut off only if it belongs to the failed command. An unset command_text_id never
    // equals the wrapped id, so unrelated replies go on.
    const bool announced_reply = active && active->command_text_id == std::optional<std::string>(text_id);
    const bool announced_line = speaking && line && line->command_text_id == std::optional<std::string>(text_id);
    if (announced_reply || announced_line) cancel_assistant("action failed", now);
  }
  // Raised after the cancellation above, so that step can't hit a reply which this event starts.
  ordered_json event = ordered_json::object();
  event["type"] = "action_failed";
  event["text"] = !full_text.empty() ? full_text : std::string("The action failed.");
  game_event(event, now);
}

}  // namespace quorin::game
