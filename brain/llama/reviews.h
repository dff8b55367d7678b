// Background reviews on the GGUF back end: short greedy judgements (a
// continuation line, a proposed and a verified personality change, a memory
// review, an emotion appraisal) on a one-off prompt outside the conversation,
// which give way at once to foreground work and to the memory budgets.
// `Session::review` is defined beside these pieces.
#pragma once

#include "brain/api/reply_complete.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

namespace quorin::llama {

struct ReviewKindInfo {
  const char* name;
  std::size_t asset;           // the built-in asset holding its system text
  std::size_t text_limit;      // code points
  std::size_t prompt_limit;    // tokens
  double seconds;              // time limit
  std::int32_t reply_limit;    // tokens
  bool cached_prefix;          // the "continuation-prefix" entry
};

inline constexpr std::int32_t kReviewKinds = 5;
inline constexpr std::size_t kReviewKeyLimit = 160;  // code points
inline constexpr std::int32_t kReviewChunk = 64;     // ids fed between two stop tests
inline constexpr std::size_t kReviewPrefixTokens = 256;
inline constexpr const char* kReviewPrefixKey = "continuation-prefix";

// Kinds 0..4: "continuation", "propose", "verify", "memory", "appraisal".
const ReviewKindInfo& review_kind(std::int32_t kind);

}  // namespace quorin::llama
