/*
 * Turns the JSON of a world message into compact UTF-16 text blocks. build_world_snapshot calls
 * world_entity_line for the ranked entities, fills the snapshot's handles, look and ground, and
 * only then calls world_block, which gathers the listed lines under a header and refers to
 * entities by handle. recent_block and puzzles_block supply the parts that follow. Nothing here
 * keeps state between calls or changes its input. A scene, player, companion or focus that is
 * missing or not an object reads as an empty object, so the block keeps its shape on a sparse
 * message.
 */
#include "game/world/live/world_prompt.h"

#include "game/world/live/game_world.h"
#include "game/world/live/prompt_text.h"
#include "game/world/world_snapshot_helpers.h"
#include "text/json_access.h"
#include "text/json_values.h"
#include "text/text_convert.h"

#include <charconv>
#include <cmath>
#include <string>

namespace quorin::game {
namespace {

using Json = nlohmann::ordered_json;

constexpr double kUnitsPerMetre = 70.0;
constexpr std::size_t kNameUnits = 120;
constexpr std::size_t kKindUnits = 24;
constexpr std::size_t kGateUnits = 32;

// One static object serves all callers, so a const reference to it stays valid after the function
// that handed it out returns.
const Json& empty_object() {
  static const Json empty = Json::object();
  return empty;
}

// The root member when it is an object, else an empty one.
const Json& object_member(const Json& root, std::string_view key) {
  const Json* value = find_member(root, key);
  return value != nullptr && value->is_object() ? *value : empty_object();
}

bool is_string(const Json* value, std::string_view text) {
  return value != nullptr && value->is_string() && value->get_ref<const std::string&>() == text;
}

// Widens byte by byte without decoding UTF-8, so it fits ASCII text only: handles such as "o12"
// and the digits from js_number_text. Names from the world go through clean_prompt_value instead.
std::u16string ascii16(std::string_view text) { return std::u16string(text.begin(), text.end()); }

std::u16string join(const std::vector<std::u16string>& parts, std::u16string_view separator) {
  std::u16string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += separator;
    out += parts[i];
  }
  return out;
}

// Rounds to whole metres, halves upward: 175 units are 2.5 m and read "3m". In the companion game
// that holds up to 10 m; beyond it the distance is raised to the next step, so 770 units (11 m)
// read "15m" and anything over 30 m reads "far". A small move at long range therefore leaves the
// line unchanged.
std::u16string distance_text(double distance, bool companion_game) {
  const double metres = distance / kUnitsPerMetre;
  const auto rounded = [&] { return number_to_utf16(std::floor(metres + 0.5)) + u"m"; };
  if (!companion_game) return rounded();
  if (metres <= 10) return rounded();
  if (metres <= 15) return u"15m";
  if (metres <= 20) return u"20m";
  if (metres <= 30) return u"30m";
  return u"far";
}

struct StrengthBand {
  double ratio;
  double difference;
  const char16_t* phrase;
};

}  // namespace

std::u16string js_number_text(double value) {
  if (std::isnan(value)) return u"NaN";
  if (std::isinf(value)) return value > 0 ? u"Infinity" : u"-Infinity";
  const double magnitude = std::fabs(value);
  // This early return also bounds the buffer below: a magnitude under 1e21 has at most 22 digits
  // before the point, which with the point and 60 decimals stays well inside 128 characters.
  if (magnitude >= 1e21) return number_to_utf16(value);
  // The exact decimal expansion to 60 places; only its first two fraction digits decide.
  char digits[128];
  const auto written = std::to_chars(digits, digits + sizeof digits, magnitude, std::chars_format::fixed, 60);
  std::string text(digits, written.ptr);
  const std::size_t point = text.find('.');
  std::string whole = text.substr(0, point);
  int first = text[point + 1] - '0';
  const int second = text[point + 2] - '0';
  // Rounding looks at the second decimal of the exact expansion, so 0.25 gives "0.3", while 0.35,
  // stored slightly below that value, has the digits 3 and 4 and stays "0.3". A carry can run
  // through the whole part: 9.96 turns the first decimal from 9 to 10, the 9 before the point
  // becomes 0, and a 1 is inserted in front, giving "10.0".
  if (second >= 5) {
    if (++first == 10) {
      first = 0;
      std::size_t i = whole.size();
      while (i > 0 && whole[i - 1] == '9') whole[--i] = '0';
      if (i == 0) {
        whole.insert(whole.begin(), '1');
      } else {
        ++whole[i - 1];
      }
    }
  }
  // The sign comes from the original value, so -0.04 gives "-0.0", but negative zero, which is not
  // below 0, gives "0.0".
  std::string out = value < 0 ? "-" : "";
  out += whole;
  out += '.';
  out += static_cast<char>('0' + first);
  return ascii16(out);
}

