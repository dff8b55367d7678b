/*
 * Checks that JSON values turn into numbers, text and compact JSON as JavaScript does it, and that
 * state files and socket messages are parsed within a nesting limit. Expected results come from
 * tables on disk, from the C library's own number reading, and from cases written out here.
 * Floating results are often compared by their bits or their text, since plain equality hides the
 * sign of zero and fails on NaN. The state parsers report bad input by throwing, the socket
 * parsers through the value they return.
 */
#include "text/json_values.h"
#include "text/text_convert.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <locale.h>
#include <random>
#include <stdlib.h>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace quorin {
namespace {

std::string u8(std::u16string_view text) { return utf16_to_utf8(text); }

// A file that can't be opened leaves the buffer empty, and parsing empty text throws, so a missing
// table fails the test instead of passing without rows.
nlohmann::json load_table() {
  std::ifstream in(std::string(QUORIN_SOURCE_DIR) + "/tests/text/data/json_values_table.json");
  std::stringstream buffer;
  buffer << in.rdbuf();
  return nlohmann::json::parse(buffer.str());
}

// Every row was written by Node: Number(v), String(v) and JSON.stringify(v).
TEST(JsonValues, AgreeWithTheScriptEngine) {
  const auto table = load_table();
  ASSERT_FALSE(table["rows"].empty());
  for (const auto& row : table["rows"]) {
    // Each row stores its value as JSON source text, which allows it to be parsed into both JSON
    // types.
    const std::string source = row["value"];
    const auto ordered = nlohmann::ordered_json::parse(source);
    const auto sorted = nlohmann::json::parse(source);
    // Compared as text so that a NaN row can match, which it could not as a double.
    EXPECT_EQ(u8(number_to_utf16(json_number(&ordered))), row["number"].get<std::string>()) << source;
    EXPECT_EQ(u8(number_to_utf16(json_number(&sorted))), row["number"].get<std::string>()) << source;
    EXPECT_EQ(u8(json_to_text(&ordered)), row["text"].get<std::string>()) << source;
    // Only the ordered type is used here, because the sorted one would rearrange the keys and
    // change the text.
    EXPECT_EQ(u8(json_compact_text(ordered)), row["compact"].get<std::string>()) << source;
  }
}

// Shows a double as the 16 hexadecimal digits of its bits, so 1.0 gives "3ff0000000000000". Zero
// and negative zero differ in this form. The buffer holds 16 digits and the terminator.
std::string bits_hex(double value) {
  std::uint64_t bits = 0;
  std::memcpy(&bits, &value, sizeof bits);
  char text[17];
  std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(bits));
  return text;
}

// Every row was written by Node: a text and the bits of Number(text).
TEST(ParseNumber, AgreesWithTheScriptEngine) {
  std::ifstream in(std::string(QUORIN_SOURCE_DIR) + "/tests/text/data/parse_number_table.json");
  std::stringstream buffer;
  buffer << in.rdbuf();
  const auto table = nlohmann::json::parse(buffer.str());
  // Guards against a short or empty table, with which the loop would check little or nothing.
  ASSERT_GT(table.size(), 1000u) << "the table did not load";
  for (const auto& row : table) {
    const std::string text = row[0];
    const std::string expected = row[1];
    const double got = parse_number(utf8_to_utf16(text));
    // This is the usual quiet NaN. Any NaN is accepted for it, since sign and payload bits of a
    // NaN may vary.
    if (expected == "7ff8000000000000") {
      EXPECT_TRUE(std::isnan(got)) << text.substr(0, 80);
    } else {
      EXPECT_EQ(bits_hex(got), expected) << text.substr(0, 80);
    }
  }
}

