// The reply text filter: turns the raw text a model has generated so far for
// one spoken reply into the speech the companion may say, settles the reply's
// tone, and at the end captures its action section and jar want.
// Runs on the polling thread only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "brain/api/reply_types.h"

namespace quorin {

inline constexpr std::size_t kReplyRawLimit = 65536;

struct ReplyCapture {
  std::vector<JarStep> steps;
  std::u16string act_lines;  // the section's lines, want lines included, joined by LF
  std::uint64_t act_offset = 0;
};

struct ReplyFilterState {
  std::u16string raw;
  std::u16string filtered;
  std::uint64_t released = 0;
  std::optional<ReplyCapture> captured;
  std::vector<JarWant> wants;
  std::uint32_t tone = 0;
  bool tone_done = false;
  bool final_done = false;
  bool act_malformed = false;
  bool wants_malformed = false;
  std::uint64_t raw_limit = kReplyRawLimit;
  std::uint64_t raw_total = 0;
};

struct FilterOutput {
  std::u16string released;
  bool captured = false;
};

// Clears every field but the raw budget.
void reset_filter(ReplyFilterState& state);

// One pass over the raw text; returns only the newly released speech. An
// exception marks the pass final, drops the capture and the wants, and propagates.
FilterOutput filter_stream(ReplyFilterState& state, bool final);

// Whether a want's code and target pass the jar's want table.
bool valid_want(std::u16string_view code, std::u16string_view target);

}  // namespace quorin
