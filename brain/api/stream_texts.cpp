/*
 * Removes rule matches and marker words from reply text in one left-to-right pass each, copying
 * the stretches between removals, and supplies the plan-error text.
 */
#include "brain/api/stream_texts.h"

#include "text/stored_rules.h"
#include "text/text_rule.h"

#include <stdexcept>

namespace quorin {

namespace {

bool is_word_unit(char16_t unit) {
  return (unit >= u'a' && unit <= u'z') || (unit >= u'A' && unit <= u'Z') || (unit >= u'0' && unit <= u'9') ||
         unit == u'_';
}

char16_t ascii_lower(char16_t unit) { return unit >= u'A' && unit <= u'Z' ? unit + (u'a' - u'A') : unit; }

bool equals_ascii_caseless(const char16_t* text, const char* ascii, std::size_t length) {
  for (std::size_t i = 0; i < length; ++i) {
    if (ascii_lower(text[i]) != ascii_lower(static_cast<unsigned char>(ascii[i]))) return false;
  }
  return true;
}

}  // namespace

std::u16string strip_stream_rule(std::size_t rule, const char16_t* text, std::size_t size) {
  const TextRule& compiled = stream_rules().at(rule);
  std::u16string out;
  std::size_t position = 0;
  while (true) {
    const TextMatch match = compiled.match(text, size, position);
    if (!match.matched) break;
    // An empty match would leave the position where it is and loop for ever, so it throws instead.
    if (match.start() < position || match.end() <= match.start()) throw std::logic_error("Empty stream replacement");
    out.append(text + position, match.start() - position);
    position = match.end();
  }
  out.append(text + position, size - position);
  return out;
}

std::u16string remove_marker_word(const char16_t* text, std::size_t size, const char* marker, std::size_t length) {
  std::u16string out;
  out.reserve(size);
  std::size_t piece = 0;
  std::size_t i = 0;
  // An empty marker could match without advancing, so the loop is skipped and the text comes back
  // whole.
  while (length > 0 && i + length <= size) {
    // Only the left edge is tested, and against the source text, removed or not: with the marker
    // AB, "ABC" leaves "C" and "ABAB" leaves "AB".
    const bool at_word_start = i == 0 || !is_word_unit(text[i - 1]);
    if (at_word_start && equals_ascii_caseless(text + i, marker, length)) {
      out.append(text + piece, i - piece);
      i += length;
      while (i < size && (text[i] == u' ' || text[i] == u'\t')) ++i;
      piece = i;
    } else {
      ++i;
    }
  }
  out.append(text + piece, size - piece);
  return out;
}

std::u16string_view interruption_suffix(bool flag) {
  if (!flag) return {};
  // Static, so the returned view outlives the call; built on the first call with the flag set.
  static const std::u16string suffix = stream_text(21);
  return suffix;
}

}  // namespace quorin
