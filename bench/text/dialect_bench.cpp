// The ECMAScript pattern translation with its compile, and Number() of a text,
// each beside the reading it replaced, in one run: rules built per second and
// time per literal, before and after.
#include "text/json_values.h"
#include "text/text_convert.h"
#include "text/text_rule.h"

#include <benchmark/benchmark.h>

#include <charconv>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

namespace {

using quorin::TextRule;

// The translation as it was: \s and "$" only, with PCRE2's vertical space.
std::u16string previous_translate(std::u16string_view pattern) {
  // Written as PCRE2 escapes without brackets, so the same list can be spliced into a class that
  // is already open or wrapped in one of its own.
  constexpr std::u16string_view space =
      u"\\t\\n\\v\\f\\r \\x{a0}\\x{1680}\\x{2000}-\\x{200a}\\x{2028}\\x{2029}\\x{202f}\\x{205f}\\x{3000}\\x{feff}";
  std::u16string out;
  out.reserve(pattern.size() + 32);
  bool in_class = false;
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    const char16_t unit = pattern[i];
    // An escape is taken as a pair, so the second unit never reaches the tests below: "\[" opens
    // no class and "\$" stays a literal dollar. A lone backslash at the very end has no partner
    // and is copied as it is.
    if (unit == u'\\' && i + 1 < pattern.size()) {
      const char16_t next = pattern[++i];
      if (next == u's') {
        // Brackets are added only outside a class: "\s+" turns into "[...]+", while in "[\s,]" the
        // list lands between the brackets already there.
        if (!in_class) out.push_back(u'[');
        out += space;
        if (!in_class) out.push_back(u']');
      } else {
        out.push_back(unit);
        out.push_back(next);
      }
    } else if (unit == u'[') {
      in_class = true;
      out.push_back(unit);
    } else if (unit == u']') {
      in_class = false;
      out.push_back(unit);
    } else if (unit == u'$' && !in_class) {
      // In PCRE2 a plain "$" also matches just before a final newline; "\z" holds only at the very
      // end, as "$" does in ECMAScript without the multiline flag. Inside a class the dollar is an
      // ordinary character and is left alone.
      out += u"\\z";
    } else {
      out.push_back(unit);
    }
  }
  return out;
}