// Random literals against the C library's correctly rounded reading in the
// "C" locale; octal and binary digits are regrouped into hexadecimal for it.
TEST(ParseNumber, RandomLiteralsRoundOnceToNearest) {
  // strtod takes its decimal point from the locale. Passing an explicit "C" locale keeps the
  // reference independent of the environment without changing the locale of the process.
  const locale_t c_locale = ::newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
  ASSERT_NE(c_locale, static_cast<locale_t>(nullptr));
  // The seed is fixed, so a literal that fails appears again on the next run.
  std::mt19937_64 random(2026);
  // Gives 0 to n - 1, so n must be positive. Callers add 1 where at least one digit is required.
  const auto pick = [&](int n) { return static_cast<int>(random() % static_cast<std::uint64_t>(n)); };
  const auto digits = [&](int count, std::string_view alphabet) {
    std::string out;
    for (int i = 0; i < count; ++i) out += alphabet[static_cast<std::size_t>(pick(static_cast<int>(alphabet.size())))];
    return out;
  };
  // Spells each digit as bits, pads with zeros on the left to a multiple of four, and reads groups
  // of four. Octal "17" becomes 001111, then 00001111, then "0x0f". Padding on the right would
  // change the value.
  const auto to_hex = [](std::string_view digits_in, int bits_per_digit) {
    std::string bits;
    for (const char c : digits_in) {
      // Holds for decimal characters only, which suffices because just binary and octal digits are
      // passed in.
      const int d = c - '0';
      for (int b = bits_per_digit - 1; b >= 0; --b) bits += ((d >> b) & 1) ? '1' : '0';
    }
    while (bits.size() % 4 != 0) bits.insert(bits.begin(), '0');
    std::string hex = "0x";
    for (std::size_t i = 0; i < bits.size(); i += 4) hex += "0123456789abcdef"[std::stoi(bits.substr(i, 4), nullptr, 2)];
    return hex;
  };
  for (int n = 0; n < 20000; ++n) {
    std::string literal;
    std::string reference;
    switch (pick(4)) {
      case 0: {
        // Up to 40 digits before the point, up to 39 after it and exponents from -400 to 399 reach
        // past both ends of the double range, so overflow and underflow are exercised along with
        // rounding.
        literal = (pick(2) ? "-" : "") + digits(1 + pick(40), "0123456789") + "." + digits(pick(40), "0123456789") +
                  "e" + std::to_string(pick(800) - 400);
        reference = literal;
        break;
      }
      case 1:
        // Up to 300 digits are 1200 bits, more than the largest finite double can span, so some of
        // these literals become infinite.
        literal = "0x" + digits(1 + pick(300), "0123456789abcdef");
        reference = literal;
        break;
      case 2:
        literal = digits(1 + pick(120), "01");
        // The reference is made before the prefix is attached; to_hex expects bare digits.
        reference = to_hex(literal, 1);
        literal = "0b" + literal;
        break;
      default:
        literal = digits(1 + pick(120), "01234567");
        reference = to_hex(literal, 3);
        literal = "0o" + literal;
    }
    const double expected = ::strtod_l(reference.c_str(), nullptr, c_locale);
    // Bits must agree exactly. Rounding twice, for example while collecting digits and again while
    // scaling, would be off by one in the last place for some literals.
    EXPECT_EQ(bits_hex(parse_number(utf8_to_utf16(literal))), bits_hex(expected)) << literal;
  }
  ::freelocale(c_locale);
}

// The two hexadecimal rows above 2 to the 53rd, where doubles are 2 apart, are both exact ties.
// 2^53 + 1 lies between 2^53 and 2^53 + 2 and goes down to the even 9007199254740992; 2^53 + 3
// goes up to 9007199254740996. Rows with 400 zeros require the mantissa and exponent to be weighed
// together, since either alone would suggest the opposite result.
TEST(JsonValues, NumberEdges) {
  struct Case {
    const char* name;
    std::u16string text;
    double expected;  // NaN means NaN
  } cases[] = {
      {"prefix without digits", u"0x", NAN},
      {"binary prefix without digits", u"0b", NAN},
      {"octal prefix without digits", u"0O", NAN},
      {"hex", u"0x1F", 31},
      {"binary", u"0b101", 5},
      {"octal", u"0o17", 15},
      {"digit outside base", u"0b2", NAN},
      {"signed prefix", u"-0x10", NAN},
      {"blank", u" \t ", 0},
      {"lower-case infinity", u"infinity", NAN},
      {"overflow", u"1e400", INFINITY},
      {"negative overflow", u"-1e400", -INFINITY},
      {"underflow", u"1e-400", 0},
      {"huge mantissa", u"1" + std::u16string(400, u'0'), INFINITY},
      {"tiny mantissa", u"0." + std::u16string(400, u'0') + u"1", 0},
      {"huge mantissa, tiny literal", u"1" + std::u16string(400, u'0') + u"e-800", 0},
      {"tiny mantissa, huge literal", u"0." + std::u16string(400, u'0') + u"1e800", INFINITY},
      {"hex above 2^53 ties to even", u"0x20000000000001", 9007199254740992.0},
      {"hex above 2^53 rounds up", u"0x20000000000003", 9007199254740996.0},
      {"trailing letter", u"12px", NAN},
  };
  for (const auto& c : cases) {
    const double got = parse_number(c.text);
    // NaN never equals itself, so rows expecting it need their own branch.
    if (std::isnan(c.expected)) {
      EXPECT_TRUE(std::isnan(got)) << c.name << " gave " << got;
    } else {
      EXPECT_EQ(got, c.expected) << c.name;
    }
  }
  // An absent value and a JSON null differ, as undefined and null do in JavaScript: the first
  // gives NaN and the second 0.
  EXPECT_TRUE(std::isnan(json_number(static_cast<const nlohmann::json*>(nullptr))));
  const nlohmann::json null_value;
  EXPECT_EQ(json_number(&null_value), 0);
}

