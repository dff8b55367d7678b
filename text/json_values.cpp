/*
 * Converts JSON to numbers and text by ECMAScript's rules, writes it as compact JSON, and parses
 * it under a nesting limit. Number and text conversion lean on each other: strings are read by the
 * number parser, and a one-element array becomes text first and is then read the same way. Text
 * and compact output walk nested containers with a stack on the heap instead of recursion. The
 * templates serve both library types, and the public functions at the end only pick the
 * instantiation.
 */
#include "text/json_values.h"

#include "text/text_convert.h"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

namespace quorin {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

void append_hex4(std::u16string& out, char16_t unit) {
  static constexpr char16_t digits[] = u"0123456789abcdef";
  out += u"\\u";
  for (int shift = 12; shift >= 0; shift -= 4) out += digits[(unit >> shift) & 0xF];
}

// UTF-16 writes a character above U+FFFF as a high unit followed by a low one; either alone is not
// a character.
bool is_high(char16_t u) { return u >= 0xD800 && u <= 0xDBFF; }
bool is_low(char16_t u) { return u >= 0xDC00 && u <= 0xDFFF; }

// The decimal exponent of the first significant digit of a decimal literal that
// holds one: what decides overflow against underflow once the value is out of range.
long long leading_exponent(std::string_view body) {
  // For 12.5e3 the point is at 2 and the first nonzero digit at 0, giving place 1 and a result of
  // 4. For 0.005 they are at 1 and 4, giving -3.
  const std::size_t e = body.find_first_of("eE");
  const std::string_view mantissa = body.substr(0, e);
  long long exponent = 0;
  if (e != std::string_view::npos) {
    std::string_view digits = body.substr(e + 1);
    bool negative = false;
    if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
      negative = digits[0] == '-';
      digits.remove_prefix(1);
    }
    for (const char c : digits) {
      // The cap is applied at every digit, so a very long exponent cannot overflow the integer.
      exponent = std::min(exponent * 10 + (c - '0'), 1'000'000'000'000LL);  // saturates, far beyond any double
    }
    if (negative) exponent = -exponent;
  }
  const std::size_t point = mantissa.find('.');
  const std::size_t first = mantissa.find_first_of("123456789");
  // Returns before the exponent is added, which would overflow from this minimum when negative.
  if (first == std::string_view::npos) return std::numeric_limits<long long>::min();  // zero
  const std::size_t whole = point == std::string_view::npos ? mantissa.size() : point;
  // Digit at index i before the point stands for 10^(whole - 1 - i); after it, for 10^(whole - i).
  const long long place = first < whole ? static_cast<long long>(whole - 1 - first) : -static_cast<long long>(first - whole);
  return place + exponent;
}

// Decimal text of the characters Number() admits, read without the locale and
// rounded once from the exact value of the whole literal.
double parse_decimal(std::string_view text) {
  std::string_view body = text;
  // from_chars takes no "+"; strtod takes one "+" that is not followed by a sign.
  if (!body.empty() && body[0] == '+' && (body.size() < 2 || (body[1] != '+' && body[1] != '-'))) body.remove_prefix(1);
  if (body.empty()) return kNaN;
  double value = 0;
  const auto [end, error] = std::from_chars(body.data(), body.data() + body.size(), value, std::chars_format::general);
  // from_chars stops at the first character that does not fit, so "1.2.3" and "1e" leave a rest
  // and are NaN. On a range error it still points past the whole literal, so this test can come
  // first.
  if (end != body.data() + body.size()) return kNaN;
  if (error == std::errc::result_out_of_range) {
    // Too large rounds to infinity and too small to zero, judged on the literal as a whole.
    const bool negative = body[0] == '-';
    const std::string_view unsigned_body = negative ? body.substr(1) : body;
    // 1e400 has leading exponent 400 and becomes infinity; 1e-400 has -400 and becomes zero. The
    // sign is put back afterwards, so -1e-400 gives -0.
    const double result = leading_exponent(unsigned_body) >= 0 ? std::numeric_limits<double>::infinity() : 0.0;
    return negative ? -result : result;
  }
  if (error != std::errc()) return kNaN;
  return value;
}

