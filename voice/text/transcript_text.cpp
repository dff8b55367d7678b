#include "voice/text/transcript_text.h"

#include <algorithm>
#include <array>
#include <cmath>

#include "text/text_convert.h"
#include "text/text_rule.h"
#include "voice/text/voice_texts.h"

namespace quorin {

namespace {

constexpr std::size_t npos = static_cast<std::size_t>(-1);

// Lenient UTF-8: the lead byte says the length, continuation bytes are not checked.
std::uint32_t decode(std::string_view t, std::size_t& pos) {
  const auto b = static_cast<unsigned char>(t[pos]);
  std::size_t extra = 0;
  std::uint32_t cp = 0;
  if (b < 0x80) {
    cp = b;
  } else if (b <= 0xDF) {
    extra = 1;
    cp = b & 0x1F;
  } else if (b <= 0xEF) {
    extra = 2;
    cp = b & 0x0F;
  } else {
    extra = 3;
    cp = b & 0x07;
  }
  ++pos;
  for (std::size_t i = 0; i < extra && pos < t.size(); ++i, ++pos) {
    cp = (cp << 6) | (static_cast<unsigned char>(t[pos]) & 0x3F);
  }
  return cp;
}

bool is_space_cp(std::uint32_t cp) { return cp <= 0xFFFF && is_js_space(static_cast<char16_t>(cp)); }

bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_alnum(char c) { return is_alpha(c) || is_digit(c); }
bool is_word_byte(char c) { return is_alnum(c) || c == '_'; }
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; }

// Bytes of the white-space code point at pos, 0 when it is not white space.
std::size_t space_len(std::string_view t, std::size_t pos) {
  std::size_t next = pos;
  return space_at(t, next) ? next - pos : 0;
}

std::size_t skip_space(std::string_view t, std::size_t pos) {
  while (pos < t.size()) {
    const std::size_t len = space_len(t, pos);
    if (len == 0) break;
    pos += len;
  }
  return pos;
}

bool word_start(std::string_view t, std::size_t i) {
  return i < t.size() && is_word_byte(t[i]) && (i == 0 || !is_word_byte(t[i - 1]));
}

bool match_ci(std::string_view t, std::size_t pos, std::string_view phrase) {
  if (phrase.empty() || pos > t.size() || t.size() - pos < phrase.size()) return false;
  for (std::size_t k = 0; k < phrase.size(); ++k) {
    if (lower(t[pos + k]) != lower(phrase[k])) return false;
  }
  return true;
}

bool boundary_after(std::string_view t, std::size_t pos) { return pos >= t.size() || !is_word_byte(t[pos]); }

bool in_words(std::string_view word, const std::string_view* words, std::size_t count) {
  return std::find(words, words + count, word) != words + count;
}

#define QUORIN_WORD_SET(name, ...)                                  \
  bool name(std::string_view word) {                                \
    static constexpr std::string_view kWords[] = {__VA_ARGS__};     \
    return in_words(word, kWords, sizeof(kWords) / sizeof(kWords[0])); \
  }

QUORIN_WORD_SET(is_subject_pronoun, "i", "we", "you", "they", "he", "she", "it")
QUORIN_WORD_SET(is_auxiliary, "dont", "do", "does", "did", "is", "are", "am", "was", "were", "be", "been", "being",
                "have", "has", "had", "can", "could", "should", "would", "will", "may", "might", "must")
QUORIN_WORD_SET(is_function_word, "a", "an", "the", "my", "your", "his", "her", "their", "our", "its", "some", "any",
                "each", "every", "another", "but", "and", "or", "if", "because", "although", "unless", "until",
                "while", "to", "of", "for", "from", "into", "onto", "about", "through", "without", "toward",
                "towards", "against", "across", "along", "during", "within", "with", "that")
QUORIN_WORD_SET(is_question_word, "where", "when", "how", "what", "why", "which", "who", "whom", "whose")
QUORIN_WORD_SET(is_knowledge_verb, "know", "find", "tell", "figure", "remember", "understand", "see", "explain",
                "show", "wonder", "sure")
QUORIN_WORD_SET(is_direction_question, "where", "when", "how", "what", "which", "who", "whom")
QUORIN_WORD_SET(is_subject, "i", "we", "you", "they", "he", "she", "it", "this", "that", "there")

#undef QUORIN_WORD_SET

std::vector<std::string_view> split_canonical(std::string_view canon) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  while (start < canon.size()) {
    const std::size_t end = std::min(canon.find(' ', start), canon.size());
    out.push_back(canon.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

// Rules 1 to 3: a phrase at a word start, replaced together with the white
// space before it (back to the previous match) and what `tail` accepts after it.
template <typename Tail>
std::string replace_phrase(std::string_view t, std::string_view phrase, Tail tail) {
  std::string out;
  std::size_t copy_from = 0;
  std::size_t run_start = npos;
  std::size_t i = 0;
  while (i < t.size()) {
    const std::size_t len = space_len(t, i);
    if (len > 0) {
      if (run_start == npos) run_start = i;
      i += len;
      continue;
    }
    if (word_start(t, i) && match_ci(t, i, phrase) && boundary_after(t, i + phrase.size())) {
      const std::size_t end = tail(t, i + phrase.size());
      if (end != npos) {
        const std::size_t before = run_start == npos ? i : std::max(run_start, copy_from);
        out.append(t.substr(copy_from, before - copy_from));
        out.push_back(' ');
        copy_from = end;
        i = end;
        run_start = npos;
        continue;
      }
    }
    run_start = npos;
    decode(t, i);
  }
  out.append(t.substr(copy_from));
  return out;
}

std::string rule0(std::string_view t) {
  const std::string_view p2 = rewrite_phrase(2);
  const std::string_view p3 = rewrite_phrase(3);
  std::string out;
  std::size_t copy_from = 0;
  std::size_t i = 0;
  while (i < t.size()) {
    if (word_start(t, i) && (t[i] == 'i' || t[i] == 'I')) {
      const std::size_t a = skip_space(t, i + 1);
      if (a > i + 1 && match_ci(t, a, p2)) {
        const std::size_t b = skip_space(t, a + p2.size());
        if (b > a + p2.size() && match_ci(t, b, p3) && boundary_after(t, b + p3.size())) {
          out.append(t.substr(copy_from, b - copy_from));
          out.append("back");
          copy_from = i = b + p3.size();
          continue;
        }
      }
    }
    decode(t, i);
  }
  out.append(t.substr(copy_from));
  return out;
}

bool is_stop_punct(char c) {
  return c == '!' || c == ',' || c == '.' || c == ':' || c == ';' || c == '?';
}

std::size_t alnum_run(std::string_view t, std::size_t i) {
  while (i < t.size() && is_alnum(t[i])) ++i;
  return i;
}

bool same_word_ci(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t k = 0; k < a.size(); ++k) {
    if (lower(a[k]) != lower(b[k])) return false;
  }
  return true;
}

std::string rule5(std::string_view t) {
  std::string out;
  std::size_t copy_from = 0;
  std::size_t i = 0;
  while (i < t.size()) {
    if (word_start(t, i) && is_alnum(t[i])) {
      std::size_t w_end = alnum_run(t, i);
      if (w_end < t.size()) {
        std::size_t apostrophe = 0;
        if (t[w_end] == '\'') apostrophe = 1;
        else if (t.substr(w_end, 3) == "\xE2\x80\x99") apostrophe = 3;
        if (apostrophe > 0 && w_end + apostrophe < t.size() && is_alnum(t[w_end + apostrophe])) {
          w_end = alnum_run(t, w_end + apostrophe);
        }
      }
      std::size_t p = w_end;
      while (p < t.size() && is_stop_punct(t[p])) ++p;
      if (p > w_end) {
        const std::size_t q = skip_space(t, p);
        const std::size_t len = w_end - i;
        if (q > p && q + len <= t.size() && same_word_ci(t.substr(i, len), t.substr(q, len)) &&
            boundary_after(t, q + len)) {
          out.append(t.substr(copy_from, w_end - copy_from));
          copy_from = i = q + len;
          continue;
        }
      }
    }
    decode(t, i);
  }
  out.append(t.substr(copy_from));
  return out;
}

std::string rule4(std::string_view t) {
  const std::size_t n = t.size();
  if (n > 2 && t[n - 1] == '.' && t[n - 2] == '.' && t[n - 3] != '.') return std::string(t.substr(0, n - 1));
  return std::string(t);
}

// Rules 6 and 8: runs of white space become one space (rule 6 leaves single ones).
std::string collapse_runs(std::string_view t, bool single_too) {
  std::string out;
  std::size_t i = 0;
  while (i < t.size()) {
    const std::size_t run = skip_space(t, i);
    if (run > i) {
      std::size_t count = 0;
      for (std::size_t k = i; k < run; k += space_len(t, k)) ++count;
      if (count >= 2 || single_too) out.push_back(' ');
      else out.append(t.substr(i, run - i));
      i = run;
      continue;
    }
    const std::size_t start = i;
    decode(t, i);
    out.append(t.substr(start, i - start));
  }
  return out;
}

}  // namespace

bool space_at(std::string_view text, std::size_t& pos) {
  if (pos >= text.size()) return false;
  return is_space_cp(decode(text, pos));
}

std::string canonical_words(std::string_view t) {
  std::string out;
  bool open = false;
  const auto append = [&](char c) {
    if (!open) {
      if (!out.empty()) out.push_back(' ');
      open = true;
    }
    out.push_back(c);
  };
  std::size_t i = 0;
  while (i < t.size()) {
    const char c = t[i];
    if (c == '\'') {
      ++i;
    } else if (t.substr(i, 3) == "\xE2\x80\x99") {
      i += 3;
    } else if (t.substr(i, 3) == "\xE2\x84\xAA") {  // Kelvin sign
      append('k');
      i += 3;
    } else if (t.substr(i, 2) == "\xC4\xB0") {  // capital I with dot
      append('i');
      open = false;
      i += 2;
    } else if (is_alnum(c)) {
      append(lower(c));
      ++i;
    } else {
      open = false;
      ++i;
    }
  }
  return out;
}

bool matches_subject_form(std::string_view word, std::string_view name) {
  if (word == name) return true;
  return word.size() > name.size() && word.substr(word.size() - name.size()) == name &&
         is_subject_pronoun(word.substr(0, word.size() - name.size()));
}

TextEnding analyze_ending(std::string_view text) {
  TextEnding out;
  std::vector<std::pair<std::uint32_t, std::size_t>> cps;  // code point, end byte
  std::size_t last = npos;
  for (std::size_t pos = 0; pos < text.size();) {
    const std::uint32_t cp = decode(text, pos);
    cps.emplace_back(cp, pos);
    if (!is_space_cp(cp)) last = cps.size() - 1;
  }
  if (last == npos) return out;
  out.non_empty = true;
  cps.resize(last + 1);
  const std::string canon = canonical_words(text.substr(0, cps.back().second));
  const std::vector<std::string_view> words = split_canonical(canon);
  const std::uint32_t end_cp = cps.back().first;
  std::string_view lw;
  std::string_view prev;
  const bool has_prev = words.size() >= 2;
  if (!words.empty()) lw = words.back();
  if (has_prev) prev = words[words.size() - 2];

  bool dangling = false;
  if (!words.empty()) {
    dangling = is_auxiliary(lw) || is_function_word(lw) || end_cp == ',' || end_cp == '-' || end_cp == ':' ||
               end_cp == ';' || matches_subject_form(lw, "dont") ||
               (lw == "not" && has_prev && matches_subject_form(prev, "do")) ||
               (lw == "t" && has_prev && matches_subject_form(prev, "don"));
    if (!dangling && is_question_word(lw)) {
      for (std::size_t k = 0; k + 1 < words.size(); ++k) {
        if (is_knowledge_verb(words[k])) dangling = true;
      }
    }
  }
  out.dangling = dangling;

  bool rescue = false;
  {
    std::size_t k = cps.size();
    const auto closing = [](std::uint32_t cp) {
      return cp == 0x22 || cp == 0x27 || cp == 0x29 || cp == 0x201D || cp == 0x2019;
    };
    while (k > 0 && closing(cps[k - 1].first)) --k;
    while (k > 0 && is_space_cp(cps[k - 1].first)) --k;
    if (k > 0 && cps[k - 1].first == '?') rescue = true;
  }
  if (!rescue && has_prev && lw == "to" && is_direction_question(prev)) rescue = true;
  if (!rescue && has_prev && is_auxiliary(lw) && is_subject(prev)) rescue = true;
  out.open = dangling && !rescue;

  const auto stop = [](std::uint32_t cp) { return cp == '.' || cp == '!' || cp == '?'; };
  bool sentence = stop(end_cp);
  if (!sentence && (end_cp == 0x22 || end_cp == 0x27 || end_cp == ')' || end_cp == ']') && cps.size() >= 2) {
    sentence = stop(cps[cps.size() - 2].first);
  }
  out.complete = !out.open && (words.size() >= 3 || sentence);
  return out;
}

std::string_view trim_space_view(std::string_view t) {
  std::size_t begin = skip_space(t, 0);
  std::size_t end = begin;
  for (std::size_t pos = begin; pos < t.size();) {
    const bool space = space_at(t, pos);
    if (!space) end = pos;
  }
  return t.substr(begin, end - begin);
}

std::string trim_space(std::string_view t) { return std::string(trim_space_view(t)); }

bool has_letter_or_digit(std::string_view text) {
  static const TextRule word_unit(u"[\\p{L}\\p{N}]", false, true);
  return word_unit.test(utf8_to_utf16(text));
}

bool ends_sentence(std::string_view text) {
  const std::string_view t = trim_space_view(text);
  if (t.empty()) return false;
  std::size_t k = t.size() - 1;
  char c = t[k];
  if (c == '"' || c == '\'' || c == ')' || c == ']') {
    if (k == 0) return false;
    c = t[k - 1];
  }
  return c == '.' || c == '!' || c == '?';
}

bool in_list(std::string_view list, std::string_view word) {
  std::size_t start = 0;
  while (start <= list.size()) {
    const std::size_t end = std::min(list.find('|', start), list.size());
    if (list.substr(start, end - start) == word) return true;
    start = end + 1;
  }
  return false;
}

bool is_listed_question(std::string_view t) {
  if (t.empty() || t.back() != '?') return false;
  std::size_t i = 0;
  std::string run;
  while (i < t.size() && is_alpha(t[i])) run.push_back(lower(t[i++]));
  if (run.empty()) return false;
  if (i < t.size() && (t[i] == '_' || is_digit(t[i]))) return false;
  return in_list(word_list(4), run);
}

std::string rewrite_transcript(int rule, std::string_view t) {
  switch (rule) {
    case 0:
      return rule0(t);
    case 1:
      return replace_phrase(t, rewrite_phrase(0), [](std::string_view s, std::size_t pos) {
        while (pos < s.size()) {
          const std::size_t len = space_len(s, pos);
          if (len > 0) pos += len;
          else if (is_stop_punct(s[pos])) ++pos;
          else break;
        }
        return pos;
      });
    case 2:
    case 3: {
      const char mark = rule == 2 ? ':' : '.';
      return replace_phrase(t, rewrite_phrase(1), [mark](std::string_view s, std::size_t pos) {
        if (pos >= s.size()) return npos;
        pos = skip_space(s, pos);
        if (pos >= s.size() || s[pos] != mark) return npos;
        return skip_space(s, pos + 1);
      });
    }
    case 4:
      return rule4(t);
    case 5:
      return rule5(t);
    default:
      return std::string(t);
  }
}

std::string collapse_space(int rule, std::string_view t) {
  switch (rule) {
    case 6:
      return collapse_runs(t, false);
    case 7:
      return trim_space(t);
    case 8:
      return collapse_runs(t, true);
    default:
      return std::string(t);
  }
}

CleanText clean_transcript(std::string_view text, bool full_stop_label) {
  std::string r = rewrite_transcript(1, text);
  r = rewrite_transcript(2, r);
  if (full_stop_label) r = rewrite_transcript(3, r);
  if (r == text) return {std::string(text), false};
  r = collapse_space(6, r);
  r = collapse_space(7, r);
  r = rewrite_transcript(4, r);
  return {std::move(r), true};
}

std::string compact_transcript(std::string_view text) {
  std::string r = collapse_space(7, collapse_space(8, text));
  while (!r.empty()) {
    std::string next = rewrite_transcript(5, r);
    if (next == r) break;
    r = std::move(next);
  }
  return r;
}

std::string join_transcripts(std::string_view earlier, std::string_view later) {
  std::string out = compact_transcript(earlier);
  out.push_back(' ');
  out.append(later);
  return out;
}

bool last_word_matches(std::string_view text, std::string_view word) {
  const std::string a = canonical_words(text);
  const std::string b = canonical_words(word);
  if (a.empty() || b.empty() || b.find(' ') != std::string::npos) return false;
  const std::size_t space = a.rfind(' ');
  const std::string_view l = space == std::string::npos ? std::string_view(a) : std::string_view(a).substr(space + 1);
  if (l == b) return true;
  if (l.size() < 5 || b.size() < 5) return false;
  if (l.size() == b.size()) {
    std::size_t diff = 0;
    for (std::size_t k = 0; k < l.size(); ++k) diff += l[k] != b[k];
    return diff == 1;
  }
  const std::string_view longer = l.size() > b.size() ? l : std::string_view(b);
  const std::string_view shorter = l.size() > b.size() ? std::string_view(b) : l;
  if (longer.size() != shorter.size() + 1) return false;
  std::size_t k = 0;
  while (k < shorter.size() && shorter[k] == longer[k]) ++k;
  return shorter.substr(k) == longer.substr(k + 1);
}

bool words_differ(std::string_view a, std::string_view b) {
  const std::string ca = canonical_words(a);
  const std::string cb = canonical_words(b);
  return !ca.empty() && !cb.empty() && ca != cb;
}

bool has_colloquial(std::string_view t) {
  static constexpr std::string_view kForms[] = {"gonna", "wanna", "gotta"};
  for (std::size_t i = 0; i < t.size(); ++i) {
    if (i > 0 && is_word_byte(t[i - 1])) continue;
    for (std::string_view form : kForms) {
      if (match_ci(t, i, form) && boundary_after(t, i + form.size())) return true;
    }
  }
  return false;
}

std::vector<ExpandedWord> expand_colloquial(const std::vector<std::string_view>& words) {
  std::vector<ExpandedWord> out;
  out.reserve(words.size() + 4);
  for (std::size_t i = 0; i < words.size(); ++i) {
    const std::string_view w = words[i];
    if (w == "gonna") {
      out.push_back({"going", i});
      out.push_back({"to", i});
    } else if (w == "wanna") {
      out.push_back({"want", i});
      out.push_back({"to", i});
    } else if (w == "gotta") {
      out.push_back({"got", i});
      out.push_back({"to", i});
    } else {
      out.push_back({w, i});
    }
  }
  return out;
}

std::vector<std::string_view> split_words(std::string_view t, int mode) {
  std::vector<std::string_view> out;
  if (mode == 1) {
    std::size_t start = 0;
    while (true) {
      const std::size_t end = t.find(' ', start);
      if (end == std::string_view::npos) {
        out.push_back(t.substr(start));
        break;
      }
      out.push_back(t.substr(start, end - start));
      start = end + 1;
    }
    return out;
  }
  std::size_t i = 0;
  if (skip_space(t, 0) > 0) {
    out.emplace_back();
    i = skip_space(t, 0);
  }
  while (i < t.size()) {
    const std::size_t start = i;
    while (i < t.size() && space_len(t, i) == 0) decode(t, i);
    out.push_back(t.substr(start, i - start));
    i = skip_space(t, i);
  }
  return out;
}

namespace {
template <typename Equal>
std::size_t bounded_levenshtein(std::size_t la, std::size_t lb, std::size_t bound, DistanceRows& rows, Equal eq) {
  const std::size_t diff = la > lb ? la - lb : lb - la;
  if (diff > bound) return bound + 1;
  if (la == 0) return lb;
  auto& prev = rows.previous;
  auto& cur = rows.current;
  prev.resize(lb + 1);
  cur.resize(lb + 1);
  for (std::size_t j = 0; j <= lb; ++j) prev[j] = j;
  for (std::size_t i = 1; i <= la; ++i) {
    cur[0] = i;
    std::size_t row_min = cur[0];
    for (std::size_t j = 1; j <= lb; ++j) {
      const std::size_t sub = prev[j - 1] + (eq(i - 1, j - 1) ? 0 : 1);
      cur[j] = std::min({prev[j] + 1, cur[j - 1] + 1, sub});
      row_min = std::min(row_min, cur[j]);
    }
    if (row_min > bound) return bound + 1;
    std::swap(prev, cur);
  }
  return prev[lb];
}
}  // namespace

namespace {
// The same answer as the row-by-row table, 64 rows at a time (the bit-vector
// method over blocks of a). The scan yields the table's last row, and row minima
// never fall from one row to the next, so "some row's smallest entry exceeds the
// bound" is "the last row's smallest entry exceeds it". Long words would
// otherwise cost a full byte-by-byte table on the transport thread.
std::size_t bit_parallel_within(std::string_view a, std::string_view b, std::size_t bound, DistanceRows& rows) {
  const std::size_t m = a.size();
  const std::size_t blocks = (m + 63) / 64;
  auto& bits = rows.bits;
  // Per block: 256 match masks, then the vertical +1 and -1 vectors.
  bits.assign(blocks * 258, 0);
  const auto peq = [&](std::size_t block, unsigned char c) -> std::uint64_t& { return bits[block * 258 + c]; };
  for (std::size_t i = 0; i < m; ++i) peq(i / 64, static_cast<unsigned char>(a[i])) |= 1ull << (i % 64);
  for (std::size_t k = 0; k < blocks; ++k) bits[k * 258 + 256] = ~0ull;  // D[i][0] = i
  const std::uint64_t last_bit = 1ull << ((m - 1) % 64);
  std::size_t score = m;  // D[m][0]
  std::size_t row_min = score;
  for (std::size_t j = 0; j < b.size(); ++j) {
    const auto c = static_cast<unsigned char>(b[j]);
    int carry = 1;  // D[0][j] = j: the top boundary steps by +1
    for (std::size_t k = 0; k < blocks; ++k) {
      std::uint64_t& pv = bits[k * 258 + 256];
      std::uint64_t& mv = bits[k * 258 + 257];
      std::uint64_t eq = peq(k, c);
      const std::uint64_t xv = eq | mv;
      if (carry < 0) eq |= 1;
      const std::uint64_t xh = (((eq & pv) + pv) ^ pv) | eq;
      std::uint64_t ph = mv | ~(xh | pv);
      std::uint64_t mh = pv & xh;
      const std::uint64_t top = k + 1 == blocks ? last_bit : 1ull << 63;
      const int out = (ph & top) ? 1 : (mh & top) ? -1 : 0;
      ph <<= 1;
      mh <<= 1;
      if (carry < 0) mh |= 1;
      else if (carry > 0) ph |= 1;
      pv = mh | ~(xv | ph);
      mv = ph & xv;
      carry = out;
    }
    score = carry > 0 ? score + 1 : carry < 0 ? score - 1 : score;
    row_min = std::min(row_min, score);
  }
  return row_min > bound ? bound + 1 : score;
}
}  // namespace

std::size_t edit_distance_within(std::string_view a, std::string_view b, std::size_t bound, DistanceRows& rows) {
  const std::size_t diff = a.size() > b.size() ? a.size() - b.size() : b.size() - a.size();
  if (diff <= bound && a.size() > 64 && b.size() > 64) return bit_parallel_within(a, b, bound, rows);
  return bounded_levenshtein(a.size(), b.size(), bound, rows,
                             [&](std::size_t i, std::size_t j) { return a[i] == b[j]; });
}

std::size_t edit_distance_within(std::string_view a, std::string_view b, std::size_t bound) {
  DistanceRows rows;
  return edit_distance_within(a, b, bound, rows);
}

std::size_t word_distance_within(const std::string_view* a, std::size_t a_count, const std::string_view* b,
                                 std::size_t b_count, std::size_t bound, DistanceRows& rows) {
  return bounded_levenshtein(a_count, b_count, bound, rows,
                             [&](std::size_t i, std::size_t j) { return a[i] == b[j]; });
}

Alignment aligned_similarity(const std::vector<std::string_view>& a, const std::vector<std::string_view>& b,
                             std::size_t ia, std::size_t ib, std::size_t n, DistanceRows& rows) {
  Alignment out;
  if (n == 0) return out;
  double total = 0;
  for (std::size_t t = 0; t < n; ++t) {
    const std::string_view x = a[ia + t];
    const std::string_view y = b[ib + t];
    if (x == y) {
      ++out.exact;
      total += 1;
      continue;
    }
    const std::size_t d = std::max(x.size(), y.size());
    if (d < 4) continue;
    const std::size_t bound = std::max<std::size_t>(1, static_cast<std::size_t>(std::floor(0.34 * static_cast<double>(d))));
    const std::size_t dist = edit_distance_within(x, y, bound, rows);
    if (dist <= bound) total += std::max(0.0, 1.0 - static_cast<double>(dist) / static_cast<double>(d));
  }
  out.count = n;
  out.similarity = total / static_cast<double>(n);
  return out;
}

double round_thousandths(double x) {
  if (!(x >= 0x1p-11)) return 0;  // also 0, negatives and NaN
  if (!std::isfinite(x)) return x;
  int exponent = 0;
  const double fraction = std::frexp(x, &exponent);
  const auto mantissa = static_cast<std::uint64_t>(std::ldexp(fraction, 53));
  const int shift = 53 - exponent;  // x = mantissa / 2^shift
  if (shift <= 0) return x;         // already an integer
  const std::uint64_t scaled = mantissa * 1000;  // below 2^63
  const std::uint64_t whole = scaled >> shift;
  const std::uint64_t remainder = scaled & ((1ull << shift) - 1);
  const std::uint64_t half = 1ull << (shift - 1);
  return static_cast<double>(whole + (remainder >= half ? 1 : 0)) / 1000.0;
}

}  // namespace quorin