TEST(JsonValues, TextAndDefaults) {
  const nlohmann::json null_value;
  EXPECT_EQ(u8(json_to_text(&null_value)), "");
  EXPECT_EQ(u8(json_to_text(static_cast<const nlohmann::json*>(nullptr))), "");
  const auto padded = nlohmann::json("  abc  ");
  EXPECT_EQ(u8(json_text(&padded, u"dflt")), "abc");
  const auto blank = nlohmann::json("   ");
  // Blank text yields the default exactly as given; only the value is trimmed, not the default.
  EXPECT_EQ(u8(json_text(&blank, u" dflt ")), " dflt ");
  const auto list = nlohmann::json::parse(R"([1, null, "a"])");
  EXPECT_EQ(u8(json_text(&list, u"")), "1,,a");
  EXPECT_EQ(u8(json_text(static_cast<const nlohmann::json*>(nullptr), u"none")), "none");
}

// Arrays join their elements with commas, null contributes nothing, and inner arrays flatten, so
// [[], []] gives ",". Numbers print as doubles in their shortest form: 3.0 is "3", and
// 18446744073709551615 becomes "18446744073709552000".
TEST(JsonValues, StringConversionOfEachKind) {
  struct Case {
    const char* name;
    nlohmann::ordered_json value;
    const char* text;
  } cases[] = {
      {"mixed array", nlohmann::ordered_json::parse(R"([1, null, [2, "a"], {}])"), "1,,2,a,[object Object]"},
      {"two empty arrays", nlohmann::ordered_json::parse("[[], []]"), ","},
      {"integer", nlohmann::ordered_json(3), "3"},
      {"floating three", nlohmann::ordered_json(3.0), "3"},
      {"unsigned beyond two to the 53rd", nlohmann::ordered_json(18446744073709551615ull), "18446744073709552000"},
      {"spaces kept", nlohmann::ordered_json(" a "), " a "},
      {"false", nlohmann::ordered_json(false), "false"},
  };
  for (const auto& c : cases) EXPECT_EQ(u8(json_to_text(&c.value)), c.text) << c.name;
}

// A surrogate without its partner is written as an escape, because it has no valid UTF-8 form,
// while a proper pair stays as it is. Order counts: low before high is two lone surrogates. The
// slash, DEL and the two Unicode line separators are not escaped.
TEST(JsonQuoteU16, Escapes) {
  struct Case {
    const char* name;
    std::u16string text;
    std::string expected;
  } cases[] = {
      {"empty", u"", "\"\""},
      {"short escapes", u"\b\t\n\f\r", R"("\b\t\n\f\r")"},
      {"other controls", u"\x01\x0b\x1f", R"("\u0001\u000b\u001f")"},
      {"quote and backslash", u"\"\\", R"("\"\\")"},
      {"kept as they are", u"/\x7f\u2028\u2029", "\"/\x7f\xe2\x80\xa8\xe2\x80\xa9\""},
      {"pair kept", u"\U0001F600", "\"\xf0\x9f\x98\x80\""},
      {"lone high", u"\xd83d", R"("\ud83d")"},
      {"lone high before text", u"\xd83dx", R"("\ud83dx")"},
      {"lone low", u"\xde00", R"("\ude00")"},
      {"reversed pair", u"\xde00\xd83d", R"("\ude00\ud83d")"},
  };
  for (const auto& c : cases) EXPECT_EQ(u8(json_quote_u16(c.text)), c.expected) << c.name;
}

TEST(JsonValues, DeepNestingDoesNotExhaustTheStack) {
  // Deep enough that a function calling itself once per level would be likely to run out of stack,
  // so the conversions must not recurse.
  const std::size_t depth = 200000;
  const std::string text = std::string(depth, '[') + "1" + std::string(depth, ']');
  const auto value = nlohmann::ordered_json::parse(text);
  EXPECT_EQ(u8(json_to_text(&value)), "1");
  EXPECT_EQ(json_compact_text(value).size(), text.size());
  // The nested array converts through its text: the brackets vanish, "1" remains, and that reads
  // as 1.
  EXPECT_EQ(json_number(&value), 1);
}

