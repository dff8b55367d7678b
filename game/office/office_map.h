// The Brindlemoor office as the companion knows it: the sixteen cubicles with
// their ids, spoken names, codes and floor points, the office turn state the
// office rules read, and the cubicles that lie around the companion.
#pragma once

#include "game/world/live/game_world.h"
#include "game/world/live/world_snapshot.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace quorin::game {

struct OfficeCell {
  std::string id;    // landmark key, or "cell-" + row digit + column letter
  std::string name;  // landmark name, or "cubicle " + code
  std::string code;  // row digit + column letter, e.g. "2B"
  std::int32_t row = 0;
  char column = 'A';
  std::int32_t row_index = 0;  // entry of the office's "shutters"
  double x = 0.0;
  double z = 0.0;
};

// The sixteen cubicles in their serpentine table order; built once, never changed.
const std::vector<OfficeCell>& office_cells();

// "o<index>=<name>;landmark\n" for every cubicle in table order.
const std::u16string& office_landmark_lines();

// The alternation of hiding phrases that other office rules embed.
const std::u16string& office_hide_pattern();

// The JSON view of a turn the office rules read: "state" (the snapshot's frozen
// world), "entities" (handle -> entity, in snapshot order) and, when the live
// world's newest message has an object "office", "sensorOffice".
nlohmann::ordered_json office_turn_state(const Snapshot& snapshot, const GameWorld& world);

// The "office" member (any type) of the turn state's object "state"; null when absent.
const nlohmann::ordered_json* office_state(const nlohmann::ordered_json& turn_state) noexcept;

// Number() of the member; NaN when the value is no object or lacks it.
double js_member_number(const nlohmann::ordered_json* value, std::string_view key) noexcept;

// Each member points into office_cells(), or is null when no cubicle lies that way.
struct RelativeCubicles {
  bool found = false;
  const OfficeCell* next = nullptr;
  const OfficeCell* nearest = nullptr;
  const OfficeCell* farthest = nullptr;
  const OfficeCell* across = nullptr;
  const OfficeCell* behind = nullptr;
  const OfficeCell* ahead = nullptr;
  const OfficeCell* left = nullptr;
  const OfficeCell* right = nullptr;
};

// The cubicles around the companion's cubicle of the turn state. Never throws on game input.
RelativeCubicles relative_cubicles(const nlohmann::ordered_json& turn_state);

// The member named exactly by the lower-case word ("next" ... "right"); null for any other word.
const OfficeCell* relative_cubicle(const RelativeCubicles& cubicles, std::string_view word) noexcept;

// What the two candidate orderings compare: a distance per table position and
// the current cubicle's position.
struct CubicleDistances {
  const std::vector<double>& distances;
  const std::vector<OfficeCell>& cells;
  const std::int64_t& current;
};

using CubicleCandidates = std::vector<const OfficeCell*>;

// Stable: nearest first; equal (or NaN) distances put the cubicles after the
// current one in table order before those at or before it.
void sort_nearest_first(CubicleCandidates::iterator first, CubicleCandidates::iterator last,
                        const CubicleDistances& context);
// Stable: strictly farther first; ties and NaN keep the input order.
void sort_farthest_first(CubicleCandidates::iterator first, CubicleCandidates::iterator last,
                         const CubicleDistances& context);

}  // namespace quorin::game
