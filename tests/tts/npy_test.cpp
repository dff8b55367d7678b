// The npy reader: the dtypes, orders and versions it takes, and damaged files
// refused with their messages before anything is allocated for them.
#include "tts/npy.h"

#include <gtest/gtest.h>

#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "speech_test_support.h"

namespace {

using quorin::pocket::read_npy;
using quorin::pocket::TensorBuffer;
using quorin::test::SpeechTempFolder;

// Copies the in-memory bytes of the floats, so the data has the host's byte order and matches a
// "<f4" header only on a little-endian machine.
std::string floats(const std::vector<float>& values) {
  std::string out(values.size() * 4, '\0');
  std::memcpy(out.data(), values.data(), out.size());
  return out;
}

// A file as NumPy lays it out: magic, version, header length, header, data.
std::string npy(const std::string& header, const std::string& data, int major = 1) {
  // The hex escape ends at N because N is no hex digit, so the magic is six bytes: 0x93 and then
  // NUMPY.
  std::string out = "\x93NUMPY";
  out.push_back(static_cast<char>(major));
  out.push_back('\0');
  const std::size_t n = header.size();
  // The header length goes low byte first. Version 1 has two bytes for it and every other major
  // gets four, which makes the preamble 10 or 12 bytes long.
  out.push_back(static_cast<char>(n & 0xFF));
  out.push_back(static_cast<char>((n >> 8) & 0xFF));
  if (major != 1) {
    out.push_back(static_cast<char>((n >> 16) & 0xFF));
    out.push_back(static_cast<char>((n >> 24) & 0xFF));
  }
  return out + header + data;
}

// Only descr gets quotes here. order and shape are pasted in as they stand, so a row can pass
// malformed shape text such as "(2, -)" straight through to the reader.
std::string header(const std::string& descr, const std::string& order, const std::string& shape) {
  return "{'descr': '" + descr + "', 'fortran_order': " + order + ", 'shape': " + shape + ", }          \n";
}

// Steps of 0.25 from -3 are exact in binary (ramp(3) is -3, -2.75, -2.5), so the tests can compare
// with plain equality. A shorter ramp is also the start of a longer one, which the row with extra
// bytes relies on.
std::vector<float> ramp(std::size_t n) {
  std::vector<float> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<float>(i) * 0.25f - 3.0f;
  return v;
}

// values is kept apart from dims because it is not always their product: dims {0, 5} are reported
// unchanged, yet 5 values are read.
struct GoodRow {
  const char* name;
  std::string bytes;
  std::vector<std::int64_t> dims;
  std::size_t values;
};

TEST(NpyArrays, ReadsLittleEndianFloat32InCOrder) {
  const std::vector<GoodRow> rows = {
      {"version_1_matrix", npy(header("<f4", "False", "(6, 1024)"), floats(ramp(6144))), {6, 1024}, 6144},
      {"one_entry_with_trailing_comma", npy(header("<f4", "False", "(1024,)"), floats(ramp(1024))), {1024}, 1024},
      {"version_2", npy(header("<f4", "False", "(2, 3)"), floats(ramp(6)), 2), {2, 3}, 6},
      {"version_3", npy(header("<f4", "False", "(2, 3)"), floats(ramp(6)), 3), {2, 3}, 6},
      {"double_quotes", npy("{\"descr\": \"<f4\", \"fortran_order\": False, \"shape\": (1, 3, 1024)}",
                            floats(ramp(3072))),
       {1, 3, 1024}, 3072},
      {"zero_dim_counts_as_one", npy(header("<f4", "False", "(0, 5)"), floats(ramp(5))), {0, 5}, 5},
      {"extra_bytes_ignored", npy(header("<f4", "False", "(4,)"), floats(ramp(9))), {4}, 4},
      {"blanks_and_tabs_around_dims", npy(header("<f4", "False", "( 2 ,\t3\t)"), floats(ramp(6))), {2, 3}, 6},
  };
  SpeechTempFolder folder;
  for (const GoodRow& row : rows) {
    SCOPED_TRACE(row.name);
    folder.write("a.npy", row.bytes);
    TensorBuffer out;
    ASSERT_TRUE(read_npy((folder.path() / "a.npy").string(), out));
    EXPECT_EQ(out.dims, row.dims);
    // Stops the test on a wrong count, so the comparison below only ever reports differing
    // contents.
    ASSERT_EQ(out.values.size(), row.values);
    const auto expected = ramp(row.values);
    EXPECT_EQ(out.values, expected);
  }
}

// prefix is the message up to the path. The path is known only once the temporary folder exists,
// so the test appends it.
struct BadRow {
  const char* name;
  std::string bytes;
  std::string prefix;
};

TEST(NpyArrays, RefusesFilesThatDoNotFit) {
  const std::string good_header = header("<f4", "False", "(2, 3)");
  // Each row is meant to fail for one reason. float64 carries 48 bytes, enough for six doubles, so
  // its type is at fault and not its length. huge_header_length gives its size of 12 explicitly
  // because the literal contains a zero byte; it announces 0x7FFFFFFF header bytes and supplies
  // two. The (0, 5) shape counts as 5 values, so having no data at all is a truncation.
  const std::vector<BadRow> rows = {
      {"short_file", "\x93NUM", "Invalid npy file: "},
      {"wrong_magic", "\x93NUMPZ\x01\x00\x10\x00", "Invalid npy file: "},
      {"version_4", npy(good_header, floats(ramp(6)), 4), "Unsupported npy version in: "},
      {"version_0", npy(good_header, floats(ramp(6)), 0), "Unsupported npy version in: "},
      {"no_version_bytes", "\x93NUMPY", "Invalid npy header: "},
      {"header_cut_short", npy(good_header, "").substr(0, 30), "Invalid npy header: "},
      {"huge_header_length", std::string("\x93NUMPY\x02\x00\xFF\xFF\xFF\x7F", 12) + "{}", "Invalid npy header: "},
      {"big_endian", npy(header(">f4", "False", "(2, 3)"), floats(ramp(6))),
       "Only little-endian float32 npy is supported: "},
      {"float64", npy(header("<f8", "False", "(2, 3)"), floats(ramp(12))),
       "Only little-endian float32 npy is supported: "},
      {"no_blank_after_colon", npy("{'descr':'<f4', 'fortran_order': False, 'shape': (2, 3), }", floats(ramp(6))),
       "Only little-endian float32 npy is supported: "},
      {"header_under_14_bytes", npy("'descr': '<f4", floats(ramp(6))),
       "Only little-endian float32 npy is supported: "},
      {"fortran_order", npy(header("<f4", "True", "(6,)"), floats(ramp(6))), "Fortran-order npy is not supported: "},
      {"no_shape", npy("{'descr': '<f4', 'fortran_order': False, 'shape': [2, 3]}", floats(ramp(6))),
       "Missing npy shape: "},
      {"unclosed_shape", npy("{'descr': '<f4', 'fortran_order': False, 'shape': (2, 3", floats(ramp(6))),
       "Missing npy shape: "},
      {"empty_shape", npy(header("<f4", "False", "()"), floats(ramp(1))), "Empty npy shape: "},
      {"no_data", npy(header("<f4", "False", "(0, 5)"), ""), "Truncated npy data: "},
      {"short_data", npy(good_header, floats(ramp(5))), "Truncated npy data: "},
      {"shape_larger_than_file", npy(header("<f4", "False", "(1000000000000, 1000000)"), floats(ramp(6))),
       "Truncated npy data: "},
  };
  SpeechTempFolder folder;
  for (const BadRow& row : rows) {
    SCOPED_TRACE(row.name);
    folder.write("bad.npy", row.bytes);
    const std::string path = (folder.path() / "bad.npy").string();
    // Starts with recognisable dims, so the check after the catch can tell an untouched buffer
    // from one that was cleared or partly filled.
    TensorBuffer out({1, 2});
    try {
      read_npy(path, out);
      ADD_FAILURE() << "no error";
    } catch (const std::runtime_error& e) {
      // One side is a std::string, so this compares the text and not pointers. The whole message
      // must match, path included.
      EXPECT_EQ(e.what(), row.prefix + path);
    }
    EXPECT_EQ(out.dims, (std::vector<std::int64_t>{1, 2})) << "the buffer is replaced only on success";
  }
}

TEST(NpyArrays, DimensionsThatAreNoNumbers) {
  SpeechTempFolder folder;
  const std::string path = (folder.path() / "d.npy").string();
  TensorBuffer out;
  // Refused with the file and the dimension's place, in the standard library's kinds.
  struct Row {
    const char* name;
    const char* shape;
    bool range;  // out of range; otherwise no number
    std::string fault;
  };
  // Dimensions are counted from 0 in the messages. Twenty nines is about 10^20, while a signed
  // 64-bit integer ends near 9.2 * 10^18.
  const Row rows[] = {
      {"a letter", "(x, 2)", false, "dimension 0 is not a number"},
      {"a sign alone", "(2, -)", false, "dimension 1 is not a number"},
      {"past 64 bits", "(99999999999999999999,)", true, "dimension 0 is outside the 64-bit range"},
      {"negative past 64 bits", "(1, -99999999999999999999, 1024)", true, "dimension 1 is outside the 64-bit range"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Two floats are too few for most of these shapes, so the rows also need the dimension error
    // to come before any complaint about truncated data.
    folder.write("d.npy", npy(header("<f4", "False", row.shape), floats(ramp(2))));
    const std::string expected = "Invalid npy shape: " + path + ": " + row.fault;
    // Both expected kinds derive from std::logic_error, not std::runtime_error. A truncation error
    // would therefore pass both handlers and fail the test as an uncaught exception.
    try {
      read_npy(path, out);
      ADD_FAILURE() << "read";
    } catch (const std::out_of_range& error) {
      EXPECT_TRUE(row.range);
      EXPECT_EQ(error.what(), expected);
    } catch (const std::invalid_argument& error) {
      EXPECT_FALSE(row.range);
      EXPECT_EQ(error.what(), expected);
    }
  }
  // What follows a leading number is ignored, as the standard conversion does.
  folder.write("d.npy", npy(header("<f4", "False", "(2L, 3)"), floats(ramp(6))));
  ASSERT_TRUE(read_npy(path, out));
  EXPECT_EQ(out.dims, (std::vector<std::int64_t>{2, 3}));
  // A value count past what any vector can hold is refused before allocating.
  folder.write("d.npy", npy(header("<f4", "False", "(9223372036854775807, 9223372036854775807)"), floats(ramp(2))));
  // Both dimensions are 2^63 - 1. Their product wraps to 1 in unsigned 64-bit arithmetic, which
  // the two floats in the file would satisfy, so the reader has to notice the overflow itself.
  EXPECT_THROW(read_npy(path, out), std::length_error);
}

// An absent file is reported by a false return, unlike a damaged one, which throws. The buffer
// keeps its dims in both cases.
TEST(NpyArrays, MissingFileIsNoError) {
  TensorBuffer out({3});
  EXPECT_FALSE(read_npy("/nonexistent/folder/soura_vectors.npy", out));
  EXPECT_EQ(out.dims, std::vector<std::int64_t>{3});
}

}  // namespace
