/*
 * Reads a game reply made of a tone mark, ACT: lines and speech, while it is still streaming in.
 * append adds a chunk and returns the speech that can be released now, with spoken remembering
 * what has gone out. finish rewrites loose action spellings into ACT: lines, and finished_text
 * caches the result until append adds text. plan turns the reply into steps and the speech not yet
 * released, or throws ReplyError, while early_steps tests growing runs of action lines through
 * plan. OfficeReply holds speech until the actions and the SAY: line are there or the reply is
 * final.
 */
#include "text/game_reply.h"

#include "text/ascii.h"
#include "text/stored_rules.h"
#include "text/text_convert.h"

#include <array>
#include <stdexcept>

namespace quorin {
namespace {

// A macro, so that the character class joins the literals beside it into one pattern. Case counts:
// both h and H are listed.
#define ACT_LETTERS u"[NhCFSTRMGPVDLEUIJOQKHAYBWXZubectsdpraw]"

std::u16string_view skip_space(std::u16string_view text) {
  std::size_t i = 0;
  while (i < text.size() && is_js_space(text[i])) ++i;
  return text.substr(i);
}

// Null, {} and [] count as no arguments; an empty string, 0 or false does not.
bool args_empty(const nlohmann::json& args) {
  return args.is_null() || ((args.is_object() || args.is_array()) && args.empty());
}

bool is_none_or_stop(const game::Step& step) { return step.name == u"none" || step.name == u"stop"; }

// The parser never fails on a reply: a match that exhausts the matcher's limits
// (long runs of blanks after "ACT" and the like) counts as no match.
TextMatch find(const TextRule& rule, std::u16string_view text, std::size_t start = 0) {
  try {
    return rule.match(text, start);
  } catch (const std::runtime_error&) {
    return {};
  }
}


// Every rule of the reply grammar, compiled once.
struct ReplyRules {
  // Group 1 is the line start and is copied as it is; group 2 is the action line that
  // split_semicolons works on.
  TextRule semicolon_lines = compile_js_rule(u"(^|\\n)([ \\t]*(?:ACT:)?" ACT_LETTERS u":[^\\n]*)", false);
  // At least one blank or underscore is required, so "ACT: h" and "ACT_h" both become "ACT:h"
  // while a correct "ACT:h" is not touched.
  TextRule act_gap = compile_js_rule(u"(^|\\n|\\s)ACT[:_ \\t]*[_ \\t][:_ \\t]*(?=[A-Za-z])", false);
  // Does the same after the letter: "ACT:h o3" becomes "ACT:h:o3".
  TextRule letter_gap = compile_js_rule(u"(^|\\n|\\s)ACT:([A-Za-z])[:_ \\t]*[_ \\t][:_ \\t]*(?=\\S)", false);
  TextRule double_colon =
      compile_js_rule(u"(^|\\n)[ \\t]*::(?=" ACT_LETTERS u":(?:-|player|o\\d+)(?=[:\\s]|$))", false);
  TextRule bare_none = compile_js_rule(u"(^|[\u2460-\u2465]|\\s)N:(?:-)?(?=\\s*$|\\n)", false);
  // In a finished "ACT:h:" the letter follows a colon, not a blank, so it does not get a second
  // prefix.
  TextRule bare_letter = compile_js_rule(u"(^|[\u2460-\u2465]|\\s)(" ACT_LETTERS u":)", false);
  TextRule inline_act = compile_js_rule(u"([^\\n])([ \\t]*ACT:)", false);
  TextRule first_line_none = compile_js_rule(u"^(\\s*(?:[\u2460-\u2465]\\s*)?):?N:(?:-)?[ \\t]*(?=\\n|$)", false);
  TextRule starts_with_act = compile_js_rule(u"^\\s*(?:[\u2460-\u2465]\\s*)?ACT:", false);
  TextRule leading_digit = compile_js_rule(u"^\\s*[\u2460-\u2465]\\s*", false);
  TextRule tokens_in_speech = compile_js_rule(u"(?:^|\\s)(?:ACT:|SAY:|N:)", false);
  TextRule malformed_control = compile_js_rule(u"(?:^|\\n)\\s*(?::|" ACT_LETTERS u"=)", false);
  TextRule plain_none = compile_js_rule(u"(?:^|[\u2460-\u2465]|\\s)N:(?:-)?(?=\\s*$|\\n)", false);
  // Drops an empty argument field: "ACT:h:o3:-" becomes "ACT:h:o3".
  TextRule trailing_dash =
      compile_js_rule(u"(^|\\n)([ \\t]*ACT:[A-Za-z]:(?:-|player|o\\d+)):-[ \\t]*(?=\\n|$)", false);
  // Possessive: fewer lines than the whole run would leave a word before the end,
  // so taking the run whole finds the same match without retrying every split.
  TextRule thought_lines = compile_js_rule(u"(?:\\n[ \\t]*(?:thought|thinking)[ \\t]*){2,}+\\s*$", true);
  TextRule act_line = compile_js_rule(u"(?:^|\\n)\\s*ACT:[^\\n]*", false);
  TextRule act_start = compile_js_rule(u"(?:^|\\n)\\s*ACT:", false);
  TextRule line_is_act = compile_js_rule(u"^\\s*ACT:", false);
  TextRule none_or_stop_line = compile_js_rule(u"(?:^|\\n)\\s*ACT:[NC]:", false);
  // Speech release.
  TextRule control_only = compile_js_rule(u"^\\s*(?:[\u2460-\u2465]\\s*)?:(?:N(?::(?:-)?)?)?\\s*$", false);
  TextRule speech_digit = compile_js_rule(u"^\\s*([\u2460-\u2465])", false);
  TextRule ing_line = compile_js_rule(u"^\\s*(?:ing|ing_time_limit_reached)[.!]?\\s*$", true);
  TextRule action_token = compile_js_rule(u"(?:^|\\s)(?:ACT:|" ACT_LETTERS u"[:=])", false);
  // While streaming, such an ending may be the start of an action token whose colon has not
  // arrived.
  TextRule trailing_token = compile_js_rule(u"(^|\\s)(?:A|AC|ACT|" ACT_LETTERS u")$", false);
  TextRule underscore_heading = compile_js_rule(u"^\\s*[a-z]+_+[ \\t]*(?:\\n|$)", true);
  TextRule colon_lines = compile_js_rule(u"(^|\\n)[ \\t]*:[^\\n]*", false);
  // Office replies.
  TextRule office_stray = compile_js_rule(
      u"^(\\s*(?:[\u2460-\u2465]\\s*)?)(?:(?:\\d+|thought|thinking|A|\\\\?#)[ \\t]*\\n\\s*)+(?=(?:ACT:|:?N:))", true);
  TextRule later_act_or_say = compile_js_rule(u"\\n[ \\t]*(?:ACT:|SAY:)", false);
  TextRule half_keyword = compile_js_rule(u"\\n[ \\t]*(?:A(?:C(?:T)?)?|S(?:A(?:Y)?)?)?$", false);
};

const ReplyRules& rules() {
  static const ReplyRules r;
  return r;
}

// The match is five units long, hence the + 5 where callers skip it. A SAY: at the very start of
// the text is not found, since the line feed is part of the search.
std::size_t find_say(std::u16string_view text) { return text.find(u"\nSAY:"); }

std::u16string strip_leading_space(std::u16string_view text) { return std::u16string(skip_space(text)); }

// ";" outside JSON braces and strings separates two actions written on one line.
void split_semicolons(std::u16string& out, std::u16string_view line) {
  // "h:o3;u:o4" comes out as two lines, while the semicolon in {"a":"x;y"} stays because it is
  // inside a string and braces.
  int depth = 0;
  bool in_string = false;
  for (std::size_t i = 0; i < line.size(); ++i) {
    const char16_t u = line[i];
    if (in_string) {
      out += u;
      // The unit after a backslash is copied along with it, so an escaped quote does not end the
      // string.
      if (u == u'\\' && i + 1 < line.size()) {
        out += line[++i];
      } else if (u == u'"') {
        in_string = false;
      }
      continue;
    }
    if (u == u'"') {
      in_string = true;
    } else if (u == u'{') {
      ++depth;
    } else if (u == u'}') {
      --depth;
    } else if (u == u';' && depth <= 0) {
      // Depth falls below 0 after a stray closing brace; semicolons still separate actions then.
      out += u'\n';
      continue;
    }
    out += u;
  }
}

}  // namespace

SpeechEmotion speech_emotion(ReplyTone tone) {
  SpeechEmotion e;
  e.style = std::u16string(tone_word(tone));
  // Only the quiet tone sets emotion and intensity here; other tones keep the defaults of
  // SpeechEmotion.
  if (tone == ReplyTone::quiet) {
    e.emotion = u"neutral";
    e.intensity = 0.0;
  }
  return e;
}

namespace game {

std::u16string rule_replace_first(const TextRule& rule, std::u16string_view text, std::u16string_view pattern) {
  const TextMatch m = find(rule, text);
  if (!m.matched) return std::u16string(text);
  std::u16string out(text.substr(0, m.start()));
  expand_captures(out, pattern, m, text);
  out += text.substr(m.end());
  return out;
}

std::u16string rule_replace_all(const TextRule& rule, std::u16string_view text, std::u16string_view pattern) {
  std::u16string out;
  std::size_t p = 0;
  std::size_t last = 0;
  while (p <= text.size()) {
    const TextMatch m = find(rule, text, p);
    if (!m.matched) break;
    out += text.substr(last, m.start() - last);
    expand_captures(out, pattern, m, text);
    last = m.end();
    // After an empty match the search moves one unit on, or it would find the same spot forever.
    // That unit is not lost: last stays behind it, so the next copy includes it.
    p = m.end() == m.start() ? m.end() + 1 : m.end();
  }
  out += text.substr(std::min(last, text.size()));
  return out;
}

// There is at least one line even for empty text, and "a\n" gives "a" and an empty line. The views
// point into text, which must outlive them.
std::vector<std::u16string_view> split_lines(std::u16string_view text) {
  std::vector<std::u16string_view> lines;
  std::size_t start = 0;
  while (true) {
    const std::size_t lf = text.find(u'\n', start);
    if (lf == std::u16string_view::npos) break;
    lines.push_back(text.substr(start, lf - start));
    start = lf + 1;
  }
  lines.push_back(text.substr(start));
  return lines;
}

std::u16string normalize_act_lines(std::u16string_view text) {
  const ReplyRules& r = rules();
  std::u16string s;
  // Semicolons go first, because the letter of a second action is recognised only after a blank, a
  // line feed or a tone digit.
  if (text.find(u';') != std::u16string_view::npos) {
    std::size_t last = 0;
    std::size_t p = 0;
    while (p <= text.size()) {
      const TextMatch m = find(r.semicolon_lines, text, p);
      if (!m.matched) break;
      s += text.substr(last, m.start() - last);
      s += text.substr(m.start(1), m.end(1) - m.start(1));
      split_semicolons(s, text.substr(m.start(2), m.end(2) - m.start(2)));
      last = m.end();
      p = m.end() == m.start() ? m.end() + 1 : m.end();
    }
    s += text.substr(std::min(last, text.size()));
  } else {
    s = std::u16string(text);
  }
  s = rule_replace_all(r.act_gap, s, u"$1ACT:");
  s = rule_replace_all(r.letter_gap, s, u"$1ACT:$2:");
  s = rule_replace_all(r.double_colon, s, u"$1ACT:");
  // Must run before bare_letter, which would turn a lone "N:" into "ACT:N:" and leave it without
  // its "-".
  s = rule_replace_all(r.bare_none, s, u"$1ACT:N:-");
  s = rule_replace_all(r.bare_letter, s, u"$1ACT:$2");
  // Runs last because the steps above may have written ACT: in the middle of a line, and plan
  // reads actions only at line starts.
  s = rule_replace_all(r.inline_act, s, u"$1\n$2");
  return s;
}

std::u16string GameReply::finish() {
  const TonePrefix t = parse_emotion(text, false);
  std::u16string s;
  if (t.tone != ReplyTone::none) {
    // A tone written in another form is replaced by its circled digit, so the later rules have one
    // form to expect.
    s += tone_digit(t.tone);
    s += std::u16string_view(text).substr(t.length);
  } else {
    s = text;
  }
  s = normalize_act_lines(s);
  return rule_replace_first(rules().first_line_none, s, u"$1ACT:N:-");
}

// The cache is cleared by append when a chunk is added, so code that changes text in another way
// after the first call must clear finished_valid itself.
const std::u16string& GameReply::finished_text() {
  if (!finished_valid) {
    finished = finish();
    finished_valid = true;
  }
  return finished;
}

bool GameReply::has_act_and_say() {
  const std::u16string& f = finished_text();
  return find(rules().starts_with_act, f).matched && find_say(f) != std::u16string::npos;
}

std::optional<std::vector<Step>> GameReply::action_section_plan() {
  if (!has_act_and_say()) return std::nullopt;
  const std::u16string& f = finished_text();
  const std::u16string section = rule_replace_first(rules().leading_digit, std::u16string_view(f).substr(0, find_say(f)), u"");
  GameReply temporary;
  // The digit stands in as the tone mark. The section ends before the first SAY: line, so
  // has_act_and_say is false for the temporary reply and plan takes its other path instead of
  // coming back here.
  temporary.text = u"\u2460\n" + section;
  return temporary.plan().steps;
}

ReplyPlan GameReply::plan() {
  const ReplyRules& r = rules();
  if (has_act_and_say()) {
    // The steps are read before the speech is released, so a bad action section throws while
    // spoken is still unchanged.
    auto steps = action_section_plan();
    if (!steps) throw ReplyError(kIncompletePlan);
    const std::u16string& f = finished_text();
    const std::u16string_view said = std::u16string_view(f).substr(find_say(f) + 5);
    if (find(r.tokens_in_speech, said).matched) throw ReplyError(kActionsFirst);
    std::u16string speech = append(u"", true);
    return {std::move(speech), std::move(*steps)};
  }

  std::u16string speech = append(u"", true);
  if (find(r.malformed_control, finished_text()).matched) throw ReplyError(kMalformedControls);
  std::u16string s = normalize_act_lines(text);
  s = rule_replace_all(r.plain_none, s, u"\nACT:N:-");
  s = rule_replace_all(r.trailing_dash, s, u"$1$2");
  // Two or more stray "thought" lines at the end are removed, since the line check below would
  // reject the whole plan for them.
  s = rule_replace_first(r.thought_lines, s, u"");

  std::vector<Step> steps;
  std::size_t p = 0;
  while (p <= s.size()) {
    const TextMatch m = find(r.act_line, s, p);
    if (!m.matched) break;
    steps.push_back(parse_act_line(std::u16string_view(s).substr(m.start(), m.end() - m.start())));
    // A match stops before the line feed, which the next match needs as its own line start.
    p = m.end() == m.start() ? m.end() + 1 : m.end();
  }
  // A bare sniff or investigate of an object followed by none is taken as the first step alone.
  // Without this the pair would fail the rule that none and stop stand alone.
  if (steps.size() == 2 && (steps[0].name == u"sniff" || steps[0].name == u"investigate") &&
      !steps[0].target.empty() && steps[0].target[0] == u'o' && args_empty(steps[0].args) &&
      steps[1].name == u"none" && args_empty(steps[1].args)) {
    steps.pop_back();
  }
  if (steps.size() >= 2) {
    for (const Step& step : steps)
      if (is_none_or_stop(step)) throw ReplyError(kNoneStopAlone);
  }
  bool lines_ok = true;
  const TextMatch first = find(r.act_start, s);
  // Text before the first action is speech and is not judged; from there on, each line that is not
  // blank must be an action.
  const std::u16string_view actions = first.matched ? std::u16string_view(s).substr(first.start()) : std::u16string_view(s);
  for (auto line : split_lines(actions)) {
    if (trim_utf16(line).empty()) continue;
    if (!find(r.line_is_act, line).matched) {
      lines_ok = false;
      break;
    }
  }
  // Eight steps pass and nine fail; a reply without any action fails as well.
  if (steps.empty() || steps.size() > 8 || !lines_ok) throw ReplyError(kIncompletePlan);
  return {std::move(speech), std::move(steps)};
}

// dispatch is called with the first step, then the first two, and so on. If a later line fails,
// the text up to the last run that passed is returned. The result is empty if the first line
// fails, if all lines pass, or if a none or stop is present.
std::optional<std::u16string> GameReply::early_steps(const std::function<void(const std::vector<Step>&)>& dispatch) {
  if (has_act_and_say()) return std::nullopt;
  const std::u16string f = finished_text();
  const TextMatch first = find(rules().act_start, f);
  if (!first.matched) return std::nullopt;
  if (find(rules().none_or_stop_line, f).matched) return std::nullopt;
  const std::u16string_view head = std::u16string_view(f).substr(0, first.start());
  const auto lines = split_lines(trim_utf16(std::u16string_view(f).substr(first.start())));
  std::optional<std::u16string> planned;
  std::u16string joined;
  for (std::size_t n = 0; n < lines.size(); ++n) {
    if (n > 0) joined += u'\n';
    joined += lines[n];
    std::u16string candidate(head);
    candidate += u'\n';
    candidate += joined;
    GameReply temporary;
    temporary.text = candidate;
    std::vector<Step> steps;
    try {
      steps = temporary.plan().steps;
    } catch (const ReplyError&) {
      return planned;
    }
    for (const Step& step : steps)
      if (is_none_or_stop(step)) return std::nullopt;
    // A check that throws (a step that cannot be bound) fails this candidate
    // like a plan error: the longest prefix that passed stands.
    try {
      dispatch(steps);
    } catch (const std::exception&) {
      return planned;
    }
    planned = std::move(candidate);
  }
  return std::nullopt;
}

std::u16string GameReply::append(std::u16string_view chunk, bool final) {
  if (!chunk.empty()) {
    text += chunk;
    finished_valid = false;
  }
  const ReplyRules& r = rules();
  // ":" or ":N" alone may still grow into a none action, so it is held until more arrives or the
  // reply is final.
  if (!final && find(r.control_only, text).matched) return {};
  try {
    return release_speech(final);
  } catch (const std::runtime_error&) {
    // A speech rule that gives up on this text decides nothing: hold, as for a
    // speech that cannot be judged yet.
    return {};
  }
}

std::u16string GameReply::release_speech(bool final) {
  const ReplyRules& r = rules();
  const bool streaming = !final;
  const std::u16string& f = finished_text();

  std::u16string source;
  if (has_act_and_say()) {
    const std::u16string_view lead = skip_space(f);
    // The tone digit stands before the actions and would be lost with them, so it is put back in
    // front of the speech.
    if (!lead.empty() && is_tone_digit(lead[0])) source += lead[0];
    source += std::u16string_view(f).substr(find_say(f) + 5);
  } else {
    source = f;
  }
  std::u16string speech(trim_speech_start(source, final));

  if (const TextMatch m = find(r.speech_digit, speech); m.matched) {
    // U+2460 minus 0x245F is 1, so the six circled digits become the tones 1 to 6.
    style = speech_emotion(static_cast<ReplyTone>(speech[m.start(1)] - 0x245F));
    speech = std::u16string(trim_speech_start(std::u16string_view(speech).substr(m.end()), final));
  } else {
    const TonePrefix t = parse_emotion(speech, final);
    // The opening may still turn out to be a tone word; nothing is released until that is settled.
    if (t.need_more) return {};
    if (t.tone != ReplyTone::none) {
      style = speech_emotion(t.tone);
      speech.erase(0, t.length);
    }
  }
  if (streaming && speech_incomplete(speech)) return {};

  {
    const auto lines = split_lines(speech);
    std::u16string rebuilt;
    for (std::size_t i = 0; i < lines.size(); ++i) {
      if (i > 0) rebuilt += u'\n';
      const auto line = lines[i];
      if (find(r.ing_line, line).matched) continue;
      // Only the last line of a stream can still grow, so it is left out while speech_incomplete
      // holds for it; the lines before it are treated as finished.
      const bool last = i + 1 == lines.size();
      if (final || !last) {
        rebuilt += trim_speech_start(line, true);
      } else if (!speech_incomplete(line)) {
        rebuilt += trim_speech_start(line, false);
      }
    }
    speech = std::move(rebuilt);
  }

  bool action_seen = false;
  if (const TextMatch m = find(r.action_token, speech); m.matched) {
    // Speech ends at the first action token. Once one is seen the words before it are complete, so
    // the check for a half-arrived spelling below is skipped.
    speech.resize(m.start());
    action_seen = true;
  }
  if (streaming) speech = rule_replace_first(r.trailing_token, speech, u"$1");
  if (speech.find(u'*') != std::u16string::npos) speech = repair_censored_word(speech, final || action_seen);
  speech = filter_speech_spans(speech);
  speech = rule_replace_first(r.underscore_heading, speech, u"");
  std::erase_if(speech, is_tone_digit);
  speech = strip_leading_space(speech);
  speech = rule_replace_all(r.colon_lines, speech, u"$1");
  speech = strip_leading_space(speech);

  if (streaming && !action_seen) {
    bool cut = false;
    for (auto spelling : command_queuing_spellings()) {
      // Looks for the longest start of a spelling at the end of the speech: if its first three
      // units are there, those three are held. The start must not follow a word character, so the
      // tail of a longer word is left alone.
      for (std::size_t k = std::min(spelling.size(), speech.size()); k >= 1 && !cut; --k) {
        const std::size_t at = speech.size() - k;
        if (!equals_ascii_caseless(std::u16string_view(speech).substr(at), spelling.substr(0, k))) continue;
        if (at == 0 || !is_ascii_word_unit(speech[at - 1])) {
          speech.resize(at);
          cut = true;
        }
      }
      if (cut) break;
    }
  }
  speech = remove_command_queuing(speech);
  // Trailing white space can still turn into a line break once an action line
  // arrives; hold it so released text stays a prefix of the final speech.
  if (streaming) {
    while (!speech.empty() && is_js_space(speech.back())) speech.pop_back();
  }

  // Released speech is never taken back or said twice: release only what extends
  // the text already spoken, and hold everything once a rewrite breaks that.
  if (speech.size() > spoken.size() && std::u16string_view(speech).starts_with(spoken)) {
    // With "Hello" already spoken and "Hello there" now ready, " there" is returned and spoken
    // becomes the whole text.
    std::u16string released = speech.substr(spoken.size());
    spoken = std::move(speech);
    return released;
  }
  return {};
}

std::u16string OfficeReply::append(std::u16string_view chunk, bool final) {
  if (!chunk.empty()) {
    text += chunk;
    finished_valid = false;
  }
  // The chunk is already in text, so an empty one is passed on; passing it again would add it
  // twice.
  if (has_act_and_say() || final) return GameReply::append(u"", final);
  return {};
}

std::u16string OfficeReply::finish() {
  const ReplyRules& r = rules();
  std::u16string t = GameReply::finish();
  t = rule_replace_first(r.office_stray, t, u"$1");
  // Removing the stray lines can bring an N: to the front that GameReply::finish did not see
  // there, so this rule runs once more.
  t = rule_replace_first(r.first_line_none, t, u"$1ACT:N:-");
  const std::size_t p = find_say(t);
  if (!find(r.starts_with_act, t).matched || p == std::u16string::npos) return t;
  const std::u16string_view speech = std::u16string_view(t).substr(p + 5);
  const TextMatch later = find(r.later_act_or_say, speech);
  std::u16string out(std::u16string_view(t).substr(0, p));
  if (later.matched) {
    const std::size_t u = later.start();
    // Actions written after the speech move ahead of it: "ACT:h:o3", "SAY:Hi", "ACT:u:o4" become
    // the two ACT: lines and then "SAY:Hi". Other lines from the first later keyword on, a second
    // SAY: included, are dropped.
    for (auto line : split_lines(speech.substr(u))) {
      if (!find(r.line_is_act, line).matched) continue;
      out += u'\n';
      out += line;
    }
    out += u"\nSAY:";
    out += speech.substr(0, u);
  } else {
    out += u"\nSAY:";
    // A keyword that has only begun to arrive is cut with its line break, so "Hi\nAC" gives "Hi"
    // and the letters are not spoken.
    out += rule_replace_first(r.half_keyword, speech, u"");
  }
  return out;
}

}  // namespace game
}  // namespace quorin
