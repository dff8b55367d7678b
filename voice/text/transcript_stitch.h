// Joins an earlier transcript with a newer one of overlapping or following audio
// into one text, and names how it did so (the merge branch).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quorin {

enum class StitchMode : std::uint32_t { plain = 0, interrupted = 1, new_audio = 2, segment = 3, window = 4 };

enum class MergeBranch : std::uint32_t {
  init = 0,
  empty = 1,
  same = 2,
  replace_longer_prefix = 3,
  replace_fuzzy_prefix = 4,
  contained_short = 5,
  overlap = 6,
  phrase_overlap_replace = 7,
  fuzzy_overlap_replace = 8,
  append_incomplete = 9,
  append_open_lowercase = 10,
  replace_new = 11,
  append_interrupted_continuation = 12,
  replace_discardable_quick_leadin = 13,
  append_interrupted_short_continuation = 14,
  append_interrupted_setup = 15,
  append_quick_continuation = 16,
  continuation_seam_overlap_preserve_prefix = 17,
  overlap_one_word_preserve_prefix = 18,
  append_new_audio_continuation = 19,
  append_segment_continuation = 20,
  fuzzy_overlap_preserve_earlier_boundary = 21,
};

const char* merge_branch_name(std::uint32_t branch);  // "" outside the table

// Flag bits of the interrupted and window modes.
inline constexpr std::uint32_t kStitchOneWordEnough = 1u << 0;
inline constexpr std::uint32_t kStitchDiscardLeadIn = 1u << 8;
inline constexpr std::uint32_t kStitchFromSegment = 1u << 16;
inline constexpr std::uint32_t kStitchInsideEarlier = 1u << 24;

struct StitchResult {
  std::string text;
  MergeBranch branch = MergeBranch::init;
  bool adds_nothing = false;
  bool overlapped = false;
  std::optional<double> score;
  std::optional<std::uint64_t> exact_words;
  std::optional<std::uint64_t> overlap_words;
  std::optional<std::uint64_t> replaced_words;
  std::optional<std::uint64_t> new_words;
  std::optional<std::uint64_t> skipped_words;
};

// Never throws for any text; callers bound the lengths.
StitchResult stitch_transcripts(std::string_view earlier, std::string_view newer, StitchMode mode,
                                std::uint32_t flags);

}  // namespace quorin
