// The model's answer to a memory review: which saved memories to keep and which
// new sentences to learn, as small integer indices into the lists it was shown.
#pragma once

#include <nlohmann/json.hpp>

#include <cstddef>
#include <vector>

namespace quorin {

struct MemorySelection {
  std::vector<std::size_t> keep;   // indices into the saved memories shown, at most 8
  std::vector<std::size_t> facts;  // indices into the source sentences shown, at most 4
};

// Each element is an index or an object with the single member "index" or "i".
// Throws std::invalid_argument "invalid memory selection" or "unknown memory source".
MemorySelection parse_memory_selection(const nlohmann::json& memory, std::size_t saved_count,
                                       std::size_t sentence_count);
MemorySelection parse_memory_selection(const nlohmann::ordered_json& memory, std::size_t saved_count,
                                       std::size_t sentence_count);

}  // namespace quorin
