/*
 * Builds the text that asks the model for one more line and turns its JSON answer into an outcome.
 * parse_continuation_decision() reads the answer and hands an object on to decide(), which finds a
 * chosen silence in one-member objects and otherwise tests the addition. The result starts as
 * "invalid" and becomes "continue" only when shape, question count, word count and text rules all
 * hold, so a failed test needs no handling of its own. The compiled rules are shared and built at
 * first use.
 */
#include "conversation/turns/continuation.h"

#include <nlohmann/json.hpp>

#include "text/json_values.h"
#include "text/text_convert.h"
#include "text/text_rule.h"

namespace quorin {
namespace {

using Json = nlohmann::json;

struct Rules {
  TextRule space{std::u16string_view(u"[\\t\\n\\v\\f\\r \\x{a0}\\x{1680}\\x{2000}-\\x{200a}\\x{2028}\\x{2029}\\x{202f}"
                                     u"\\x{205f}\\x{3000}\\x{feff}]+"),
                 false, false};
  TextRule markup{std::u16string_view(u"[*\\[\\]\\x{2460}-\\x{2473}]"), false, false};
  TextRule label{std::u16string_view(u"\\b(?:ACT|WANT|NOTE)[\\t\\n\\v\\f\\r \\x{a0}\\x{1680}\\x{2000}-\\x{200a}\\x{2028}"
                                     u"\\x{2029}\\x{202f}\\x{205f}\\x{3000}\\x{feff}]*:"),
                 true, false};
};

const Rules& rules() {
  static const Rules built;
  return built;
}

std::size_t word_count(std::u16string_view text) {
  const TextRule& space = rules().space;
  std::size_t words = 1;
  std::size_t at = 0;
  while (at <= text.size()) {
    const TextMatch match = space.match(text, at);
    if (!match.matched) break;
    ++words;
    // The rule never matches empty, so the search always moves on.
    at = match.end() > at ? match.end() : at + 1;
  }
  return words;
}

bool is_string(const Json& object, const char* key, std::string_view value) {
  const auto it = object.find(key);
  return it != object.end() && it->is_string() && it->get_ref<const std::string&>() == value;
}

ContinuationDecision decide(const Json& object) {
  ContinuationDecision out;
  if (object.size() == 1) {
    if (is_string(object, "decision", "wait")) return {u"silent", u"", u"waiting for human"};
    if (is_string(object, "decision", "done")) return {u"silent", u"", u"exchange complete"};
    const auto go_on = object.find("continue");
    if (go_on != object.end() && go_on->is_boolean() && !go_on->get<bool>()) return {u"silent", u"", u""};
    return out;
  }
  const auto addition_member = object.find("addition");
  if (addition_member == object.end() || !addition_member->is_string()) return out;
  const std::u16string text = utf8_to_utf16(addition_member->get_ref<const std::string&>());
  const std::u16string_view addition = trim_utf16(text);
  const std::size_t words = word_count(addition);
  std::size_t questions = 0;
  for (const char16_t unit : addition) questions += unit == u'?' || unit == u'\uFF1F';

  const auto decision = object.find("decision");
  const bool ask = is_string(object, "decision", "ask");
  // A full-width question mark counts as a question but cannot end the line: the addition passes
  // here only with a single mark in all, an ASCII "?" at its end.
  const auto asked_ok = [&] { return questions == 1 && !addition.empty() && addition.back() == u'?'; };
  bool accepted = false;
  const auto go_on = object.find("continue");
  if (go_on != object.end() && go_on->is_boolean() && go_on->get<bool>()) {
    accepted = ask ? asked_ok() : questions == 0;
  } else if (decision != object.end()) {
    if (ask) {
      accepted = asked_ok();
    } else if (is_string(object, "decision", "add")) {
      accepted = questions == 0;
    }
  }
  const Rules& r = rules();
  // Two members means the addition and the one member that accepted it; a further key refuses the
  // answer. The word limits include both ends, so 4 and 25 words pass and 26 do not.
  if (object.size() == 2 && accepted && words >= kContinuationMinWords && words <= kContinuationMaxWords &&
      !r.markup.match(addition, 0).matched && !r.label.match(addition, 0).matched) {
    out.outcome = u"continue";
    out.addition = std::u16string(addition);
  }
  return out;
}

}  // namespace

std::u16string continuation_prompt(const std::vector<HeardLine>& heard, std::u16string_view context, double quiet_seconds) {
  std::u16string prompt = u"HEARD CONVERSATION\n";
  const std::size_t first = heard.size() > kContinuationHeardLines ? heard.size() - kContinuationHeardLines : 0;
  for (std::size_t i = first; i < heard.size(); ++i) {
    if (i > first) prompt += u"\n";
    prompt += heard[i].speaker == u"human" ? u"HUMAN" : u"QUORIN";
    prompt += u": ";
    // Quoting as JSON keeps a line break or a quote inside the spoken text from passing for
    // another speaker's line.
    prompt += json_quote_u16(heard[i].text);
  }
  prompt += u"\nFACTUAL CONTEXT\n";
  prompt += context.empty() ? std::u16string_view(u"{}") : context;
  prompt += u"\nHis playback finished. The human is present and has been quiet for ";
  prompt += number_to_utf16(quiet_seconds);
  prompt += u" seconds. No continuation has been used.";
  return prompt;
}

ContinuationDecision parse_continuation_decision(std::u16string_view answer) {
  try {
    const std::string text = utf16_to_utf8(answer);
    const Json value = Json::parse(text, nullptr, false);
    if (value.is_discarded() || !value.is_object()) return {};
    return decide(value);
  } catch (const std::exception&) {
    // A rule that fails on a hostile addition refuses it like any other unusable answer.
    return {};
  }
}

}  // namespace quorin
