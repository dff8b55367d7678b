/*
 * Writes the office state as text for the language model, section by section in a fixed order.
 * Members are looked up one at a time, so a missing one is left out or replaced by a word such as
 * "none" and the headings still appear. Coordinates, the remaining hack time and distances are
 * rounded on the way, which keeps long fractions out of the prompt.
 */
#include "game/office/office_prompt.h"

#include "game/office/office_entities.h"
#include "game/office/office_map.h"
#include "text/json_access.h"
#include "text/json_values.h"
#include "text/text_convert.h"

#include <array>
#include <cmath>

namespace quorin::game {

using Json = nlohmann::ordered_json;

double round_half_up(double x) noexcept {
  if (!std::isfinite(x)) return x;
  // Comparing the fraction avoids adding 0.5, which can itself round up for values just below a
  // half. Negative halves also go up: -2.5 has floor -3 and fraction 0.5, giving -2, where
  // std::round would give -3.
  const double floor = std::floor(x);
  return x - floor >= 0.5 ? floor + 1.0 : floor;
}

// 1.25 becomes 12.5, then 13, then 1.3.
double round_to_tenth(double x) noexcept { return round_half_up(x * 10.0) / 10.0; }

void copy_member(const Json& source, Json& target, std::string_view key) {
  const Json* value = find_member(source, key);
  if (value) target[std::string(key)] = *value;
}

Json planar_xz(const Json& value) {
  // An absent position stays null instead of turning into made-up coordinates. The height is
  // dropped: x 1.26 and z -3.04 come out as 1.3 and -3.
  if (!json_truthy(&value)) return value;
  Json out = Json::object();
  out["x"] = round_to_tenth(js_member_number(&value, "x"));
  out["z"] = round_to_tenth(js_member_number(&value, "z"));
  return out;
}

namespace {

std::string text_of(const Json* value) { return utf16_to_utf8(json_to_text(value)); }

Json office_summary(const Json& office) {
  // Only these members reach the prompt, and in this order, since ordered_json keeps the order of
  // insertion. A new office member stays out until it is listed here, and the array size must grow
  // with it.
  static const std::array<const char*, 17> keys = {"cell",   "position",  "facing",      "seated",   "hidden", "moving",
                                                   "camera", "signal",    "hack",        "props",    "lastNoise",
                                                   "interacting", "senses", "lastPeek", "timeBucket", "shutters",
                                                   "liftOpen"};
  Json summary = Json::object();
  for (const char* key : keys) {
    const std::string_view name = key;
    const Json* value = find_member(office, name);
    if (!value) continue;
    if (name == "position" || name == "facing") {
      summary[key] = planar_xz(*value);
    } else if (name == "hack") {
      // A falsy hack is left out altogether, while other falsy values, such as hidden being false,
      // are kept because they tell something.
      if (!json_truthy(value)) continue;
      Json hack = Json::object();
      copy_member(*value, hack, "used");
      hack["remaining"] = round_to_tenth(js_member_number(value, "remaining"));
      summary[key] = std::move(hack);
    } else {
      summary[key] = *value;
    }
  }
  return summary;
}

std::string officer_line(const Json& officer) {
  auto field = [&](std::string_view key) { return officer.is_object() ? text_of(find_member(officer, key)) : std::string(); };
  const Json* target = find_member(officer, "targetCell");
  const Json* scan = find_member(officer, "scanIn");
  // The columns must stay in the order of the OFFICERS heading in office_snapshot_prompt, the only
  // key to their meaning.
  std::string line = field("id") + " | " + field("sector") + " | " + field("role") + " | " + field("activity") + " | ";
  line += json_truthy(target) ? text_of(target) : "none";
  line += " | " + utf16_to_utf8(number_to_utf16(round_half_up(json_number(find_member(officer, "distance")))));
  line += " | " + field("nearby") + " | ";
  // Tested for null and not for truthiness, so a scan due in 0 seconds shows its number and not
  // "-".
  line += scan && !scan->is_null() ? text_of(scan) : "-";
  return line;
}

std::string cubicle_text(const Json& turn_state, const OfficeCell* cell) {
  // The heading explains "null" as no cubicle that way; "undefined" instead marks a cell for which
  // the turn state has no entity key.
  if (!cell) return "null";
  const auto key = entity_key_by_id(turn_state, cell->id);
  return (key ? *key : std::string("undefined")) + " (" + cell->name + ")";
}

}  // namespace

std::string office_snapshot_prompt(const Json& turn_state, const DangerBelief& belief) {
  // Stands in when the office is missing or not an object, so the lookups below need no further
  // checks. It is static because office is a reference to it.
  static const Json empty = Json::object();
  const Json* found = office_state(turn_state);
  const Json& office = found && found->is_object() ? *found : empty;

  std::string out = "OFFICE\n" + utf16_to_utf8(json_compact_text(office_summary(office))) + "\n";
  out += "OFFICERS (id | sector | role | activity | targetCell | distance metres | nearby | scan seconds; none means "
         "not targeting a desk)\n";
  const Json* officers = find_member(office, "officers");
  if (officers && officers->is_array() && !officers->empty()) {
    for (std::size_t i = 0; i < officers->size(); ++i) {
      if (i > 0) out += "\n";
      out += officer_line((*officers)[i]);
    }
  } else {
    out += "none";
  }
  out += "\n";
  out += danger_understanding(belief);

  const Json* waiting = find_member(office, "waitingForClear");
  // The line appears only while a wait order stands; it tells the model to leave that order alone
  // while the user talks. Ids are joined by commas, and a wait without a destination says "none".
  if (json_truthy(waiting)) {
    std::string ids;
    const Json* robots = find_member(*waiting, "robotIds");
    if (robots && robots->is_array()) {
      for (std::size_t i = 0; i < robots->size(); ++i) {
        if (i > 0) ids += ",";
        ids += text_of(&(*robots)[i]);
      }
    }
    const Json* destination = find_member(*waiting, "destination");
    out += "PENDING: holding for robots " + ids + "; destination " +
           (json_truthy(destination) ? text_of(destination) : std::string("none")) +
           ". Do not replace this order during conversation.\n";
  }

  out += "RELATIVE CUBICLES (at speech onset; null means none that way)\n";
  const RelativeCubicles around = relative_cubicles(turn_state);
  // When no surroundings are found, the heading is followed by an empty line and not by eight null
  // entries.
  if (around.found) {
    const std::array<std::pair<const char*, const OfficeCell*>, 8> directions = {{{"next", around.next},
                                                                                  {"nearest", around.nearest},
                                                                                  {"farthest", around.farthest},
                                                                                  {"across", around.across},
                                                                                  {"behind", around.behind},
                                                                                  {"ahead", around.ahead},
                                                                                  {"left", around.left},
                                                                                  {"right", around.right}}};
    for (std::size_t i = 0; i < directions.size(); ++i) {
      if (i > 0) out += "; ";
      out += std::string(directions[i].first) + "=" + cubicle_text(turn_state, directions[i].second);
    }
  }
  out += "\n";
  return out;
}

}  // namespace quorin::game
