// One stable merge sort for the game layer's candidate orderings. It only calls
// its predicate and always finishes with every entry kept, also when the
// predicate is not a strict weak order (a NaN distance ties with every number),
// where std::stable_sort would be undefined.
#pragma once

#include <cstddef>
#include <iterator>
#include <utility>
#include <vector>

namespace quorin::game {

template <class Iterator, class Before>
void stable_merge_sort(Iterator first, Iterator last, Before before) {
  using Value = typename std::iterator_traits<Iterator>::value_type;
  const auto count = static_cast<std::size_t>(std::distance(first, last));
  if (count < 2) return;
  std::vector<Value> items;
  items.reserve(count);
  for (Iterator it = first; it != last; ++it) items.push_back(std::move(*it));
  std::vector<Value> buffer(count);
  // Bottom-up: runs of width 1, 2, 4 ... merged from `items` into `buffer` and back.
  for (std::size_t width = 1; width < count; width *= 2) {
    for (std::size_t low = 0; low < count; low += 2 * width) {
      const std::size_t middle = std::min(low + width, count);
      const std::size_t high = std::min(low + 2 * width, count);
      std::size_t left = low, right = middle, out = low;
      while (left < middle && right < high) {
        // Take from the right only when it comes strictly before: equal entries keep their order.
        if (before(items[right], items[left])) {
          buffer[out++] = std::move(items[right++]);
        } else {
          buffer[out++] = std::move(items[left++]);
        }
      }
      while (left < middle) buffer[out++] = std::move(items[left++]);
      while (right < high) buffer[out++] = std::move(items[right++]);
    }
    items.swap(buffer);
  }
  for (Value& item : items) *first++ = std::move(item);
}

}  // namespace quorin::game
