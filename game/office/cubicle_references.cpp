/*
 * Turns spoken and written cubicle references into one short form and then reads the codes out of
 * it. The rewriting lower-cases the text and replaces each reference with a digit and a letter.
 * The code search runs on that rewritten text, so one simple rule finds both "2b" and "two bravo".
 * Both rules are compiled on first use and shared by later calls.
 */
#include "game/office/cubicle_references.h"

#include "text/rule_replace.h"
#include "text/text_convert.h"

#include <algorithm>
#include <map>

namespace quorin::game {

// The separators are optional, so a written code such as "3c" also matches and is replaced by
// itself. Text can therefore be normalised again without changing its codes.
const TextRule& cubicle_reference_rule() {
  static const TextRule rule = compile_js_rule(
      u"\\b(?:row\\s+)?(one|two|three|four|[1-4])[\\s-]*(?:[.,]\\s*)?(?:(?:and\\s+)?(?:cubicle|desk|column)\\s+)?"
      u"(alpha|bravo|charlie|delta|bee|see|sea|dee|ay|[a-d])\\b",
      false);
  return rule;
}

const TextRule& cubicle_code_rule() {
  static const TextRule rule = compile_js_rule(u"\\b[1-4][a-d]\\b", false);
  return rule;
}

std::u16string normalize_cubicle_references(std::u16string_view text) {
  // The maps hold just the spelled-out forms, as single characters are copied unchanged: "row
  // three charlie" gives "3" and "c". A longer word added to the rule needs an entry here too, or
  // at() throws.
  static const std::map<std::u16string, std::u16string> rows = {
      {u"one", u"1"}, {u"two", u"2"}, {u"three", u"3"}, {u"four", u"4"}};
  static const std::map<std::u16string, std::u16string> columns = {
      {u"ay", u"a"},  {u"alpha", u"a"}, {u"bee", u"b"},     {u"bravo", u"b"}, {u"see", u"c"},
      {u"sea", u"c"}, {u"charlie", u"c"}, {u"dee", u"d"},   {u"delta", u"d"}};
  const std::u16string lower = lowercase(text);
  return replace_all_matches(cubicle_reference_rule(), lower,
                             [](std::u16string& out, const TextMatch& match, std::u16string_view whole) {
                               const std::u16string row(whole.substr(match.start(1), match.end(1) - match.start(1)));
                               const std::u16string column(
                                   whole.substr(match.start(2), match.end(2) - match.start(2)));
                               out += row.size() == 1 ? row : rows.at(row);
                               out += column.size() == 1 ? column : columns.at(column);
                             });
}

std::vector<std::string> explicit_cubicle_codes(std::u16string_view text) {
  const std::u16string normalized = normalize_cubicle_references(text);
  std::vector<std::string> codes;
  std::size_t p = 0;
  while (p <= normalized.size()) {
    const TextMatch match = cubicle_code_rule().match(normalized, p);
    if (!match.matched) break;
    std::string code = utf16_to_utf8(std::u16string_view(normalized).substr(match.start(), match.end() - match.start()));
    // Upper-casing comes before the duplicate check, so stored and new codes compare alike. "2b
    // and two bravo" yields a single "2B".
    for (char& c : code) {
      if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    if (std::find(codes.begin(), codes.end(), code) == codes.end()) codes.push_back(std::move(code));
    // The rule never matches empty, so the search always moves on.
    p = match.end() > match.start() ? match.end() : match.end() + 1;
  }
  return codes;
}

}  // namespace quorin::game
