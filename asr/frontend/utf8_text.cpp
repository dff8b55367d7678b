/*
 * Converts between UTF-8, UTF-16 and code points, either refusing malformed input or replacing it,
 * and classifies white space for trimming. The strict conversion, the validity check and the
 * repair all step through the bytes with the same decoder, so they agree on what is well formed
 * and differ only in their answer to a failure.
 */
#include "asr/frontend/utf8_text.h"

#include <stdexcept>

namespace quorin::asr {
namespace {

// Length of the well-formed sequence at bytes[i], or 0 with `consumed` set to
// the length of its maximal ill-formed subpart (at least 1).
std::size_t decode_one(std::string_view bytes, std::size_t i, char32_t& point, std::size_t& consumed) {
  const auto at = [&](std::size_t k) { return static_cast<unsigned char>(bytes[k]); };
  const unsigned char lead = at(i);
  // Set before any test, so that a caller that continues after a failure always moves forward.
  consumed = 1;
  if (lead < 0x80) {
    point = lead;
    return 1;
  }
  std::size_t length = 0;
  // These limits narrow the second byte only. They shut out overlong forms (E0 80), surrogates (ED
  // A0) and values above U+10FFFF (F4 90).
  unsigned char lo = 0x80, hi = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    if (lead == 0xE0) lo = 0xA0;
    if (lead == 0xED) hi = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0) lo = 0x90;
    if (lead == 0xF4) hi = 0x8F;
  } else {
    // Stray continuation bytes, the leads C0 and C1, which could only begin overlong forms, and
    // everything from F5 up end here.
    return 0;
  }
  char32_t value = lead & (length == 2 ? 0x1F : length == 3 ? 0x0F : 0x07);
  for (std::size_t k = 1; k < length; ++k) {
    if (i + k >= bytes.size()) return 0;
    const unsigned char next = at(i + k);
    const unsigned char low = k == 1 ? lo : 0x80;
    const unsigned char high = k == 1 ? hi : 0xBF;
    if (next < low || next > high) return 0;
    // Each continuation byte adds six bits: E2 82 AC goes from 0x2 to 0x82 to 0x20AC.
    value = (value << 6) | (next & 0x3F);
    // Counts only accepted bytes. In E2 82 41 the failure leaves 2, so the repair writes one
    // U+FFFD and then reads 41 as A.
    consumed = k + 1;
  }
  point = value;
  consumed = length;
  return length;
}

}  // namespace

// Expects a valid code point and writes it unchecked. U+0120 takes the two-byte form C4 A0.
void append_utf8(std::string& out, char32_t p) {
  if (p < 0x80) {
    out.push_back(static_cast<char>(p));
  } else if (p < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (p >> 6)));
    out.push_back(static_cast<char>(0x80 | (p & 0x3F)));
  } else if (p < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (p >> 12)));
    out.push_back(static_cast<char>(0x80 | ((p >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (p & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (p >> 18)));
    out.push_back(static_cast<char>(0x80 | ((p >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((p >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (p & 0x3F)));
  }
}

std::u16string utf8_to_utf16_checked(std::string_view bytes) {
  std::u16string out;
  // UTF-16 never needs more units than UTF-8 has bytes, so this reservation is enough.
  out.reserve(bytes.size());
  std::size_t i = 0;
  while (i < bytes.size()) {
    char32_t p = 0;
    std::size_t consumed = 0;
    if (decode_one(bytes, i, p, consumed) == 0) throw std::invalid_argument("invalid UTF-8");
    if (p >= 0x10000) {
      // The 20 bits above 0x10000 are split in half: U+1F600 leaves 0xF600, giving D83D and DE00.
      out.push_back(static_cast<char16_t>(0xD800 + ((p - 0x10000) >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 + ((p - 0x10000) & 0x3FF)));
    } else {
      out.push_back(static_cast<char16_t>(p));
    }
    i += consumed;
  }
  return out;
}

bool is_valid_utf8(std::string_view bytes) noexcept {
  std::size_t i = 0;
  while (i < bytes.size()) {
    char32_t p = 0;
    std::size_t consumed = 0;
    if (decode_one(bytes, i, p, consumed) == 0) return false;
    i += consumed;
  }
  return true;
}

std::u32string utf8_repaired_code_points(std::string_view bytes) {
  std::u32string out;
  out.reserve(bytes.size());
  std::size_t i = 0;
  while (i < bytes.size()) {
    char32_t p = 0;
    std::size_t consumed = 0;
    out.push_back(decode_one(bytes, i, p, consumed) == 0 ? U'\uFFFD' : p);
    i += consumed;
  }
  return out;
}

std::string code_points_to_utf8(std::u32string_view points) {
  std::string out;
  out.reserve(points.size());
  for (char32_t p : points) append_utf8(out, p);
  return out;
}

bool is_white_space(char32_t p) noexcept {
  switch (p) {
    case 0x09: case 0x20: case 0xA0: case 0x1680: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      // The range ends before U+200B, the zero-width space, which is not a space separator.
      return p >= 0x2000 && p <= 0x200A;
  }
}

bool is_white_space_or_newline(char32_t p) noexcept {
  return is_white_space(p) || (p >= 0x0A && p <= 0x0D) || p == 0x85 || p == 0x2028 || p == 0x2029;
}

}  // namespace quorin::asr