// The digits of a 0b, 0o or 0x literal (2, 8 or 16), rounded once to the nearest
// double, ties to even, from their exact value; NaN for no digit or a bad one.
double parse_radix_integer(std::string_view digits, int radix) {
  // Short literals are summed exactly in an integer. Longer ones are spread into bits, cut to the
  // 53 a double holds, rounded by hand and scaled, so rounding happens only once.
  if (digits.empty()) return kNaN;
  const int bits_per_digit = radix == 2 ? 1 : radix == 8 ? 3 : 4;
  const auto digit_of = [radix](char c) {
    // 99 is above every radix, so a character that is no letter or digit fails the same test as a
    // digit too large for the radix.
    int digit = 99;
    if (c >= '0' && c <= '9') digit = c - '0';
    else if (c >= 'a' && c <= 'z') digit = c - 'a' + 10;
    else if (c >= 'A' && c <= 'Z') digit = c - 'A' + 10;
    return digit < radix ? digit : -1;
  };
  // Counts leading zeros as well, so this can send a small number the long way round, with the
  // same result. It admits 53 binary, 17 octal or 13 hex digits.
  if (digits.size() * static_cast<std::size_t>(bits_per_digit) <= 53) {
    std::uint64_t exact = 0;  // fits the mantissa: no rounding at all
    for (const char c : digits) {
      const int digit = digit_of(c);
      if (digit < 0) return kNaN;
      exact = exact * static_cast<std::uint64_t>(radix) + static_cast<std::uint64_t>(digit);
    }
    return static_cast<double>(exact);
  }
  // The value's bits, most significant first, without leading zeros.
  std::vector<bool> bits;
  bits.reserve(digits.size() * static_cast<std::size_t>(bits_per_digit));
  for (const char c : digits) {
    const int digit = digit_of(c);
    if (digit < 0) return kNaN;
    for (int b = bits_per_digit - 1; b >= 0; --b) {
      const bool bit = ((digit >> b) & 1) != 0;
      // Zeros are skipped until the first set bit, so bits[0] is always 1 and the size is the
      // value's true bit length.
      if (bit || !bits.empty()) bits.push_back(bit);
    }
  }
  if (bits.empty()) return 0;
  constexpr std::size_t kMantissaBits = 53;
  std::uint64_t mantissa = 0;
  const std::size_t kept = std::min(bits.size(), kMantissaBits);
  for (std::size_t i = 0; i < kept; ++i) mantissa = mantissa << 1 | (bits[i] ? 1u : 0u);
  // Everything fitted once the leading zeros were gone. Past this return bits[53] exists, which
  // the next read needs.
  if (bits.size() <= kMantissaBits) return static_cast<double>(mantissa);
  // half is the first bit dropped and sticky tells whether any later one is set. 2^53 + 1 is a tie
  // with an even mantissa and stays 2^53; 2^53 + 3 is a tie with an odd one and rounds up to 2^53
  // + 4.
  const bool half = bits[kMantissaBits];
  bool sticky = false;
  for (std::size_t i = kMantissaBits + 1; i < bits.size() && !sticky; ++i) sticky = bits[i];
  if (half && (sticky || (mantissa & 1) != 0)) ++mantissa;  // may carry to 2^53: still exact
  const std::size_t shift = bits.size() - kMantissaBits;
  // The mantissa is at least 2^52, so such a shift is far beyond the largest double; returning
  // here also keeps the cast to int in range. Smaller shifts that still overflow become infinity
  // in ldexp.
  if (shift > 1100) return std::numeric_limits<double>::infinity();
  return std::ldexp(static_cast<double>(mantissa), static_cast<int>(shift));
}

