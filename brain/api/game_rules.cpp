#define PCRE2_CODE_UNIT_WIDTH 8
#include "brain/api/game_rules.h"

#include <pcre2.h>

#include <memory>
#include <stdexcept>
#include <vector>

namespace quorin {
namespace {

struct GameRuleText {
  const char* pattern;
  bool caseless;
};

// The patterns, by index. Action letters and targets follow the ACT grammar:
// letters NhCFSTRMGPVDLEUIJOQKHAYBWXZubectsdpraw, targets "-", "player", "o<digits>".
const std::array<GameRuleText, kGameRuleCount>& game_rule_texts() {
  static const std::array<GameRuleText, kGameRuleCount> texts = {{
      // 0: a line that holds an action and ";" (1: what precedes it, 2: the line). Any line with
      // "ACT:" in it, so lines that later repairs turn into action lines are split up front.
      {R"((^|\n)((?=[^\n]*?(?<![A-Za-z])ACT(?:ION|S)?[ \t]*:)(?=[^\n;]*+;)[^\n]*+))", false},
      // 1: the reply goes on as another speaker's turn or a game report: stop there
      {R"((?:^|\n)[ \t]*(?:user|player|human|system|world|game|narrator|observation|event|companion)[ \t]*:)",
       true},
      // 2: speech and the empty plan on one line (1: empty; the speech before it is looked at,
      // not taken, so the next match may start right after this one)
      {R"((?<=[^\s])()[ \t]++ACT:N(?::-?+)?+(?=[ \t]*+(?:\n|$|ACT:)))", false},
      // 3: list bullets or numbers before an action line
      {R"((^|\n)[ \t]*+(?:[-*+•]++|\d++[.)])[ \t]*+(?=act:))", true},
      // 4: an "Actions:" heading line
      {R"((?<=\n)[ \t]*+actions?[ \t]*+:[ \t]*+(?=\n))", true},
      // 5: a bare or unfinished none line
      {R"((?:^|\n)[ \t]*+(?:ACT(?:ION|S)?[ \t]*+:[ \t]*+N:?+|N:-?+)[ \t]*+(?=\n|$))", false},
      // 6: the word ACTION or ACTS written for ACT
      {R"((^|\n)[ \t]*+(?:ACTION|ACTS)[ \t]*+:[ \t]*+)", false},
      // 7: an action line without its "ACT:" (arguments holding ";" are left alone: they were not split)
      {R"((^|\n)[ \t]*+([NhCFSTRMGPVDLEUIJOQKHAYBWXZubectsdpraw]:(?:-|player|o\d++)(?::\{[^\n;]*\})?[ \t]*+)(?=\n|$))",
       false},
      // 8: two action lines run together (2: empty, the next "ACT:" stays for the next match).
      // The arguments stop short of the next "ACT:", so a long line is scanned once, not per action.
      {R"((ACT:[A-Za-z]:(?:-|player|o\d++)(?::\{(?:(?!ACT:)[^\n])*?\})?)[ \t]++()(?=ACT:))", false},
      // 9: a trailing ":-" after a real target
      {R"((ACT:[A-Za-z]:(?:player|o\d++)):-([ \t]*+(?:\n|$)))", false},
      // 10: sentence punctuation after an action line
      {R"(act:[a-z]:(?:-|player|o\d++)\K[.!]++(?=[ \t]*+(?:\n|$)))", true},
      // 11: the reply begins with an action line
      {R"(^\s*+(?:[\x{2460}-\x{2465}]\s*+)?ACT:)", false},
      // 12: an action token inside the speech, after any white space the page's script knows
      {R"((?:^|[\s\x{a0}\x{1680}\x{2000}-\x{200a}\x{2028}\x{2029}\x{202f}\x{205f}\x{3000}\x{feff}])(?:ACT:|SAY:|N:))",
       false},
      // 13: start of the first action line: the first "ACT:", a bare action letter and ":" after
      // white space or a tone digit, or a line that opens with ":" or a letter and "=" (a broken
      // control). The program's parser reads actions at all of these, so the check starts there.
      {R"(ACT:|(?<![^\s\x{a0}\x{1680}\x{2000}-\x{200a}\x{2028}\x{2029}\x{202f}\x{205f}\x{3000}\x{feff}\x{2460}-\x{2465}])[NhCFSTRMGPVDLEUIJOQKHAYBWXZubectsdpraw]:|(?<![^\n])[ \t]*+\K(?::|[NhCFSTRMGPVDLEUIJOQKHAYBWXZubectsdpraw]=))",
       false},
      // 14: a whole canonical action line (1: letter, 2: target, 3: arguments)
      {R"(^\s*ACT:([A-Za-z]):(-|player|o\d+)(?::(\{[^\n\r\x{2028}\x{2029}]*\}))?\s*$)", false},
      // 15: office replies: markdown emphasis around a span
      {R"(\*\*([^*\n]+)\*\*)", true},
      // 16: office replies: the reply begins with an action line
      {R"(^\s*+(?:[\x{2460}-\x{2465}]\s*+)?ACT:)", false},
      // 17: office replies: a later action or SAY line inside the speech
      {R"(\n[ \t]*+(?:ACT:|SAY:))", false},
      // 18: office replies: an action line
      {R"(^\s*+ACT:[A-Za-z]:)", false},
      // 19: a line separator; blank lines belong to it. Starts only where a blank run starts,
      // so a long run of blanks is scanned once.
      {R"((?<![ \t])(?:[ \t]*+\r?\n)++)", false},
      // 20: a JSON number token, only at the offset searched from
      {R"(\G-?(?:0|[1-9]\d*+)(?:\.\d++)?(?:[eE][+-]?\d++)?)", false},
  }};
  return texts;
}

struct CodeFree {
  void operator()(pcre2_code* code) const { pcre2_code_free(code); }
};
using Code = std::unique_ptr<pcre2_code, CodeFree>;

const std::vector<Code>& game_rules() {
  static const std::vector<Code> rules = [] {
    std::vector<Code> compiled;
    compiled.reserve(kGameRuleCount);
    for (const GameRuleText& text : game_rule_texts()) {
      int error = 0;
      PCRE2_SIZE offset = 0;
      const uint32_t options = PCRE2_UTF | (text.caseless ? PCRE2_CASELESS : 0u);
      pcre2_code* code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(text.pattern), PCRE2_ZERO_TERMINATED, options,
                                       &error, &offset, nullptr);
      if (code == nullptr) throw std::runtime_error("Game rule compilation failed");
      compiled.emplace_back(code);
    }
    return compiled;
  }();
  return rules;
}

// Four offset pairs per thread, freed when the thread ends.
pcre2_match_data* thread_match_data() {
  struct Holder {
    pcre2_match_data* data = pcre2_match_data_create(4, nullptr);
    ~Holder() { pcre2_match_data_free(data); }
  };
  thread_local Holder holder;
  if (holder.data == nullptr) throw std::bad_alloc();
  return holder.data;
}

GameMatch match_with_options(std::size_t rule, const char* text, std::size_t size, std::size_t start,
                             uint32_t options) {
  if (rule >= kGameRuleCount) throw std::out_of_range("Unknown game rule");
  const pcre2_code* code = game_rules()[rule].get();
  pcre2_match_data* data = thread_match_data();
  static const char kEmpty[] = "";
  const char* subject = size == 0 ? kEmpty : text;
  const int result = pcre2_match(code, reinterpret_cast<PCRE2_SPTR>(subject), size, start, options, data, nullptr);
  GameMatch match;
  if (result == PCRE2_ERROR_NOMATCH) return match;
  if (result <= 0) throw std::runtime_error("Game rule match failed");
  const PCRE2_SIZE* offsets = pcre2_get_ovector_pointer(data);
  match.matched = true;
  for (int group = 0; group < result; ++group) {
    const PCRE2_SIZE begin = offsets[2 * group];
    const PCRE2_SIZE end = offsets[2 * group + 1];
    if (begin != PCRE2_UNSET) match.groups[static_cast<std::size_t>(group)] = {begin, end};
  }
  return match;
}

}  // namespace

GameMatch match_game_rule(std::size_t rule, const char* text, std::size_t size, std::size_t start) {
  return match_with_options(rule, text, size, start, 0);
}

GameMatch match_game_rule_again(std::size_t rule, const char* text, std::size_t size, std::size_t start) {
  return match_with_options(rule, text, size, start, PCRE2_NO_UTF_CHECK);
}

}  // namespace quorin
