// The brain library's judgements of generated text with the native rules:
// normalisation, the two flags of a streaming text, the scrub of a reply's
// command text and the verdict on a finished reply. Pure functions.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "text/native_rules.h"

namespace quorin {

struct RuleFlags {
  bool first = false;   // the reply has reached its action lines (selects the sampling row)
  bool second = false;  // the reply has run into text at which it stops
  // Packed: `first` in the low byte, `second` in the next.
  std::uint16_t packed() const {
    return static_cast<std::uint16_t>((first ? 1u : 0u) | (second ? 0x100u : 0u));
  }
};

// Native rules 0, 1 and 0 again removed.
std::string normalise_for_rules(const char* text, std::size_t size);
inline std::string normalise_for_rules(std::string_view text) { return normalise_for_rules(text.data(), text.size()); }

RuleFlags rule_flags(const char* text, std::size_t size);
inline RuleFlags rule_flags(std::string_view text) { return rule_flags(text.data(), text.size()); }

// The part before the action section scrubbed of command-queuing headings,
// marker words and native rules 3 and 4; the action section kept as it is.
std::string extract_command_text(const char* text, std::size_t size);
inline std::string extract_command_text(std::string_view text) { return extract_command_text(text.data(), text.size()); }

// True when the finished reply is unusable (nothing worth saying or doing).
// The span walk refuses an empty match with std::logic_error "Empty span rule".
bool native_rule_replace_all(const char* text, std::size_t size);
inline bool native_rule_replace_all(std::string_view text) { return native_rule_replace_all(text.data(), text.size()); }

// Step two of the verdict over any span matcher (the verdict passes native
// rule 7): marked spans are dropped unless closed and not a stage direction.
using SpanMatcher = std::function<NativeMatch(std::string_view text, std::size_t start)>;
std::string keep_spoken_spans(std::string_view text, const SpanMatcher& span_rule);

}  // namespace quorin
