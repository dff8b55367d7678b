/*
 * Rewrites cubicle names that speech recognition misheard, for the "brindlemoor" game only.
 * Distinctive mishearings are replaced wherever they occur, while those that are also ordinary
 * speech must stand in a frame: after a movement word, punctuation or the start, and before an
 * end, punctuation or a closing word. The replacements run one after another, each on the result
 * of the one before.
 */
#include "game/office/transcript_repair.h"

#include "text/rule_replace.h"
#include "text/text_convert.h"
#include "text/text_rule.h"

namespace quorin::game {

namespace {

// What may stand before a misheard name (kept as group 1), and what must follow it.
constexpr std::u16string_view kBefore = u"(^|[,.!?;]\\s*|\\b(?:go|walk|run|move|head|hide|to|into|at|cubicle|desk)\\s+)";
// A lookahead, so what follows is tested but stays in the text: "go to dubai now" becomes "go to 2
// A now", while "dubai is hot" is unchanged.
constexpr std::u16string_view kAfter = u"\\b(?=\\s*(?:$|[,.!?;]|(?:and|then|now|please|quickly|hurry)\\b))";

// The frame's own group comes first and is number 1, so a group inside name is number 2.
TextRule framed_rule(std::u16string_view name) {
  std::u16string pattern(kBefore);
  pattern += name;
  pattern += kAfter;
  return compile_js_rule(pattern, true);
}

struct RepairRules {
  TextRule four_c = compile_js_rule(u"\\b(?:f(?:or|ur)\\s+c|foresee|forc(?:[\u00e9\u00c9]|e\u0301)e)\\b", true);
  TextRule four_b = compile_js_rule(u"\\b(?:furby|furbie)\\b", true);
  TextRule three_d = compile_js_rule(u"\\bthree(?:\\s+|-)+dee\\b", true);
  TextRule two_a = framed_rule(u"(?:dubai|two\\s+eight)");
  TextRule to_letter = framed_rule(u"to\\s+(be|b|see|a|eh|ay|way)");
  TextRule do_a = framed_rule(u"(?:to\\s+)?do\\s+a");
};

std::u16string_view group(std::u16string_view text, const TextMatch& match, std::size_t index) {
  if (!match.has(index)) return {};
  return text.substr(match.start(index), match.end(index) - match.start(index));
}

// Group 1 kept, then the label.
std::u16string keep_before(const TextRule& rule, std::u16string_view text, std::u16string_view label) {
  return replace_all_matches(rule, text, [label](std::u16string& out, const TextMatch& match, std::u16string_view whole) {
    out += group(whole, match, 1);
    out += label;
  });
}

}  // namespace

std::optional<std::u16string> repair_office_transcript(std::string_view game_id, std::u16string_view transcript) {
  static const RepairRules rules;
  if (game_id != "brindlemoor") return std::nullopt;
  std::u16string t = replace_all_matches(rules.four_c, transcript, u"4 C");
  t = replace_all_matches(rules.four_b, t, u"4 B");
  t = replace_all_matches(rules.three_d, t, u"3 D");
  t = keep_before(rules.two_a, t, u"2 A");
  // The "to" is taken as the misheard row: "run to be" becomes "run Two B", and "go to see"
  // becomes "go 2 C".
  t = replace_all_matches(rules.to_letter, t, [](std::u16string& out, const TextMatch& match, std::u16string_view whole) {
    out += group(whole, match, 1);
    const std::u16string letter = lowercase(group(whole, match, 2));
    if (letter == u"b" || letter == u"be") {
      out += u"Two B";
    } else if (letter == u"see") {
      out += u"2 C";
    } else {
      out += u"2 A";
    }
  });
  t = keep_before(rules.do_a, t, u"2 A");
  // Nothing is returned for an unchanged text, so a value means that a repair was made.
  if (t == transcript) return std::nullopt;
  return t;
}

}  // namespace quorin::game