std::u16string strength_phrase(const Json& entity, const Json& root) {
  // A declared strength wins over the levels, so it yields a phrase even when one of the levels is
  // missing.
  const Json* declared = find_member(entity, "combatStrength");
  if (is_string(declared, "overwhelming")) return u"overwhelmingly stronger";
  if (is_string(declared, "well_beyond")) return u"well beyond us";
  const Json* player = find_member(root, "player");
  const Json* player_level = player != nullptr && player->is_object() ? find_member(*player, "level") : nullptr;
  double ours = json_to_number(player_level);
  double theirs = json_to_number(find_member(entity, "level"));
  // The order of these checks decides the result. NaN, zero and negative levels end here with no
  // phrase; an infinite level passes, is then set to 0 and comes out as an even match.
  if (!(ours > 0) || !(theirs > 0)) return {};
  if (!std::isfinite(ours)) ours = 0;
  if (!std::isfinite(theirs)) theirs = 0;
  if (ours <= 0 || theirs <= 0) return u"an even match";
  // Bands run from weakest to strongest enemy and the first match wins, so their order must stay.
  // Either the ratio or the difference is enough, which keeps small gaps at low levels mild:
  // player 1 against enemy 2 has ratio 0.5 but difference -1, which passes -3, so it is an even
  // match. Player 40 against enemy 60 has difference -20 but ratio 0.67, so the enemy is "stronger
  // than us".
  static constexpr StrengthBand kBands[] = {
      {2.0, 20, u"far beneath us"},       {1.5, 10, u"weaker than us"},  {1.15, 4, u"a little weaker than us"},
      {0.85, -3, u"an even match"},       {0.65, -9, u"stronger than us"}, {0.5, -19, u"well beyond us"},
  };
  const double ratio = ours / theirs;
  const double difference = ours - theirs;
  for (const StrengthBand& band : kBands) {
    if (ratio >= band.ratio || difference >= band.difference) return band.phrase;
  }
  return u"overwhelmingly stronger";
}

std::u16string world_entity_line(std::string_view handle, const Json& entity, bool companion_game, const Json& root) {
  std::u16string line = ascii16(handle);
  line += u'=';
  line += clean_prompt_value(find_member(entity, "name"), kNameUnits);

  const Json* kind = find_member(entity, "kind");
  // The companion game drops the kind "object" along with its semicolon, so the field after the
  // name is not at a fixed position there.
  if (!(companion_game && is_string(kind, "object"))) {
    line += u';';
    line += clean_prompt_value(kind, kKindUnits);
  }

  std::vector<std::u16string> tags;
  if (const Json* list = find_member(entity, "tags"); list != nullptr && list->is_array()) {
    for (std::size_t i = 0; i < list->size(); ++i) {
      const Json& tag = (*list)[i];
      if (companion_game) {
        // Compares the raw JSON values with the earlier list entries, before cleaning, so the
        // first occurrence is kept and the order of the tags stays that of the message.
        bool repeated = false;
        for (std::size_t j = 0; j < i && !repeated; ++j) repeated = (*list)[j] == tag;
        if (repeated) continue;
      }
      if (tag.is_string()) {
        const std::string& text = tag.get_ref<const std::string&>();
        // These tags are too general to tell one entity from another. When nothing else remains,
        // the whole tag field is left out, semicolon included.
        if (text == "item" || text == "world" || text == "object" || text == "landmark" || text == "environment") continue;
      }
      if (companion_game && kind != nullptr && tag == *kind) continue;
      tags.push_back(clean_prompt_value(&tag, kKindUnits));
    }
  }
  if (!tags.empty()) {
    line += u';';
    line += join(tags, u",");
  }

  if (const Json* distance = find_member(entity, "distance"); distance != nullptr && distance->is_number()) {
    const double value = distance->get<double>();
    // Infinity and NaN cannot be given as metres, so the field is omitted rather than printed.
    if (std::isfinite(value)) {
      line += u';';
      line += distance_text(value, companion_game);
    }
  }

  if (entity_is_live_hostile(entity)) {
    const std::u16string phrase = strength_phrase(entity, root);
    if (!phrase.empty()) {
      line += u";strength=";
      line += phrase;
      // The limit belongs to the wounded side: a health of exactly 0.4 gets the remark. It is
      // added only after a strength phrase, so a hostile whose levels cannot be compared gets
      // neither.
      if (const Json* health = find_member(entity, "health"); health != nullptr && !(json_number(health) > 0.4)) {
        line += u";badly wounded, still dangerous";
      }
    }
  }
  return line;
}

