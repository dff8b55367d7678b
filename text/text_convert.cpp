#include "text/text_convert.h"

#include "platform/unicode_case.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <stdexcept>
#include <system_error>

namespace quorin {

bool is_js_space(char16_t unit) noexcept {
  if (unit <= 0x20) return unit == 0x20 || (unit >= 0x09 && unit <= 0x0D);
  if (unit < 0xA0) return false;
  switch (unit) {
    case 0x00A0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
    case 0xFEFF:
      return true;
    default:
      return unit >= 0x2000 && unit <= 0x200A;
  }
}

namespace {

void append_code_point(std::u16string& out, std::uint32_t value) {
  if (value <= 0xFFFF) {
    out.push_back(static_cast<char16_t>(value));
    return;
  }
  out.push_back(static_cast<char16_t>(0xD7C0 + (value >> 10)));
  out.push_back(static_cast<char16_t>(0xDC00 | (value & 0x3FF)));
}

enum class Utf8Fault { none, lead, truncated, continuation };

struct Utf8Step {
  std::size_t length;  // the whole sequence, or its maximal ill-formed subpart (at least 1)
  std::uint32_t value;
  Utf8Fault fault;
  std::size_t expected;  // the length the lead byte announces (1 for a byte that leads nothing)
};

// One sequence by Unicode's table of well-formed UTF-8: no overlong form, no
// encoded surrogate, nothing above U+10FFFF. An ill-formed one reports the
// longest prefix that could have begun a well-formed sequence.
Utf8Step utf8_step(const unsigned char* in, std::size_t size) {
  const unsigned char lead = in[0];
  if (lead < 0x80) return {1, lead, Utf8Fault::none, 1};
  std::size_t length;
  std::uint32_t value;
  unsigned char low = 0x80;  // range of the second byte
  unsigned char high = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
    value = lead & 0x1F;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    value = lead & 0x0F;
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    value = lead & 0x07;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    return {1, 0, Utf8Fault::lead, 1};
  }
  for (std::size_t k = 1; k < length; ++k) {
    if (k >= size) return {k, 0, Utf8Fault::truncated, length};
    const unsigned char next = in[k];
    if (next < (k == 1 ? low : 0x80) || next > (k == 1 ? high : 0xBF)) {
      return {k, 0, Utf8Fault::continuation, length};
    }
    value = (value << 6) | (next & 0x3F);
  }
  return {length, value, Utf8Fault::none, length};
}

}  // namespace

bool utf8_valid(const char* bytes, std::size_t size) noexcept {
  const auto* in = reinterpret_cast<const unsigned char*>(bytes);
  std::size_t i = 0;
  while (i < size) {
    if (in[i] < 0x80) {
      ++i;
      continue;
    }
    const Utf8Step step = utf8_step(in + i, size - i);
    if (step.fault != Utf8Fault::none) return false;
    i += step.length;
  }
  return true;
}

std::u16string utf8_to_utf16(const char* bytes, std::size_t size) {
  std::u16string out;
  out.reserve(size);
  const auto* in = reinterpret_cast<const unsigned char*>(bytes);
  std::size_t i = 0;
  while (i < size) {
    if (in[i] < 0x80) {
      out.push_back(in[i++]);
      continue;
    }
    const Utf8Step step = utf8_step(in + i, size - i);
    if (step.fault == Utf8Fault::none) {
      append_code_point(out, step.value);
    } else {
      out.push_back(u'\uFFFD');  // one for the maximal subpart; the next byte starts afresh
    }
    i += step.length;
  }
  return out;
}

std::u16string utf8_to_utf16_strict(const char* bytes, std::size_t size) {
  std::u16string out;
  out.reserve(size);
  const auto* in = reinterpret_cast<const unsigned char*>(bytes);
  std::size_t i = 0;
  while (i < size) {
    if (in[i] < 0x80) {
      out.push_back(in[i++]);
      continue;
    }
    const Utf8Step step = utf8_step(in + i, size - i);
    // A sequence that runs past the end is reported as cut off before its bytes are judged.
    if (step.fault != Utf8Fault::lead && step.expected > size - i) throw std::invalid_argument("truncated UTF-8");
    switch (step.fault) {
      case Utf8Fault::lead:
        throw std::invalid_argument("invalid UTF-8");
      case Utf8Fault::truncated:
        throw std::invalid_argument("truncated UTF-8");
      case Utf8Fault::continuation:
        throw std::invalid_argument("invalid UTF-8 continuation");
      case Utf8Fault::none:
        break;
    }
    append_code_point(out, step.value);
    i += step.length;
  }
  return out;
}

