// One item of personality evidence: a short English observation of something
// the companion lived through, with its kind, identity and wall-clock time.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace quorin {

struct ExperienceRecord {
  std::u16string id;    // unique among the records; at most 160 units when appended
  double at = 0;        // wall-clock milliseconds
  std::u16string kind;  // "conversation", "meal", "play", "game", ...
  std::u16string text;  // white space collapsed, at most 220 units, never empty when appended
  std::uint64_t seq = 0;  // load and append order; not stored in the file
};

inline constexpr std::size_t kExperienceIdLimit = 160;
inline constexpr std::size_t kExperienceRecordLimit = 96;

// Stable orders that stay well defined with a NaN time (a NaN time is never
// less or greater than another): by time then seq, oldest or newest first.
void sort_oldest_first(std::vector<ExperienceRecord>& records);
void sort_newest_first(std::vector<ExperienceRecord>& records);

}  // namespace quorin
