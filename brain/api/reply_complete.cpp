/*
 * Tests whether a text has ended by peeling removable code points off its tail and, for reviews,
 * checking the rest as JSON.
 */
#include "brain/api/reply_complete.h"

#include "text/native_rules.h"

#include <nlohmann/json.hpp>

#include <string_view>

namespace quorin {
namespace {

constexpr int kCleanRule = 13;

bool is_continuation(char byte) { return (static_cast<unsigned char>(byte) & 0xC0) == 0x80; }

}  // namespace

std::string trim_rule_tail(std::string text) {
  while (!text.empty()) {
    std::size_t start = text.size() - 1;
    while (start > 0 && is_continuation(text[start])) --start;
    // Each last code point is tested alone, so the loop stops at the first one the rule leaves
    // standing.
    if (!strip_native_rule(kCleanRule, std::string_view(text).substr(start)).empty()) break;
    text.resize(start);
  }
  return text;
}

bool review_reply_complete(const std::string& text) {
  std::string t = trim_rule_tail(text);
  // Checked before the fence is removed, so a text that ends in a closing fence returns false;
  // only an opening fence is taken off below.
  if (!t.ends_with("}")) return false;
  t = strip_native_rule(kCleanRule, t);
  if (t.starts_with("```")) {
    t.erase(0, 3);
    if (t.starts_with("json")) t.erase(0, 4);
    t = strip_native_rule(kCleanRule, t);
  }
  return nlohmann::json::accept(t);
}

}  // namespace quorin
