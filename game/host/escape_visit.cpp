// The office escape visit: the trip starts on the office runtime's first world
// state and its return summary says how the escape ended.
#include "game/host/escape_visit.h"

#include <cmath>
#include <string>
#include <utility>
#include <vector>

#include "game/host/handoff.h"
#include "life/game_texts.h"
#include "memory/cached_memory_store.h"
#include "text/builtin_texts.h"
#include "text/text_convert.h"

namespace quorin::game {
namespace {

using ordered_json = nlohmann::ordered_json;

constexpr std::size_t kTurnUnits = 600;

// Null, false, 0, NaN and the empty string count as no value, while an empty object or array
// counts as one, as in JavaScript.
bool truthy(const ordered_json& value) {
  if (value.is_boolean()) return value.get<bool>();
  if (value.is_number()) {
    const double number = value.get<double>();
    return number != 0 && !std::isnan(number);
  }
  if (value.is_string()) return !value.get_ref<const std::string&>().empty();
  return value.is_object() || value.is_array();
}

// floor(random × n), at most the last index.
std::size_t pick(double random, std::size_t n) {
  // With 3 lines, a draw of 0.5 gives floor(1.5) = 1. The list must hold at least one line.
  const double index = std::floor(random * static_cast<double>(n));
  // Written as a negation so that NaN, which fails every comparison, also lands on index 0.
  if (!(index >= 0)) return 0;
  return index >= static_cast<double>(n) ? n - 1 : static_cast<std::size_t>(index);
}

}  // namespace

// Takes a snapshot of the shared turns as they stand at construction, so turns added during the
// game do not enter it. Each copy has a "text" string, empty when the turn had none, and a "role"
// only when the turn had one.
EscapeVisit::EscapeVisit(CachedMemoryStore& store, Deps deps) : TarnwickVisit(store, std::move(deps)) {
  for (const ordered_json& turn : shared_turns) {
    ordered_json copy = ordered_json::object();
    if (turn.is_object()) {
      if (const auto role = turn.find("role"); role != turn.end()) copy["role"] = *role;
    }
    const auto text = turn.is_object() ? turn.find("text") : turn.end();
    copy["text"] = text != turn.end() && text->is_string() ? cut_to_units(text->get_ref<const std::string&>(), kTurnUnits)
                                                           : std::string();
    before_game_dialogue.push_back(std::move(copy));
  }
}

std::string EscapeVisit::arrival_note() const { return {}; }

// Never hands back a departure. The first call marks the trip as begun, reads that state and
// stores one memory; later calls do nothing until return_summary clears the mark.
std::optional<Departure> EscapeVisit::departure(const ordered_json& world) {
  if (!departed_at) {
    departed_at = now();
    observe(world);
    store.remember_world(utf8_to_utf16(catalog_text(80)), life::transition_memory_tag);
  }
  return std::nullopt;
}

// The result follows the latest state, while abandoned latches. After {"result": "caught",
// "abandoned": true} and then an empty office, the result is null again but abandoned stays true.
void EscapeVisit::observe(const ordered_json& world) {
  const ordered_json* office = nullptr;
  if (world.is_object()) {
    if (const auto found = world.find("office"); found != world.end()) office = &*found;
  }
  result = nullptr;
  if (office != nullptr && office->is_object()) {
    if (const auto found = office->find("result"); found != office->end() && truthy(*found)) result = *found;
  }
  // The result has to be refreshed before this return, or it would freeze once the escape was
  // abandoned.
  if (abandoned || office == nullptr) return;
  const auto flag = office->is_object() ? office->find("abandoned") : office->end();
  abandoned = office->is_object() && flag != office->end() && flag->is_boolean() && flag->get<bool>();
}

void EscapeVisit::record_event(const ordered_json&) {}

// Gives a summary once per departure: without a departure, or on a second call, there is none and
// no memory is written.
std::optional<ordered_json> EscapeVisit::return_summary(bool quiet) {
  if (!departed_at) return std::nullopt;
  // Any truthy result is kept, but only a string can select an ending; the rest fall to the "left
  // before the end" case.
  const std::string outcome = result.is_string() ? result.get<std::string>() : std::string();
  std::string sentence;
  // Abandonment outranks the result, which then only chooses between two sentences.
  if (abandoned) {
    sentence = catalog_text(outcome == "caught" ? 81 : 82);
  } else if (outcome == "escaped") {
    sentence = "The human guided him safely to the service lift.";
  } else if (outcome == "caught") {
    sentence = "Animal Control robots caught him during the game.";
  } else if (outcome == "timeout") {
    sentence = "The office went into lockdown before he escaped.";
  } else {
    sentence = "They left before the escape was finished.";
  }
  store.remember_world(utf8_to_utf16(catalog_text(83) + sentence + " He returned to his jar."),
                       life::trip_memory_tag);
  store.remember_world(utf8_to_utf16("Quorin is back in his jar after Brindlemoor with the same human. " + sentence),
                       life::transition_memory_tag);
  // Clearing the mark is what makes a repeated call return nothing.
  departed_at.reset();

  std::string instruction;
  bool sad = false;
  bool caught = false;
  // Left empty on purpose: the abandoned case has no instruction of its own, and its text is added
  // to the context below.
  if (abandoned) {
  } else if (outcome == "escaped") {
    instruction = catalog_text(84);
  } else if (outcome == "caught") {
    const std::vector<std::string>& lines = life::office_caught_lines();
    instruction = catalog_text(85) + lines[pick(draw(), lines.size())] + catalog_text(86);
    sad = caught = true;
  } else if (outcome == "timeout") {
    instruction = catalog_text(87);
    sad = true;
  } else {
    const std::vector<std::string>& lines = life::office_left_lines();
    instruction = catalog_text(88) + lines[pick(draw(), lines.size())];
  }
  // Abandoned gives angry and annoyed, caught sad but playful, timeout sad and quiet, the other
  // endings happy and playful.
  const char* mood = abandoned ? "angry" : sad ? "sad" : "happy";
  const char* style = abandoned ? "annoyed" : (sad && !caught) ? "quiet" : "playful";

  ordered_json summary = ordered_json::object();
  summary["mood"] = mood;
  // The raw result goes out here, so it may be null or something other than a string.
  summary["outcome"] = result;
  summary["prompt"] = catalog_text(89);
  summary["reason"] = abandoned ? "brindlemoor_abandoned" : "brindlemoor";
  summary["style"] = style;
  summary["quiet"] = quiet;
  summary["at"] = now();
  ordered_json dialogue = ordered_json::array();
  // These are the turns as they stand now, uncut, beside the shortened ones from before the game.
  for (const ordered_json& turn : shared_turns) dialogue.push_back(turn);
  summary["dialogue"] = std::move(dialogue);
  summary["beforeGameDialogue"] = before_game_dialogue;
  summary["context"] = "RETURN FROM BRINDLEMOOR\nBack in the jar after the office escape game. " + sentence + "\n" +
                       instruction + (abandoned ? catalog_text(90) : "") + "\n";
  return summary;
}

}  // namespace quorin::game
