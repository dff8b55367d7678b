// The OFFICE block of every office turn's prompt: the office state as compact
// JSON, one line per robot officer, the danger understanding, a standing wait
// order and the cubicles around the companion at speech onset.
#pragma once

#include "game/office/danger_belief.h"

#include <nlohmann/json.hpp>

#include <string>
#include <string_view>

namespace quorin::game {

// The block for the turn state (UTF-8). The belief is only read.
std::string office_snapshot_prompt(const nlohmann::ordered_json& turn_state, const DangerBelief& belief);

// The target's member becomes a copy of the source's, when the source is an object that has it.
void copy_member(const nlohmann::ordered_json& source, nlohmann::ordered_json& target, std::string_view key);

// A falsy value as it is; otherwise {"x", "z"} read as numbers, each to one decimal.
nlohmann::ordered_json planar_xz(const nlohmann::ordered_json& value);

// x to one decimal, halves up (Math.round(x * 10) / 10); non-finite values stay as they are.
double round_to_tenth(double x) noexcept;
// x to a whole number, halves up (Math.round(x)).
double round_half_up(double x) noexcept;

}  // namespace quorin::game