template <class Json>
double number_of(const Json* value) {
  // An absent value is NaN, as undefined is, while a JSON null is 0.
  if (value == nullptr) return kNaN;
  switch (value->type()) {
    case nlohmann::json::value_t::null: return 0;
    case nlohmann::json::value_t::boolean: return value->template get<bool>() ? 1 : 0;
    case nlohmann::json::value_t::number_integer: return static_cast<double>(value->template get<std::int64_t>());
    case nlohmann::json::value_t::number_unsigned: return static_cast<double>(value->template get<std::uint64_t>());
    case nlohmann::json::value_t::number_float: return value->template get<double>();
    case nlohmann::json::value_t::string: return parse_number(utf8_to_utf16(value->template get_ref<const std::string&>()));
    case nlohmann::json::value_t::array:
      if (value->empty()) return 0;
      // Goes through text because ECMAScript does: [5] and [[5]] give 5 and [null] gives 0, but
      // [true] becomes "true" and so NaN, where the bare true would give 1.
      if (value->size() == 1) return parse_number(json_to_text(&(*value)[0]));
      return kNaN;
    default: return kNaN;
  }
}

template <class Json>
void append_scalar_text(std::u16string& out, const Json& value) {
  switch (value.type()) {
    case nlohmann::json::value_t::boolean: out += value.template get<bool>() ? u"true" : u"false"; break;
    case nlohmann::json::value_t::number_integer:
      // Integers are written as the double nearest to them, since a script has no other number
      // type here; beyond 2^53 the last digits may differ from the source.
      out += number_to_utf16(static_cast<double>(value.template get<std::int64_t>()));
      break;
    case nlohmann::json::value_t::number_unsigned:
      out += number_to_utf16(static_cast<double>(value.template get<std::uint64_t>()));
      break;
    case nlohmann::json::value_t::number_float: out += number_to_utf16(value.template get<double>()); break;
    case nlohmann::json::value_t::string: out += utf8_to_utf16(value.template get_ref<const std::string&>()); break;
    // Null adds nothing, so [1,null,2] reads "1,,2" and a lone null is empty text, which makes
    // text_or take its fallback.
    case nlohmann::json::value_t::null: break;
    // Arrays do not get here, as text_of opens them itself.
    default: out += u"[object Object]"; break;
  }
}

// Nested arrays flatten into one comma list; walked with an explicit stack so a
// deeply nested page message cannot exhaust the thread's stack.
template <class Json>
std::u16string text_of(const Json* value) {
  std::u16string out;
  if (value == nullptr) return out;
  if (!value->is_array()) {
    append_scalar_text(out, *value);
    return out;
  }
  // Each entry is an array and the index of its next element, so a parent resumes where it left
  // off once a nested array is popped.
  std::vector<std::pair<const Json*, std::size_t>> stack{{value, 0}};
  while (!stack.empty()) {
    auto& [array, index] = stack.back();
    if (index == array->size()) {
      stack.pop_back();
      continue;
    }
    // The comma belongs to the parent's position, not to the element's text, so an empty nested
    // array still takes its place: [1,[],2] gives "1,,2".
    if (index > 0) out += u',';
    // The index must move on before the push below, which may reallocate the stack and leave both
    // bound names dangling.
    const Json& element = (*array)[index++];
    if (element.is_array()) {
      stack.emplace_back(&element, 0);
    } else {
      append_scalar_text(out, element);
    }
  }
  return out;
}

template <class Json>
std::u16string text_or(const Json* value, std::u16string_view fallback) {
  const std::u16string text = text_of(value);
  const std::u16string_view trimmed = trim_utf16(text);
  // White space alone counts as no text; otherwise the trimmed text is returned, not the original.
  if (trimmed.empty()) return std::u16string(fallback);
  return std::u16string(trimmed);
}

template <class Json>
void append_compact_scalar(std::u16string& out, const Json& value) {
  switch (value.type()) {
    case nlohmann::json::value_t::null: out += u"null"; break;
    case nlohmann::json::value_t::boolean: out += value.template get<bool>() ? u"true" : u"false"; break;
    case nlohmann::json::value_t::number_integer:
    case nlohmann::json::value_t::number_unsigned:
    case nlohmann::json::value_t::number_float: {
      const double number = number_of(&value);
      // JSON has no spelling for infinity or NaN, so these become null, as JSON.stringify does.
      out += std::isfinite(number) ? number_to_utf16(number) : u"null";
      break;
    }
    case nlohmann::json::value_t::string:
      out += json_quote_u16(utf8_to_utf16(value.template get_ref<const std::string&>()));
      break;
    default: out += u"null"; break;  // binary and discarded values have no JSON text
  }
}

