/*
 * Holds the digests and the root-locale lower-casing to fixed answers. In-memory digests are
 * compared as hex text with known values, and the digest of a file is compared with the in-memory
 * one of the same bytes, so that check leans on the first.
 */
#include "platform/digest.h"
#include "platform/unicode_case.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

namespace quorin::platform {
namespace {

// Writes the high half of each byte first: 0xa9 gives digits[10] and digits[9], "a9". The bytes
// must be unsigned, as a negative one would index before the table.
std::string hex(const auto& digest) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (auto byte : digest) {
    out += digits[byte >> 4];
    out += digits[byte & 15];
  }
  return out;
}

TEST(Digest, KnownVectors) {
  EXPECT_EQ(hex(sha1("abc", 3)), "a9993e364706816aba3e25717850c26c9cd0d89d");
  EXPECT_EQ(hex(sha256("", 0)), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  // The WebSocket handshake's worked example key.
  const std::string key = "dGhlIHNhbXBsZSBub25jZQ==258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
  EXPECT_EQ(hex(sha1(key.data(), key.size())), "b37a4f2cc0624f1690f64606cf385945b2bec4ea");
}

TEST(Digest, FileMatchesBytesAndMissingFileThrows) {
  const auto path = std::filesystem::temp_directory_path() / "quorin_digest_test.bin";
  std::string data(200000, 'x');
  // The unnamed stream closes at the end of this statement, so the bytes are flushed before the
  // file is hashed.
  std::ofstream(path, std::ios::binary) << data;
  EXPECT_EQ(sha256_file(path), sha256(data.data(), data.size()));
  std::filesystem::remove(path);
  EXPECT_THROW(sha256_file(path), std::runtime_error);
}

TEST(UnicodeCase, RootLocaleCases) {
  struct Case {
    const char* name;
    std::u16string in;
    std::u16string out;
  } cases[] = {
      {"latin", u"\u00C0B", u"\u00E0b"},
      {"final sigma", u"\u039F\u03A3", u"\u03BF\u03C2"},
      {"dotted capital I grows", u"\u0130", u"i\u0307"},
      {"greek mid sigma", u"\u03A3\u039F", u"\u03C3\u03BF"},
      {"empty", u"", u""},
  };
  for (const auto& c : cases) EXPECT_EQ(lower_case(c.in), c.out) << c.name;
}

}  // namespace
}  // namespace quorin::platform
