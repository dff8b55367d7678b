/*
 * Builds the extra prompt text for one utterance from a frozen snapshot of the world.
 * utterance_evidence_prompt tests the words against the patterns and appends the sections that
 * apply, in a fixed order: further matching objects, what is being pointed at, the last thrown
 * item, and the plates in view. The sections name entities by their short handles, which entity_of
 * resolves, so the model can put a handle straight into an action. Names from the game go through
 * label, which cleans and cuts them, except in the first section, where finished snapshot lines
 * are copied.
 */
#include "game/world/live/utterance_evidence.h"

#include "game/world/live/prompt_text.h"
#include "text/json_access.h"
#include "text/json_values.h"
#include "text/text_convert.h"
#include "text/text_rule.h"

#include <cmath>
#include <vector>

namespace quorin::game {
namespace {

using Json = nlohmann::ordered_json;

constexpr std::size_t kLabelUnits = 120;
constexpr std::size_t kTargetLines = 16;
constexpr double kFreshThrowMs = 30000;
constexpr double kNearHeight = 105;
constexpr double kNearReach = 210;

struct EvidenceRules {
  TextRule plates{u"\\bplates?\\b", true, false};
  TextRule near_you{u"\\b(?:what|anything|something)\\b[^\\n\\r\\x{2028}\\x{2029}]*\\b(?:next to|near|beside|around) you\\b",
                    true, false};
  TextRule thrown{u"\\b(?:threw|thrown|tossed|lobbed)\\b", true, false};
  TextRule reading{u"\\b(?:read|writing|written|says?|message|letter|note|book|inscription)\\b", true, false};
  TextRule pointing1{u"\\b(?:is|was) (?:this|that)\\b", true, false};
  // The gap between the two halves cannot cross ".", "!" or "?", so both must stand in the same
  // sentence.
  TextRule pointing2{u"\\b(?:what|which|tell me about|describe|identify)\\b[^.!?]*\\b(?:this|that|pointing|looking at)\\b",
                     true, false};
  TextRule pointing3{u"\\bi(?: am|'m) pointing at\\b", true, false};
};

const EvidenceRules& rules() {
  static const EvidenceRules compiled;
  return compiled;
}

// Widens byte by byte, which is correct for ASCII only. It is used here for entity handles, not
// for names.
std::u16string ascii16(std::string_view text) { return std::u16string(text.begin(), text.end()); }

const Json& root_of(const Snapshot& snapshot) {
  static const Json empty = Json::object();
  return snapshot.world ? *snapshot.world : empty;
}

std::u16string label(const Json* value) { return clean_prompt_value(value, kLabelUnits); }

// Capitals are not accepted, so text has to be lower-cased first. An accented letter ends a run:
// "café" gives "caf".
bool alnum(char16_t unit) { return (unit >= u'a' && unit <= u'z') || (unit >= u'0' && unit <= u'9'); }

// Runs of a-z and 0-9 in lower-cased text.
std::vector<std::u16string> word_runs(std::u16string_view text) {
  std::vector<std::u16string> words;
  std::size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && !alnum(text[i])) ++i;
    const std::size_t start = i;
    while (i < text.size() && alnum(text[i])) ++i;
    // Separators at the end of the text leave an empty run, which is dropped.
    if (i > start) words.emplace_back(text.substr(start, i - start));
  }
  return words;
}

// "crates" and "boxes" lose their "s"; "glass" keeps it.
void drop_plural(std::u16string& word) {
  // The length test leaves short words such as "bus" alone. Utterance words and entity names both
  // pass through here, so "crates" in one meets "crate" in the other.
  if (word.size() >= 4 && word.back() == u's' && word[word.size() - 2] != u's') word.pop_back();
}

std::vector<std::u16string> keywords(std::u16string_view text) {
  static const std::u16string_view kStopWords[] = {u"the",  u"there", u"that", u"this",  u"with",  u"from",  u"have",
                                                   u"your", u"mine",  u"what", u"would", u"could", u"please"};
  std::vector<std::u16string> out;
  for (std::u16string& word : word_runs(lowercase(text))) {
    // Length is judged before the plural is cut, so "cups" passes with four letters and is kept as
    // "cup".
    if (word.size() < 3) continue;
    bool stop = false;
    for (std::u16string_view stop_word : kStopWords) stop = stop || word == stop_word;
    // Stop words must be filtered before drop_plural, which would turn "this" into "thi" and let
    // it slip past the list.
    if (stop) continue;
    drop_plural(word);
    out.push_back(std::move(word));
  }
  return out;
}

// String() as the page's script gives it, "undefined" for an absent member.
std::u16string script_string(const Json* value) {
  if (value == nullptr) return u"undefined";
  if (value->is_null()) return u"null";
  return json_to_text(value);
}