template <class Json>
std::u16string compact_of(const Json& root) {
  // An open container and the member to write next. The pointers reach into the root, which must
  // stay unchanged during the walk.
  struct Frame {
    const Json* container;
    typename Json::const_iterator next;
  };
  std::u16string out;
  std::vector<Frame> stack;
  // Writes a scalar whole, but of a container only the opening bracket; the loop writes its
  // members and the closing bracket. {"a":[1]} thus opens two frames and closes them in reverse
  // order.
  auto open = [&](const Json& value) {
    if (value.is_object() || value.is_array()) {
      out += value.is_object() ? u'{' : u'[';
      stack.push_back({&value, value.cbegin()});
    } else {
      append_compact_scalar(out, value);
    }
  };
  open(root);
  while (!stack.empty()) {
    Frame& frame = stack.back();
    // Also true at once for an empty container, which gives {} or [] with no comma.
    if (frame.next == frame.container->cend()) {
      out += frame.container->is_object() ? u'}' : u']';
      stack.pop_back();
      continue;
    }
    if (frame.next != frame.container->cbegin()) out += u',';
    // Keeps the current member and advances the frame first, because the frame may be gone after
    // open.
    const auto item = frame.next++;
    // The library gives keys only for object iterators and throws for array ones.
    if (frame.container->is_object()) {
      out += json_quote_u16(utf8_to_utf16(item.key()));
      out += u':';
    }
    open(*item);  // may invalidate `frame`
  }
  return out;
}

template <typename Json>
Json parse_state(std::string_view text, bool* too_deep = nullptr) {
  const typename Json::parser_callback_t limit = [too_deep](int depth, typename Json::parse_event_t event, Json&) {
    // The outermost container starts at depth 0, so kStateNestingLimit levels pass and the next
    // one is refused. Throwing from the callback ends the parse at that point, before the deeper
    // content is read.
    if ((event == Json::parse_event_t::object_start || event == Json::parse_event_t::array_start) &&
        depth >= kStateNestingLimit) {
      // Set before the throw, as the flag is what tells a caller that depth, not syntax, was the
      // fault.
      if (too_deep != nullptr) *too_deep = true;
      throw nlohmann::json::parse_error::create(
          101, 0, "nesting deeper than " + std::to_string(kStateNestingLimit) + " levels", nullptr);
    }
    return true;
  };
  try {
    return Json::parse(text, limit);
  } catch (const nlohmann::json::out_of_range& overflow) {
    // "number overflow parsing '1e400'": malformed like any other bad text.
    std::string_view what = overflow.what();
    // Drops the library's "[json.exception...] " prefix, since create puts a new one in front.
    // Callers then have one exception type to handle for bad text.
    if (const std::size_t cut = what.find("] "); cut != std::string_view::npos) what.remove_prefix(cut + 2);
    throw nlohmann::json::parse_error::create(101, 0, std::string(what), nullptr);
  }
}

template <typename Json>
OutsideJson<Json> parse_outside(std::string_view text) {
  OutsideJson<Json> read;
  try {
    // The flag is written straight into the result, so it survives the exception that ends the
    // parse.
    read.value = parse_state<Json>(text, &read.too_deep);
  } catch (const nlohmann::json::exception&) {
    // A discarded value marks the failure, and cannot be confused with a valid null. Both library
    // types share their exception classes, so this one handler serves both.
    read.value = Json(Json::value_t::discarded);
  }
  return read;
}

}  // namespace

