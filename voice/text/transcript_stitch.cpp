/*
 * Joins two overlapping or successive transcripts into one text and reports which rule decided it.
 * Each call builds a Context holding both sides as original text and as canonical words: rules
 * match on the words, then cut and join the original pieces. plain_merge() is the base, a ladder
 * of rules where the first match wins and the newer text replaces the earlier one if none does.
 * The other modes run it and revise certain outcomes, chiefly that last replacement, while
 * new_audio_merge() first searches for a seam of its own.
 */
#include "voice/text/transcript_stitch.h"

#include <algorithm>
#include <cmath>
#include <vector>

#include "voice/text/transcript_text.h"
#include "voice/text/voice_texts.h"

namespace quorin {

const char* merge_branch_name(std::uint32_t branch) {
  // The position in this table is the branch number, so entries cannot be moved on their own; a
  // number past the end gives an empty string.
  static constexpr const char* kNames[] = {"init",
                                           "empty",
                                           "same",
                                           "replace_longer_prefix",
                                           "replace_fuzzy_prefix",
                                           "contained_short",
                                           "overlap",
                                           "phrase_overlap_replace",
                                           "fuzzy_overlap_replace",
                                           "append_incomplete",
                                           "append_open_lowercase",
                                           "replace_new",
                                           "append_interrupted_continuation",
                                           "replace_discardable_quick_leadin",
                                           "append_interrupted_short_continuation",
                                           "append_interrupted_setup",
                                           "append_quick_continuation",
                                           "continuation_seam_overlap_preserve_prefix",
                                           "overlap_one_word_preserve_prefix",
                                           "append_new_audio_continuation",
                                           "append_segment_continuation",
                                           "fuzzy_overlap_preserve_earlier_boundary"};
  return branch < sizeof(kNames) / sizeof(kNames[0]) ? kNames[branch] : "";
}

namespace {

using Words = std::vector<std::string_view>;

// One side of a stitch. The word views point into `canon`, so a side is built
// in place and never copied.
struct Side {
  // Members initialise in declaration order, so `text` has to stay ahead of `canon`, which is
  // built from it. `text` is itself a view, so the caller's string must outlive the side.
  explicit Side(std::string_view raw) : text(trim_space_view(raw)), canon(canonical_words(text)) {
    std::size_t start = 0;
    const std::string_view c = canon;
    while (start < c.size()) {
      // The last word has no space after it; min() turns the failed find into the end of the
      // string.
      const std::size_t end = std::min(c.find(' ', start), c.size());
      words.push_back(c.substr(start, end - start));
      start = end + 1;
    }
    pieces = split_words(text, 0);
  }
  Side(const Side&) = delete;
  Side& operator=(const Side&) = delete;

  std::size_t count() const { return words.size(); }

