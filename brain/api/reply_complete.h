// The rules both back ends use to tell a finished text: the trailing code
// points native rule 13 removes entirely, and a complete review reply.
#pragma once

#include <string>

namespace quorin {

// The text without the trailing code points that native rule 13 removes entirely.
std::string trim_rule_tail(std::string text);
// Whether a review reply is complete: trimmed, unfenced and scrubbed, it is one JSON document.
bool review_reply_complete(const std::string& text);

}  // namespace quorin
