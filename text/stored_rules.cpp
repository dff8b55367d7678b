#include "text/stored_rules.h"

#include "text/piece_store.h"
#include "text/text_convert.h"

#include <stdexcept>

namespace quorin {

namespace {

std::u16string restore_utf16(std::size_t item) {
  const std::string bytes = restore_item(rule_text_store(), item);
  std::u16string out;
  out.reserve(bytes.size() / 2);
  for (std::size_t i = 0; i + 1 < bytes.size(); i += 2) {
    out.push_back(static_cast<char16_t>(static_cast<unsigned char>(bytes[i]) |
                                        (static_cast<unsigned char>(bytes[i + 1]) << 8)));
  }
  return out;
}

std::vector<TextRule> build_stream_rules() {
  std::vector<TextRule> rules;
  rules.reserve(kStreamRuleCount);
  for (std::size_t i = 0; i < kStreamRuleCount; ++i) {
    rules.emplace_back(stream_text(i), stream_rule_caseless(i), false);
  }
  return rules;
}

std::vector<TextRule> build_command_rules() {
  const std::size_t count = text_variant().command_rule_count;
  std::vector<TextRule> rules;
  rules.reserve(count);
  for (std::size_t i = 0; i < count; ++i) rules.emplace_back(command_text(i), command_rule_caseless(i), false);
  return rules;
}

}  // namespace

std::u16string stream_text(std::size_t index) {
  if (index >= text_variant().stream_text_count) throw std::out_of_range("Unknown stream text");
  return restore_utf16(index);
}

std::u16string command_text(std::size_t index) {
  const TextVariant& variant = text_variant();
  if (index >= variant.command_text_count) throw std::out_of_range("Unknown command text");
  return restore_utf16(variant.stream_text_count + index);
}

bool stream_rule_caseless(std::size_t rule) { return rule <= 8 || rule == 13 || rule == 16; }

bool command_rule_caseless(std::size_t rule) { return rule == 15 || rule == 16 || rule == 17 || rule == 21; }

const std::vector<TextRule>& stream_rules() {
  static const std::vector<TextRule> rules = build_stream_rules();
  return rules;
}

const std::vector<TextRule>& command_rules() {
  static const std::vector<TextRule> rules = build_command_rules();
  return rules;
}

std::u16string_view trim_speech_start(std::u16string_view text, bool final) {
  const auto& rules = stream_rules();
  while (true) {
    TextMatch match = rules[1].match(text);
    if (!match.matched) match = rules[2].match(text);
    if (!match.matched || match.end() == 0) break;
    text.remove_prefix(match.end() < text.size() ? match.end() : text.size());
  }
  const TextMatch lead_end = rules[10].match(text);
  const std::size_t cut = lead_end.matched ? lead_end.start() : text.size();
  if (!final && !lead_end.matched) return text;
  if (rules[3].match(text.substr(0, cut)).matched) return text.substr(cut);
  return text;
}

bool speech_incomplete(std::u16string_view text) {
  const auto& rules = stream_rules();
  if (rules[11].match(text).matched) return false;
  const TextMatch end = rules[12].match(text);
  const std::u16string_view head = text.substr(0, end.matched ? end.start() : text.size());
  return rules[13].match(head).matched || rules[4].match(head).matched;
}

std::u16string filter_speech_spans(std::u16string_view text) {
  const auto& rules = stream_rules();
  std::u16string out;
  out.reserve(text.size());
  std::size_t position = 0;
  std::size_t search = 0;
  while (search <= text.size()) {
    const TextMatch match = rules[9].match(text, search);
    if (!match.matched) break;
    out.append(text.substr(position, match.start() - position));
    if (match.has(3) && match.end(3) > match.start(3) && match.has(2)) {
      const std::u16string_view kept = text.substr(match.start(2), match.end(2) - match.start(2));
      if (!rules[0].match(trim_utf16(kept)).matched) out.append(kept);
    }
    position = match.end();
    search = match.end() > match.start() ? match.end() : match.end() + 1;
  }
  if (position < text.size()) out.append(text.substr(position));
  return out;
}

bool said_text_body(std::u16string_view text) {
  static const TextRule first_thing(
      u"^the first thing you said to the human was:[\\t\\n\\v\\f\\r \\x{a0}\\x{1680}\\x{2000}-\\x{200a}"
      u"\\x{2028}\\x{2029}\\x{202f}\\x{205f}\\x{3000}\\x{feff}]*([\\s\\S]*)\\z",
      true, false);
  static const TextRule you_said(u"^you said \"([\\s\\S]*)\"\\z", true, false);
  TextMatch match = first_thing.match(text);
  if (!match.matched) match = you_said.match(text);
  if (!match.matched) return false;
  const std::u16string quoted = filter_speech_spans(text.substr(match.start(1), match.end(1) - match.start(1)));
  return trim_utf16(trim_speech_start(quoted, true)).empty();
}

}  // namespace quorin