  std::string_view text;
  std::string canon;
  Words words;
  // Original spelling with capitals and punctuation, used for output, whereas `words` is used for
  // matching. An index in one fits the other only while every piece yields exactly one word.
  Words pieces;
};

struct Context {
  Context(std::string_view earlier, std::string_view newer) : a(earlier), b(newer) {}
  Side a;
  Side b;
  // Scratch space for the distance functions, which is why merges that compare fuzzily take the
  // context by non-const reference.
  DistanceRows rows;
};

bool is_upper(char c) { return c >= 'A' && c <= 'Z'; }
bool is_lower(char c) { return c >= 'a' && c <= 'z'; }
bool is_alpha(char c) { return is_upper(c) || is_lower(c); }

std::string join_pieces(const Words& pieces, std::size_t from, std::size_t to) {
  std::string out;
  for (std::size_t i = from; i < to; ++i) {
    if (i > from) out.push_back(' ');
    out.append(pieces[i]);
  }
  return out;
}

// Removes a whole run, so "Wait..." becomes "Wait".
void strip_stops(std::string& s) {
  while (!s.empty() && (s.back() == '.' || s.back() == '!' || s.back() == '?')) s.pop_back();
}

void lower_first(std::string& s) {
  if (s.size() >= 2 && is_upper(s[0]) && is_lower(s[1])) s[0] = static_cast<char>(s[0] + 32);
}

// Earlier text, one space, later text; an earlier text that compacts to nothing
// contributes no leading space.
std::string join(std::string_view a, std::string_view b) {
  if (compact_transcript(a).empty()) return std::string(b);
  return join_transcripts(a, b);
}

// Reads each length from the UTF-8 lead byte, so the text must be well formed. A four-byte
// character counts as two units, a surrogate pair in UTF-16; a shorter one counts as one.
std::size_t utf16_length(std::string_view t) {
  std::size_t units = 0;
  for (std::size_t i = 0; i < t.size();) {
    const auto c = static_cast<unsigned char>(t[i]);
    const std::size_t len = c < 0x80 ? 1 : c <= 0xDF ? 2 : c <= 0xEF ? 3 : 4;
    units += len == 4 ? 2 : 1;
    i += len;
  }
  return units;
}

bool in_word_list(std::size_t list, std::string_view word) { return in_list(word_list(list), word); }

bool ends_with(std::string_view s, std::string_view tail) {
  return s.size() >= tail.size() && s.substr(s.size() - tail.size()) == tail;
}

// Keeps the earlier wording and adds only what follows the first k newer pieces. With "We went to
// the." and "to the shop", k = 2 gives "We went to the shop": the repeated head has no sentence
// end, so the earlier stop goes too. With nothing after k the earlier text comes back untouched.
std::string append_after_words(const Context& c, std::size_t k) {
  if (c.b.pieces.size() <= k) return std::string(c.a.text);
  const std::string rest = join_pieces(c.b.pieces, k, c.b.pieces.size());
  const std::string head = join_pieces(c.b.pieces, 0, k);
  std::string a(c.a.text);
  if (!ends_sentence(head)) strip_stops(a);
  return join(a, rest);
}

std::string replace_last_words(const Context& c, std::size_t k) {
  const std::size_t n = c.a.pieces.size();
  const std::string kept = n > k ? join_pieces(c.a.pieces, 0, n - k) : std::string();
  std::string b(c.b.text);
  if (!kept.empty() && !ends_sentence(kept)) lower_first(b);
  return join(kept, b);
}

bool tail_equals_head(const Words& a, const Words& b, std::size_t n, std::size_t b_from = 0) {
  // Must come before the iterator arithmetic, which would otherwise step outside the vectors.
  if (n > a.size() || b_from + n > b.size()) return false;
  return std::equal(a.end() - static_cast<std::ptrdiff_t>(n), a.end(), b.begin() + static_cast<std::ptrdiff_t>(b_from));
}

struct FuzzyOverlap {
  std::size_t n = 0;
  double similarity = 0;
  std::size_t exact = 0;
};

// Compares the last n earlier words with n newer words from index s, longest first, and returns
// the first length that passes; n = 0 means none did.
FuzzyOverlap find_fuzzy_overlap(Context& c, std::size_t s, std::size_t m) {
  const std::size_t na = c.a.count();
  const std::size_t nb = c.b.count();
  // Without this, nb - s would wrap around to a huge length.
  if (s >= nb) return {};
  const std::size_t top = std::min({nb - s, na, m});
  for (std::size_t n = top; n >= 3; --n) {
    // An overlap of more than ten words is not accepted if it would use up the newer text to its
    // end.
    if (n > 10 && s + n == nb) continue;
    bool agree = true;
    for (std::size_t t = 0; t < n && agree; ++t) {
      // Both words must be in list 5 or both outside it at every position; one disagreement rules
      // out this length however similar the rest is.
      agree = in_word_list(5, c.a.words[na - n + t]) == in_word_list(5, c.b.words[s + t]);
    }
    if (!agree) continue;
    const Alignment al = aligned_similarity(c.a.words, c.b.words, na - n, s, n, c.rows);
    // Long overlaps need a closer match: a similarity of 0.8 passes at ten words but not at
    // eleven. At least two words must also match exactly.
    const double threshold = n == 3 ? 0.66 : n <= 5 ? 0.68 : n <= 10 ? 0.7 : 0.85;
    if (al.similarity >= threshold && al.exact > 1) return {n, al.similarity, al.exact};
  }
  return {};
}

StitchResult with_text(std::string text, MergeBranch branch) {
  StitchResult r;
  r.text = std::move(text);
  r.branch = branch;
  return r;
}

std::string join_incomplete(const Context& c) {
  const Words& aw = c.a.words;
  const std::string_view last = aw.back();
  bool other_in_l7 = false;
  for (std::size_t i = 0; i + 1 < aw.size(); ++i) other_in_l7 = other_in_l7 || in_word_list(7, aw[i]);
  // Only these endings let the seam be smoothed, and not when the newer text opens with a list 0
  // word; otherwise both texts are joined as they stand.
  const bool needs = (in_word_list(6, last) && other_in_l7) || in_word_list(3, last) || in_word_list(2, last);
  std::string a(c.a.text);
  std::string b(c.b.text);
  if (needs && !(c.b.count() > 0 && in_word_list(0, c.b.words[0]))) {
    strip_stops(a);
    std::string lead;
    // Takes the leading ASCII letters in lower case, so "Don't" gives "don" for the list 8 lookup.
    for (char ch : c.b.text) {
      if (!is_alpha(ch)) break;
      lead.push_back(is_upper(ch) ? static_cast<char>(ch + 32) : ch);
    }
    const bool keep_capital = a.empty() || ends_sentence(a) || (in_word_list(2, last) && in_word_list(8, lead));
    if (!keep_capital) lower_first(b);
  }
  return join(a, b);
}

// The order of the rules matters: the strict and cheap matches come first, and later rules count
// on the empty and identical cases being gone.
StitchResult plain_merge(Context& c) {
  const Side& A = c.a;
  const Side& B = c.b;
  const std::size_t na = A.count();
  const std::size_t nb = B.count();
  if (A.text.empty()) return with_text(std::string(B.text), MergeBranch::init);
  if (B.text.empty()) return with_text(std::string(A.text), MergeBranch::empty);
  if (A.canon == B.canon) {
    StitchResult r = with_text(std::string(A.text), MergeBranch::same);
    r.adds_nothing = r.overlapped = true;
    return r;
  }
  // The prefix is compared by character, not by word, so an earlier text cut off inside its last
  // word still matches. The raw length test keeps a newer text that is shorter as written from
  // replacing the earlier one here.
  if (B.canon.compare(0, A.canon.size(), A.canon) == 0 && B.canon.size() >= A.canon.size() &&
      utf16_length(B.text) >= utf16_length(A.text)) {
    return with_text(std::string(B.text), MergeBranch::replace_longer_prefix);
  }
  if (na >= 2 && na <= 12 && nb > na) {
    const Alignment al = aligned_similarity(A.words, B.words, 0, 0, na, c.rows);
    // na / 2 rounds down, so five earlier words need two exact matches and three need just one.
    if (al.similarity >= 0.62 && al.exact >= na / 2) {
      StitchResult r = with_text(std::string(B.text), MergeBranch::replace_fuzzy_prefix);
      r.score = round_thousandths(al.similarity);
      r.exact_words = al.exact;
      return r;
    }
  }
  if (A.canon.find(B.canon) != std::string::npos && nb <= 3) {
    StitchResult r = with_text(std::string(A.text), MergeBranch::contained_short);
    r.overlapped = true;
    // Being contained somewhere is not enough: after "turn on the light now", "light now" adds
    // nothing, but "the light" leaves this false because it does not repeat the end.
    r.adds_nothing = nb >= 1 && nb <= na && tail_equals_head(A.words, B.words, nb);
    return r;
  }
  // Longest first, so the largest repeat is removed. It stops at two, since one shared word is
  // weak evidence; only new_audio_merge() accepts that.
  for (std::size_t n = std::min({na, nb, std::size_t{8}}); n >= 2; --n) {
    if (tail_equals_head(A.words, B.words, n)) {
      StitchResult r = with_text(append_after_words(c, n), MergeBranch::overlap);
      r.overlap_words = n;
      r.overlapped = true;
      r.adds_nothing = n == nb;
      return r;
    }
  }
  if (has_colloquial(A.text) || has_colloquial(B.text)) {
    const std::vector<ExpandedWord> ea = expand_colloquial(A.words);
    const std::vector<ExpandedWord> eb = expand_colloquial(B.words);
    for (std::size_t j = std::min({ea.size(), eb.size(), std::size_t{12}}); j >= 4; --j) {
      bool equal = true;
      for (std::size_t t = 0; t < j && equal; ++t) equal = ea[ea.size() - j + t].word == eb[t].word;
      if (!equal) continue;
      // Expansion can turn one word into several, so the match is mapped back through `source` to
      // count original words. With 8 earlier words and a match starting at source 5, d is 3. Both
      // counts must exceed one, or a shorter match is tried.
      const std::size_t d = na - ea[ea.size() - j].source;
      const std::size_t e = eb[j - 1].source + 1;
      if (d > 1 && e > 1) {
        StitchResult r = with_text(replace_last_words(c, d), MergeBranch::phrase_overlap_replace);
        r.overlap_words = j;
        r.replaced_words = d;
        r.new_words = e;
        return r;
      }
    }
  }
  if (const FuzzyOverlap f = find_fuzzy_overlap(c, 0, 24); f.n > 0) {
    StitchResult r = with_text(replace_last_words(c, f.n), MergeBranch::fuzzy_overlap_replace);
    r.overlap_words = f.n;
    r.score = round_thousandths(f.similarity);
    r.exact_words = f.exact;
    return r;
  }
  if (analyze_ending(A.text).dangling) return with_text(join_incomplete(c), MergeBranch::append_incomplete);
  if (!ends_sentence(A.text)) {
    char first = 0;
    // Digits, punctuation and non-ASCII bytes are passed over, so "2 apples" counts as a lowercase
    // start. A text without ASCII letters leaves `first` at 0 and falls through to replacement.
    for (char ch : B.text) {
      if (is_alpha(ch)) {
        first = ch;
        break;
      }
    }
    if (is_lower(first) && !is_listed_question(B.text)) {
      return with_text(join(A.text, B.text), MergeBranch::append_open_lowercase);
    }
  }
  return with_text(std::string(B.text), MergeBranch::replace_new);
}

StitchResult interrupted_merge(Context& c, std::uint32_t flags) {
  StitchResult r = plain_merge(c);
  // A newer text that is as a whole a list 1 entry does not complete a dangling sentence, so it is
  // put back to replacement and takes the tests below.
  if (r.branch == MergeBranch::append_incomplete && in_word_list(1, c.b.canon)) {
    r = with_text(std::string(c.b.text), MergeBranch::replace_new);
  }
  if (r.branch != MergeBranch::replace_new) return r;
  const std::size_t na = c.a.count();
  const std::size_t nb = c.b.count();
  if (nb > 0 && in_word_list(0, c.b.words[0])) {
    return with_text(join(c.a.text, c.b.text), MergeBranch::append_interrupted_continuation);
  }
  const bool discard = (flags & kStitchDiscardLeadIn) != 0;
  const bool one_word = (flags & kStitchOneWordEnough) != 0;
  if (discard && in_word_list(9, c.a.canon) && nb > 1) {
    return with_text(std::string(c.b.text), MergeBranch::replace_discardable_quick_leadin);
  }
  const bool question = is_listed_question(c.b.text);
  // The setup join below is for one to four earlier words. For longer ones the replacement stands
  // unless the discard flag is set, which joins the texts instead, except when the newer one is
  // empty, a listed question or a list 1 entry.
  if (na == 0 || na >= 5 || nb < (one_word ? 1u : 2u) || question) {
    if (!discard) return r;
    if (nb == 0 || question || in_word_list(1, c.b.canon)) return r;
    return with_text(join(c.a.text, c.b.text), MergeBranch::append_quick_continuation);
  }
  std::string a(c.a.text);
  strip_stops(a);
  std::string b(c.b.text);
  if (!(a.empty() || ends_sentence(a))) lower_first(b);
  return with_text(join(a, b), nb == 1 ? MergeBranch::append_interrupted_short_continuation
                                       : MergeBranch::append_interrupted_setup);
}

StitchResult new_audio_merge(Context& c) {
  const std::size_t na = c.a.count();
  const std::size_t nb = c.b.count();
  if (na > 1 && nb > 1) {
    struct Candidate {
      std::size_t n, offset, exact, weight;
      double similarity;
    };
    std::optional<Candidate> best;
    // The newer text may open with a few words that do not belong to the overlap, so later starts
    // are tried too: none skipped for 2 or 3 words, up to three for 8, six from 14 on. The nb > 1
    // test above keeps nb - 2 from wrapping.
    const std::size_t last_offset = std::min<std::size_t>(6, (nb - 2) / 2);
    for (std::size_t i = 0; i <= last_offset; ++i) {
      const std::size_t f = std::min(na, nb - i);
      std::optional<Candidate> candidate;
      for (std::size_t n = std::min<std::size_t>(f, 32); n >= 2; --n) {
        if (tail_equals_head(c.a.words, c.b.words, n, i)) {
          candidate = Candidate{n, i, n, n, 1.0};
          break;
        }
      }
      if (!candidate) {
        if (const FuzzyOverlap fz = find_fuzzy_overlap(c, i, 32); fz.n > 0) {
          // Puts fuzzy and exact matches on one scale. Five words at 0.8 weigh 4, the same as an
          // exact four, and then win as the longer match. A full tie keeps the smaller offset.
          const auto weight = static_cast<std::size_t>(std::floor(fz.similarity * static_cast<double>(fz.n) + 0.5));
          candidate = Candidate{fz.n, i, fz.exact, weight, fz.similarity};
        }
      }
      if (candidate && (!best || candidate->weight > best->weight ||
                        (candidate->weight == best->weight && candidate->n > best->n))) {
        best = candidate;
      }
    }
    if (best) {
      // The skipped words go along with the overlap: n = 3 at offset 1 drops the first four newer
      // words.
      const std::size_t g = best->n + best->offset;
      StitchResult r = with_text(append_after_words(c, g), MergeBranch::continuation_seam_overlap_preserve_prefix);
      r.overlap_words = best->n;
      r.skipped_words = best->offset;
      r.new_words = g;
      r.score = round_thousandths(best->similarity);
      r.exact_words = best->exact;
      r.overlapped = true;
      r.adds_nothing = best->offset == 0 && best->similarity == 1.0 && g == nb;
      return r;
    }
  }
  // Reached when no longer seam was found or a side has a single word: "go to" and "to town" give
  // "go to town".
  if (na >= 1 && nb >= 1 && c.a.words.back() == c.b.words.front()) {
    StitchResult r = with_text(append_after_words(c, 1), MergeBranch::overlap_one_word_preserve_prefix);
    r.overlap_words = 1;
    r.overlapped = true;
    r.adds_nothing = nb == 1;
    return r;
  }
  // Audio that follows the earlier transcript: what plain rules would replace or
  // overlap is joined instead.
  StitchResult r = plain_merge(c);
  switch (r.branch) {
    case MergeBranch::contained_short:
      if (r.adds_nothing && r.overlapped) return r;
      break;
    case MergeBranch::replace_new: {
      // Runs the plain rules again and then the interruption rules with the discard flag. Its
      // answer is kept if it found a reason to join, or if the newer text is a list 1 entry that
      // may replace; otherwise the texts are joined below.
      StitchResult again = interrupted_merge(c, kStitchDiscardLeadIn);
      if (again.branch != MergeBranch::replace_new || in_word_list(1, c.b.canon)) return again;
      break;
    }
    case MergeBranch::replace_fuzzy_prefix:
    case MergeBranch::overlap:
    case MergeBranch::phrase_overlap_replace:
    case MergeBranch::fuzzy_overlap_replace:
      break;
    default:
      return r;
  }
  return with_text(join(c.a.text, c.b.text), MergeBranch::append_new_audio_continuation);
}

StitchResult segment_merge(Context& c) {
  StitchResult r = plain_merge(c);
  if (r.branch == MergeBranch::replace_new && c.b.count() > 0 && in_word_list(0, c.b.words[0])) {
    return with_text(join(c.a.text, c.b.text), MergeBranch::append_segment_continuation);
  }
  return r;
}

// Checks that words and pieces line up one to one, since window_merge() finds its overlap by word
// count but replace_last_words() cuts by piece.
bool one_word_pieces(const Side& s) {
  for (std::string_view piece : s.pieces) {
    const std::string canon = canonical_words(piece);
    if (canon.empty() || canon.find(' ') != std::string::npos) return false;
  }
  return true;
}

StitchResult window_merge(Context& c, std::uint32_t flags) {
  StitchResult r = (flags & kStitchFromSegment) ? segment_merge(c) : plain_merge(c);
  const Words& aw = c.a.words;
  const Words& bw = c.b.words;
  const std::size_t na = aw.size();
  const std::size_t nb = bw.size();
  if ((flags & kStitchInsideEarlier) &&
      (r.branch == MergeBranch::append_segment_continuation || r.branch == MergeBranch::replace_new) && nb >= 1 &&
      one_word_pieces(c.a) && one_word_pieces(c.b)) {
    // nb - 1 leaves at least one newer word beyond the overlap, and the nb >= 1 test above keeps
    // it from wrapping.
    for (std::size_t n = std::min({na, nb - 1, std::size_t{12}}); n >= 6; --n) {
      const std::string_view a = aw.back();
      const std::string_view w = bw[n - 1];
      // Looks for a last word that was cut short: "ligh" against "light" is one edit away and
      // shorter, so it qualifies. The reverse does not.
      if (!(a.size() > 2 && a.size() < w.size() && edit_distance_within(a, w, 1, c.rows) <= 1)) continue;
      bool pass = true;
      for (std::size_t t = 0; t < n && pass; ++t) {
        const std::string_view x = aw[na - n + t];
        const std::string_view y = bw[t];
        pass = in_word_list(5, x) == in_word_list(5, y);
        if (pass && x != y) {
          // Only the two edge words may differ, and neither version may end in "nt"; everything
          // between must be identical.
          pass = (t == 0 || t == n - 1) && !ends_with(x, "nt") && !ends_with(y, "nt");
        }
      }
      if (!pass) continue;
      r = with_text(replace_last_words(c, n), MergeBranch::fuzzy_overlap_replace);
      r.overlap_words = n;
      // Both edge words count as inexact even if the first one matches, so six words score 4 / 6,
      // or 0.667, with four exact.
      r.score = round_thousandths(static_cast<double>(n - 2) / static_cast<double>(n));
      r.exact_words = n - 2;
      break;
    }
  }
  if (r.branch == MergeBranch::fuzzy_overlap_replace && r.overlap_words && *r.overlap_words > 3) {
    const std::size_t L = *r.overlap_words;
    const auto distance = [&](std::size_t k) {
      const std::size_t take = std::min(na, k);
      return word_distance_within(aw.data() + (na - take), take, bw.data(), std::min(L, nb), L, c.rows);
    };
    const std::size_t G = distance(L);
    // Tests whether an earlier tail one or two words shorter fits the same L newer words at least
    // as well. If so, cutting L words would lose earlier words that the newer text does not
    // repeat, so the whole earlier text is kept and the newer one continues after its first L
    // words. For L = 5 it tries 3, then 4; for L = 4 only 3.
    for (std::size_t k = std::max<std::size_t>(3, L - 2); k <= L - 1; ++k) {
      if (G >= distance(k)) {
        r.text = append_after_words(c, L);
        r.branch = MergeBranch::fuzzy_overlap_preserve_earlier_boundary;
        r.replaced_words = k;
        r.new_words = L;
        break;
      }
    }
  }
  return r;
}

}  // namespace

StitchResult stitch_transcripts(std::string_view earlier, std::string_view newer, StitchMode mode,
                                std::uint32_t flags) {
  Context c(earlier, newer);
  switch (mode) {
    case StitchMode::interrupted:
      // Flags are masked to the ones this mode reads, so the others have no effect; the new-audio,
      // segment and plain modes ignore them all.
      return interrupted_merge(c, flags & (kStitchOneWordEnough | kStitchDiscardLeadIn));
    case StitchMode::new_audio:
      return new_audio_merge(c);
    case StitchMode::segment:
      return segment_merge(c);
    case StitchMode::window:
      return window_merge(c, flags & (kStitchFromSegment | kStitchInsideEarlier));
    case StitchMode::plain:
    default:
      return plain_merge(c);
  }
}

}  // namespace quorin
