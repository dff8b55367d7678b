// The stored speech rules (20 stream rules) and command rules of the
// deliverable, and the speech cleaning built on the stream rules. The rule
// texts live scrambled in the store as UTF-16; the lists are compiled once on
// first use and shared read-only by every thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "text/text_rule.h"

namespace quorin {

inline constexpr std::size_t kStreamRuleCount = 20;

// Stream text n (0..19 the rule patterns; in the brain library also 20, the
// reply filter's alias table, and 21, the interruption suffix). A fresh copy
// on each call; std::out_of_range "Unknown stream text" past the last.
std::u16string stream_text(std::size_t index);

// Command text n: the program's 22 command rule patterns, or the brain
// library's 32-text command table. std::out_of_range "Unknown command text".
std::u16string command_text(std::size_t index);

// 20 rules, without UTF mode; caseless 0..8, 13 and 16.
const std::vector<TextRule>& stream_rules();
// 22 rules in the program, 19 in the brain library, without UTF mode;
// caseless 15, 16, 17 and 21.
const std::vector<TextRule>& command_rules();
bool stream_rule_caseless(std::size_t rule);
bool command_rule_caseless(std::size_t rule);

// The speech with its lead-ins dropped; a view into the same text.
std::u16string_view trim_speech_start(std::u16string_view text, bool final);
// Whether a streaming speech ends in a way that more text may still change.
bool speech_incomplete(std::u16string_view text);
// Spans of stream rule 9 replaced by their group 2 or removed.
std::u16string filter_speech_spans(std::u16string_view text);
// Whether a memory line only quotes what the companion itself said.
bool said_text_body(std::u16string_view text);

}  // namespace quorin