// These two let parse_error reach the caller, whereas the outside readers below turn it into a
// discarded value. The ordered forms keep object members in source order.
nlohmann::json parse_state_json(std::string_view text) { return parse_state<nlohmann::json>(text); }
nlohmann::ordered_json parse_ordered_state_json(std::string_view text) {
  return parse_state<nlohmann::ordered_json>(text);
}

OutsideJson<nlohmann::json> parse_outside_json(std::string_view text) { return parse_outside<nlohmann::json>(text); }
OutsideJson<nlohmann::ordered_json> parse_ordered_outside_json(std::string_view text) {
  return parse_outside<nlohmann::ordered_json>(text);
}

std::string too_deep_message_text() {
  return "That message is nested too deeply: Quorin takes at most " + std::to_string(kStateNestingLimit) +
         " levels of nesting.";
}

std::u16string json_quote_u16(std::u16string_view text) {
  std::u16string out;
  out.reserve(text.size() + 2);
  out += u'"';
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char16_t c = text[i];
    // Each continue goes on with the for loop, past the checks below; only characters without a
    // short escape fall out of the switch.
    switch (c) {
      case u'"': out += u"\\\""; continue;
      case u'\\': out += u"\\\\"; continue;
      case 0x08: out += u"\\b"; continue;
      case 0x09: out += u"\\t"; continue;
      case 0x0A: out += u"\\n"; continue;
      case 0x0C: out += u"\\f"; continue;
      case 0x0D: out += u"\\r"; continue;
      default: break;
    }
    if (c < 0x20) {
      append_hex4(out, c);
    } else if (is_high(c)) {
      // A proper pair is copied as it is and the extra step of i consumes its low half. A high
      // unit at the end or before anything else is escaped, so the output is well-formed UTF-16.
      if (i + 1 < text.size() && is_low(text[i + 1])) {
        out += c;
        out += text[++i];
      } else {
        append_hex4(out, c);
      }
    } else if (is_low(c)) {
      append_hex4(out, c);  // a low surrogate after a high one was copied with it
    } else {
      out += c;
    }
  }
  out += u'"';
  return out;
}

double parse_number(std::u16string_view text) {
  const std::u16string_view trimmed = trim_utf16(text);
  // Empty or blank text is 0, not NaN, as with Number("").
  if (trimmed.empty()) return 0;
  const std::string s = utf16_to_utf8(trimmed);
  // Only this exact spelling counts; "infinity" and "inf" fail the character test further down.
  if (s == "Infinity" || s == "+Infinity") return std::numeric_limits<double>::infinity();
  if (s == "-Infinity") return -std::numeric_limits<double>::infinity();
  // The zero must come first, so a signed "-0x10" is not taken here and ends as NaN at its x. "0x"
  // alone has no digits and is NaN too.
  if (s.size() >= 2 && s[0] == '0') {
    int radix = 0;
    if (s[1] == 'b' || s[1] == 'B') radix = 2;
    if (s[1] == 'o' || s[1] == 'O') radix = 8;
    if (s[1] == 'x' || s[1] == 'X') radix = 16;
    if (radix != 0) return parse_radix_integer(std::string_view(s).substr(2), radix);
  }
  for (const char c : s) {
    // from_chars would accept "inf" and "nan", which Number() does not; letting through no letter
    // but e keeps them out.
    if (!((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.' || c == 'E' || c == 'e')) return kNaN;
  }
  return parse_decimal(s);
}

double json_number(const nlohmann::json* value) { return number_of(value); }
double json_number(const nlohmann::ordered_json* value) { return number_of(value); }
std::u16string json_to_text(const nlohmann::json* value) { return text_of(value); }
std::u16string json_to_text(const nlohmann::ordered_json* value) { return text_of(value); }
std::u16string json_text(const nlohmann::json* value, std::u16string_view fallback) { return text_or(value, fallback); }
std::u16string json_text(const nlohmann::ordered_json* value, std::u16string_view fallback) {
  return text_or(value, fallback);
}
std::u16string json_compact_text(const nlohmann::json& value) { return compact_of(value); }
std::u16string json_compact_text(const nlohmann::ordered_json& value) { return compact_of(value); }

}  // namespace quorin
