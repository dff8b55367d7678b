/*
 * Reduces the text to lower-case letters and single spaces, then tests it against one anchored
 * pattern. The order of the steps matters: apostrophes are deleted before other characters become
 * spaces, so "You're" turns into the "youre" that the pattern expects and not "you re".
 */
#include "text/praise.h"

#include "text/rule_replace.h"
#include "text/text_convert.h"
#include "text/text_rule.h"

namespace quorin {

namespace {

const TextRule& apostrophe_rule() {
  static const TextRule rule(std::u16string_view(u"['\\x{2019}]"), false, false);
  return rule;
}

const TextRule& not_letter_rule() {
  static const TextRule rule(std::u16string_view(u"[^a-z ]"), false, false);
  return rule;
}

const TextRule& space_run_rule() {
  static const TextRule rule(
      std::u16string_view(
          u"[\\t\\n\\v\\f\\r \\x{a0}\\x{1680}\\x{2000}-\\x{200a}\\x{2028}\\x{2029}\\x{202f}\\x{205f}\\x{3000}\\x{feff}]+"),
      false, false);
  return rule;
}

const TextRule& good_dog_rule() {
  // The whole text must fit: "good dog" passes without an opening, while "good dog come here" does
  // not.
  static const TextRule rule(
      std::u16string_view(u"^(?:(?:youre|you are|youve been|you have been) (?:a )?)?(?:really |very )?good "
                          u"(?:boy|dog|girl|pup|puppy|companion|friend)(?: quorin)?\\z"),
      false, false);
  return rule;
}

}  // namespace

bool is_praise(std::u16string_view text) {
  std::u16string words = lowercase(text);
  words = replace_all_matches(apostrophe_rule(), words, u"");
  words = replace_all_matches(not_letter_rule(), words, u" ");
  // The pattern has single spaces, and "good boy, quorin" has two in a row after the previous
  // step.
  words = replace_all_matches(space_run_rule(), words, u" ");
  return good_dog_rule().test(trim_utf16(words));
}

}  // namespace quorin
