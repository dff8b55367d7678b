/*
 * Turns a captured reply, or an explicit command, into the plan to act on. A command wins
 * outright; otherwise the captured steps are rewritten one by one, compacted as a list and written
 * back if they changed, and then the user's words and the speech may still alter a single-step
 * plan. Those last checks read the rewritten plan, so they must stay after the rewriting. Patterns
 * and word lists come from numbered command rules and texts.
 */
#include "brain/api/plan_parser.h"

#include <array>
#include <stdexcept>
#include <vector>

#include "text/action_input.h"
#include "text/stored_rules.h"
#include "text/text_rule.h"

namespace quorin {
namespace {

constexpr std::size_t kFirstPlainText = 19;
constexpr std::size_t kCommandTextCount = 32;
// Room for three steps of two entries each, since a D with a target becomes an M and a D.
constexpr std::size_t kMaxCollected = 6;

const TextRule& rule(std::size_t n) { return command_rules().at(n); }

bool matches(std::size_t n, std::u16string_view text) { return rule(n).match(text, 0).matched; }

char16_t ascii_lower(char16_t unit) { return unit >= u'A' && unit <= u'Z' ? static_cast<char16_t>(unit + 32) : unit; }

std::u16string ascii_lowercase(std::u16string_view text) {
  std::u16string out(text);
  for (auto& unit : out) unit = ascii_lower(unit);
  return out;
}

// Empty parts are kept: "a||b" gives "a", "" and "b", and an empty text gives one empty part. The
// parts are views, so the text passed in must outlive them.
std::vector<std::u16string_view> split_bars(std::u16string_view text) {
  std::vector<std::u16string_view> parts;
  std::size_t begin = 0;
  while (begin <= text.size()) {
    std::size_t end = text.find(u'|', begin);
    if (end == std::u16string_view::npos) end = text.size();
    parts.push_back(text.substr(begin, end - begin));
    begin = end + 1;
  }
  return parts;
}

// A target of "-" counts as none here, though same_target and same_steps still tell it from an
// absent one.
bool has_target(const JarStep& step) { return step.target && *step.target != u"-"; }

bool is_code(const JarStep& step, char16_t letter) { return step.code.size() == 1 && step.code[0] == letter; }

bool same_target(const JarStep& a, const JarStep& b) { return a.target == b.target; }

std::vector<JarStep> plan_steps(const JarPlan& plan) {
  if (plan.steps) return *plan.steps;
  return {JarStep{plan.action, plan.target}};
}

// Entries have the form key:value, split at the first colon, and the first matching key wins. Only
// the target is lowercased, so a key with capital ASCII letters would never match. An unlisted
// target keeps its spelling.
void apply_alias(JarStep& step) {
  if (!step.target) return;
  const std::u16string key = ascii_lowercase(*step.target);
  for (const auto entry : split_bars(plan_command_text(19))) {
    const std::size_t colon = entry.find(u':');
    if (colon == std::u16string_view::npos) continue;
    if (entry.substr(0, colon) == key) {
      step.target = std::u16string(entry.substr(colon + 1));
      return;
    }
  }
}

// Brings one step's target into line with its code. The codes in the first list lose their target,
// a V with a target becomes an M, and a D loses t0 or t1. An L or M whose target is in text 20,
// whatever its ASCII case, gets U instead. It runs after apply_alias, so it judges the replaced
// name.
void apply_letter_rules(JarStep& step) {
  if (step.code.size() != 1) return;
  const char16_t code = step.code[0];
  if (std::u16string_view(u"NCSTAKBGW").find(code) != std::u16string_view::npos) {
    if (step.target && *step.target != u"-") step.target.reset();
    return;
  }
  if (code == u'V') {
    if (step.target && *step.target != u"-") step.code = u"M";
    return;
  }
  if (code == u'D') {
    if (step.target && (*step.target == u"t0" || *step.target == u"t1")) step.target.reset();
    return;
  }
  if ((code == u'L' || code == u'M') && step.target && *step.target != u"U") {
    const std::u16string lowered = ascii_lowercase(*step.target);
    for (const auto word : split_bars(plan_command_text(20))) {
      if (word == lowered) {
        step.target = u"U";
        return;
      }
    }
  }
}

// Shortens the list in place. F, M x, D becomes P, M x, D; an F swallows a following M without a
// target; and M a, M a, M b becomes M a, M b. The P case comes first and needs a target on the M,
// so the two F cases never both apply.
void compact(std::vector<JarStep>& list) {
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (is_code(list[i], u'F') && i + 2 < list.size() && is_code(list[i + 1], u'M') && has_target(list[i + 1]) &&
        is_code(list[i + 2], u'D')) {
      list[i].code = u"P";
    }
    if (is_code(list[i], u'F') && i + 1 < list.size() && is_code(list[i + 1], u'M') && !has_target(list[i + 1])) {
      list.erase(list.begin() + static_cast<std::ptrdiff_t>(i + 1));
    }
    while (is_code(list[i], u'M') && i + 1 < list.size() && is_code(list[i + 1], u'M') &&
           same_target(list[i], list[i + 1])) {
      list.erase(list.begin() + static_cast<std::ptrdiff_t>(i + 1));
    }
  }
}

bool same_steps(const std::vector<JarStep>& a, const std::vector<JarStep>& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (a[i].code != b[i].code || a[i].target != b[i].target) return false;
  }
  return true;
}

// Reads the letter from plan.action, so action must agree with the first step whenever steps is
// set.
bool single_step(const JarPlan& plan, char16_t letter) {
  const bool single = !plan.steps || plan.steps->size() == 1;
  return single && plan.action.size() == 1 && plan.action[0] == letter;
}

}  // namespace

