/*
 * Turns a finished game reply into canonical action lines and judges whether the result keeps the
 * action grammar. Both parse_say_reply and check_game_reply first repair loose ACT spellings, then
 * run normalize_game_reply, which splits joined actions and applies the numbered repairs in order.
 * The rewriting and splitting loops share one pattern: search from a position, copy what lies
 * before the match, handle the match, go on from its end. Each loop has its own checked flag,
 * because skipping the UTF-8 check is only valid for the text that an earlier search accepted.
 */
#include "brain/api/game_reply_checks.h"

#include <nlohmann/json.hpp>

#include <array>
#include <stdexcept>

#include "text/native_rules.h"

namespace quorin {
namespace {

// Rule 14 lets any Latin letter through, so this table is what rejects "ACT:z:player". It holds
// the same letters as the sets in rules 7 and 13; change them together.
constexpr std::string_view kActionLetters = "ABCDEFGHIJKLMNOPQRSTUVWXYZhubectsdpraw";
// The line feed is part of the marker, so a "SAY:" that opens the reply is not found.
constexpr std::string_view kSayBreak = "\nSAY:";
constexpr std::size_t kMaxActionLines = 8;
// Native rule 13: chat-template markers, control characters and the blanks at
// either end of a text.
constexpr int kPromptJunkRule = 13;

// Replacement forms of the repairs, rules 2 to 10: "$1" and "$2" are groups.
constexpr std::array<std::string_view, 9> kRepairForms = {
    "$1\nACT:N:-", "$1", "", "\nACT:N:-", "$1ACT:", "$1ACT:$2", "$1\n$2", "$1$2", "",
};

std::string_view group(std::string_view text, const GameMatch& match, std::size_t n) {
  const auto [begin, end] = match.groups[n];
  return text.substr(begin, end - begin);
}

// One search of a walk: the first checks the text's UTF-8, the later ones do not.
GameMatch walk_match(std::size_t rule, std::string_view text, std::size_t start, bool& checked) {
  if (checked) return match_game_rule_again(rule, text, start);
  GameMatch match = match_game_rule(rule, text, start);
  checked = true;
  return match;
}

void expand(std::string& out, std::string_view form, std::string_view text, const GameMatch& match) {
  for (std::size_t i = 0; i < form.size(); ++i) {
    if (form[i] == '$' && i + 1 < form.size() && (form[i + 1] == '1' || form[i + 1] == '2')) {
      out += group(text, match, static_cast<std::size_t>(form[i + 1] - '0'));
      ++i;
    } else {
      out += form[i];
    }
  }
}

// Searches run on the input, not on the output, so replaced text is not matched again in the same
// pass. With rule 9 and "$1$2", "ACT:F:player:-" becomes "ACT:F:player".
std::string replace_all(std::size_t rule, std::string_view text, std::string_view form) {
  std::string out;
  std::size_t position = 0;
  bool checked = false;
  while (position <= text.size()) {
    const GameMatch match = walk_match(rule, text, position, checked);
    if (!match.matched) break;
    const auto [begin, end] = match.groups[0];
    // A match that does not move on would repeat for ever.
    if (end <= begin || begin < position) throw std::logic_error("Empty game replacement");
    out.append(text.substr(position, begin - position));
    expand(out, form, text, match);
    position = end;
  }
  if (position < text.size()) out.append(text.substr(position));
  return out;
}

// Every ";" outside JSON braces and strings of an action line becomes a line feed.
void append_split_line(std::string& out, std::string_view line) {
  int depth = 0;
  bool in_string = false;
  for (std::size_t i = 0; i < line.size(); ++i) {
    const char c = line[i];
    if (in_string) {
      out += c;
      // The escaped byte is copied together with its backslash, so \" does not end the string.
      if (c == '\\' && i + 1 < line.size()) {
        out += line[++i];
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    if (c == '"') {
      in_string = true;
    } else if (c == '{') {
      ++depth;
    } else if (c == '}') {
      --depth;
    } else if (c == ';' && depth <= 0) {
      out += '\n';
      continue;
    }
    out += c;
  }
}

std::string split_joined_actions(std::string_view text) {
  std::string out;
  std::size_t position = 0;
  bool checked = false;
  while (position <= text.size()) {
    const GameMatch match = walk_match(0, text, position, checked);
    if (!match.matched) break;
    const auto [begin, end] = match.groups[0];
    if (end <= begin || begin < position) throw std::logic_error("Empty game replacement");
    out.append(text.substr(position, begin - position));
    out += group(text, match, 1);
    append_split_line(out, group(text, match, 2));
    position = end;
  }
  if (position < text.size()) out.append(text.substr(position));
  return out;
}

bool is_separator(char c) { return c == ' ' || c == ':' || c == '_' || c == '\t'; }
bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }
bool is_letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

bool opens_token(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '[' || c == '{' || c == ':' || c == ',';
}
bool closes_token(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == ']' || c == '}' || c == ',';
}
bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// The arguments only have to be JSON once every number and non-finite token is
// 0 and every \u escape is \u0000: their values are the game's business.
bool tolerant_json(std::string_view args) {
  std::string copy;
  copy.reserve(args.size());
  bool in_string = false;
  bool checked = false;
  std::size_t i = 0;
  while (i < args.size()) {
    const char c = args[i];
    if (in_string) {
      if (c == '\\' && i + 5 < args.size() && args[i + 1] == 'u' && is_hex(args[i + 2]) && is_hex(args[i + 3]) &&
          is_hex(args[i + 4]) && is_hex(args[i + 5])) {
        copy += "\\u0000";
        i += 6;
      } else if (c == '\\' && i + 1 < args.size()) {
        copy += c;
        copy += args[i + 1];
        i += 2;
      } else {
        if (c == '"') in_string = false;
        copy += c;
        ++i;
      }
      continue;
    }
    if (c == '"') {
      in_string = true;
      copy += c;
      ++i;
      continue;
    }
    std::size_t length = 0;
    const std::string_view rest = args.substr(i);
    if (rest.starts_with("-Infinity")) {
      length = 9;
    } else if (rest.starts_with("Infinity")) {
      length = 8;
    } else if (rest.starts_with("NaN")) {
      length = 3;
    } else if (c == '-' || (c >= '0' && c <= '9')) {
      const GameMatch number = walk_match(20, args, i, checked);
      if (number.matched && number.groups[0].first == i) length = number.groups[0].second - i;
    }
    if (length == 0) {
      copy += c;
      ++i;
      continue;
    }
    // A token must stand alone. For -NaN the "-" is no number and is copied, then NaN follows a
    // character that opens no token and is refused; without this test the copy would read -0 and
    // pass.
    if (i > 0 && !opens_token(args[i - 1])) return false;
    if (i + length < args.size() && !closes_token(args[i + length])) return false;
    copy += '0';
    i += length;
  }
  // accept reports a syntax error as false instead of throwing. {"n":1e999} arrives here as
  // {"n":0}, so a number too large for a double does not fail the reply.
  return nlohmann::json::accept(copy);
}

}  // namespace

// Text that starts with a separator gives an empty first piece: "\nb" yields "" and "b", while
// "a\n\nb\n" yields "a" and "b".
std::vector<std::string_view> split_by_game_rule(std::string_view text) {
  std::vector<std::string_view> pieces;
  std::size_t position = 0;
  bool checked = false;
  while (position <= text.size()) {
    const GameMatch match = walk_match(19, text, position, checked);
    if (!match.matched) break;
    const auto [begin, end] = match.groups[0];
    pieces.push_back(text.substr(position, begin - position));
    position = end;
    if (end == begin) {
      // One byte on, then on to the next character: a search may not start inside one.
      ++position;
      while (position < text.size() && (static_cast<unsigned char>(text[position]) & 0xC0) == 0x80) ++position;
    }
  }
  if (position < text.size()) pieces.push_back(text.substr(position));
  return pieces;
}

std::string repair_act_separators(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    // The character before must be a blank, a tab or a line feed, so the "ACT" in "FACT" is left
    // alone.
    const bool starts = text.substr(i, 3) == "ACT" && (i == 0 || text[i - 1] == ' ' || text[i - 1] == '\t' ||
                                                       text[i - 1] == '\n');
    if (starts) {
      std::size_t first = i + 3;
      while (first < text.size() && is_separator(text[first])) ++first;
      // At least one separator is required, so "ACTION:" is not touched here; rule 6 rewrites it
      // later.
      const std::size_t first_run = first - (i + 3);
      if (first_run > 0 && first < text.size() && is_letter(text[first])) {
        const std::size_t letter = first;
        std::size_t second = letter + 1;
        while (second < text.size() && is_separator(text[second])) ++second;
        const std::size_t second_run = second - (letter + 1);
        // Separators do not include line breaks, so a letter at the end of its line is not joined
        // to the next line. "ACT F player" gets here with both runs 1 and goes out as "ACT:F:"
        // followed by "player".
        if (second_run > 0 && second < text.size() && !is_space(text[second])) {
          const bool canonical = first_run == 1 && text[i + 3] == ':' && second_run == 1 && text[letter + 1] == ':';
          if (!canonical) {
            out += "ACT:";
            out += text[letter];
            out += ':';
            i = second;
            continue;
          }
        }
      }
    }
    out += text[i];
    ++i;
  }
  return out;
}

std::string normalize_game_reply(std::string_view text) {
  // Rule 0 needs a ";" to match, so without one the split would change nothing.
  std::string out = text.find(';') == std::string_view::npos ? std::string(text) : split_joined_actions(text);
  // The order matters, as later rules look for what earlier ones write: "ACTION:F:player." becomes
  // "ACT:F:player." by rule 6, and only then can rule 10 drop the full stop.
  for (std::size_t rule = 2; rule <= 10; ++rule) out = replace_all(rule, out, kRepairForms[rule - 2]);
  return out;
}

std::string parse_say_reply(std::string_view text, int mode) {
  if (mode == 0) return std::string(text);
  // Has to come before the split: "ACT F player; ACT S o1" holds no "ACT:" yet, so rule 0 would
  // miss it.
  std::string t = repair_act_separators(text);
  // Emphasis goes first, so that an action line wrapped in ** is bare when the later rules look at
  // it.
  if (mode == 2) t = replace_all(15, t, "$1");
  t = normalize_game_reply(t);
  if (mode != 2) return t;
  const std::size_t p = t.find(kSayBreak);
  if (p == std::string::npos || !match_game_rule(16, t).matched) return t;
  // A view into t, so t must stay unchanged until the result is built.
  const std::string_view speech = std::string_view(t).substr(p + kSayBreak.size());
  const GameMatch later = match_game_rule(17, speech);
  if (!later.matched) return t;
  const std::size_t u = later.groups[0].first;
  // "ACT:F:player\nSAY:Hi\nACT:S:o1" becomes "ACT:F:player\nACT:S:o1\nSAY:Hi". From the first
  // later ACT or SAY line on, only pieces that are action lines are kept; other text there is
  // dropped.
  std::string result = t.substr(0, p);
  for (const std::string_view piece : split_by_game_rule(speech.substr(u))) {
    if (match_game_rule(18, piece).matched) {
      result += '\n';
      result += piece;
    }
  }
  result += kSayBreak;
  result += speech.substr(0, u);
  return result;
}

bool check_game_reply(std::string_view text) {
  const std::string t = normalize_game_reply(repair_act_separators(text));
  std::string_view reply = t;
  const std::size_t p = reply.find(kSayBreak);
  // Only a reply that opens with an action has its speech cut off. In one that opens with speech,
  // a SAY line after the first action stays in and fails rule 14 below.
  if (p != std::string_view::npos && match_game_rule(11, reply).matched) {
    if (match_game_rule(12, reply.substr(p + kSayBreak.size())).matched) return true;
    reply = reply.substr(0, p);  // the speech is not checked further
  }
  const GameMatch first = match_game_rule(13, reply);
  if (!first.matched) return true;
  // The lines below are views into this string, so it has to outlive the loop.
  const std::string actions = strip_native_rule(kPromptJunkRule, reply.substr(first.groups[0].first));
  const std::vector<std::string_view> lines = split_by_game_rule(actions);
  if (lines.empty() || lines.size() > kMaxActionLines) return true;
  for (const std::string_view line : lines) {
    const GameMatch m = match_game_rule(14, line);
    if (!m.matched) return true;
    const std::string_view letter = group(line, m, 1);
    if (!letter.empty()) {
      if (letter.size() > kActionLetters.size() || kActionLetters.find(letter) == std::string_view::npos) return true;
      // N and C must be the only action and take no target: "ACT:N:-" beside a second line is
      // rejected, and so is "ACT:N:player".
      if ((letter == "N" || letter == "C") && (lines.size() > 1 || group(line, m, 2) != "-")) return true;
    }
    const std::string_view args = group(line, m, 3);
    if (!args.empty() && (args.front() != '{' || !tolerant_json(args))) return true;
  }
  return false;
}

}  // namespace quorin