// State files are read with a bound on nesting, and a number the double cannot
// hold is malformed text like any other: both are the library's parse error.
TEST(StateJson, RefusesWhatCannotBeHeld) {
  struct Row {
    const char* name;
    std::string text;
    bool parses;
  };
  // Builds nested empty arrays, one pair of brackets per level, so rows can sit exactly at the
  // limit and one above it.
  const auto arrays = [](std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  std::string objects;
  // Objects must count toward the limit like arrays, while brackets inside a string, tested
  // further down, must not.
  for (int i = 0; i < 600; ++i) objects += "{\"a\":";
  objects += "1" + std::string(600, '}');
  const std::vector<Row> rows = {
      {"at_the_limit", arrays(kStateNestingLimit), true},
      {"one_level_more", arrays(kStateNestingLimit + 1), false},
      {"nested_objects", objects, false},
      {"nested_100_kb", "{\"s\":" + arrays(50000) + "}", false},
      {"brackets_inside_a_string", "\"" + std::string(5000, '[') + "\"", true},
      {"number_overflow", R"({"a":1e400})", false},
      {"negative_overflow", "[-1e400]", false},
      {"underflow_is_a_number", "[1e-400]", true},
      {"not_json", "{", false},
  };
  for (const Row& row : rows) {
    // Both parsers run on each row, so the sorted and ordered versions can't drift apart in what
    // they refuse.
    for (const bool ordered : {false, true}) {
      try {
        if (ordered) {
          parse_ordered_state_json(row.text);
        } else {
          parse_state_json(row.text);
        }
        // Reached only when parsing returned. Only parse_error is caught, so a refusal by any
        // other exception type fails the test.
        EXPECT_TRUE(row.parses) << row.name;
      } catch (const nlohmann::json::parse_error& error) {
        EXPECT_FALSE(row.parses) << row.name << ": " << error.what();
      }
    }
  }
  // Too small a number is accepted and becomes zero, unlike one too large, which is refused.
  EXPECT_EQ(parse_state_json("[1e-400]")[0].get<double>(), 0.0);
  try {
    parse_state_json(R"({"a":1e400})");
  } catch (const nlohmann::json::parse_error& error) {
    // The rows already require the refusal; this checks that its message quotes the offending
    // number.
    EXPECT_NE(std::string(error.what()).find("number overflow parsing '1e400'"), std::string::npos) << error.what();
  }
}

// A socket's message is read with the state files' limit and never throws; only a
// nesting too deep is told apart, so that its sender can hear why.
TEST(OutsideJson, ReadsWithTheStateLimitWithoutThrowing) {
  struct Row {
    const char* name;
    std::string text;
    bool parses;
    // Set only if the nesting limit is what ended the reading. With 1,000 brackets and no closing
    // ones the limit is met before the missing end, so it is true; after a syntax error such as
    // ",," reading has already stopped, so it is false.
    bool too_deep;
  };
  const auto arrays = [](std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  const std::vector<Row> rows = {
      {"at_the_limit", arrays(kStateNestingLimit), true, false},
      {"one_level_more", arrays(kStateNestingLimit + 1), false, true},
      {"deep_inside_a_message", R"({"type":"action_result","result":)" + arrays(30000) + "}", false, true},
      {"deep_after_a_syntax_error", R"({"a":1,,)" + arrays(1000) + "}", false, false},
      {"cut_short_when_deep", std::string(1000, '['), false, true},
      {"number_overflow", R"({"a":1e400})", false, false},
      {"not_json", "hello", false, false},
      {"empty", "", false, false},
      {"an_object", R"({"type":"focus","focused":true})", true, false},
  };
  for (const Row& row : rows) {
    const OutsideJson<nlohmann::json> sorted = parse_outside_json(row.text);
    const OutsideJson<nlohmann::ordered_json> ordered = parse_ordered_outside_json(row.text);
    // A failed reading is marked by a discarded value instead of an exception, so callers have to
    // test for that before using it.
    EXPECT_EQ(!sorted.value.is_discarded(), row.parses) << row.name;
    EXPECT_EQ(!ordered.value.is_discarded(), row.parses) << row.name;
    EXPECT_EQ(sorted.too_deep, row.too_deep) << row.name;
    EXPECT_EQ(ordered.too_deep, row.too_deep) << row.name;
  }
  // The ordered reader keeps "z" first as written; a sorted object would begin with "a".
  EXPECT_EQ(parse_ordered_outside_json(R"({"z":1,"a":2})").value.begin().key(), "z");
  // The text meant for the sender has to name the actual limit, so it must follow the constant
  // when that changes.
  EXPECT_NE(too_deep_message_text().find(std::to_string(kStateNestingLimit)), std::string::npos);
}

TEST(JsonValues, NonFiniteNumbersAreNullInCompactText) {
  // JSON has no spelling for NaN or infinity, so these are built in memory instead of parsed;
  // writing null keeps the output valid JSON.
  nlohmann::ordered_json value = {{"a", std::nan("")}, {"b", INFINITY}, {"c", 0.5}};
  EXPECT_EQ(u8(json_compact_text(value)), R"({"a":null,"b":null,"c":0.5})");
}

}  // namespace
}  // namespace quorin