std::string utf16_to_utf8(const char16_t* units, std::size_t size) {
  std::string out;
  out.reserve(size);
  for (std::size_t i = 0; i < size; ++i) {
    std::uint32_t value = units[i];
    if (value >= 0xD800 && value <= 0xDFFF) {
      if (value <= 0xDBFF && i + 1 < size && units[i + 1] >= 0xDC00 && units[i + 1] <= 0xDFFF) {
        value = 0x10000 + ((value - 0xD800) << 10) + (units[i + 1] - 0xDC00u);
        ++i;
      } else {
        value = 0xFFFD;
      }
    }
    if (value < 0x80) {
      out.push_back(static_cast<char>(value));
    } else if (value < 0x800) {
      out.push_back(static_cast<char>(0xC0 | (value >> 6)));
      out.push_back(static_cast<char>(0x80 | (value & 0x3F)));
    } else if (value < 0x10000) {
      out.push_back(static_cast<char>(0xE0 | (value >> 12)));
      out.push_back(static_cast<char>(0x80 | ((value >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (value & 0x3F)));
    } else {
      out.push_back(static_cast<char>(0xF0 | (value >> 18)));
      out.push_back(static_cast<char>(0x80 | ((value >> 12) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | ((value >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (value & 0x3F)));
    }
  }
  return out;
}

std::u16string_view trim_utf16(std::u16string_view text) noexcept {
  std::size_t begin = 0;
  std::size_t end = text.size();
  while (begin < end && is_js_space(text[begin])) ++begin;
  while (end > begin && is_js_space(text[end - 1])) --end;
  return text.substr(begin, end - begin);
}

std::u16string lowercase(std::u16string_view text) {
  std::u16string out;
  out.reserve(text.size());
  for (char16_t unit : text) {
    if (unit > 127) return platform::lower_case(text);
    out.push_back(unit >= u'A' && unit <= u'Z' ? static_cast<char16_t>(unit + 32) : unit);
  }
  return out;
}

std::u16string number_to_utf16(double value) {
  if (value == 0) return u"0";
  if (std::isnan(value)) return u"NaN";
  if (std::isinf(value)) return value > 0 ? u"Infinity" : u"-Infinity";

  // Shortest round-trip digits in scientific form ("d.ddde±n"); to_chars never
  // consults the process locale.
  char buffer[40];
  const auto result = std::to_chars(buffer, buffer + sizeof buffer, std::fabs(value), std::chars_format::scientific);
  const std::string_view text(buffer, static_cast<std::size_t>(result.ptr - buffer));
  const std::size_t e = text.find('e');

  std::string digits;
  for (char c : text.substr(0, e)) {
    if (c != '.') digits.push_back(c);
  }
  while (digits.size() > 1 && digits.back() == '0') digits.pop_back();
  int n = 0;
  {
    std::string_view exponent = text.substr(e + 1);
    if (!exponent.empty() && exponent.front() == '+') exponent.remove_prefix(1);
    std::from_chars(exponent.data(), exponent.data() + exponent.size(), n);
  }
  const int k = static_cast<int>(digits.size());

  std::string out;
  if (value < 0) out.push_back('-');
  if (n <= 20 && k <= n + 1) {
    out += digits;
    out.append(static_cast<std::size_t>(n + 1 - k), '0');
  } else if (n >= 0 && n <= 20) {
    out.append(digits, 0, static_cast<std::size_t>(n + 1));
    out.push_back('.');
    out.append(digits, static_cast<std::size_t>(n + 1));
  } else if (n >= -6 && n <= -1) {
    out += "0.";
    out.append(static_cast<std::size_t>(-n - 1), '0');
    out += digits;
  } else {
    out.push_back(digits[0]);
    if (k > 1) {
      out.push_back('.');
      out.append(digits, 1);
    }
    out.push_back('e');
    out.push_back(n < 0 ? '-' : '+');
    char exponent[8];
    const auto written = std::to_chars(exponent, exponent + sizeof exponent, n < 0 ? -n : n);
    out.append(exponent, written.ptr);
  }
  return std::u16string(out.begin(), out.end());
}

std::u16string json_quote_utf16(std::u16string_view text) {
  static const char16_t hex[] = u"0123456789abcdef";
  std::u16string out;
  out.reserve(text.size() + 2);
  out.push_back(u'"');
  for (char16_t unit : text) {
    if (unit == u'"' || unit == u'\\') {
      out.push_back(u'\\');
      out.push_back(unit);
    } else if (unit < 0x20) {
      out += u"\\u00";
      out.push_back(hex[unit >> 4]);
      out.push_back(hex[unit & 15]);
    } else {
      out.push_back(unit);
    }
  }
  out.push_back(u'"');
  return out;
}

}  // namespace quorin
