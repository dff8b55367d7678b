/*
 * Turns the destination words of an order into a cubicle id by three readings: a landmark name, a
 * row and column code, and a direction. A code replaces a landmark, and a direction overrides
 * both. Names and codes are looked up in fixed tables, while directions depend on where the
 * companion stands and go through relative_cubicles. Only a direction can come back as
 * unreachable; closed shutters are not considered for the other two.
 */
#include "game/office/office_destinations.h"

#include "game/office/office_map.h"
#include "game/office/office_text.h"
#include "text/text_convert.h"
#include "text/text_rule.h"

#include <array>
#include <map>
#include <utility>

namespace quorin::game {

namespace {

// The whole phrase must equal a key, so keys are lower case and carry no article. Each value must
// be an id from office_cells(). The lift can be reached by these names although no direction ever
// leads to it.
const std::map<std::u16string, std::string>& office_landmark_aliases() {
  static const std::map<std::u16string, std::string> aliases = {
      {u"desk", "desk"},
      {u"red balloon", "balloon"},
      {u"red cubicle", "balloon"},
      {u"balloon", "balloon"},
      {u"red balloon cubicle", "balloon"},
      {u"printer", "printer"},
      {u"copy room", "printer"},
      {u"fern", "fern"},
      {u"plant", "fern"},
      {u"fern cubicle", "fern"},
      {u"water cooler", "cooler"},
      {u"cooler", "cooler"},
      {u"yellow desk", "yellow"},
      {u"yellow cubicle", "yellow"},
      {u"filing cabinets", "archive"},
      {u"archives", "archive"},
      {u"archive", "archive"},
      {u"service lift", "lift"},
      {u"lift", "lift"},
      {u"elevator", "lift"}};
  return aliases;
}

// A word that relative_cubicle does not know would make every phrase of its rule unreachable, so
// the two lists must stay in step.
struct DirectionRule {
  const char* word;  // null: the word is the rule's group 1
  TextRule rule;
};

// Each pattern is anchored at both ends and has to cover the whole phrase. "cubicle to your left"
// fits the last rule, whose group 1 gives "left"; "desk next to you" fits the first and gives
// "next".
const std::array<DirectionRule, 7>& direction_rules() {
  static const std::array<DirectionRule, 7> rules = {{
      {"next", compile_js_rule(u"^(?:next(?: one| cubicle| desk)?|adjacent (?:cubicle|desk)|neighbou?ring "
                               u"(?:cubicle|desk)|(?:one|cubicle|desk) (?:next (?:door|to you)|beside you))$",
                               false)},
      {"across", compile_js_rule(u"^(?:(?:one|cubicle|desk) )?(?:across|opposite)(?: from (?:you|it))?$", false)},
      {"farthest",
       compile_js_rule(u"^(?:(?:one|cubicle|desk) )?(?:farthest|furthest)(?: away)?(?: one| cubicle| desk)?$", false)},
      {"nearest", compile_js_rule(u"^(?:nearest|closest)(?: one| cubicle| desk)?$", false)},
      {"behind", compile_js_rule(u"^(?:(?:one|cubicle|desk) )?(?:behind you|back|backwards?)$", false)},
      {"ahead",
       compile_js_rule(u"^(?:(?:one|cubicle|desk) )?(?:ahead|forwards?|straight ahead|in front of you)$", false)},
      {nullptr, compile_js_rule(u"^(?:(?:one|cubicle|desk) )?(?:on |to )?(?:your |the )?(left|right)$", false)},
  }};
  return rules;
}

// Has no check for an absent group, so it may be used only for groups that take part in every
// match of their rule, as the ones read here do.
std::u16string group_text(std::u16string_view text, const TextMatch& match, std::size_t group) {
  return std::u16string(text.substr(match.start(group), match.end(group) - match.start(group)));
}

}  // namespace

OfficeDestination resolve_office_destination(std::u16string_view phrase, const nlohmann::ordered_json& turn_state) {
  // The three forms cover "row 2 column b" and "2b", then "cubicle 2b", then "b2" and "desk b row
  // 2". Rows outside 1 to 4 and columns outside a to d match none of them.
  static const TextRule row_first = compile_js_rule(u"^(?:row )?([1-4]) ?(?:cubicle |desk |column )?([a-d])$", false);
  static const TextRule row_first_short = compile_js_rule(u"^(?:cubicle |desk )?([1-4]) ?([a-d])$", false);
  static const TextRule column_first = compile_js_rule(u"^(?:cubicle |desk )?([a-d]) ?(?:row )?([1-4])$", false);

  std::optional<std::string> provisional;
  const auto& aliases = office_landmark_aliases();
  if (const auto alias = aliases.find(std::u16string(phrase)); alias != aliases.end()) provisional = alias->second;

  // Spoken rows and columns are converted for the code rules only; landmarks and directions are
  // matched against the phrase as given.
  const std::u16string converted = replace_spoken_columns(replace_spoken_rows(phrase));
  TextMatch row_match = row_first.match(converted, 0);
  if (!row_match.matched) row_match = row_first_short.match(converted, 0);
  const TextMatch column_match = column_first.match(converted, 0);
  if (row_match.matched || column_match.matched) {
    std::u16string row, column;
    if (row_match.matched) {
      row = group_text(converted, row_match, 1);
      column = group_text(converted, row_match, 2);
    } else {
      row = group_text(converted, column_match, 2);
      column = group_text(converted, column_match, 1);
    }
    provisional.reset();
    // The table stores numbers and capital letters, so "2b" becomes 2 and 'B'. The id is looked up
    // rather than composed because landmark cubicles have their own: "2b" gives "cell-2B" but "2a"
    // gives "fern".
    const int row_number = row[0] - u'0';
    const char column_letter = static_cast<char>(column[0] - u'a' + 'A');
    for (const auto& cell : office_cells()) {
      if (cell.row == row_number && cell.column == column_letter) {
        provisional = cell.id;
        break;
      }
    }
  }

  std::optional<std::string> direction;
  // The loop does not stop at a match, so if two rules accepted the phrase the later one would
  // count.
  for (const auto& entry : direction_rules()) {
    const TextMatch match = entry.rule.match(phrase, 0);
    if (!match.matched) continue;
    direction = entry.word ? std::string(entry.word) : utf16_to_utf8(group_text(phrase, match, 1));
  }
  if (phrase == u"now" || phrase == u"on") direction = "next";

  OfficeDestination out;
  if (direction) {
    const RelativeCubicles around = relative_cubicles(turn_state);
    // An unknown current cubicle ends the same way as a direction with nothing there: unreachable,
    // with no fallback to a landmark or code.
    const OfficeCell* cell = around.found ? relative_cubicle(around, *direction) : nullptr;
    if (cell) {
      out.id = cell->id;
    } else {
      out.unreachable = true;
    }
    return out;
  }
  // May still be empty, which together with unreachable being false tells movement_plan that no
  // place was named.
  out.id = std::move(provisional);
  return out;
}

}  // namespace quorin::game
