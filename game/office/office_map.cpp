/*
 * Builds the fixed table of cubicles and works out which of them lie around the companion. The
 * table is created on first use and everything else points into it or relies on its order, so its
 * sequence is part of the behaviour. office_turn_state assembles the JSON that the look-ups read.
 * relative_cubicles then finds the current cubicle, filters and sorts the others by distance, and
 * picks one for each direction word.
 */
#include "game/office/office_map.h"

#include "game/world/stable_sort.h"
#include "text/json_access.h"
#include "text/json_values.h"
#include "text/text_convert.h"

#include <array>
#include <cmath>
#include <map>

namespace quorin::game {

using Json = nlohmann::ordered_json;

// Pointers to these cells are handed out and turned back into table positions by subtraction, so
// the vector must never be changed or copied for that use.
const std::vector<OfficeCell>& office_cells() {
  static const std::vector<OfficeCell> cells = [] {
    const std::map<std::string, std::string> landmarks = {
        {"desk", "your desk"},     {"balloon", "red balloon cubicle"}, {"fern", "fern cubicle"},
        {"printer", "printer"},    {"cooler", "water cooler"},         {"yellow", "yellow cubicle"},
        {"lift", "service lift"},  {"archive", "filing cabinets"}};
    // Landmark keys by row, columns A to D.
    const std::array<std::array<const char*, 4>, 4> grid = {{{"desk", "", "", "balloon"},
                                                              {"fern", "", "", "printer"},
                                                              {"cooler", "", "", "yellow"},
                                                              {"archive", "", "", "lift"}}};
    std::vector<OfficeCell> out;
    for (int r = 0; r < 4; ++r) {
      for (int i = 0; i < 4; ++i) {
        // Even row indexes run A to D and odd ones D to A, so neighbours in the table are
        // neighbours on the floor. Row 1 ends with 1D at position 3 and row 2 starts with 2D at
        // position 4.
        const int column_index = r % 2 == 0 ? i : 3 - i;
        const char column = "ABCD"[column_index];
        const std::string code = std::string(1, static_cast<char>('1' + r)) + column;
        OfficeCell cell;
        const std::string key = grid[r][column_index];
        // An empty grid entry marks an ordinary cubicle: 2B gets the id "cell-2B" and the name
        // "cubicle 2B", while 2A gets "fern" and "fern cubicle".
        cell.id = key.empty() ? "cell-" + code : key;
        const auto landmark = landmarks.find(cell.id);
        cell.name = landmark != landmarks.end() ? landmark->second : "cubicle " + code;
        cell.code = code;
        cell.row = r + 1;
        cell.column = column;
        cell.row_index = r;
        // Columns A to D lie at x = -6, -2, 2 and 6. Rows 1 to 4 lie at z of about 7.7, 3.7, -0.3
        // and -4.3, so z falls as the row number rises; the lift has a z of its own.
        cell.x = 4.0 * column_index - 6.0;
        // Kept in this form: row 3 lies at -0.30000000000000004, as the game computes it.
        cell.z = cell.id == "lift" ? -6.65 : (6.0 - 4.0 * r) + 1.7;
        out.push_back(std::move(cell));
      }
    }
    return out;
  }();
  return cells;
}

const std::u16string& office_landmark_lines() {
  static const std::u16string lines = [] {
    std::string out;
    const auto& cells = office_cells();
    for (std::size_t i = 0; i < cells.size(); ++i) {
      // The number is the table position, so the printer, fifth in serpentine order, gives
      // "o4=printer;landmark".
      out += "o" + std::to_string(i) + "=" + cells[i].name + ";landmark\n";
    }
    return utf8_to_utf16(out);
  }();
  return lines;
}

const std::u16string& office_hide_pattern() {
  // The outer group keeps the alternatives together when the text is embedded in a longer rule,
  // and since it captures nothing the group numbers of that rule do not shift.
  static const std::u16string pattern =
      u"(?:hide(?: there)?(?: (?:under|underneath|beneath) (?:the|a|your|its|that) (?:desk|workstation))?|hiding|"
      u"duck(?: down)?|get down|(?:stay|keep|remain) (?:hidden|low|out of (?:sight|view))|(?:get )?out of "
      u"(?:sight|view)|keep your head down|get (?:under|underneath|beneath) (?:the|a|your|its|that) "
      u"(?:desk|workstation))";
  return pattern;
}

Json office_turn_state(const Snapshot& snapshot, const GameWorld& world) {
  Json state = Json::object();
  // Without a snapshot world the state is JSON null, and office_state then finds no office.
  state["state"] = snapshot.world ? *snapshot.world : Json();
  Json entities = Json::object();
  for (const auto& entry : snapshot.entities) entities[entry.handle] = entry.entity;
  state["entities"] = std::move(entities);
  if (world.world) {
    const Json* office = find_member(*world.world, "office");
    // Added only for an object, so the clause parser can fall back to the snapshot's office when
    // the member is not there.
    if (office && office->is_object()) state["sensorOffice"] = *office;
  }
  return state;
}

const Json* office_state(const Json& turn_state) noexcept {
  const Json* state = find_member(turn_state, "state");
  if (!state || !state->is_object()) return nullptr;
  return find_member(*state, "office");
}

double js_member_number(const Json* value, std::string_view key) noexcept {
  if (!value) return std::nan("");
  return json_number(find_member(*value, key));
}

// The tie rule looks at table positions: with the current cubicle at 4, equally distant cubicles
// at 3 and 5 come out as 5, then 3. Positions are pointer differences, so every candidate must
// point into context.cells.
void sort_nearest_first(CubicleCandidates::iterator first, CubicleCandidates::iterator last,
                        const CubicleDistances& context) {
  const OfficeCell* base = context.cells.data();
  stable_merge_sort(first, last, [&](const OfficeCell* a, const OfficeCell* b) {
    const std::int64_t pa = a - base;
    const std::int64_t pb = b - base;
    const double d = context.distances[static_cast<std::size_t>(pa)] - context.distances[static_cast<std::size_t>(pb)];
    if (d < 0) return true;
    if (d > 0) return false;
    return pa > context.current && pb <= context.current;
  });
}

// Given a list already sorted nearest first, equal distances keep the order that sort chose, so
// the tie rule carries over.
void sort_farthest_first(CubicleCandidates::iterator first, CubicleCandidates::iterator last,
                         const CubicleDistances& context) {
  const OfficeCell* base = context.cells.data();
  stable_merge_sort(first, last, [&](const OfficeCell* a, const OfficeCell* b) {
    return context.distances[static_cast<std::size_t>(a - base)] > context.distances[static_cast<std::size_t>(b - base)];
  });
}

// Since the candidates are visited nearest first, the first one to satisfy a direction is the
// nearest in that direction. A cubicle can fill several members at once, such as next, nearest and
// left.
RelativeCubicles relative_cubicles(const Json& turn_state) {
  static const Json empty = Json::object();
  const Json* found_office = office_state(turn_state);
  const Json& office = found_office && found_office->is_object() ? *found_office : empty;
  RelativeCubicles out;
  const auto& cells = office_cells();

  const OfficeCell* current = nullptr;
  const Json* node = find_member(office, "node");
  // The node is compared with the spoken name and takes precedence; the cell code is consulted
  // only if no name matched.
  if (node && node->is_string()) {
    for (const auto& cell : cells) {
      if (node->get_ref<const std::string&>() == cell.name) {
        current = &cell;
        break;
      }
    }
  }
  if (!current) {
    const Json* code = find_member(office, "cell");
    if (code && code->is_string()) {
      for (const auto& cell : cells) {
        if (code->get_ref<const std::string&>() == cell.code) {
          current = &cell;
          break;
        }
      }
    }
  }
  if (!current) return out;
  out.found = true;

  // The cubicle's own floor point stands in when no position is given. A position lacking x or z
  // gives NaN: all distances then tie, and ahead, behind, left and right stay null because every
  // comparison fails.
  double px = current->x, pz = current->z;
  const Json* position = find_member(office, "position");
  if (json_truthy(position)) {
    px = js_member_number(position, "x");
    pz = js_member_number(position, "z");
  }
  // The default facing points to falling z, towards the higher row numbers.
  double fx = 0.0, fz = -1.0;
  const Json* facing = find_member(office, "facing");
  if (json_truthy(facing)) {
    fx = js_member_number(facing, "x");
    fz = js_member_number(facing, "z");
  }

  std::vector<double> distances(cells.size());
  for (std::size_t i = 0; i < cells.size(); ++i) distances[i] = std::hypot(cells[i].x - px, cells[i].z - pz);

  const Json* shutters = find_member(office, "shutters");
  // Only an explicit false closes a row. A missing list, a list that is too short or an entry of
  // another type leaves it open.
  auto row_shut = [&](const OfficeCell& cell) {
    if (!shutters || !shutters->is_array()) return false;
    const auto index = static_cast<std::size_t>(cell.row_index);
    if (index >= shutters->size()) return false;
    const Json& entry = (*shutters)[index];
    return entry.is_boolean() && !entry.get<bool>();
  };
  CubicleCandidates candidates;
  for (const auto& cell : cells) {
    // The lift is never offered as a relative cubicle, so it has to be ordered by name or code.
    if (cell.id == current->id || cell.id == "lift" || row_shut(cell)) continue;
    candidates.push_back(&cell);
  }
  // Calling front() on an empty list would be undefined. The result still says found, with every
  // direction null.
  if (candidates.empty()) return out;

  const std::int64_t current_index = current - cells.data();
  // The context holds references, so the distances and current_index must stay alive until both
  // sorts are done.
  const CubicleDistances context{distances, cells, current_index};
  sort_nearest_first(candidates.begin(), candidates.end(), context);
  out.nearest = candidates.front();
  // Sorted as a copy, because the loop below needs candidates to remain nearest first.
  CubicleCandidates farthest = candidates;
  sort_farthest_first(farthest.begin(), farthest.end(), context);
  out.farthest = farthest.front();

  // Columns mirror about the middle of the row: A with D and B with C.
  const char mirror = "DCBA"[current->column - 'A'];
  for (const OfficeCell* cell : candidates) {
    if (cell->row == current->row) {
      if (!out.next) out.next = cell;
      if (!out.across && cell->column == mirror) out.across = cell;
    }
    const double dx = cell->x - px;
    const double dz = cell->z - pz;
    // Splits the offset into a part along the facing and a part to the left of it. From the centre
    // of 2B with the default facing, 2C is 4 to the right, since side is -4, and 3B is 4 ahead.
    // Each direction takes a quarter turn and needs more than 0.5; a cubicle exactly on the
    // diagonal, such as 3C here, belongs to none.
    const double along = fx * dx + fz * dz;
    const double side = fz * dx - fx * dz;
    if (!out.ahead && along > 0.5 && std::fabs(side) < along) out.ahead = cell;
    if (!out.behind && -along > 0.5 && std::fabs(side) < -along) out.behind = cell;
    if (!out.left && side > 0.5 && std::fabs(along) < side) out.left = cell;
    if (!out.right && -side > 0.5 && std::fabs(along) < -side) out.right = cell;
  }
  return out;
}

// Null is also the answer for a known word when no cubicle lies that way.
const OfficeCell* relative_cubicle(const RelativeCubicles& cubicles, std::string_view word) noexcept {
  if (word == "next") return cubicles.next;
  if (word == "nearest") return cubicles.nearest;
  if (word == "farthest") return cubicles.farthest;
  if (word == "across") return cubicles.across;
  if (word == "behind") return cubicles.behind;
  if (word == "ahead") return cubicles.ahead;
  if (word == "left") return cubicles.left;
  if (word == "right") return cubicles.right;
  return nullptr;
}

}  // namespace quorin::game