const std::u16string& plan_command_text(std::size_t index) {
  // Built once, on the first call, and kept for the life of the program, so callers may hold views
  // into the texts. Index 19 is slot 0 and 31 is slot 12.
  static const std::array<std::u16string, kCommandTextCount - kFirstPlainText> texts = [] {
    std::array<std::u16string, kCommandTextCount - kFirstPlainText> restored;
    for (std::size_t i = 0; i < restored.size(); ++i) restored[i] = command_text(kFirstPlainText + i);
    return restored;
  }();
  if (index < kFirstPlainText || index >= kCommandTextCount) throw std::out_of_range("Unknown command text");
  return texts[index - kFirstPlainText];
}

JarPlan plan_from_capture(const ReplyCapture& capture) {
  if (capture.steps.empty()) throw std::invalid_argument("Empty parsed plan");
  JarPlan plan;
  plan.action = capture.steps.front().code;
  plan.target = capture.steps.front().target;
  // A single step is fully held by action and target. With four or more, only the first step is
  // carried over.
  if (capture.steps.size() == 2 || capture.steps.size() == 3) plan.steps = capture.steps;
  plan.act_lines = capture.act_lines;
  plan.act_offset = capture.act_offset;
  plan.from_reply = true;
  return plan;
}

// Strips rules 8 to 11 in turn, then takes the first non-empty group of rule 12 as the phrase.
// Rule 13 accepts the phrase at once; otherwise everything up to the end of a rule 14 match is cut
// and the rest must equal the text for the held item exactly.
bool refers_to_held(std::u16string_view words, std::u16string_view held) {
  std::u16string text(words);
  for (std::size_t n : {8u, 9u, 10u, 11u}) remove_command_rule(text, n);
  const TextMatch match = rule(12).match(text, 0);
  if (!match.matched) return false;
  std::u16string phrase;
  for (std::size_t g = 1; g <= 6; ++g) {
    if (match.has(g) && match.end(g) > match.start(g)) {
      phrase = text.substr(match.start(g), match.end(g) - match.start(g));
      break;
    }
  }
  if (matches(13, phrase)) return true;
  const TextMatch cut = rule(14).match(phrase, 0);
  if (cut.matched) phrase.erase(0, cut.end());
  return phrase == plan_command_text(held == u"t0" ? 22 : 23);
}

std::optional<JarPlan> parse_plan(std::optional<JarPlan> captured, const PlanContext& context) {
  if (context.command) {
    JarPlan plan;
    plan.action = context.command->name;
    plan.target = context.command->argument;
    return plan;
  }
  // Checked before the missing capture, so overlong speech throws even when there is no plan to
  // return.
  if (context.speech.size() > kActionSpeechLimit) throw std::length_error("Action speech limit exceeded");
  const std::u16string w = normalize_action_input(context.words);
  if (!captured) return std::nullopt;
  JarPlan plan = std::move(*captured);
  // Taken before the rewriting, which can shrink a plan: N, M a becomes the single step M a, yet
  // must not gain the extra V at the end.
  const bool captured_single = !plan.steps || plan.steps->size() == 1;

  if (single_step(plan, u'L') && plan.target == std::u16string(u"C") && w == plan_command_text(21) &&
      !matches(15, context.speech)) {
    plan.target = u"U";
    return plan;
  }

  const std::vector<JarStep> own = plan_steps(plan);
  if (own.size() <= 3) {
    std::vector<JarStep> list;
    for (JarStep step : own) {
      apply_alias(step);
      apply_letter_rules(step);
      // A C replaces whatever was collected and ends the walk, so it stands alone in the plan.
      if (is_code(step, u'C')) {
        list.assign(1, step);
        break;
      }
      if (is_code(step, u'N') && own.size() > 1) continue;
      if (list.size() >= kMaxCollected) continue;
      // F, D x thus becomes F, M x, D, which compact then turns into P, M x, D.
      if (is_code(step, u'D') && has_target(step)) {
        list.push_back(JarStep{u"M", step.target});
        if (list.size() < kMaxCollected) list.push_back(JarStep{u"D", std::nullopt});
        continue;
      }
      list.push_back(std::move(step));
    }
    // Reached when every step was an N or the step list was empty; the plan still needs one step.
    if (list.empty()) list.push_back(JarStep{u"N", std::nullopt});
    compact(list);
    if (!same_steps(list, own)) {
      plan.action = list.front().code;
      plan.target = list.front().target;
      if (list.size() > 1) {
        plan.steps = list;
      } else {
        plan.steps.reset();
      }
    }
  }

  // Taking what is already held becomes a D when the words name that item and the speech agrees.
  // The held test comes before refers_to_held, which treats any value but t0 as t1.
  if (single_step(plan, u'P') && (context.held == u"t0" || context.held == u"t1") && plan.target &&
      *plan.target == context.held && refers_to_held(w, context.held) && matches(16, context.speech) &&
      !matches(17, context.speech)) {
    JarPlan drop;
    drop.action = u"D";
    return drop;
  }

  if (captured_single && (single_step(plan, u'M') || single_step(plan, u'V')) && matches(18, w) &&
      !matches(15, context.speech)) {
    // Action and target stay as the first step, so M a becomes the steps M a, V.
    plan.steps = std::vector<JarStep>{JarStep{plan.action, plan.target}, JarStep{u"V", std::nullopt}};
  }
  return plan;
}

}  // namespace quorin
