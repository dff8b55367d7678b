// Whether the companion adds one more line after its reply has been heard and
// the human stays quiet: the review prompt, and the strict reading of the
// model's decision.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace quorin {

struct HeardLine {
  std::u16string speaker;  // "human" for the human's lines
  std::u16string text;
};

struct ContinuationDecision {
  std::u16string outcome = u"invalid";  // "invalid", "silent" or "continue"
  std::u16string addition;              // only with "continue"
  std::u16string reason;                // "waiting for human" or "exchange complete" for a chosen silence
};

inline constexpr std::size_t kContinuationHeardLines = 8;
inline constexpr std::size_t kContinuationMinWords = 4;
inline constexpr std::size_t kContinuationMaxWords = 25;

std::u16string continuation_prompt(const std::vector<HeardLine>& heard, std::u16string_view context, double quiet_seconds);

// Never throws on the answer: anything unusable is "invalid".
ContinuationDecision parse_continuation_decision(std::u16string_view answer);

}  // namespace quorin
