/*
 * Writes the text sections of a prompt and makes the small choices of mood, cue and tone around
 * them. State text is a block of name=value lines that wake_state_lines() and personality_block()
 * edit by pattern, so each entry must stand on a line of its own. action_results_block() and
 * human_block() join prepared sections in a fixed order and put no separator between them, so a
 * section must bring its own line end. The summoning functions work on a record passed in by the
 * caller; the other functions share only rules and texts that do not change.
 */
#include "conversation/turns/prompt_sections.h"

#include "conversation/utterance_tests.h"
#include "personality/personality_state.h"
#include "text/builtin_texts.h"
#include "text/text_convert.h"

namespace quorin {
namespace {

constexpr std::size_t kSummoningCueText = 116;
constexpr std::size_t kPraiseReactionText = 114;
constexpr std::size_t kScoldReactionText = 115;
constexpr std::size_t kListedActionResults = 4;

#define QUORIN_JS_SPACE u"[\\t\\n\\v\\f\\r \\x{a0}\\x{1680}\\x{2000}-\\x{200a}\\x{2028}\\x{2029}\\x{202f}\\x{205f}\\x{3000}\\x{feff}]"


struct Rules {
  TextRule enough{std::u16string_view(
                      u"(?i)^(?:quorin[, ]+)?(?:please +)?(?:that['\u2019]?s +enough|that +is +enough|shut +up)"
                      u"(?:[, ]+please)?[.!?\u2026]*$"),
                  false, false};
  TextRule phase{std::u16string_view(u"(?m)^phase=[^\\n\\r\\x{2028}\\x{2029}]*$"), false, false};
  // Takes the line feed along, so that removing the match leaves no blank line; the phase rule
  // stops before it, because that line is rewritten and stays.
  TextRule relationship{std::u16string_view(u"(?m)^relationship=[^\\n\\r\\x{2028}\\x{2029}]*\\n"), false, false};
  TextRule asleep{std::u16string_view(u"(?m)^mood=asleep$"), false, false};
  TextRule upper{std::u16string_view(u"\\p{Lu}"), false, true};
  TextRule lower{std::u16string_view(u"[\\p{Ll}\\p{Lt}]"), false, true};
  TextRule activity{std::u16string_view(u"(?m)^activity=[^\\n\\r\\x{2028}\\x{2029}]*$"), false, false};
  TextRule curly{std::u16string_view(u"[\\x{2019}]"), false, false};
  TextRule self_blame{std::u16string_view(
                          u"(?:^|[.!]" QUORIN_JS_SPACE u"+)I(?:'m| am| feel)" QUORIN_JS_SPACE
                          u"+(?:(?:pretty|really|so|just|completely)" QUORIN_JS_SPACE
                          u"+)?(?:worthless|useless|a failure|grieving)(?:" QUORIN_JS_SPACE
                          u"+(?:right now|today))?[.!]*\\z"),
                      true, false};
  TextRule company{std::u16string_view(u"(?:^|[.!]" QUORIN_JS_SPACE u"+)(?:please[ ,]+)?(?:just )?keep me company[.!]*\\z"),
                   true, false};
  TextRule comfort{std::u16string_view(
                       u"^(?:I'm (?:so |really )?sorry[.!\\x{2026}]|I'm (?:right )?here[.!\\x{2026}]|You(?:'re| are) not "
                       u"(?:worthless|a burden|alone)[.!\\x{2026}]|You don't have to (?:earn|impress|explain|say "
                       u"anything)\\b|Take your time[.!\\x{2026}]|You can stay[.!\\x{2026}])"),
                   true, false};
  TextRule not_angry{std::u16string_view(u"^I'm not angry[.!\\x{2026}]"), true, false};
};

const Rules& rules() {
  static const Rules built;
  return built;
}

bool matches(const TextRule& rule, std::u16string_view text) { return rule.match(text, 0).matched; }

}  // namespace

// The replacement is appended as plain text, so a dollar sign or backslash in it has no special
// meaning. Without a match the text comes back unchanged.
std::u16string replace_first_match(const TextRule& rule, std::u16string_view text, std::u16string_view replacement) {
  const TextMatch match = rule.match(text, 0);
  if (!match.matched) return std::u16string(text);
  std::u16string out(text.substr(0, match.start()));
  out.append(replacement);
  out.append(text.substr(match.end()));
  return out;
}

// The rule spans the whole trimmed text: "Quorin, please shut up!" is a request to stop, "shut up
// about it" is not.
bool is_enough_request(std::u16string_view text) { return matches(rules().enough, trim_utf16(text)); }

bool has_asleep_mood(std::u16string_view state_text) {
  std::size_t begin = 0;
  for (;;) {
    const std::size_t end = state_text.find(u'\n', begin);
    const std::u16string_view line =
        state_text.substr(begin, end == std::u16string_view::npos ? std::u16string_view::npos : end - begin);
    if (line == u"mood=asleep") return true;
    if (end == std::u16string_view::npos) return false;
    begin = end + 1;
  }
}

WakeState wake_state_lines(std::u16string_view state_text, bool check_sleep, bool has_words, std::u16string_view words,
                           double roll) {
  const Rules& r = rules();
  const bool asleep = check_sleep && matches(r.asleep, state_text);
  // Shouting needs an upper-case letter and no lower-case one: "WAKE UP!" counts, "Wake up" and
  // "!!!" do not.
  const bool shouting = has_words && matches(r.upper, words) && !matches(r.lower, words);
  if (!asleep) return {kAwake, std::u16string(state_text)};
  if (has_words && !shouting) return {kStillAsleep, std::u16string(state_text)};
  // The roll must reach the threshold, so 0.3 wakes the sleeper when there are no words but fails
  // for a shout, which needs 0.35.
  const double threshold = has_words ? 0.35 : 0.25;
  // A NaN roll never wakes the companion.
  if (!(roll >= threshold)) return {kStillAsleep, std::u16string(state_text)};
  std::u16string text = replace_first_match(r.asleep, state_text, u"mood=groggy");
  text = replace_first_match(r.activity, text, u"activity=waking up");
  return {kWoken, std::move(text)};
}

std::u16string personality_block(std::u16string_view state_text, bool has_personality, std::u16string_view block_text,
                                 bool personality_cached, double bond) {
  if (!has_personality) return std::u16string(state_text);
  const Rules& r = rules();
  // The phase follows bond and the relationship line goes even when the personality is cached;
  // caching only leaves out the PERSONALITY section.
  std::u16string text = replace_first_match(r.phase, state_text, u"phase=" + relationship_phase(bond).name);
  text = replace_first_match(r.relationship, text, u"");
  if (personality_cached) return text;
  text += u"\nPERSONALITY\n";
  text += block_text;
  text += u"\n";
  return text;
}

std::u16string action_results_block(const ContextSections& s) {
  std::u16string text = s.personality + s.return_context + s.return_conversation;
  if (!s.said_on_return.empty()) text += u"ALREADY SAID ON RETURN (do not repeat)\n" + s.said_on_return + u"\n";
  if (!s.last_follow_up.empty()) text += u"LAST FOLLOW-UP YOU ALREADY SAID\n" + s.last_follow_up + u"\n";
  if (!s.action_results.empty()) {
    text += u"ACTION RESULTS\n";
    // With six results first is 2, so the last four are listed, the oldest of them first.
    const std::size_t first =
        s.action_results.size() > kListedActionResults ? s.action_results.size() - kListedActionResults : 0;
    for (std::size_t i = first; i < s.action_results.size(); ++i) {
      const ActionResult& result = s.action_results[i];
      if (i > first) text += u"\n";
      text += result.code + u":" + (result.target.empty() ? std::u16string(u"-") : result.target) + u" " +
              result.status;
      if (!result.reason.empty()) text += u" \u2014 " + result.reason;
    }
    text += u"\n";
  }
  text += s.stored_pictures;
  text += s.lived_context;
  text += s.recalled;
  return text;
}

std::u16string human_block(std::u16string_view context, std::u16string_view extra, std::u16string_view prefix,
                           std::optional<std::u16string_view> event, std::u16string_view words, bool act_only) {
  std::u16string text(context);
  text += extra;
  text += u"HUMAN\n";
  text += prefix;
  // An event without words simply leaves them out; "(silence)" is written only when there is
  // neither an event nor words.
  if (event) {
    text += u"Event: ";
    text += *event;
    if (!words.empty()) {
      text += u"\n";
      text += words;
    }
  } else {
    text += words.empty() ? std::u16string_view(u"(silence)") : words;
  }
  if (act_only) text += u"\nChoose an ACT only; no speech.";
  return text;
}

const std::u16string& summoning_cue_text() {
  static const std::u16string cue = catalog_text16(kSummoningCueText);
  return cue;
}

// Gives the answer take_summoning_cue() would give but records nothing, so asking repeatedly does
// not use up the limit.
std::u16string find_listed_text_utf16(const SummoningRecord& record, std::u16string_view text) {
  if (!record.enabled) return {};
  for (const std::u16string& turn : record.turns) {
    if (turn == text) return summoning_cue_text();
  }
  if (record.turns.size() < record.limit) return summoning_cue_text();
  return {};
}

// A text already listed gets the cue again without taking another place. Starting empty with a
// limit of 2, the turns A, A and B get the cue and a following C gets none. An empty cue takes no
// place either.
std::u16string take_summoning_cue(SummoningRecord& record, std::u16string_view text) {
  if (!record.enabled) return {};
  for (const std::u16string& turn : record.turns) {
    if (turn == text) return summoning_cue_text();
  }
  if (record.turns.size() < record.limit) {
    const std::u16string& cue = summoning_cue_text();
    if (cue.empty()) return {};
    record.turns.emplace_back(text);
    return cue;
  }
  return {};
}

std::u16string feedback_reaction_text(std::u16string_view kind) {
  if (kind == u"praise") return catalog_text16(kPraiseReactionText);
  if (kind == u"scold") return catalog_text16(kScoldReactionText);
  return {};
}

std::u16string tone_label(const EmotionLevels& e, std::u16string_view hint) {
  // The hint lowers the thresholds of its own tone by 0.04, and the first check that holds wins.
  // Irritation of 0.87 is angry with the hint "angry" (0.86); without it the checks go on, and
  // with low fear and sadness the result is annoyed.
  const auto bonus = [&](std::u16string_view word) { return hint == word ? 0.04 : 0.0; };
  if (e.irritation >= 0.9 - bonus(u"angry")) return u"angry";
  if (e.fear >= 0.65 - bonus(u"quiet")) return u"quiet";
  if (e.sadness >= 0.5 - bonus(u"quiet")) return u"quiet";
  if (e.irritation >= 0.5 - bonus(u"annoyed")) return u"annoyed";
  if (e.playfulness >= 0.45 - bonus(u"happy")) return u"happy";
  if (e.playfulness >= 0.2 - bonus(u"playful")) return u"playful";
  if (e.affection >= 0.3 - bonus(u"playful")) return u"playful";
  return u"neutral";
}

ToneGuess infer_reply_tone(std::u16string_view tone, std::u16string_view reply_text, std::u16string_view human_text) {
  const Rules& r = rules();
  // The rules are written with straight apostrophes, so curly ones are changed first. The trimmed
  // views below point into these two strings, which must therefore outlive them.
  const std::u16string reply_straight = replace_all_matches(r.curly, reply_text, u"'");
  const std::u16string human_straight = replace_all_matches(r.curly, human_text, u"'");
  const std::u16string_view reply = trim_utf16(reply_straight);
  const std::u16string_view human = trim_utf16(human_straight);
  if (matches(r.self_blame, human) || matches(r.company, human) || matches(r.comfort, reply)) {
    return {u"quiet", u"neutral", 0.0};
  }
  // A denial of anger resets only an angry or annoyed tone; otherwise the given tone is passed on
  // with the two optional fields empty.
  if ((tone == u"angry" || tone == u"annoyed") && matches(r.not_angry, reply)) return {u"neutral", u"neutral", 0.0};
  return {std::u16string(tone), std::nullopt, std::nullopt};
}

}  // namespace quorin
