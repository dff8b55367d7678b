/*
 * Reads two parts of a companion's reply: a tone word at its start and a single ACT line.
 * parse_emotion runs on text that may still be streaming, so it answers with a tone, with plain
 * speech or with a request for more text. parse_act_line takes a complete line, checks its shape
 * with one rule, turns the letter into an action name and parses any JSON arguments; every refusal
 * leaves as game::ReplyError. The two share no changing state.
 */
#include "text/act_grammar.h"

#include "text/ascii.h"
#include "text/text_convert.h"
#include "text/text_rule.h"

#include <array>

namespace quorin {
namespace {

// The index is the ReplyTone code, so the order must follow the enum. Slot 0 is empty and the
// searches start at 1, because an empty word would match the start of any text.
constexpr std::array<std::u16string_view, 7> kToneWords = {u"", u"neutral", u"annoyed", u"angry",
                                                           u"happy", u"playful", u"quiet"};

bool is_line_break(char16_t unit) { return unit == u'\n' || unit == u'\r'; }

// Arguments nested deeper than this are refused before anything copies or
// prints them recursively; no action needs more than a few levels.
constexpr int kArgumentDepthLimit = 512;

const TextRule& act_line_rule() {
  // Group 1 is the letter, group 2 the target and group 3 the braces with their content.
  // ACT:G:o12:{"n":1} gives G, o12 and {"n":1}.
  static const TextRule rule = compile_js_rule(
      u"^\\s*ACT:([A-Za-z]):(-|player|o\\d+)(?::(\\{[^\\n\\r\\x{2028}\\x{2029}]*\\}))?\\s*$", false);
  return rule;
}

}  // namespace

std::u16string_view tone_word(ReplyTone tone) {
  // A negative code becomes a huge unsigned value, so one comparison covers both ends of the
  // table.
  const auto code = static_cast<std::size_t>(tone);
  return code < kToneWords.size() ? kToneWords[code] : std::u16string_view{};
}

TonePrefix parse_emotion(std::u16string_view text, bool final) {
  const TonePrefix need_more{ReplyTone::none, 0, true};
  const TonePrefix no_tone{};
  std::size_t i = 0;
  while (i < text.size() && is_js_space(text[i])) ++i;
  // From here positions count from the first non-space unit; i is added back on return.
  const std::u16string_view s = text.substr(i);
  if (s.empty()) return final ? no_tone : need_more;

  if (!final) {
    // Only words longer than the text count here: "an" waits because annoyed or angry may follow,
    // while "anx" falls through and is speech.
    for (std::size_t code = 1; code < kToneWords.size(); ++code) {
      const auto word = kToneWords[code];
      if (s.size() < word.size() && equals_ascii_caseless(s, word.substr(0, s.size()))) return need_more;
    }
  }

  std::size_t code = 0;
  for (std::size_t c = 1; c < kToneWords.size(); ++c) {
    const auto word = kToneWords[c];
    if (s.size() >= word.size() && equals_ascii_caseless(s.substr(0, word.size()), word)) {
      code = c;
      break;
    }
  }
  if (code == 0) return no_tone;
  const auto word = kToneWords[code];
  std::size_t k = word.size();
  // A bare word at the end of a stream is undecided, since "quiet" may yet become "quiet:" or
  // "quietly".
  if (k == s.size()) return final ? no_tone : need_more;
  if (s[k] != u':' && !is_js_space(s[k])) return no_tone;

  // Set by a colon or a line break, either of which marks a tone whatever speech follows.
  bool broke = false;
  if (s[k] == u':') {
    broke = true;
    ++k;
  }
  while (k < s.size() && is_js_space(s[k])) {
    if (is_line_break(s[k])) broke = true;
    ++k;
  }
  const ReplyTone tone = static_cast<ReplyTone>(code);
  if (k == s.size()) {
    if (!final) return need_more;
    // A tone with no speech consumes everything: a final "happy:" returns length 6.
    if (broke) return {tone, text.size(), false};
    return no_tone;
  }
  const char16_t c = s[k];
  // With only spaces after the word, the next character decides. "happy Yes" is a tone because the
  // word is all lower case and a capital follows; "Happy Birthday" and "happy to help" stay
  // speech.
  bool counts = broke || c == u'"' || c == u'\u201C';
  if (!counts && c >= u'A' && c <= u'Z') counts = s.substr(0, word.size()) == word;
  if (!counts) return no_tone;
  return {tone, i + k, false};
}

// Case matters: T is sit, t is teleport.
std::optional<std::u16string_view> action_name(char16_t letter) {
  switch (letter) {
    case u'N': return u"none";
    case u'h': return u"wait_clear";
    case u'C': return u"stop";
    case u'F': return u"follow";
    case u'S': return u"stay";
    case u'T': return u"sit";
    case u'R': return u"come";
    case u'M': return u"go";
    case u'G': return u"fetch";
    case u'P': return u"pick_up";
    case u'V': return u"give";
    case u'D': return u"drop";
    case u'L': return u"loot";
    case u'E': return u"eat";
    case u'U': return u"use";
    case u'I': return u"sniff";
    case u'J': return u"investigate";
    case u'O': return u"observe";
    case u'Q': return u"point";
    case u'K': return u"mark";
    case u'H': return u"lead";
    case u'A': return u"attack";
    case u'Y': return u"chase";
    case u'B': return u"guard";
    case u'W': return u"cover";
    case u'X': return u"warn";
    case u'Z': return u"sneak";
    case u'u': return u"unsneak";
    case u'b': return u"bark";
    case u'e': return u"emote";
    case u'c': return u"comment";
    case u't': return u"teleport";
    case u's': return u"spawn";
    case u'd': return u"despawn";
    case u'p': return u"praise";
    case u'r': return u"scold";
    case u'a': return u"animation";
    case u'w': return u"sit_wait";
    default: return std::nullopt;
  }
}

game::Step parse_act_line(std::u16string_view line) {
  TextMatch m;
  try {
    m = act_line_rule().match(line);
  } catch (const std::runtime_error&) {
    // A line that exhausts the matcher's limits is no ACT line either.
    throw game::ReplyError(game::kIncompletePlan);
  }
  if (!m.matched) throw game::ReplyError(game::kIncompletePlan);
  const char16_t letter = line[m.start(1)];
  const auto name = action_name(letter);
  if (!name) throw game::ReplyError(game::kIncompletePlan);
  const std::u16string_view target = line.substr(m.start(2), m.end(2) - m.start(2));
  if ((letter == u'N' || letter == u'C') && target != u"-") throw game::ReplyError(game::kNoneStopTarget);

  game::Step step{std::u16string(*name), std::u16string(target), nlohmann::json::object()};
  // Without a third group, args stays an empty object.
  if (m.has(3) && m.end(3) > m.start(3)) {
    const std::string arguments = utf16_to_utf8(line.substr(m.start(3), m.end(3) - m.start(3)));
    // The check runs as each object or array opens. The outermost is at depth 0, so 512 levels
    // pass and the next is refused. ReplyError is not a JSON exception, so it passes the catch
    // below unchanged.
    const nlohmann::json::parser_callback_t limit_depth = [](int depth, nlohmann::json::parse_event_t event,
                                                             nlohmann::json&) {
      if ((event == nlohmann::json::parse_event_t::object_start ||
           event == nlohmann::json::parse_event_t::array_start) &&
          depth >= kArgumentDepthLimit)
        throw game::ReplyError(game::kInvalidArguments);
      return true;
    };
    try {
      step.args = nlohmann::json::parse(arguments, limit_depth);
    } catch (const nlohmann::json::exception&) {
      throw game::ReplyError(game::kInvalidArguments);
    }
    // The pattern admits only brace-delimited text, so a successful parse is an object.
    if (!step.args.is_object()) throw game::ReplyError(game::kInvalidArguments);
  }
  return step;
}

}  // namespace quorin
