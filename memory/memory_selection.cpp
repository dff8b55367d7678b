/*
 * Turns a model's JSON answer into two lists of checked indices, or throws std::invalid_argument.
 * Both public overloads hand their JSON type to one template, which checks the outer shape and the
 * list sizes before it reads an element. A returned selection therefore holds no duplicate within
 * a list and no index at or past its bound.
 */
#include "memory/memory_selection.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

namespace quorin {

namespace {

constexpr std::size_t kKeepLimit = 8;
constexpr std::size_t kFactLimit = 4;

[[noreturn]] void unknown_source() { throw std::invalid_argument("unknown memory source"); }

template <typename Json>
std::size_t read_index(const Json& element, std::size_t bound) {
  const Json* value = &element;
  // An object of another size is not unwrapped and fails the number tests below, so {"i": 2} reads
  // as 2 while {"index": 2, "i": 2} throws.
  if (element.is_object() && element.size() == 1) {
    if (auto it = element.find("index"); it != element.end()) {
      value = &*it;
    } else if (auto alt = element.find("i"); alt != element.end()) {
      value = &*alt;
    } else {
      unknown_source();
    }
  }
  // This test comes first because is_number_integer is also true for unsigned values; the signed
  // branch can then check for a negative index before its cast.
  if (value->is_number_unsigned()) {
    const auto index = value->template get<std::uint64_t>();
    if (index >= bound) unknown_source();
    return static_cast<std::size_t>(index);
  }
  if (value->is_number_integer()) {
    const auto index = value->template get<std::int64_t>();
    if (index < 0 || static_cast<std::uint64_t>(index) >= bound) unknown_source();
    return static_cast<std::size_t>(index);
  }
  if (value->is_number_float()) {
    // With a bound of 5, 2.0 is accepted as 2, while 2.5, 5.0 and NaN throw; the negated
    // comparisons are what catches NaN.
    const double d = value->template get<double>();
    // Range first: only then is the cast defined.
    if (!(d >= 0) || !(d < static_cast<double>(bound)) || std::floor(d) != d) unknown_source();
    return static_cast<std::size_t>(d);
  }
  unknown_source();
}

template <typename Json>
std::vector<std::size_t> read_list(const Json& list, std::size_t bound) {
  std::vector<std::size_t> indices;
  for (const Json& element : list) {
    const std::size_t index = read_index(element, bound);
    // Compares decoded indices, so 3 and {"i": 3} count as duplicates. The linear search stays
    // short because parse has capped the list size.
    if (std::find(indices.begin(), indices.end(), index) != indices.end()) unknown_source();
    indices.push_back(index);
  }
  return indices;
}

template <typename Json>
MemorySelection parse(const Json& memory, std::size_t saved_count, std::size_t sentence_count) {
  if (!memory.is_object()) throw std::invalid_argument("invalid memory selection");
  const auto keep = memory.find("keep");
  const auto facts = memory.find("facts");
  if (keep == memory.end() || facts == memory.end() || !keep->is_array() || !facts->is_array() ||
      keep->size() > kKeepLimit || facts->size() > kFactLimit) {
    throw std::invalid_argument("invalid memory selection");
  }
  MemorySelection selection;
  selection.keep = read_list(*keep, saved_count);
  selection.facts = read_list(*facts, sentence_count);
  return selection;
}

}  // namespace

MemorySelection parse_memory_selection(const nlohmann::json& memory, std::size_t saved_count,
                                       std::size_t sentence_count) {
  return parse(memory, saved_count, sentence_count);
}

MemorySelection parse_memory_selection(const nlohmann::ordered_json& memory, std::size_t saved_count,
                                       std::size_t sentence_count) {
  return parse(memory, saved_count, sentence_count);
}

}  // namespace quorin
