// Text functions of the voice path over UTF-8 transcripts: white space, canonical
// words, ending analysis, recognizer clean-up rules, word comparison and bounded
// edit distances. Pure, never fail on any byte sequence.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quorin {

// Decodes the code point at `pos` leniently, moves `pos` past it and reports
// whether it is ECMAScript white space.
bool space_at(std::string_view text, std::size_t& pos);

std::string canonical_words(std::string_view text);

struct TextEnding {
  bool non_empty = false;
  bool dangling = false;
  bool open = false;
  bool complete = false;
};

TextEnding analyze_ending(std::string_view text);
bool ends_sentence(std::string_view text);
bool is_listed_question(std::string_view text);
bool matches_subject_form(std::string_view word, std::string_view name);

// Rules 0 to 5 (others return the text unchanged).
std::string rewrite_transcript(int rule, std::string_view text);
// Rules 6 to 8 (others return the text unchanged).
std::string collapse_space(int rule, std::string_view text);

struct CleanText {
  std::string text;
  bool changed = false;
};

CleanText clean_transcript(std::string_view text, bool full_stop_label);
std::string compact_transcript(std::string_view text);
std::string join_transcripts(std::string_view earlier, std::string_view later);
std::string trim_space(std::string_view text);
std::string_view trim_space_view(std::string_view text);
// Whether the text (decoded leniently) holds a letter or a digit of any script.
bool has_letter_or_digit(std::string_view text);

bool last_word_matches(std::string_view text, std::string_view word);
bool words_differ(std::string_view a, std::string_view b);
bool has_colloquial(std::string_view text);

struct ExpandedWord {
  std::string_view word;
  std::size_t source = 0;
};
std::vector<ExpandedWord> expand_colloquial(const std::vector<std::string_view>& words);

// Mode 1 splits at every U+0020; mode 0 at white-space runs (a leading run gives
// one empty first piece, a trailing run nothing).
std::vector<std::string_view> split_words(std::string_view text, int mode);

// The two rows reused by the bounded distances within one stitch, and the bit
// columns of the long-text path.
struct DistanceRows {
  std::vector<std::size_t> previous;
  std::vector<std::size_t> current;
  std::vector<std::uint64_t> bits;
};

// A result above the bound means farther than the bound.
std::size_t edit_distance_within(std::string_view a, std::string_view b, std::size_t bound, DistanceRows& rows);
std::size_t edit_distance_within(std::string_view a, std::string_view b, std::size_t bound);
std::size_t word_distance_within(const std::string_view* a, std::size_t a_count, const std::string_view* b,
                                 std::size_t b_count, std::size_t bound, DistanceRows& rows);

struct Alignment {
  std::size_t count = 0;
  std::size_t exact = 0;
  double similarity = 0;
};

Alignment aligned_similarity(const std::vector<std::string_view>& a, const std::vector<std::string_view>& b,
                             std::size_t ia, std::size_t ib, std::size_t n, DistanceRows& rows);

double round_thousandths(double x);

// Membership of a canonical word (or canonical text) in a "|"-separated list.
bool in_list(std::string_view list, std::string_view word);

}  // namespace quorin
