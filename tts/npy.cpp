/*
 * Loads a float32 npy array into a TensorBuffer, reading in file order: magic, version, header
 * length, header text, shape, data. The header length and the data size are compared with the
 * bytes that remain in the file before memory is set aside for them. A failed open returns false,
 * while a malformed or unsupported file throws with its path in the message. The output is
 * assigned only after all data has been read, so a throw leaves it unchanged.
 */
#include "tts/npy.h"

#include "platform/file_fault.h"

#include <charconv>
#include <cstring>
#include <fstream>
#include <limits>
#include <stdexcept>

namespace quorin::pocket {
namespace {

[[noreturn]] void fail(const char* prefix, const std::string& path) { throw std::runtime_error(prefix + path); }

// Leading white space, an optional sign, then decimal digits; what follows is
// ignored. A piece that is no number, or beyond 64 bits, is refused with the file
// and the dimension's place in the list.
std::int64_t parse_dim(std::string_view piece, const std::string& path, std::size_t index) {
  const auto refusal = [&](const char* fault) {
    char digits[24];
    const auto end = std::to_chars(digits, digits + sizeof digits, index).ptr;
    return "Invalid npy shape: " + path + ": dimension " + std::string(digits, end) + fault;
  };
  std::size_t i = 0;
  while (i < piece.size() && (piece[i] == ' ' || (piece[i] >= '\t' && piece[i] <= '\r'))) ++i;
  bool negative = false;
  if (i < piece.size() && (piece[i] == '+' || piece[i] == '-')) {
    negative = piece[i] == '-';
    ++i;
  }
  std::uint64_t magnitude = 0;
  const char* first = piece.data() + i;
  const auto [end, error] = std::from_chars(first, piece.data() + piece.size(), magnitude);
  // Tested before the range, because from_chars moves past the digits even when their value is too
  // large. A second sign, as in "+-5", also ends here, since an unsigned parse takes none.
  if (end == first) throw std::invalid_argument(refusal(" is not a number"));
  constexpr std::uint64_t kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  if (error == std::errc::result_out_of_range || magnitude > kMax + (negative ? 1 : 0)) {
    throw std::out_of_range(refusal(" is outside the 64-bit range"));
  }
  // The lowest 64-bit value has a magnitude of kMax + 1, which cannot be made as a positive int64
  // and then negated, so it is returned directly.
  if (negative) return magnitude == kMax + 1 ? std::numeric_limits<std::int64_t>::min() : -static_cast<std::int64_t>(magnitude);
  return static_cast<std::int64_t>(magnitude);
}

bool read_exact(std::ifstream& in, void* into, std::size_t size) {
  in.read(static_cast<char*>(into), static_cast<std::streamsize>(size));
  return in && static_cast<std::size_t>(in.gcount()) == size;
}

}  // namespace

bool read_npy(const std::string& path, TensorBuffer& out) {
  // A folder would open and then read as a short file; a FIFO would not open until written.
  if (std::string fault = platform::file_fault(path); !fault.empty()) {
    throw std::runtime_error("Invalid npy file: " + path + ": " + fault);
  }
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;

  unsigned char magic[6];
  if (!read_exact(in, magic, 6) || std::memcmp(magic, "\x93NUMPY", 6) != 0) fail("Invalid npy file: ", path);

  // A short read from here on is not reported at once: it leaves the stream failed, tellg() then
  // gives -1, and the check after the seeks refuses the header.
  unsigned char version[2] = {0, 0};
  const bool have_version = read_exact(in, version, 2);
  std::uint64_t header_length = 0;
  bool header_ok = have_version;
  if (version[0] == 1) {
    unsigned char b[2] = {0, 0};
    header_ok = header_ok && read_exact(in, b, 2);
    // Version 1 stores the length in two bytes, low byte first: 0x76, 0x00 gives 118. Versions 2
    // and 3 use four bytes in the same order.
    header_length = static_cast<std::uint64_t>(b[0]) | static_cast<std::uint64_t>(b[1]) << 8;
  } else if (version[0] == 2 || version[0] == 3) {
    unsigned char b[4] = {0, 0, 0, 0};
    header_ok = header_ok && read_exact(in, b, 4);
    for (int k = 3; k >= 0; --k) header_length = header_length << 8 | b[k];
  } else if (have_version) {
    fail("Unsupported npy version in: ", path);
  }

  // The header is read against the file's own size, so a huge stated length allocates nothing.
  const std::streamoff here = in.tellg();
  in.seekg(0, std::ios::end);
  const std::streamoff end = in.tellg();
  in.seekg(here);
  if (!header_ok || here < 0 || end < here || header_length > static_cast<std::uint64_t>(end - here)) {
    fail("Invalid npy header: ", path);
  }
  std::string header(static_cast<std::size_t>(header_length), '\0');
  if (!read_exact(in, header.data(), header.size())) fail("Invalid npy header: ", path);

  // 14 is the length of the descr entry itself, so a shorter header cannot hold it. The entry is
  // matched as text, with exactly one space after the colon.
  if (header.size() < 14 || (header.find("'descr': '<f4'") == std::string::npos &&
                             header.find("\"descr\": \"<f4\"") == std::string::npos)) {
    fail("Only little-endian float32 npy is supported: ", path);
  }
  if (header.find("True") != std::string::npos) fail("Fortran-order npy is not supported: ", path);
  const std::size_t open = header.find('(');
  const std::size_t close = open == std::string::npos ? std::string::npos : header.find(')', open + 1);
  if (close == std::string::npos) fail("Missing npy shape: ", path);

  std::vector<std::int64_t> dims;
  const std::string_view list = std::string_view(header).substr(open + 1, close - open - 1);
  std::size_t start = 0;
  for (;;) {
    const std::size_t comma = list.find(',', start);
    std::string_view piece = list.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start);
    while (!piece.empty() && (piece.front() == ' ' || piece.front() == '\t')) piece.remove_prefix(1);
    while (!piece.empty() && (piece.back() == ' ' || piece.back() == '\t')) piece.remove_suffix(1);
    // An empty piece is passed over, which lets the trailing comma of a one-dimensional shape such
    // as (5,) yield a single dimension.
    if (!piece.empty()) dims.push_back(parse_dim(piece, path, dims.size()));
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  if (dims.empty()) fail("Empty npy shape: ", path);

  // Capping the count at a quarter of the 64-bit range keeps count * 4 below from wrapping round.
  // The loop divides the limit by each factor before multiplying, so the product itself cannot
  // overflow either.
  const std::uint64_t limit = std::min<std::uint64_t>(std::vector<float>().max_size(),
                                                      std::numeric_limits<std::uint64_t>::max() / 4);
  std::uint64_t count = 1;
  for (const std::int64_t d : dims) {
    const std::uint64_t factor = d < 1 ? 1 : static_cast<std::uint64_t>(d);
    if (count > limit / factor) throw std::length_error("Oversized npy shape: " + path);
    count *= factor;
  }
  const std::streamoff data_at = in.tellg();
  if (data_at < 0 || count * 4 > static_cast<std::uint64_t>(end - data_at)) fail("Truncated npy data: ", path);

  std::vector<float> values(static_cast<std::size_t>(count));
  std::vector<unsigned char> raw(static_cast<std::size_t>(count) * 4);
  if (!read_exact(in, raw.data(), raw.size())) fail("Truncated npy data: ", path);
  // Building each value from its bytes, lowest first, gives the same floats whatever the host's
  // byte order: 00 00 80 3F becomes 0x3F800000, which is 1.0.
  for (std::size_t i = 0; i < values.size(); ++i) {
    const std::uint32_t bits = static_cast<std::uint32_t>(raw[4 * i]) | static_cast<std::uint32_t>(raw[4 * i + 1]) << 8 |
                               static_cast<std::uint32_t>(raw[4 * i + 2]) << 16 |
                               static_cast<std::uint32_t>(raw[4 * i + 3]) << 24;
    std::memcpy(&values[i], &bits, 4);
  }
  out.dims = std::move(dims);
  out.values = std::move(values);
  return true;
}

}  // namespace quorin::pocket
