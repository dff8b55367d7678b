// The Tarnwick visit: the departure line, the arrival note, the places, danger
// and trip notes taken from world states and game events, and the return
// summary with the trip's memories.
#include "game/host/game_visit.h"

#include <cmath>
#include <map>
#include <utility>

#include "game/host/escape_visit.h"
#include "game/host/handoff.h"
#include "life/game_texts.h"
#include "memory/cached_memory_store.h"
#include "text/builtin_texts.h"
#include "text/json_values.h"
#include "text/text_convert.h"

namespace quorin::game {
namespace {

using ordered_json = nlohmann::ordered_json;

constexpr std::size_t kCleanUnits = 70;
constexpr std::size_t kPlaceUnits = 24;
constexpr std::size_t kPlaceLimit = 3;
constexpr std::size_t kNameUnits = 24;
constexpr std::size_t kKindUnits = 20;
constexpr double kSettleMs = 120000;
constexpr double kBriefMs = 20000;
constexpr double kDangerDistance = 1050;
constexpr double kLowHealth = 0.3;
constexpr std::size_t kSummaryUnits = 280;
constexpr double kHarshBelow = 0.6;

// Maps an event type to a fixed sentence. Rows may share a key, and set_note replaces by key, so
// combat_started followed by combat_victory leaves a single "fight" note holding the victory
// sentence.
struct EventRow {
  const char* type;
  const char* key;
  const char* text;
};
const EventRow kEventRows[] = {
    {"combat_started", "fight", "They fought enemies."},
    {"companion_hit", "fight", "Quorin was hurt by an enemy on the road."},
    {"companion_revived", "revived", "The human helped Quorin back onto his feet."},
    {"gate_opened", "gate", "A gate opened during their journey."},
    {"enemy_defeated", "fight", "An enemy was defeated."},
    {"combat_victory", "fight", "They witnessed a combat victory."},
};
// The first key here that has a note becomes the return reason when the trip had no betrayal and
// no danger at the end.
const char* const kHighlightOrder[] = {"revived", "gate", "puzzle_solved", "fight", "puzzle", "loot"};
// Order in which notes compete for the two detail slots of the summary. It differs from the
// highlights: with both notes present, "gate" gives the reason but the "puzzle_solved" sentence is
// tried first.
const char* const kDetailOrder[] = {"revived", "puzzle_solved", "gate", "fight", "puzzle", "loot"};

constexpr const char* kKilledText = "The human killed Quorin to open the sacrifice door.";

// Accepts null and non-object values, so lookups can be nested without checks in between: a
// missing "scene" makes the "location" lookup return null as well. The pointer refers into the
// caller's JSON.
const ordered_json* get(const ordered_json* value, const char* name) {
  if (value == nullptr || !value->is_object()) return nullptr;
  const auto found = value->find(name);
  return found == value->end() ? nullptr : &*found;
}

bool is_true(const ordered_json* value) { return value != nullptr && value->is_boolean() && value->get<bool>(); }
bool is_false(const ordered_json* value) { return value != nullptr && value->is_boolean() && !value->get<bool>(); }
bool is_string(const ordered_json* value, const char* text) {
  return value != nullptr && value->is_string() && value->get_ref<const std::string&>() == text;
}

// Null, false, zero and NaN become empty text. Line breaks and angle brackets turn into spaces one
// for one, so a value from the game cannot add lines to a prompt or memory; the cut to 70 units
// comes last.
std::string clean_text(const ordered_json* value) {
  if (value == nullptr || value->is_null() || is_false(value)) return {};
  if (value->is_number()) {
    const double number = value->get<double>();
    if (number == 0 || std::isnan(number)) return {};
  }
  std::string text = value->is_string() ? value->get<std::string>() : utf16_to_utf8(json_to_text(value));
  for (char& ch : text) {
    if (ch == '\n' || ch == '\r' || ch == '<' || ch == '>') ch = ' ';
  }
  return cut_to_units(text, kCleanUnits);
}

std::u16string u16(const std::string& text) { return utf8_to_utf16(text); }

// Accepts 3 and 3.0 but not 2.5, infinity or the string "3".
bool finite_whole(const ordered_json* value) {
  if (value == nullptr || !value->is_number()) return false;
  const double number = value->get<double>();
  return std::isfinite(number) && std::trunc(number) == number;
}

}  // namespace

void TarnwickVisit::set_note(const std::string& key, const std::string& text) {
  for (TripNote& entry : trip_notes) {
    if (entry.key == key) {
      entry.text = text;
      return;
    }
  }
  trip_notes.push_back({key, text});
}

void TarnwickVisit::drop_note(const std::string& key) {
  std::erase_if(trip_notes, [&](const TripNote& entry) { return entry.key == key; });
}

// The pointer refers into trip_notes, so use it before the next set_note or drop_note.
const std::string* TarnwickVisit::note(const std::string& key) const {
  for (const TripNote& entry : trip_notes) {
    if (entry.key == key) return &entry.text;
  }
  return nullptr;
}

// Keeps the last few distinct places. The text is cleaned, runs of whitespace collapse to one
// space, and the ends are trimmed before the 24-unit cut, so padding does not use up the length.
void TarnwickVisit::note_place(const ordered_json& value) {
  if (!value.is_string()) return;
  const std::u16string cleaned = u16(clean_text(&value));
  std::u16string collapsed;
  bool in_space = false;
  for (const char16_t unit : cleaned) {
    if (is_js_space(unit)) {
      if (!in_space) collapsed += u' ';
      in_space = true;
    } else {
      collapsed += unit;
      in_space = false;
    }
  }
  std::u16string place(trim_utf16(collapsed));
  if (place.size() > kPlaceUnits) place.resize(kPlaceUnits);
  if (place.empty()) return;
  const std::string key = utf16_to_utf8(lowercase(place));
  // departure() falls back to this name when the world gives no location, and the summary sentence
  // already contains it, so it is not listed as a place.
  if (key == "the tarnwick") return;
  for (const std::string& known : place_keys) {
    // A known place keeps its position. After A, B, C and A again, a new D still pushes out A and
    // leaves B, C, D.
    if (known == key) return;
  }
  places.push_back(utf16_to_utf8(place));
  place_keys.push_back(key);
  // Both vectors lose their front entry together, so the same index always means the same place in
  // each.
  if (places.size() > kPlaceLimit) {
    places.erase(places.begin());
    place_keys.erase(place_keys.begin());
  }
}

// The checks run from strongest to weakest: a human who has spoken during the trip beats elapsed
// time, and heard departure words beat a given answer. Only the last three cases get the heading;
// at exactly 120000 ms they still apply.
std::string TarnwickVisit::arrival_note() const {
  if (!departed_at) return {};
  if (human_spoke) return catalog_text(134);
  if (now() - *departed_at > kSettleMs) return catalog_text(68);
  std::string line;
  if (words_heard) {
    line = "The surprise is settling. The human already heard: ";
    json_quote_utf8(line, departure_words.value_or(std::string()));
  } else if (answered) {
    line = "Already answered the human. Continue that conversation.";
  } else {
    line = catalog_text(69);
  }
  return "ARRIVAL THIS VISIT\n" + line + "\n";
}

std::optional<Departure> TarnwickVisit::departure(const ordered_json& world) {
  // departed_at doubles as the guard: repeated calls do nothing until return_summary clears it.
  if (departed_at) return std::nullopt;
  departed_at = now();
  // A betrayal belongs to one trip, so flags, trophy and note are cleared together; a leftover
  // flag would make return_summary report a betrayal again.
  trophy.reset();
  betrayed = false;
  killed = false;
  drop_note("betrayal");

  location = clean_text(get(get(&world, "scene"), "location"));
  if (location.empty()) location = "The Tarnwick";
  note_place(ordered_json(location));
  store.remember_world(u16(catalog_text(70)), life::transition_memory_tag);

  // One living hostile actor within range is enough. Missing or null health counts as alive, while
  // zero or negative health does not.
  bool danger = false;
  const ordered_json* nearby = get(get(&world, "actors"), "nearby");
  if (nearby != nullptr && nearby->is_array()) {
    for (const ordered_json& actor : *nearby) {
      if (!is_string(get(&actor, "kind"), "actor")) continue;
      if (!is_true(get(&actor, "isHostile")) && !is_string(get(&actor, "relation"), "hostile")) continue;
      if (is_false(get(&actor, "isAlive"))) continue;
      const ordered_json* health = get(&actor, "health");
      if (health != nullptr && !health->is_null() && !(json_number(health) > 0)) continue;
      // Written as a negated comparison so that a NaN distance is rejected too; the health test
      // above uses the same form.
      if (!(json_number(get(&actor, "distance")) <= kDangerDistance)) continue;
      danger = true;
      break;
    }
  }

  // Danger takes precedence over a return trip, so a returning companion who lands near an enemy
  // still gets a danger line.
  const std::vector<std::string>& lines = danger      ? life::danger_arrival_lines()
                                          : returning ? life::return_trip_arrival_lines()
                                                      : life::first_trip_arrival_lines();
  // Finds the departure line remembered last time, so that the same line is not spoken twice
  // running.
  const std::u16string voice_key = u"world:" + std::u16string(life::departure_voice_tag);
  std::string previous;
  for (const MemoryRecord& record : store.records) {
    if (record.key == voice_key) {
      previous = utf16_to_utf8(record.text);
      break;
    }
  }
  std::vector<const std::string*> candidates;
  for (const std::string& text : lines) {
    // note_jar_departure_words stores the line behind a fixed lead-in, so the line is matched as
    // the end of the record rather than as the whole text.
    const bool ends = previous.size() >= text.size() && previous.compare(previous.size() - text.size(), text.size(), text) == 0;
    if (!ends) candidates.push_back(&text);
  }
  // With four candidates a draw of 0.6 gives floor(2.4), index 2.
  const double pick = std::floor(draw() * static_cast<double>(candidates.size()));
  // The front line is used when no candidate is left, as when the only line was the previous one,
  // and when the draw is NaN or reaches 1. The list itself must not be empty.
  const std::string& chosen = pick >= 0 && pick < static_cast<double>(candidates.size())
                                  ? *candidates[static_cast<std::size_t>(pick)]
                                  : lines.front();
  departure_words = chosen;
  return Departure{danger ? "jar_departure_danger" : "jar_departure", chosen, danger ? "angry" : "happy"};
}

// Danger is worked out afresh on every call, so the last world seen before the return decides
// whether the reason can be "strained". A world without a location keeps the previous one.
void TarnwickVisit::observe(const ordered_json& world) {
  if (!departed_at) return;
  const std::string seen = clean_text(get(get(&world, "scene"), "location"));
  if (!seen.empty()) location = seen;
  note_place(ordered_json(location));
  if (!world.is_object()) {
    in_danger = false;
    return;
  }
  const ordered_json* companion = get(&world, "companion");
  const ordered_json* health = get(companion, "health");
  // The companion's state is tested first and settles the matter alone: health of 0.3 or less, or
  // isAlive being false. Missing or null health says nothing.
  if ((health != nullptr && !health->is_null() && json_number(health) <= kLowHealth) ||
      is_false(get(companion, "isAlive"))) {
    in_danger = true;
    return;
  }
  const ordered_json* player_health = get(get(&world, "player"), "health");
  // Missing player health counts as full, so an incomplete world state does not raise danger.
  const double player = player_health == nullptr || player_health->is_null() ? 1.0 : json_number(player_health);
  in_danger = player <= kLowHealth;
}

// Branches that return have fully handled their event. The boss branch does not return, so
// combat_started and combat_victory also reach the table at the end and set the "fight" note.
void TarnwickVisit::record_event(const ordered_json& event) {
  if (!departed_at) return;
  const ordered_json* type_value = get(&event, "type");
  const std::string type = type_value != nullptr && type_value->is_string() ? type_value->get<std::string>() : "";

  // A strike counts only when marked sacrificial, and a death only when its source is the player.
  if ((type == "companion_struck_by_player" && is_true(get(&event, "sacrificial"))) ||
      (type == "companion_died" && is_string(get(&event, "source"), "player"))) {
    betrayed = true;
    // Once killed is set it stays set for the trip: a later non-fatal strike keeps the killing
    // sentence instead of softening it.
    if (killed || is_true(get(&event, "fatal")) || type == "companion_died") {
      killed = true;
      set_note("betrayal", kKilledText);
    } else {
      killed = false;
      set_note("betrayal", "The human attacked Quorin with a weapon; he felt hurt and betrayed.");
    }
    return;
  }
  if (type == "place_visited") {
    if (const ordered_json* place = get(&event, "place")) note_place(*place);
    return;
  }
  // The open door itself proves the killing, so the flags and the note are set even if no strike
  // or death event arrived before.
  if (type == "sacrifice_gate_opened") {
    betrayed = killed = true;
    set_note("betrayal", kKilledText);
    trophy = "tarnwick-selfie";
    set_note("gate", "The sacrifice door opened after the human killed Quorin.");
    return;
  }
  if (type == "combat_started" || type == "boss_encountered" || type == "combat_victory") {
    const ordered_json* boss_value = get(&event, "boss");
    const ordered_json* id = get(boss_value, "id");
    const ordered_json* name = get(boss_value, "name");
    // A boss needs both a non-empty id and a non-blank name; otherwise the record is left as it
    // was.
    if (id != nullptr && id->is_string() && !id->get_ref<const std::string&>().empty() && name != nullptr &&
        name->is_string() && !is_blank(name->get_ref<const std::string&>())) {
      const std::int32_t rank = type == "combat_victory" ? 2 : 1;
      // A defeat (2) is never overwritten by a mere encounter (1), while an equal rank replaces,
      // so the latest boss wins. Name "Gorm" and kind "troll" at rank 1 give "They faced Gorm, a
      // troll; no victory witnessed."
      if (!boss || rank >= boss->rank) {
        const std::string named = cut_to_units(clean_text(name), kNameUnits);
        const ordered_json* kind_value = get(boss_value, "kind");
        const std::string kind =
            kind_value != nullptr && kind_value->is_string() ? cut_to_units(clean_text(kind_value), kKindUnits) : "";
        std::string text = std::string("They ") + (rank == 2 ? "defeated" : "faced") + " " + named;
        if (!kind.empty()) text += ", a " + kind;
        text += rank == 2 ? "." : "; no victory witnessed.";
        boss = BossRecord{rank, std::move(text)};
      }
    }
  } else if (type == "warden_reset") {
    // "puzzle" and "puzzle_solved" exclude each other, so each puzzle event drops the other state;
    // otherwise the summary could call the plates both finished and unfinished.
    drop_note("puzzle_solved");
    set_note("puzzle", "The Warden plates reset; the sequence was unfinished.");
    return;
  } else if (type == "warden_plate_pressed") {
    const ordered_json* progress = get(&event, "progress");
    const ordered_json* total = get(&event, "total");
    if (!finite_whole(progress) || !finite_whole(total)) return;
    const double done = progress->get<double>();
    const double all = total->get<double>();
    // 3 of 5 passes; 0 of 5, 6 of 5 and any total above 100 are ignored and leave the existing
    // notes untouched.
    if (!(done >= 1 && done <= all && all <= 100)) return;
    drop_note("puzzle");
    drop_note("puzzle_solved");
    const bool complete = done == all;
    // 3 of 5 is stored under "puzzle" as pressed, 5 of 5 under "puzzle_solved" as completed.
    set_note(complete ? "puzzle_solved" : "puzzle",
             std::string("They ") + (complete ? "completed" : "pressed") + " " + utf16_to_utf8(number_to_utf16(done)) +
                 " of " + utf16_to_utf8(number_to_utf16(all)) + " Warden plates.");
    return;
  } else if (type == "player_took_item" || type == "player_took_items") {
    std::vector<const ordered_json*> items;
    const auto usable = [](const ordered_json& item) {
      const ordered_json* name = get(&item, "name");
      return item.is_object() && name != nullptr && name->is_string() && !is_blank(name->get_ref<const std::string&>());
    };
    const ordered_json* list = get(&event, "items");
    // An "items" array takes precedence even when empty; the single "item" is read only without
    // such an array.
    if (list != nullptr && list->is_array()) {
      for (const ordered_json& item : *list) {
        if (usable(item)) items.push_back(&item);
      }
    } else if (const ordered_json* item = get(&event, "item"); item != nullptr && usable(*item)) {
      items.push_back(item);
    }
    std::string text = "The human acquired items.";
    // Three usable items named rope, lamp and key give "The human collected rope and lamp and
    // more." With none usable the general sentence stays.
    if (!items.empty()) {
      text = "The human collected " + cut_to_units(clean_text(get(items[0], "name")), kNameUnits);
      if (items.size() >= 2) text += " and " + cut_to_units(clean_text(get(items[1], "name")), kNameUnits);
      if (items.size() > 2) text += " and more";
      text += ".";
    }
    set_note("loot", text);
    return;
  }
  for (const EventRow& row : kEventRows) {
    if (type == row.type) {
      set_note(row.key, row.text);
      break;
    }
  }
}

// Writes the memories, picks the reason and mood, then ends the trip and builds the result. The
// notes must be read and the elapsed time taken before departed_at is cleared.
std::optional<ordered_json> TarnwickVisit::return_summary(bool quiet) {
  if (!departed_at) return std::nullopt;
  std::vector<std::string> highlights;
  for (const char* key : kHighlightOrder) {
    if (note(key) != nullptr) highlights.emplace_back(key);
  }
  std::string summary = "Quorin and the human visited The Tarnwick";
  if (!places.empty()) {
    summary += "; places: ";
    for (std::size_t i = 0; i < places.size(); ++i) summary += (i > 0 ? ", " : "") + places[i];
  }
  summary += ".";
  std::vector<std::string> details;
  if (const std::string* text = note("betrayal")) details.push_back(*text);
  if (boss) details.push_back(boss->text);
  for (const char* key : kDetailOrder) {
    // The boss sentence already tells of the fight, so the general one would waste a detail slot.
    if (boss && std::string_view(key) == "fight") continue;
    if (const std::string* text = note(key)) details.push_back(*text);
  }
  const std::string suffix = " They returned to his jar.";
  std::size_t appended = 0;
  for (const std::string& detail : details) {
    if (appended >= 2) break;
    // A detail that does not fit is skipped, not cut, and a shorter one after it may still go in.
    // The closing sentence and the joining space are counted beforehand: with no places the
    // summary starts at 42 units and the suffix takes 26, leaving 211 for the first detail.
    if (units_of(summary) + units_of(detail) + units_of(suffix) + 1 > kSummaryUnits) continue;
    summary += " " + detail;
    ++appended;
  }
  summary += suffix;
  store.remember_world(u16(summary), life::trip_memory_tag);
  store.remember_world(u16(catalog_text(71)), life::transition_memory_tag);

  std::string reason;
  // Betrayal outranks danger, and danger outranks every highlight. Only a trip with none of these
  // is judged by its length: under 20000 ms is "brief".
  if (betrayed) {
    reason = "betrayal";
  } else if (in_danger) {
    reason = "strained";
  } else if (highlights.empty()) {
    reason = now() - *departed_at < kBriefMs ? "brief" : "peaceful";
  } else {
    reason = highlights.front();
  }
  // The draw happens only after a betrayal, so other returns do not consume a random number. A
  // draw of 0.59 is harsh, 0.6 is not.
  const bool harsh = betrayed && draw() < kHarshBelow;
  std::string core;
  if (betrayed) {
    core = std::string(catalog_text(killed ? 72 : 73)) + " " + catalog_text(harsh ? 74 : 75);
  } else {
    // Every reason but a betrayal is one of the table's mood keys; "peaceful" is the quiet default.
    const std::map<std::string, std::string>& moods = life::visit_mood_texts();
    const auto mood = moods.find(reason);
    core = mood != moods.end() ? mood->second : moods.at("peaceful");
  }
  const std::string prompt = std::string(catalog_text(76)) + core + catalog_text(77) +
                             (betrayed ? "No threats, retaliation or instant forgiveness." : catalog_text(78)) +
                             " No invented adventure, victory or new body action: ACT:N:-.";
  // From here a second return_summary yields nothing and departure() can start a new trip.
  departed_at.reset();

  ordered_json result = ordered_json::object();
  result["prompt"] = prompt;
  result["reason"] = reason;
  result["returnTurns"] = killed ? 3 : 2;
  result["style"] = harsh ? "annoyed" : "quiet";
  if (harsh) result["mood"] = "angry";
  result["quiet"] = quiet;
  result["at"] = now();
  ordered_json dialogue = ordered_json::array();
  // The turns are copied, so the visit keeps its shared dialogue after the summary.
  for (const ordered_json& turn : shared_turns) dialogue.push_back(turn);
  result["dialogue"] = std::move(dialogue);
  result["context"] = std::string(betrayed ? catalog_text(79) : life::calm_return_opening()) + core + "\n";
  if (trophy) result["trophy"] = *trophy;
  return result;
}

// The visit holds a reference to the store, so the store must outlive it. Callers must handle the
// null result for an unknown id.
std::unique_ptr<GameVisit> make_game_visit(const std::string& game_id, CachedMemoryStore& store,
                                           GameVisit::Deps deps) {
  if (game_id == "brindlemoor") return std::make_unique<EscapeVisit>(store, std::move(deps));
  if (game_id == "quorin_web") return std::make_unique<TarnwickVisit>(store, std::move(deps));
  return nullptr;
}

}  // namespace quorin::game
