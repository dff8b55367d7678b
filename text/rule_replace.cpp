/*
 * Replaces matches by walking the original text and building a new one, so inserted text is never
 * matched again. The overload taking `make` holds the only loop; the literal, table and template
 * forms just tell it what to append for a match. replace_first makes a single search of its own.
 */
#include "text/rule_replace.h"

namespace quorin {

std::u16string replace_all_matches(
    const TextRule& rule, std::u16string_view text,
    const std::function<void(std::u16string& out, const TextMatch& match, std::u16string_view text)>& make) {
  std::u16string out;
  std::size_t p = 0;
  // The end of the text is searched too, because an empty match can stand there: a rule that
  // matches only emptiness, with "-" as replacement, turns "ab" into "-a-b-".
  while (p <= text.size()) {
    const TextMatch match = rule.match(text, p);
    if (!match.matched) break;
    const std::size_t s = match.start();
    const std::size_t e = match.end();
    out.append(text.substr(p, s - p));
    make(out, match, text);
    if (e > s) {
      p = e;
      continue;
    }
    if (s >= text.size()) {
      p = text.size();
      break;
    }
    // After an empty match the unit is copied and stepped over; searching again from the same
    // place would find the same match forever.
    out.push_back(text[s]);
    p = s + 1;
  }
  if (p < text.size()) out.append(text.substr(p));
  return out;
}

std::u16string replace_all_matches(const TextRule& rule, std::u16string_view text, std::u16string_view replacement) {
  return replace_all_matches(rule, text, [replacement](std::u16string& out, const TextMatch&, std::u16string_view) {
    // The replacement is appended literally, so "$1" stays as those two characters; replace_all is
    // the form that expands it.
    out.append(replacement);
  });
}

std::u16string replace_all_matches(const TextRule& rule, std::u16string_view text,
                                   const std::map<std::u16string, std::u16string>& table) {
  return replace_all_matches(rule, text, [&table](std::u16string& out, const TextMatch& match, std::u16string_view whole) {
    // A group 1 that took no part gives an empty key, which the table must then contain.
    const std::u16string key(match.has(1) ? whole.substr(match.start(1), match.end(1) - match.start(1))
                                          : std::u16string_view());
    out += table.at(key);
  });
}

std::u16string replace_first(std::u16string_view text, const TextRule& rule, std::u16string_view replacement) {
  const TextMatch m = rule.match(text, 0);
  if (!m.matched) return std::u16string(text);
  std::u16string out(text.substr(0, m.start()));
  expand_captures(out, replacement, m, text);
  out += text.substr(m.end());
  return out;
}

std::u16string replace_all(std::u16string_view text, const TextRule& rule, std::u16string_view replacement) {
  return replace_all_matches(rule, text, [replacement](std::u16string& out, const TextMatch& match, std::u16string_view whole) {
    expand_captures(out, replacement, match, whole);
  });
}

std::u16string join_texts(const std::vector<std::u16string>& texts, std::u16string_view separator) {
  std::u16string out;
  for (std::size_t i = 0; i < texts.size(); ++i) {
    // Separators go between entries, empty ones included: "a", "" and "b" joined with "," give
    // "a,,b".
    if (i > 0) out += separator;
    out += texts[i];
  }
  return out;
}

}  // namespace quorin
