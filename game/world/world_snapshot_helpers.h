// Two helpers of the world snapshot builder: a number read out of any JSON value
// with POSIX number parsing, and the ordering of its ranked entity list.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <vector>

namespace quorin::game {

// NaN for absent; null 0; booleans 0/1; strings trimmed of ASCII white space and
// read whole with the C library's number grammar in the POSIX locale (blank is 0);
// a one-element array by its element; anything else NaN. Never throws.
double json_to_number(const nlohmann::ordered_json* value);

struct RankedEntity {
  std::int32_t rank = 0;
  double distance = 0.0;  // +infinity when the entity has none
  nlohmann::ordered_json entity;
};

// Stable: by rank, then by distance; a NaN distance stays within its rank.
void sort_ranked_entities(std::vector<RankedEntity>::iterator first, std::vector<RankedEntity>::iterator last);

}  // namespace quorin::game
