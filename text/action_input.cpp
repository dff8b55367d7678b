/*
 * Brings a short instruction into one normal form and recognises a few commands in it. Both
 * parsers normalise first, so the patterns and the fixed phrase are compared with lower-case,
 * single-spaced text. Text that fits nothing gives an empty optional, while overlong input throws.
 */
#include "text/action_input.h"

#include "text/stored_rules.h"
#include "text/text_convert.h"

#include <stdexcept>

namespace quorin {

std::u16string normalize_action_input(std::u16string_view text) {
  // Measured before trimming, so surrounding white space counts towards the limit.
  if (text.size() > kActionInputLimit) throw std::length_error("Action input limit exceeded");
  const std::u16string_view trimmed = trim_utf16(text);
  std::u16string out;
  out.reserve(trimmed.size());
  bool in_space = false;
  for (char16_t unit : trimmed) {
    if (is_js_space(unit)) {
      if (!in_space) out.push_back(u' ');
      in_space = true;
      continue;
    }
    in_space = false;
    if (unit >= u'A' && unit <= u'Z') {
      unit = static_cast<char16_t>(unit - u'A' + u'a');
    } else if (unit == 0x212A) {
      unit = u'k';
    }
    out.push_back(unit);
  }
  // Each rule works on what the previous one left, so their order can change the result.
  for (std::size_t rule = 1; rule <= 4; ++rule) remove_command_rule(out, rule);
  return out;
}

void remove_command_rule(std::u16string& text, std::size_t rule) {
  const TextMatch match = command_rules().at(rule).match(text);
  if (match.matched && match.end() > match.start()) text.erase(match.start(), match.end() - match.start());
}

std::optional<ReplyCommand> parse_action_input(std::u16string_view text) {
  const std::u16string words = normalize_action_input(text);
  const auto& rules = command_rules();
  // The first matching rule wins: text that fits both rule 5 and rule 6 gives "C".
  if (rules[5].match(words).matched) return ReplyCommand{u"C", std::nullopt};
  if (rules[6].match(words).matched) return ReplyCommand{u"T", std::nullopt};
  if (rules[7].match(words).matched) return ReplyCommand{u"A", std::nullopt};
  return std::nullopt;
}

std::optional<ReplyCommand> parse_play_dead(std::u16string_view text, double trust, double fear, double irritation) {
  // The whole text must equal the phrase; extra words that survive normalisation make it something
  // else.
  if (normalize_action_input(text) != u"play dead") return std::nullopt;
  // Written so that a NaN fails every comparison and gives "N".
  const bool willing = trust >= 0.6 && fear <= 0.35 && irritation <= 0.35;
  return ReplyCommand{willing ? u"Y" : u"N", std::nullopt};
}

}  // namespace quorin
