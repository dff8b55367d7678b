/*
 * Pins down the text conversions: a UTF-8 reader that replaces bad bytes, a strict one that
 * throws, a UTF-8 writer, and then trimming, lower-casing, number printing, JSON quoting and the
 * white space set. Most tests are arrays of named cases pushed through one function in a loop,
 * with the case name printed on failure. Bytes are built from numbers so that ill-formed input can
 * be written down, and number text is narrowed to ASCII so that it compares with plain strings.
 * Two of the number tests also rely on something outside the code: a recorded table and a locale
 * built on the spot.
 */
#include "text/text_convert.h"

#include <gtest/gtest.h>

#include <clocale>
#include <cmath>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace quorin {
namespace {

// A list of numbers can hold zero bytes and avoids a hex escape in a literal swallowing the letter
// that follows it.
std::string bytes(std::initializer_list<unsigned> values) {
  std::string out;
  for (unsigned v : values) out.push_back(static_cast<char>(v));
  return out;
}

// A unit outside ASCII becomes a question mark rather than being cut to its low byte, so a wrong
// wide character cannot pass for a right narrow one.
std::string ascii(std::u16string_view text) {
  std::string out;
  for (char16_t unit : text) out.push_back(unit < 128 ? static_cast<char>(unit) : '?');
  return out;
}

// The number of replacements depends on how far a sequence was still possible. E2 82 is a proper
// start of a three-byte form, so the cut pair gives one U+FFFD. E0 must be followed by A0 to BF,
// so in E0 80 BC the lead fails alone and the two leftover continuations fail one by one, giving
// three. In the long last case F1 80 80, E1 80 and C2 give one each before the letter b.
TEST(Utf8ToUtf16, LenientCases) {
  struct Case {
    const char* name;
    std::string in;
    std::u16string out;
  } cases[] = {
      {"ascii", "Hi!", u"Hi!"},
      {"empty", "", u""},
      {"two byte", bytes({0xC3, 0xA9}), u"\u00E9"},
      {"three byte", bytes({0xE2, 0x82, 0xAC}), u"\u20AC"},
      {"four byte becomes a pair", bytes({0xF0, 0x9F, 0x98, 0x80}), u"\U0001F600"},
      {"cut three byte sequence", bytes({0xE2, 0x82}), u"\uFFFD"},
      {"text then cut sequence", bytes({0x41, 0xE2, 0x82}), u"A\uFFFD"},
      // Each maximal ill-formed subpart is one U+FFFD; the byte after it is read afresh.
      {"stray continuations one each", bytes({0x80, 0x80, 0x80, 0x80}), u"\uFFFD\uFFFD\uFFFD\uFFFD"},
      {"byte that does not continue is kept", bytes({0xC3, 0x41}), u"\uFFFDA"},
      {"bad continuation kept", bytes({0xC3, 0x28}), u"\uFFFD("},
      {"cut four byte sequence then text", bytes({0xF0, 0x9F, 0x41}), u"\uFFFDA"},
      {"overlong two byte", bytes({0xC0, 0xBC}), u"\uFFFD\uFFFD"},
      {"overlong three byte", bytes({0xE0, 0x80, 0xBC}), u"\uFFFD\uFFFD\uFFFD"},
      {"overlong four byte", bytes({0xF0, 0x80, 0x80, 0xBC}), u"\uFFFD\uFFFD\uFFFD\uFFFD"},
      {"encoded surrogate", bytes({0xED, 0xA0, 0xBD}), u"\uFFFD\uFFFD\uFFFD"},
      {"above U+10FFFF", bytes({0xF4, 0x90, 0x80, 0x80}), u"\uFFFD\uFFFD\uFFFD\uFFFD"},
      {"no lead from F5 up", bytes({0xF5, 0xFF, 0x41}), u"\uFFFD\uFFFDA"},
      {"largest code point", bytes({0xF4, 0x8F, 0xBF, 0xBF}), u"\U0010FFFF"},
      {"last before the surrogates", bytes({0xED, 0x9F, 0xBF}), u"\uD7FF"},
      {"noncharacter is well formed", bytes({0xEF, 0xBF, 0xBF}), u"\uFFFF"},
      {"unicode table 3-8", bytes({0x61, 0xF1, 0x80, 0x80, 0xE1, 0x80, 0xC2, 0x62, 0x80, 0x63, 0x80, 0xBF, 0x64}),
       u"a\uFFFD\uFFFD\uFFFDb\uFFFDc\uFFFD\uFFFDd"},
  };
  for (const auto& c : cases) EXPECT_EQ(utf8_to_utf16(c.in), c.out) << c.name;
}

// No check that looks at raw bytes can be passed by a longer spelling of the
// byte it looks for: neither reader ever turns an overlong form into it.
TEST(Utf8ToUtf16, OverlongFormsNeverBecomeTheirCharacter) {
  for (unsigned c = 0; c < 0x80; ++c) {
    // The two, three and four byte spellings of one ASCII value. For c = 0x3C they are C0 BC, E0
    // 80 BC and F0 80 80 BC; for c = 0x41 the bit above the low six moves up a byte, so the first
    // is C1 81.
    const std::string forms[] = {
        bytes({0xC0 | (c >> 6), 0x80 | (c & 0x3F)}),
        bytes({0xE0, 0x80 | (c >> 6), 0x80 | (c & 0x3F)}),
        bytes({0xF0, 0x80, 0x80 | (c >> 6), 0x80 | (c & 0x3F)}),
    };
    for (const std::string& form : forms) {
      EXPECT_EQ(utf8_to_utf16(form).find(static_cast<char16_t>(c)), std::u16string::npos) << c;
      EXPECT_THROW(utf8_to_utf16_strict(form), std::invalid_argument) << c;
      EXPECT_FALSE(utf8_valid(form)) << c;
    }
  }
  // The step of 0x7F takes 17 samples from the 2048 surrogates. It is one less than a multiple of
  // 64, so the low six bits, and with them the last byte, change at each step.
  for (unsigned unit = 0xD800; unit <= 0xDFFF; unit += 0x7F) {
    // The lead is ED throughout because the top four bits of these values are 0xD. The first
    // sample, 0xD800, becomes ED A0 80.
    const std::string surrogate = bytes({0xED, 0x80 | ((unit >> 6) & 0x3F), 0x80 | (unit & 0x3F)});
    EXPECT_EQ(utf8_to_utf16(surrogate), u"\uFFFD\uFFFD\uFFFD") << unit;
    EXPECT_FALSE(utf8_valid(surrogate)) << unit;
  }
  EXPECT_TRUE(utf8_valid("caf" + bytes({0xC3, 0xA9, 0xF0, 0x9F, 0x98, 0x80})));
  // A default string_view has a null data pointer as well as zero length, so this covers both.
  EXPECT_TRUE(utf8_valid(std::string_view()));
  EXPECT_FALSE(utf8_valid(bytes({0xE2, 0x82})));
}

// The expected message shows the order of the checks. A lead that can never start a sequence, such
// as C0 or F5, is reported first as invalid. Next comes the length: E2 41 is too short for three
// bytes, so it is truncated even though 41 is no continuation. Last come the following bytes,
// where E0 80, ED A0 and F4 90 fail because those leads narrow the range of the second byte.
TEST(Utf8ToUtf16Strict, ErrorsAndAcceptedForms) {
  struct Case {
    const char* name;
    std::string in;
    const char* error;  // nullptr: converts to `out`
    std::u16string out;
  } cases[] = {
      {"lone lead byte", bytes({0xC3}), "truncated UTF-8", u""},
      {"stray continuation", bytes({0x80}), "invalid UTF-8", u""},
      {"five byte lead", bytes({0xF8, 0x80, 0x80, 0x80}), "invalid UTF-8", u""},
      {"bad continuation", bytes({0xC3, 0x28}), "invalid UTF-8 continuation", u""},
      {"bad last continuation", bytes({0xF0, 0x9F, 0x98, 0x41}), "invalid UTF-8 continuation", u""},
      {"bad byte checked before the cut", bytes({0xE2, 0x41}), "truncated UTF-8", u""},
      {"overlong zero", bytes({0xC0, 0x80}), "invalid UTF-8", u""},
      {"overlong less than", bytes({0xC0, 0xBC}), "invalid UTF-8", u""},
      {"overlong three byte", bytes({0xE0, 0x80, 0xBC}), "invalid UTF-8 continuation", u""},
      {"overlong four byte", bytes({0xF0, 0x8F, 0xBF, 0xBF}), "invalid UTF-8 continuation", u""},
      {"encoded surrogate", bytes({0xED, 0xA0, 0x80}), "invalid UTF-8 continuation", u""},
      {"above U+10FFFF", bytes({0xF4, 0x90, 0x80, 0x80}), "invalid UTF-8 continuation", u""},
      {"no lead from F5 up", bytes({0xF5, 0x80, 0x80, 0x80}), "invalid UTF-8", u""},
      {"largest code point", bytes({0xF4, 0x8F, 0xBF, 0xBF}), nullptr, u"\U0010FFFF"},
      {"pair", bytes({0xF0, 0x9F, 0x98, 0x80}), nullptr, u"\U0001F600"},
      {"mixed", "caf" + bytes({0xC3, 0xA9}), nullptr, u"caf\u00E9"},
  };
  for (const auto& c : cases) {
    if (!c.error) {
      EXPECT_EQ(utf8_to_utf16_strict(c.in), c.out) << c.name;
      continue;
    }
    // The line after the call is reached when nothing was thrown. An exception of another type is
    // not caught here, and GoogleTest reports it as a failure.
    try {
      utf8_to_utf16_strict(c.in);
      ADD_FAILURE() << c.name << ": no error";
    } catch (const std::invalid_argument& e) {
      EXPECT_STREQ(e.what(), c.error) << c.name;
    }
  }
}

TEST(Utf16ToUtf8, SurrogatesAndWidths) {
  struct Case {
    const char* name;
    std::u16string in;
    std::string out;
  } cases[] = {
      {"lone high", std::u16string(1, char16_t(0xD83D)), bytes({0xEF, 0xBF, 0xBD})},
      {"pair", u"\U0001F600", bytes({0xF0, 0x9F, 0x98, 0x80})},
      {"reversed pair", {char16_t(0xDE00), char16_t(0xD83D)}, bytes({0xEF, 0xBF, 0xBD, 0xEF, 0xBF, 0xBD})},
      {"high at the end after text", {u'a', char16_t(0xDBFF)}, "a" + bytes({0xEF, 0xBF, 0xBD})},
      {"nul", std::u16string(1, u'\0'), std::string(1, '\0')},
      {"widths", u"a\u00E9\u20AC\uFFFF", "a" + bytes({0xC3, 0xA9, 0xE2, 0x82, 0xAC, 0xEF, 0xBF, 0xBF})},
  };
  for (const auto& c : cases) EXPECT_EQ(utf16_to_utf8(c.in), c.out) << c.name;
}

TEST(TrimUtf16, EcmaScriptWhiteSpaceOnly) {
  struct Case {
    const char* name;
    std::u16string in;
    std::u16string out;
  } cases[] = {
      {"ideographic space and byte order mark", u"\u3000\uFEFFhi\uFEFF\u3000", u"hi"},
      {"zero width space stays", u"\u200Bhi\u200B", u"\u200Bhi\u200B"},
      {"mongolian vowel separator stays", u"\u180Ehi", u"\u180Ehi"},
      {"controls and separators", u"\t\n\v\f\r \u00A0\u1680\u2000\u200A\u2028\u2029\u202F\u205Fx y ", u"x y"},
      {"only space", u" \u3000\t", u""},
      {"next line is not space", u"\u0085x", u"\u0085x"},
  };
  for (const auto& c : cases) EXPECT_EQ(trim_utf16(c.in), c.out) << c.name;
  // A named string, because the pointer comparison needs the storage behind the view. Two leading
  // spaces are dropped, hence the offset of 2.
  const std::u16string text = u"  abc ";
  EXPECT_EQ(trim_utf16(text).data(), text.data() + 2);  // a view into the same text
}

TEST(Lowercase, AsciiAndPlatformPaths) {
  struct Case {
    const char* name;
    std::u16string in;
    std::u16string out;
  } cases[] = {
      {"ascii", u"AB", u"ab"},
      {"ascii punctuation", u"Hello, World! [Z]@", u"hello, world! [z]@"},
      {"grave capital then ascii", u"\u00C0B", u"\u00E0b"},
      {"ascii before the first wide unit", u"XY\u00C9", u"xy\u00E9"},
      {"dotted capital grows", u"I\u0130", u"ii\u0307"},
      {"final sigma", u"\u039F\u03A3", u"\u03BF\u03C2"},
      {"pair", u"\U00010400", u"\U00010428"},
      {"empty", u"", u""},
  };
  for (const auto& c : cases) EXPECT_EQ(lowercase(c.in), c.out) << c.name;
}

// The cases sit on both sides of each layout change. Plain digits are used up to 1e20 and an
// exponent from 1e21; 0.000001 is written out, while 1e-7 is not. The digits are the fewest that
// read back as the same double, which is why 0.1 stays short and 0.1 + 0.2 needs seventeen.
// Negative zero loses its sign.
TEST(NumberToUtf16, LayoutCases) {
  struct Case {
    const char* name;
    double in;
    const char* out;
  } cases[] = {
      {"negative zero", -0.0, "0"},
      {"nan", std::nan(""), "NaN"},
      {"infinity", HUGE_VAL, "Infinity"},
      {"negative infinity", -HUGE_VAL, "-Infinity"},
      {"1e21", 1e21, "1e+21"},
      {"1e20", 1e20, "100000000000000000000"},
      {"micro", 0.000001, "0.000001"},
      {"1e-7", 1e-7, "1e-7"},
      {"decimal", 123.456, "123.456"},
      {"tenth", 0.1, "0.1"},
      {"negative", -1.5, "-1.5"},
      {"huge", 1.5e300, "1.5e+300"},
      {"2^53", 9007199254740992.0, "9007199254740992"},
      {"sum round-off", 0.1 + 0.2, "0.30000000000000004"},
      {"smallest denormal", 5e-324, "5e-324"},
      {"largest", 1.7976931348623157e308, "1.7976931348623157e+308"},
      {"one digit with exponent", -2e-7, "-2e-7"},
      {"integer with fraction digits before 1e21", 123456789012345680000.0, "123456789012345680000"},
  };
  for (const auto& c : cases) EXPECT_EQ(ascii(number_to_utf16(c.in)), c.out) << c.name;
}

// Takes the IEEE 754 bits in hex, so that no decimal parser stands between the table and the
// value; 3ff0000000000000 gives 1.0. Copying the bytes is the defined way to reinterpret them.
double from_bits(std::string_view hex) {
  std::uint64_t bits = 0;
  std::from_chars(hex.data(), hex.data() + hex.size(), bits, 16);
  double value;
  std::memcpy(&value, &bits, sizeof value);
  return value;
}

// The table holds String(x) as the ECMAScript engine of Node.js writes it.
TEST(NumberToUtf16, AgreesWithEcmaScriptEngineTable) {
  std::ifstream in(QUORIN_SOURCE_DIR "/tests/text/data/number_to_string.tsv");
  ASSERT_TRUE(in) << "missing number table";
  std::string line;
  std::size_t rows = 0;
  std::size_t failures = 0;
  while (std::getline(in, line)) {
    // A row is the bits in hex, a tab, then the expected text.
    const auto tab = line.find('\t');
    ASSERT_NE(tab, std::string::npos) << line;
    const std::string got = ascii(number_to_utf16(from_bits(std::string_view(line).substr(0, tab))));
    const std::string want = line.substr(tab + 1);
    ++rows;
    // The counter is raised only on a mismatch, because && evaluates its right side last. Twenty
    // failures are printed in detail; later ones still count towards the total checked below.
    if (got != want && ++failures <= 20) ADD_FAILURE() << line.substr(0, tab) << ": got " << got << ", want " << want;
  }
  EXPECT_GE(rows, 10000u);
  EXPECT_EQ(failures, 0u);
}

// The window toolkit switches the process to the user's locale; number text
// must not follow it.
TEST(NumberToUtf16, IgnoresCommaDecimalLocale) {
  const auto folder = std::filesystem::temp_directory_path() / "quorin_text_locale";
  std::filesystem::create_directories(folder);
  const std::string command = "localedef -i de_DE -f UTF-8 '" + (folder / "de_DE.UTF-8").string() + "' >/dev/null 2>&1";
  // A nonzero exit does not skip by itself: if the locale folder exists, from this run or an
  // earlier one, the test goes on.
  if (std::system(command.c_str()) != 0 && !std::filesystem::exists(folder / "de_DE.UTF-8"))
    GTEST_SKIP() << "cannot build a German locale here";
  // The C library looks here for locales, so it must be set before setlocale.
  setenv("LOCPATH", folder.c_str(), 1);
  if (!std::setlocale(LC_ALL, "de_DE.UTF-8")) GTEST_SKIP() << "German locale not accepted";
  char printed[16];
  // snprintf follows the decimal sign of the locale in force, so its output is the witness that
  // the switch took effect.
  std::snprintf(printed, sizeof printed, "%.1f", 0.5);
  const std::string locale_text = printed;
  const std::string ours = ascii(number_to_utf16(0.5));
  const std::string large = ascii(number_to_utf16(1234.25e30));
  // The locale belongs to the whole process, so it is put back before the assertions, one of which
  // can leave the test early.
  std::setlocale(LC_ALL, "C");
  unsetenv("LOCPATH");
  ASSERT_EQ(locale_text, "0,5");  // the locale really is in force
  EXPECT_EQ(ours, "0.5");
  EXPECT_EQ(large, "1.23425e+33");
}

TEST(JsonQuoteUtf16, Escapes) {
  struct Case {
    const char* name;
    std::u16string in;
    std::u16string out;
  } cases[] = {
      {"quote backslash line feed", u"\"\\\n", u"\"\\\"\\\\\\u000a\""},
      {"unit separator", u"\u001F", u"\"\\u001f\""},
      {"empty", u"", u"\"\""},
      {"nul", std::u16string(1, u'\0'), u"\"\\u0000\""},
      {"kept as is", u"\u007F\u2028/", u"\"\u007F\u2028/\""},
      {"lone surrogate kept", std::u16string(1, char16_t(0xD800)), u"\"" + std::u16string(1, char16_t(0xD800)) + u"\""},
  };
  for (const auto& c : cases) EXPECT_EQ(json_quote_utf16(c.in), c.out) << c.name;
  // Two outer quotes, two units each for the quote and the backslash, and six for the line feed: 2
  // + 2 + 2 + 6 = 12.
  EXPECT_EQ(json_quote_utf16(u"\"\\\n").size(), 12u);
}

TEST(IsJsSpace, ExactSet) {
  std::vector<char16_t> spaces;
  // The counter is wider than char16_t; a 16-bit one would wrap from 0xFFFF to 0 and the loop
  // would never end.
  for (unsigned u = 0; u <= 0xFFFF; ++u)
    if (is_js_space(static_cast<char16_t>(u))) spaces.push_back(static_cast<char16_t>(u));
  // Must stay in ascending order, because the scan collects in that order and vectors compare
  // element by element.
  const std::vector<char16_t> want = {0x09,   0x0A,   0x0B,   0x0C,   0x0D,   0x20,   0xA0,   0x1680, 0x2000,
                                      0x2001, 0x2002, 0x2003, 0x2004, 0x2005, 0x2006, 0x2007, 0x2008, 0x2009,
                                      0x200A, 0x2028, 0x2029, 0x202F, 0x205F, 0x3000, 0xFEFF};
  EXPECT_EQ(spaces, want);
}

}  // namespace
}  // namespace quorin