const Snapshot::EntityRef* entity_of(const Snapshot& snapshot, const std::optional<std::string>& handle) {
  // At most nine digits can follow the "o", so the index computed below cannot overflow.
  if (!handle || handle->size() < 2 || handle->size() > 10 || (*handle)[0] != 'o') return nullptr;
  // Handles are "o" and the position, so the position is tried first.
  std::size_t index = 0;
  for (std::size_t i = 1; i < handle->size(); ++i) {
    const char digit = (*handle)[i];
    if (digit < '0' || digit > '9') return nullptr;
    index = index * 10 + static_cast<std::size_t>(digit - '0');
  }
  // The handle is compared as well as the index, because the position is only a first guess: "o03"
  // parses to 3 but is not the handle "o3". When the guess fails, the whole list is searched.
  if (index < snapshot.entities.size() && snapshot.entities[index].handle == *handle) return &snapshot.entities[index];
  for (const Snapshot::EntityRef& ref : snapshot.entities) {
    if (ref.handle == *handle) return &ref;
  }
  return nullptr;
}

std::u16string additional_targets(const Snapshot& snapshot, std::u16string_view text) {
  const std::vector<std::u16string> wanted = keywords(text);
  if (wanted.empty()) return {};
  std::vector<std::u16string> taken;
  // Entities and lines are parallel lists, so the walk stops at the shorter one, or once 16 lines
  // are taken.
  for (std::size_t i = 0; i < snapshot.entities.size() && i < snapshot.lines.size() && taken.size() < kTargetLines; ++i) {
    // Entities flagged as listed are skipped, which keeps this section to additions. An index
    // beyond the flags counts as not listed.
    if (i < snapshot.listed.size() && snapshot.listed[i]) continue;
    const Json& entity = snapshot.entities[i].entity;
    bool matches = false;
    for (std::u16string& word : word_runs(lowercase(script_string(find_member(entity, "name"))))) {
      drop_plural(word);
      bool wanted_word = false;
      for (const std::u16string& keyword : wanted) wanted_word = wanted_word || keyword == word;
      if (!wanted_word) continue;
      // The first name word that was asked for decides, and the search ends there. If that word is
      // "plate", an entity tagged as being in the other chamber is left out.
      matches = !(word == u"plate" && world_entity_has_tag(entity, "other_chamber"));
      break;
    }
    if (matches) taken.push_back(snapshot.lines[i]);
  }
  if (taken.empty()) return {};
  std::u16string section = u"ADDITIONAL WORLD TARGETS (same frozen snapshot)\n";
  for (std::size_t i = 0; i < taken.size(); ++i) {
    if (i > 0) section += u'\n';
    section += taken[i];
  }
  section += u'\n';
  return section;
}

std::u16string current_pointing(const Snapshot& snapshot) {
  const Snapshot::EntityRef* look = entity_of(snapshot, snapshot.look);
  const Snapshot::EntityRef* ground = entity_of(snapshot, snapshot.ground);
  const Json* focus_member = find_member(root_of(snapshot), "focus");
  const Json* ray_hit = focus_member != nullptr && focus_member->is_object() ? find_member(*focus_member, "rayHit") : nullptr;

  std::u16string target;
  // The cases run from most to least certain: a resolved look target, then a ray that reported no
  // hit, then the ground. An absent "rayHit" differs from a falsy one: absence goes on to the
  // ground target, while null or another falsy value tells the model that nothing was identified.
  if (look != nullptr) {
    target = label(find_member(look->entity, "name")) + u" [" + ascii16(look->handle) + u"]";
  } else if (ray_hit != nullptr && !json_truthy(ray_hit)) {
    target = u"no object identified by the camera ray. You cannot identify their target; do not claim they are "
             u"pointing at any object, dirt, or ground";
  } else if (ground == nullptr) {
    target = u"no target selected";
  } else {
    const Json* hit_name = ray_hit != nullptr && ray_hit->is_object() ? find_member(*ray_hit, "name") : nullptr;
    target = u"no object selected; ground: " +
             label(json_truthy(hit_name) ? hit_name : find_member(ground->entity, "name"));
  }
  std::u16string section = u"CURRENT POINTING (overrides earlier conversation): " + target;
  if (look != nullptr && world_entity_has_tag(look->entity, "readable")) {
    section += u". To read it, use ACT:I:" + ascii16(look->handle) + u"; recalled summaries are not the full writing.\n";
  } else {
    section += u". Answer about this target, not the previous one.\n";
  }
  return section;
}