// Number() of a text as it was: radix digits added up in a double, and an
// out-of-range decimal judged on its digits alone.
double previous_parse_number(std::u16string_view text) {
  constexpr double nan = std::numeric_limits<double>::quiet_NaN();
  const std::u16string_view trimmed = quorin::trim_utf16(text);
  // Text of nothing but white space counts as 0, not as NaN.
  if (trimmed.empty()) return 0;
  const std::string s = quorin::utf16_to_utf8(trimmed);
  // The infinities are matched by their exact spelling here, because the character check further
  // down turns away any text with such letters.
  if (s == "Infinity" || s == "+Infinity") return std::numeric_limits<double>::infinity();
  if (s == "-Infinity") return -std::numeric_limits<double>::infinity();
  if (s.size() >= 2 && s[0] == '0') {
    // Zero stands for no prefix, so "0.5" goes on to the decimal reading. A signed "-0x1F" does
    // not start with '0' either, and its 'x' makes it NaN there.
    int radix = 0;
    if (s[1] == 'b' || s[1] == 'B') radix = 2;
    if (s[1] == 'o' || s[1] == 'O') radix = 8;
    if (s[1] == 'x' || s[1] == 'X') radix = 16;
    if (radix != 0) {
      double result = 0;
      for (std::size_t i = 2; i < s.size(); ++i) {
        const char c = s[i];
        // 99 is above each radix, so a character that is neither digit nor letter fails the same
        // test as a digit too large for the radix, such as the 2 in "0b12".
        int digit = 99;
        if (c >= '0' && c <= '9') digit = c - '0';
        else if (c >= 'a' && c <= 'z') digit = c - 'a' + 10;
        else if (c >= 'A' && c <= 'Z') digit = c - 'A' + 10;
        if (digit >= radix) return nan;
        // "0x1F" gives 1, then 1 * 16 + 15 = 31. Past 2^53 the sum is rounded as it goes:
        // "0x20000000000001" is 2^53 + 1 and comes out as 9007199254740992.
        result = result * radix + digit;
      }
      return result;
    }
  }
  // Without this check from_chars would accept "nan" and "inf" in any letter case, which Number()
  // does not read as numbers.
  for (const char c : s) {
    if (!((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.' || c == 'E' || c == 'e')) return nan;
  }
  std::string_view body = s;
  // from_chars takes no leading plus, so one is dropped. Before a second sign it stays, so "+-5"
  // fails to parse instead of being read as -5.
  if (!body.empty() && body[0] == '+' && (body.size() < 2 || (body[1] != '+' && body[1] != '-'))) body.remove_prefix(1);
  if (body.empty()) return nan;
  double value = 0;
  const auto [end, error] = std::from_chars(body.data(), body.data() + body.size(), value, std::chars_format::general);
  // The whole text has to be used up: "1.2.3" stops at the second point and "1e" stops before the
  // 'e', and both give NaN.
  if (end != body.data() + body.size()) return nan;
  // The same error code reports a value too large and one too small, and value is left unset, so
  // the text itself has to show which it was.
  if (error == std::errc::result_out_of_range) {
    const bool negative = body[0] == '-';
    const std::size_t e = body.find_first_of("eE");
    // Without an exponent e is npos, and substr then yields the whole body.
    const std::string_view mantissa = body.substr(0, e);
    double m = 0;
    bool large = false;
    if (std::from_chars(mantissa.data(), mantissa.data() + mantissa.size(), m).ec == std::errc::result_out_of_range) {
      const std::size_t first = mantissa.find_first_of("123456789");
      const std::size_t point = mantissa.find('.');
      // A nonzero digit ahead of the point, or with no point at all, means the digits ran too
      // high; when the first one comes after the point, they ran too low.
      large = first != std::string_view::npos && (point == std::string_view::npos || first < point);
    } else {
      // The mantissa fits a double, so the exponent's sign decides: "1e999" becomes infinity and
      // "1e-999" becomes 0.
      large = e != std::string_view::npos && e + 1 < body.size() && body[e + 1] != '-';
    }
    const double result = large ? std::numeric_limits<double>::infinity() : 0.0;
    // The sign survives even on zero: "-1e-999" gives -0.0.
    return negative ? -result : result;
  }
  return error == std::errc() ? value : nan;
}

// Patterns in the shapes the word tables and reply rules use.
const std::vector<std::u16string>& patterns() {
  static const std::vector<std::u16string> list = {
      u"^(?:(?:please|now|ok) )*(?:sit|stay|heel)(?: (?:please|now))*$",
      u"(?:^|\\s)(?:good|nice) (?:boy|girl|dog)(?:\\s|$)",
      u"\\b(?:if|pretend|imagine|suppose)\\b",
      u"[\\s,.;:!?]+",
      u"^\\s*(?:[\u2460-\u2465]\\s*)?ACT:([A-Za-z]):(-|player|o\\d+)(?::(\\{[^\\n\\r\u2028\u2029]*\\}))?\\s*$",
      u"(?<=\\s)x\\S+",
      u"[^\\s\\S]|[\\S,]+",
      u"go.*?(left|right)",
      u"(\\w+)\\s+(\\w+)|(.)\\s*$",
      u"(?:\\n[ \\t]*(?:thought|thinking)[ \\t]*){2,}\\s*$",
      u"\"[^\"]*\"|'[^']*'",
      u"^my (?:dog|cat|partner|wife|husband|son|daughter)(?:'s name)? is\\s+\\S",
  };
  return list;
}

// Argument 0 runs the previous translation and 1 the current one. Both go through the same
// TextRule constructor with the same flags, so the gap between the rows comes from the translation
// and the pattern it produces.
void TranslateAndCompile(benchmark::State& state) {
  const bool current = state.range(0) != 0;
  std::size_t built = 0;
  for (auto _ : state) {
    for (const std::u16string& pattern : patterns()) {
      const TextRule rule(current ? quorin::translate_js_pattern(pattern) : previous_translate(pattern), true, false);
      benchmark::DoNotOptimize(rule.jit());
      ++built;
    }
  }
  // Counted per pattern, so each iteration adds 12 items and the rate reads as rules per second.
  state.SetItemsProcessed(static_cast<std::int64_t>(built));
  state.SetLabel(current ? "after" : "before");
}
BENCHMARK(TranslateAndCompile)->ArgName("after")->Arg(0)->Arg(1);

// Translation alone, without the compile that dominates the above.
void TranslateOnly(benchmark::State& state) {
  const bool current = state.range(0) != 0;
  std::size_t done = 0;
  for (auto _ : state) {
    for (const std::u16string& pattern : patterns()) {
      benchmark::DoNotOptimize(current ? quorin::translate_js_pattern(pattern) : previous_translate(pattern));
      ++done;
    }
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(done));
  state.SetLabel(current ? "after" : "before");
}
BENCHMARK(TranslateOnly)->ArgName("after")->Arg(0)->Arg(1);

const std::vector<std::u16string>& literals() {
  static const std::vector<std::u16string> list = [] {
    std::vector<std::u16string> out = {u"0",        u"42",          u"-17",        u"3.14159",      u"0.5",
                                       u" 12 ",     u"1e21",        u"-2.5e-7",    u"0x1F",         u"0b101101",
                                       u"0o777",    u"Infinity",    u"abc",        u"",             u"123456789012",
                                       u"0x20000000000001",         u"9007199254740993", u"1.7976931348623157e308"};
    // 64 hex digits make 2^256 - 1, far beyond the 53 bits a double holds exactly, so the radix
    // path has to round.
    out.push_back(u"0x" + std::u16string(64, u'f'));
    // As a whole this is 1e-400, too small for a double, while its 401 digits alone are too large.
    // In this list only this text takes previous_parse_number through its second reading of the
    // mantissa.
    out.push_back(u"1" + std::u16string(400, u'0') + u"e-800");
    return out;
  }();
  return list;
}

// Each iteration reads the same 20 texts with either parser, so the two rates compare directly.
void ParseNumber(benchmark::State& state) {
  const bool current = state.range(0) != 0;
  std::size_t done = 0;
  for (auto _ : state) {
    for (const std::u16string& text : literals()) {
      benchmark::DoNotOptimize(current ? quorin::parse_number(text) : previous_parse_number(text));
      ++done;
    }
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(done));
  state.SetLabel(current ? "after" : "before");
}
BENCHMARK(ParseNumber)->ArgName("after")->Arg(0)->Arg(1);

}  // namespace
