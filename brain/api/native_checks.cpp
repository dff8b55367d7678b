/*
 * Trims and judges generated text with small byte scans and numbered native rules. The verdict is
 * a chain: normalise, scrub the part before the action section, drop marked spans, then strip and
 * test further rules on the rest. Each stage works on the string the previous one returned, so the
 * order decides what a later rule can still see.
 */
#include "brain/api/native_checks.h"

#include "text/native_rules.h"

#include <array>
#include <cstdint>
#include <stdexcept>

namespace quorin {

namespace {

constexpr std::string_view kMarker = "T_SUCCESS_D__Quorin_";
// The doubled backslash is a single byte in the text, so two forms match an underscore escaped
// with a backslash. No spelling is a prefix of another, so their order does not matter.
constexpr std::array<std::string_view, 8> kQueuingSpellings = {
    "command_queuing", "command_queueing", "command\\_queuing", "command\\_queueing",
    "command queuing", "command queueing", "command-queuing",  "command-queueing"};

// Bytes of multi-byte characters count as boundaries.
bool is_word_byte(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool equals_caseless(std::string_view text, std::size_t at, std::string_view word) {
  if (at + word.size() > text.size()) return false;
  for (std::size_t i = 0; i < word.size(); ++i) {
    if (lower(text[at + i]) != lower(word[i])) return false;
  }
  return true;
}

std::size_t skip_blanks(std::string_view text, std::size_t at) {
  while (at < text.size() && (text[at] == ' ' || text[at] == '\t')) ++at;
  return at;
}

// Cuts a spelling only where no word byte touches it on either side, together with the blanks
// after it: "a command queuing  b" becomes "a b", while "command_queuings" stays.
std::string remove_queuing_bytes(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t j = 0;
  while (j < text.size()) {
    bool found = false;
    if (j == 0 || !is_word_byte(text[j - 1])) {
      for (std::string_view spelling : kQueuingSpellings) {
        const std::size_t end = j + spelling.size();
        if (!equals_caseless(text, j, spelling)) continue;
        if (end < text.size() && is_word_byte(text[end])) continue;
        j = skip_blanks(text, end);
        found = true;
        break;
      }
    }
    if (!found) out.push_back(text[j++]);
  }
  return out;
}

std::string remove_marker_bytes(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t piece = 0;
  std::size_t i = 0;
  while (i + kMarker.size() <= text.size()) {
    // Only the left side needs a boundary; a letter may follow the marker directly.
    if ((i == 0 || !is_word_byte(text[i - 1])) && equals_caseless(text, i, kMarker)) {
      out.append(text.substr(piece, i - piece));
      i = skip_blanks(text, i + kMarker.size());
      piece = i;
    } else {
      ++i;
    }
  }
  out.append(text.substr(piece));
  return out;
}

bool group_filled(const NativeMatch& match, std::size_t group) {
  const auto [start, end] = match.groups[group];
  return start != SIZE_MAX && end != SIZE_MAX && end > start;
}

}  // namespace

std::string normalise_for_rules(const char* text, std::size_t size) {
  std::string out = strip_native_rule(0, text, size);
  out = strip_native_rule(1, out);
  return strip_native_rule(0, out);
}

RuleFlags rule_flags(const char* text, std::size_t size) {
  const std::string normalised = normalise_for_rules(text, size);
  RuleFlags flags;
  flags.first = match_rule(14, normalised).matched;
  // Rule 2 reads the raw text, so it also sees what normalising would have removed.
  flags.second = match_rule(15, normalised).matched || match_rule(16, normalised).matched ||
                 match_rule(2, text, size, 0).matched;
  return flags;
}

std::string extract_command_text(const char* text, std::size_t size) {
  const std::string_view whole(text, size);
  const NativeMatch section = match_rule(5, text, size, 0);
  // Without an action section the whole text counts as head and gets scrubbed.
  const std::size_t split = section.matched ? section.start() : size;
  std::string head = remove_queuing_bytes(whole.substr(0, split));
  // A shorter head cannot hold the marker, so the extra copy is skipped.
  if (head.size() >= kMarker.size()) head = remove_marker_bytes(head);
  head = strip_native_rule(3, head);
  head = strip_native_rule(4, head);
  head.append(whole.substr(split));
  return head;
}

std::string keep_spoken_spans(std::string_view t, const SpanMatcher& span_rule) {
  std::string u;
  u.reserve(t.size());
  std::size_t position = 0;
  while (position <= t.size()) {
    const NativeMatch span = span_rule(t, position);
    if (!span.matched) break;
    // The walk moves on by each match's length; an empty match would never end.
    if (span.start() < position || span.end() <= span.start() || span.end() > t.size()) {
      throw std::logic_error("Empty span rule");
    }
    // Copies the unmarked gap before the span. With position 0, a match at 4..10 and group 2 at
    // 5..9, bytes 0..4 and then 5..9 go out, and the walk resumes at 10.
    u.append(t.substr(position, span.start() - position));
    if (group_filled(span, 3) && group_filled(span, 2) && span.end(2) <= t.size()) {
      const std::string_view inner = t.substr(span.start(2), span.end(2) - span.start(2));
      // Rule 13 is stripped for the test alone; the inner text is appended unstripped.
      if (!match_rule(6, strip_native_rule(13, inner)).matched) u.append(inner);
    }
    position = span.end();
  }
  if (position < t.size()) u.append(t.substr(position));
  return u;
}

bool native_rule_replace_all(const char* text, std::size_t size) {
  const std::string t = extract_command_text(normalise_for_rules(text, size));
  // The walk's first search checks the text; the later ones start at match ends.
  std::string u = keep_spoken_spans(t, [](std::string_view s, std::size_t start) {
    return start == 0 ? match_rule(7, s, 0) : match_rule_again(7, s, start);
  });
  for (int rule : {13, 8, 9}) u = strip_native_rule(rule, u);
  // A match here settles the reply as usable before rule 11 is removed; otherwise rule 12 must
  // match what remains.
  if (match_rule(10, u).matched) return false;
  for (int rule : {11, 8}) u = strip_native_rule(rule, u);
  return !match_rule(12, u).matched;
}

}  // namespace quorin
