/*
 * Holds small rewriting steps for order text, with the rules and word tables built on first use
 * and kept for later calls.
 */
#include "game/office/office_text.h"

#include "game/office/office_map.h"
#include "text/rule_replace.h"

#include <map>

namespace quorin::game {

const TextRule& office_hide_tail_rule() {
  static const TextRule rule =
      compile_js_rule(u" (?:and(?: then)?|then|to) " + office_hide_pattern() + u"$", false);
  return rule;
}

std::u16string replace_matches_with_space(std::u16string_view text, const TextRule& rule) {
  return replace_all_matches(rule, text, u" ");
}

// Whole words only and case-sensitive: "row two" becomes "row 2", while "someone" and "Two" stay
// as they are.
std::u16string replace_spoken_rows(std::u16string_view text) {
  static const std::map<std::u16string, std::u16string> words = {
      {u"one", u"1"}, {u"two", u"2"}, {u"three", u"3"}, {u"four", u"4"}};
  static const TextRule rule = compile_js_rule(u"\\b(one|two|three|four)\\b", false);
  return replace_all_matches(rule, text, words);
}

// Replaces the word wherever it stands, not just after a row: "4 see" becomes "4 c", and so does a
// "see" used as a verb.
std::u16string replace_spoken_columns(std::u16string_view text) {
  static const std::map<std::u16string, std::u16string> words = {{u"bee", u"b"}, {u"see", u"c"}, {u"dee", u"d"}};
  static const TextRule rule = compile_js_rule(u"\\b(bee|see|dee)\\b", false);
  return replace_all_matches(rule, text, words);
}

// Overwrites a reply that is already set.
void set_unreachable_reply(std::optional<std::string>& reply) {
  reply = "There is no reachable cubicle that way. Holding here.";
}

}  // namespace quorin::game
