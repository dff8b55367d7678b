// The brain library's stream texts at work on reply text before it is spoken:
// removal of a stream rule's matches and of marker words, and the plan-error
// text. The stream texts and rules themselves are text/stored_rules.h (this
// library's variant); the censored-word repair and the command-queuing removal
// are text/reply_repairs.h, compiled into this library as well.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "text/reply_repairs.h"
#include "text/stored_rules.h"

namespace quorin {

// Every match of stream rule n removed; an empty match throws
// std::logic_error "Empty stream replacement".
std::u16string strip_stream_rule(std::size_t rule, const char16_t* text, std::size_t size);
inline std::u16string strip_stream_rule(std::size_t rule, std::u16string_view text) {
  return strip_stream_rule(rule, text.data(), text.size());
}

// Each occurrence of the ASCII marker that starts a word (ASCII case ignored)
// removed together with the spaces and tabs after it.
std::u16string remove_marker_word(const char16_t* text, std::size_t size, const char* marker, std::size_t length);
inline std::u16string remove_marker_word(std::u16string_view text, std::string_view marker) {
  return remove_marker_word(text.data(), text.size(), marker.data(), marker.size());
}

// Stream text 21 when the flag is set (restored once), else empty.
std::u16string_view interruption_suffix(bool flag);

}  // namespace quorin