std::u16string world_block(const Snapshot& snapshot, const Json& root) {
  const Json& scene = object_member(root, "scene");
  const Json& player = object_member(root, "player");
  const Json& companion = object_member(root, "companion");
  const Json& focus = object_member(root, "focus");

  const Json* danger = find_member(scene, "danger");
  const double danger_value = json_truthy(danger) ? json_number(danger) : 0.0;
  const Json* health = find_member(player, "health");
  // An absent or null health reads as full, 1.0, so a message without the value does not report a
  // dying player. A danger that is absent reads as 0.0.
  const double health_value = health != nullptr && !health->is_null() ? json_number(health) : 1.0;

  std::vector<std::u16string> hands;
  // Hands may come as an object keyed by hand or as an array; iterating visits the values in both
  // cases. Each hand can add two entries, a grabbed and an equipped item.
  if (const Json* list = find_member(player, "hands"); list != nullptr && (list->is_object() || list->is_array())) {
    for (const Json& hand : *list) {
      if (!hand.is_object()) continue;
      for (const char* slot : {"grabbedItem", "equippedItem"}) {
        const Json* item = find_member(hand, slot);
        if (!json_truthy(item)) continue;
        hands.push_back(item->is_object() ? clean_prompt_value(find_member(*item, "name"), kNameUnits) : u"");
      }
    }
  }
  const std::u16string hands_text = hands.empty() ? u"empty" : join(hands, u",");

  std::u16string carrying;
  if (const Json* inventory = companion_inventory(root); inventory != nullptr && inventory->is_object()) {
    if (const Json* items = find_member(*inventory, "items"); items != nullptr && items->is_array()) {
      std::vector<std::u16string> names;
      for (const Json& item : *items) {
        // An item that is also a ranked entity is given by its handle, which ties it to its own
        // line in the list; the others fall back to their name.
        if (auto handle = snapshot_handle(snapshot, &item)) {
          names.push_back(ascii16(*handle));
        } else {
          names.push_back(item.is_object() ? clean_prompt_value(find_member(item, "name"), kNameUnits) : u"");
        }
      }
      carrying = join(names, u",");
    }
  }
  if (carrying.empty()) carrying = u"none";

  std::vector<std::u16string> forward;
  if (const Json* targets = find_member(focus, "forwardTargets"); targets != nullptr && targets->is_array()) {
    for (const Json& target : *targets) {
      // Targets without a handle are dropped, since a handle is the only way this field can refer
      // to something. With none left it shows a dash.
      if (auto handle = snapshot_handle(snapshot, &target)) forward.push_back(ascii16(*handle));
    }
  }
  const std::u16string forward_text = forward.empty() ? u"-" : join(forward, u",");

  std::u16string block = u"WORLD\nlocation=";
  block += clean_prompt_value(find_member(scene, "location"), kNameUnits);
  block += u";danger=";
  block += js_number_text(danger_value);
  block += u"\nplayer health=";
  block += js_number_text(health_value);
  block += u";combat=";
  block += json_truthy(find_member(player, "isInCombat")) ? u"true" : u"false";
  block += u";hands=";
  block += hands_text;
  block += u"\nQuorin=";
  block += clean_prompt_value(find_member(companion, "bodyMode"), kNameUnits);
  block += u";following=";
  block += json_truthy(find_member(companion, "isFollowing")) ? u"true" : u"false";
  block += u";carrying=";
  block += carrying;
  block += u"\nlook=";
  block += snapshot.look ? ascii16(*snapshot.look) : u"-";
  block += u";ground=";
  block += snapshot.ground ? ascii16(*snapshot.ground) : u"-";
  block += u";forward=";
  block += forward_text;
  block += u"\n";
  std::vector<std::u16string> listed;
  for (std::size_t i = 0; i < snapshot.lines.size() && i < snapshot.listed.size(); ++i) {
    // Unlisted lines are skipped here but stay in snapshot.lines, where other code can still find
    // them.
    if (snapshot.listed[i]) listed.push_back(snapshot.lines[i]);
  }
  block += join(listed, u"\n");
  block += u"\n";
  return block;
}

