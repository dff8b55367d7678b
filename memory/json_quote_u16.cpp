/*
 * Builds the literal in one pass over the UTF-16 units. Quotes, backslashes and the five controls
 * with short forms come first, then the other units below 0x20, and last the surrogates, which are
 * copied only as a high and low pair.
 */
#include "memory/json_quote_u16.h"

namespace quorin {

namespace {

bool is_high(char16_t unit) { return unit >= 0xD800 && unit <= 0xDBFF; }
bool is_low(char16_t unit) { return unit >= 0xDC00 && unit <= 0xDFFF; }

// Four lowercase hex digits, highest four bits first: the unit 0x1F gives the digits 001f.
void append_escape(std::u16string& out, char16_t unit) {
  static constexpr char16_t hex[] = u"0123456789abcdef";
  out += u"\\u";
  out.push_back(hex[(unit >> 12) & 15]);
  out.push_back(hex[(unit >> 8) & 15]);
  out.push_back(hex[(unit >> 4) & 15]);
  out.push_back(hex[unit & 15]);
}

}  // namespace

std::u16string json_quote_u16(std::u16string_view text) {
  std::u16string out;
  out.reserve(text.size() + 2);
  out.push_back(u'"');
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char16_t unit = text[i];
    switch (unit) {
      case u'"': out += u"\\\""; continue;
      case u'\\': out += u"\\\\"; continue;
      case u'\b': out += u"\\b"; continue;
      case u'\t': out += u"\\t"; continue;
      case u'\n': out += u"\\n"; continue;
      case u'\f': out += u"\\f"; continue;
      case u'\r': out += u"\\r"; continue;
      default: break;
    }
    if (unit < 0x20) {
      append_escape(out, unit);
    } else if (is_high(unit)) {
      // The bounds test comes first, so a high surrogate that ends the text is escaped, not read
      // past.
      if (i + 1 < text.size() && is_low(text[i + 1])) {
        out.push_back(unit);
        out.push_back(text[++i]);
      } else {
        append_escape(out, unit);
      }
    } else if (is_low(unit)) {
      append_escape(out, unit);  // a paired low surrogate was copied with its high one
    } else {
      out.push_back(unit);
    }
  }
  out.push_back(u'"');
  return out;
}

}  // namespace quorin