std::u16string last_thrown(const Snapshot& snapshot, bool throw_words) {
  const Json* record = snapshot.thrown ? &*snapshot.thrown : nullptr;
  std::optional<std::string> handle;
  if (record != nullptr && record->is_object()) {
    if (const Json* id = find_member(*record, "id"); id != nullptr && id->is_string()) {
      // The record holds the game's id, and this map turns it into a handle. An item that is not
      // in the snapshot gets no handle, so entity_of gives null and the throw counts as no longer
      // available.
      const auto found = snapshot.handles.find(id->get_ref<const std::string&>());
      if (found != snapshot.handles.end()) handle = found->second;
    }
  }
  const Snapshot::EntityRef* item = entity_of(snapshot, handle);
  const double at = record != nullptr ? json_number(find_member(*record, "at")) : std::nan("");
  // A throw exactly 30 seconds old is still fresh. NaN marks a time that could not be read and is
  // never fresh.
  const bool fresh = record != nullptr && !std::isnan(at) && snapshot.thrown_clock - at <= kFreshThrowMs;
  const Json* kind = item != nullptr ? find_member(item->entity, "kind") : nullptr;
  // The checks run left to right, so the string is read only after the kind is known to exist and
  // to be one.
  const bool usable = fresh && item != nullptr && kind != nullptr && kind->is_string() &&
                      kind->get_ref<const std::string&>() == "item";

  std::u16string section = u"LAST THROWN ITEM AT THIS UTTERANCE: ";
  if (usable) {
    double seconds = std::floor((snapshot.thrown_clock - at) / 1000);
    // A time slightly ahead of the clock gives a negative age, shown as 0. Otherwise whole seconds
    // are rounded down, so 12900 ms reads as 12s.
    if (!(seconds > 0)) seconds = 0;
    section += label(find_member(item->entity, "name")) + u" [" + ascii16(item->handle) + u"]; id=" +
               label(find_member(*record, "id")) + u"; " + number_to_utf16(seconds) + u"s ago";
  } else if (fresh) {
    section += u"the last thrown item is no longer available";
  } else {
    section += u"no recent throw recorded";
  }
  section += u".";
  // The fetch action is suggested only when the human spoke of throwing; a recorded throw alone
  // gives just the fact.
  if (usable && throw_words) section += u" If choosing fetch: ACT:G:" + ascii16(item->handle) + u".";
  section += u"\n";
  return section;
}

double coordinate(const Json* position, const char* axis) {
  // NaN makes the comparisons in observed_plates false, so a plate with an unreadable coordinate
  // is listed without "near you".
  if (position == nullptr || !position->is_object()) return std::nan("");
  return json_number(find_member(*position, axis));
}

std::u16string observed_plates(const Snapshot& snapshot) {
  const Json* companion = find_member(root_of(snapshot), "companion");
  const Json* own = companion != nullptr && companion->is_object() ? find_member(*companion, "position") : nullptr;
  std::vector<std::u16string> items;
  for (const Snapshot::EntityRef& ref : snapshot.entities) {
    if (!world_entity_has_tag(ref.entity, "plate") || world_entity_has_tag(ref.entity, "other_chamber")) continue;
    std::u16string item = label(find_member(ref.entity, "name")) + u" [" + ascii16(ref.handle) + u"]";
    const Json* position = find_member(ref.entity, "position");
    if (json_truthy(own) && json_truthy(position)) {
      const double dy = std::fabs(coordinate(own, "y") - coordinate(position, "y"));
      const double dx = coordinate(own, "x") - coordinate(position, "x");
      const double dz = coordinate(own, "z") - coordinate(position, "z");
      // Height is checked apart from the horizontal distance. Offsets of 126 and 168 give exactly
      // 210 and still count as near, whereas a height difference of exactly 105 does not.
      if (dy < kNearHeight && std::sqrt(dx * dx + dz * dz) <= kNearReach) item += u" near you";
    }
    items.push_back(std::move(item));
  }
  std::u16string section = u"OBSERVED PLATES (use this evidence, not earlier guesses): ";
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) section += u"; ";
    section += items[i];
  }
  section += u".\n";
  return section;
}

}  // namespace

bool is_pointing_question(std::u16string_view text) {
  const EvidenceRules& all = rules();
  return all.pointing1.test(text) || all.pointing2.test(text) || all.pointing3.test(text);
}

std::u16string utterance_evidence_prompt(const Snapshot& snapshot, std::u16string_view text, bool pointing_followup) {
  // Runs for every game; the sections after the next check are for the companion game only.
  std::u16string prompt = additional_targets(snapshot, text);
  if (!snapshot.companion_game) return prompt;
  const EvidenceRules& all = rules();
  const Snapshot::EntityRef* look = entity_of(snapshot, snapshot.look);
  // A readable look target widens the test, so words such as "read" or "letter" count as a
  // question about it even without any pointing phrase.
  const bool focus_question = pointing_followup || is_pointing_question(text) ||
                              (look != nullptr && world_entity_has_tag(look->entity, "readable") && all.reading.test(text));
  if (focus_question) prompt += current_pointing(snapshot);
  const bool throw_words = all.thrown.test(text);
  // Either reason is enough. With throwing words and no record, the section says that no recent
  // throw is recorded, which gives the model an explicit answer.
  if (throw_words || snapshot.thrown) prompt += last_thrown(snapshot, throw_words);
  if (all.plates.test(text) || all.near_you.test(text)) prompt += observed_plates(snapshot);
  return prompt;
}

}  // namespace quorin::game