std::u16string recent_block(const std::deque<std::u16string>& recent) {
  if (recent.empty()) return {};
  std::u16string block = u"RECENT\n";
  for (std::size_t i = 0; i < recent.size(); ++i) {
    if (i > 0) block += u'\n';
    block += recent[i];
  }
  block += u'\n';
  return block;
}

std::u16string puzzles_block(const Json& root) {
  const Json& scene = object_member(root, "scene");
  const Json* puzzles = find_member(root, "puzzles");
  // Both conditions are needed: outside the cell "crypt" puzzle data is ignored even when the
  // message carries it.
  if (!is_string(find_member(scene, "cellId"), "crypt") || !json_truthy(puzzles)) return {};
  const Json& state = puzzles->is_object() ? *puzzles : empty_object();
  const Json* chamber = find_member(state, "companionChamber");

  std::u16string block = u"CURRENT PUZZLES (authoritative; overrides older event text)\n";
  if (is_string(chamber, "warden") || is_string(chamber, "counterweight")) {
    block += u"Quorin chamber=";
    block += clean_prompt_value(chamber, kNameUnits);
    block += u";other_chamber targets are elsewhere, not plates in this chamber.\n";
  }
  if (const Json* warden = find_member(state, "warden"); json_truthy(warden)) {
    const Json& values = warden->is_object() ? *warden : empty_object();
    // A puzzle outside the companion's own chamber is marked as elsewhere. With chamber
    // "counterweight" the warden line gets the prefix, and with "warden" the counterweight line
    // does; with any other chamber neither is marked.
    if (is_string(chamber, "counterweight")) block += u"Elsewhere: ";
    block += u"Warden plates=";
    block += number_to_utf16(json_number(find_member(values, "progress")));
    block += u"/";
    block += number_to_utf16(json_number(find_member(values, "total")));
    block += u";gate=";
    block += clean_prompt_value(find_member(values, "gate"), kGateUnits);
    block += u"\n";
  }
  if (const Json* counterweight = find_member(state, "counterweight"); json_truthy(counterweight)) {
    const Json& values = counterweight->is_object() ? *counterweight : empty_object();
    if (is_string(chamber, "warden")) block += u"Elsewhere: ";
    block += u"Counterweight gate=";
    block += clean_prompt_value(find_member(values, "gate"), kGateUnits);
    block += u";Quorin on plate=";
    const Json* on_plate = find_member(values, "companionOnPlate");
    // Three answers are kept apart: a missing or non-boolean value says "unknown" instead of
    // claiming that the plate is free.
    if (on_plate != nullptr && on_plate->is_boolean()) {
      block += on_plate->get<bool>() ? u"yes" : u"no";
    } else {
      block += u"unknown";
    }
    block += u"\n";
  }
  return block;
}

}  // namespace quorin::game
