/*
 * Turns a spoken or typed phrase into the handle of one snapshot entity, or into nothing when the
 * choice is unclear. resolve_object_reference tries its stages in a fixed order, from pointing
 * words to general names; some stages end the search when they fail, others pass the phrase on.
 * Phrases and entity names are both split by content_words, so the comparison is of like with
 * like. CommandScope carries the snapshot and an optional single handle that narrows the entity
 * searches.
 */
#include "game/commands/command_parser.h"
#include "game/commands/command_tables.h"
#include "text/json_access.h"
#include "text/json_values.h"
#include "text/rule_replace.h"
#include "text/text_convert.h"

#include <algorithm>
#include <cmath>

namespace quorin::game::commands {
namespace {

using Json = nlohmann::ordered_json;

// The vertical limit is exclusive and the horizontal one inclusive: a plate 105 above is dropped,
// one 210 away is kept. The margin is the lead the nearest plate needs over the second.
constexpr double kPlateVerticalReach = 105.0;
constexpr double kPlateReach = 210.0;
constexpr double kPlateMargin = 3.5;

// Group 1 is lazy, so it leaves out an optional "that": "the ball that i'm pointing at" captures
// "the ball".
const TextRule& pointing_rule() {
  static const TextRule rule = compile_js_rule(u"^(.+?) (?:that )?i(?: am|'m) pointing at$", false);
  return rule;
}
// Anchored at both ends, so "the thing" is generic but "the red one" is not and still has to be
// matched by its words.
const TextRule& generic_object_rule() {
  static const TextRule rule = compile_js_rule(u"^(?:(?:the|this|that) )?(?:one|item|thing|object)$", false);
  return rule;
}
// Takes "played" and "play" in place of "plate"; group 1 holds the bare plate word without its
// article.
const TextRule& plate_name_rule() {
  static const TextRule rule =
      compile_js_rule(u"^(?:(?:the|a|that|this) )?(moon|flame|wolf|golf|counterweight) (?:plate|played|play)$", false);
  return rule;
}

// An unset only_id lets every handle through.
bool passes(const CommandScope& scope, const std::string& key) { return !scope.only_id || *scope.only_id == key; }

std::vector<std::u16string> name_words(const Json& entity) {
  const Json* name = find_member(entity, "name");
  if (name == nullptr || !name->is_string()) return {};
  return content_words(utf8_to_utf16(name->get_ref<const std::string&>()));
}

bool holds(const std::vector<std::u16string>& set, const std::u16string& word) {
  return std::find(set.begin(), set.end(), word) != set.end();
}

// Empty lists fail on purpose of the test above the loop: without it a phrase with no content
// words would match every entity.
bool holds_all(const std::vector<std::u16string>& set, const std::vector<std::u16string>& words) {
  if (words.empty() || set.empty()) return false;
  for (const std::u16string& w : words) {
    if (!holds(set, w)) return false;
  }
  return true;
}

std::vector<std::string> entities_named(const CommandScope& scope, const std::vector<std::u16string>& words) {
  std::vector<std::string> out;
  for (const Snapshot::EntityRef& ref : scope.snapshot->entities) {
    if (passes(scope, ref.handle) && entity_matches_words(words, ref.entity)) out.push_back(ref.handle);
  }
  return out;
}

// Tags count beside the name words here. They are added whole and unnormalised, so a tag helps
// only when it equals a phrase word exactly.
std::vector<std::string> plates_with_words(const CommandScope& scope, const std::vector<std::u16string>& words) {
  std::vector<std::string> out;
  for (const Snapshot::EntityRef& ref : scope.snapshot->entities) {
    if (!passes(scope, ref.handle) || !entity_has_tag(&ref.entity, "plate")) continue;
    std::vector<std::u16string> set = name_words(ref.entity);
    for (const Json& tag : array_or_empty(find_member(ref.entity, "tags"))) {
      if (tag.is_string()) set.push_back(utf8_to_utf16(tag.get_ref<const std::string&>()));
    }
    if (holds_all(set, words)) out.push_back(ref.handle);
  }
  return out;
}

// A tag or a name word is enough, so a plate tagged "moon" is found whatever its name is.
std::vector<std::string> plates_named(const CommandScope& scope, const std::u16string& word) {
  std::vector<std::string> out;
  const std::string tag = utf16_to_utf8(word);
  for (const Snapshot::EntityRef& ref : scope.snapshot->entities) {
    if (!passes(scope, ref.handle) || !entity_has_tag(&ref.entity, "plate")) continue;
    if (entity_has_tag(&ref.entity, tag) || holds(name_words(ref.entity), word)) out.push_back(ref.handle);
  }
  return out;
}

std::u16string group_text(std::u16string_view text, const TextMatch& m, std::size_t group) {
  if (!m.has(group)) return {};
  return std::u16string(text.substr(m.start(group), m.end(group) - m.start(group)));
}

}  // namespace

// Articles are removed after normalising and before the words are picked out, so they never become
// words an entity's name must contain.
std::vector<std::u16string> content_words(std::u16string_view text) {
  const std::u16string t = replace_all(normalize_command_text(text), article_rule(), u"");
  std::vector<std::u16string> out;
  std::size_t at = 0;
  while (at <= t.size()) {
    const TextMatch m = content_word_rule().match(t, at);
    if (!m.matched) break;
    out.push_back(t.substr(m.start(), m.end() - m.start()));
    // Steps past an empty match so that the loop ends.
    at = m.end() > m.start() ? m.end() : m.end() + 1;
  }
  return out;
}

// The phrase's words must all be in the name, but the name may have more: "ball" fits "Red Ball".
// An item tagged "ball" also answers to that word, so "red ball" finds one named "Red Orb".
bool entity_matches_words(const std::vector<std::u16string>& words, const Json& entity) {
  if (!entity.is_object()) return false;
  std::vector<std::u16string> names = name_words(entity);
  if (entity_kind(&entity) == u"item" && entity_has_tag(&entity, "ball")) names.push_back(u"ball");
  return holds_all(names, words);
}

// An empty kind accepts every kind. Text without content words names nothing, because holds_all
// rejects an empty list.
bool text_names_entity(std::u16string_view text, const Snapshot& snapshot, std::u16string_view kind) {
  const std::vector<std::u16string> words = content_words(text);
  for (const Snapshot::EntityRef& ref : snapshot.entities) {
    if (!kind.empty() && entity_kind(&ref.entity) != kind) continue;
    if (entity_matches_words(words, ref.entity)) return true;
  }
  return false;
}

// Height is only a filter; the distance returned is horizontal. Offsets of 126 in x and 168 in z
// give 210, which is just within reach.
std::vector<PlateDistance> plates_near_companion(const CommandScope& scope, double cx, double cy, double cz) {
  std::vector<PlateDistance> out;
  for (const Snapshot::EntityRef& ref : scope.snapshot->entities) {
    if (!passes(scope, ref.handle) || !entity_has_tag(&ref.entity, "plate")) continue;
    const Json* position = find_member(ref.entity, "position");
    if (!json_truthy(position)) continue;
    const double y = json_number(position->is_object() ? find_member(*position, "y") : nullptr);
    // Written as a negated "less than" so that a NaN height is dropped as well.
    if (!(std::fabs(y - cy) < kPlateVerticalReach)) continue;
    const double x = json_number(position->is_object() ? find_member(*position, "x") : nullptr);
    const double z = json_number(position->is_object() ? find_member(*position, "z") : nullptr);
    const double distance = std::hypot(x - cx, z - cz);
    // A NaN distance fails this test too, so none reaches the sort in order_by_distance, whose
    // comparison needs real numbers for a consistent order.
    if (distance <= kPlateReach) out.push_back({ref.handle, distance});
  }
  return out;
}

void order_by_distance(std::vector<PlateDistance>& plates) {
  std::stable_sort(plates.begin(), plates.end(),
                   [](const PlateDistance& a, const PlateDistance& b) { return a.distance - b.distance < 0; });
}

// Stages compare the normalised text, and their order matters: "that" alone is a pointing word,
// while "that ball" fails the exact comparison and goes on to the name stages.
std::optional<std::string> resolve_object_reference(std::u16string_view text, const CommandScope& scope) {
  const Snapshot& snapshot = *scope.snapshot;
  const std::u16string t = normalize_command_text(text);
  // 1. Deictic words.
  for (std::u16string_view deictic : {u"it", u"that", u"this", u"there", u"over there", u"this one", u"that one"}) {
    if (t == deictic) return current_referent(snapshot);
  }
  if (t == u"me" || t == u"here") return std::string("player");
  // 2. Pointing: the described object must be the looked-at one.
  if (const TextMatch m = pointing_rule().match(t); m.matched) {
    // With nothing looked at, or a looked-at entity outside the scope, the phrase fails rather
    // than being matched against other entities.
    if (!snapshot.look || scope_entity(scope, snapshot.look) == nullptr) return std::nullopt;
    const std::u16string described = group_text(t, m, 1);
    if (generic_object_rule().test(described)) return snapshot.look;
    // The description is resolved again with the name searches narrowed to the looked-at entity,
    // so "the red ball i'm pointing at" fails if that entity is not called so. The description is
    // shorter than the phrase, which bounds the recursion.
    CommandScope narrowed = scope;
    narrowed.only_id = snapshot.look;
    return resolve_object_reference(described, narrowed);
  }
  // 3. The plate next to the companion.
  if (plate_beside_rule().test(t)) {
    const Json* companion = find_member(*snapshot.world, "companion");
    const Json* position = companion != nullptr && companion->is_object() ? find_member(*companion, "position") : nullptr;
    if (!json_truthy(position)) return std::nullopt;
    auto coordinate = [&](const char* axis) {
      return json_number(position->is_object() ? find_member(*position, axis) : nullptr);
    };
    std::vector<PlateDistance> plates = plates_near_companion(scope, coordinate("x"), coordinate("y"), coordinate("z"));
    order_by_distance(plates);
    if (plates.empty()) return std::nullopt;
    if (plates.size() == 1) return plates[0].key;
    // Distances of 10 and 14 pick the nearer plate, as 4 exceeds 3.5; 10 and 13 are too close to
    // call and give nothing.
    if (plates[1].distance - plates[0].distance > kPlateMargin) return plates[0].key;
    return std::nullopt;
  }
  // 4. "the one with the moon", "the moon one".
  if (t.find(u" one") != std::u16string::npos || t.rfind(u"one ", 0) == 0) {
    TextMatch m = one_with_rule().match(t);
    if (!m.matched) m = the_one_rule().match(t);
    if (m.matched) {
      const std::vector<std::u16string> words = content_words(group_text(t, m, 1));
      if (!words.empty()) {
        const std::vector<std::string> plates = plates_with_words(scope, words);
        // No plate or several is not final here; the phrase goes on to the later stages.
        if (plates.size() == 1) return plates[0];
      }
    }
  }
  // 5. Plate names, in the web game only.
  if (const TextMatch m = plate_name_rule().match(t); m.matched) {
    const Json* game = find_member(*snapshot.world, "gameId");
    if (game != nullptr && game->is_string() && game->get_ref<const std::string&>() == "quorin_web") {
      std::u16string word = group_text(t, m, 1);
      if (word == u"golf") word = u"wolf";  // a common mishearing
      const std::vector<std::string> plates = plates_named(scope, word);
      if (plates.size() == 1) return plates[0];
      // Final, unlike the stage before: a recognised plate name with no single plate does not fall
      // through to general names.
      return std::nullopt;
    }
  }
  // 6. Entity names; the looked-at entity wins among equals.
  const std::vector<std::u16string> words = content_words(t);
  if (words.empty()) return std::nullopt;
  const std::vector<std::string> named = entities_named(scope, words);
  // The looked-at entity settles a draw only if its name matches; otherwise several matches give
  // nothing rather than a guess.
  if (snapshot.look && std::find(named.begin(), named.end(), *snapshot.look) != named.end()) return snapshot.look;
  if (named.size() == 1) return named[0];
  return std::nullopt;
}

}  // namespace quorin::game::commands
