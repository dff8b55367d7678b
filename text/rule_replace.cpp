#include "text/rule_replace.h"

namespace quorin {

std::u16string replace_all_matches(const TextRule& rule, std::u16string_view text, std::u16string_view replacement) {
  std::u16string out;
  std::size_t p = 0;
  while (p <= text.size()) {
    const TextMatch match = rule.match(text, p);
    if (!match.matched) break;
    const std::size_t s = match.start();
    const std::size_t e = match.end();
    out.append(text.substr(p, s - p));
    out.append(replacement);
    if (e > s) {
      p = e;
      continue;
    }
    if (s >= text.size()) {
      p = text.size();
      break;
    }
    out.push_back(text[s]);
    p = s + 1;
  }
  if (p < text.size()) out.append(text.substr(p));
  return out;
}

}  // namespace quorin
