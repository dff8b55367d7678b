// libtiff reading straight from a caller's bytes: the client procedures over a
// TiffMemoryStream, quiet diagnostics and the per-file allocation cap.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>

typedef struct tiff TIFF;

namespace quorin {

// Largest single libtiff allocation, and largest tile or scanline buffer.
inline constexpr std::uint64_t kTiffMemoryLimit = 201326592;

struct TiffMemoryStream {
  const std::uint8_t* bytes = nullptr;  // borrowed
  std::uint64_t size = 0;
  std::uint64_t position = 0;
};

// Owns one opened file and its open options; closes both on destruction.
class TiffFile {
 public:
  // Throws std::bad_alloc when the options cannot be created. The stream must
  // outlive the file.
  explicit TiffFile(TiffMemoryStream& stream);
  TiffFile(const TiffFile&) = delete;
  TiffFile& operator=(const TiffFile&) = delete;
  ~TiffFile();

  TIFF* get() const { return tiff_; }
  explicit operator bool() const { return tiff_ != nullptr; }

 private:
  void* options_ = nullptr;  // TIFFOpenOptions*
  TIFF* tiff_ = nullptr;
};

// Why reading a file's pixel blocks stopped.
enum class TiffBlocks { read, bad_tile_size, short_tile, bad_row_size, short_row };

// Reads every tile or scanline of each plane in order, plane by plane, and hands
// each row inside the picture to `row` (plane, x, y, columns, bytes). `pixel_bytes`
// is what one pixel takes in one plane. Sizes are checked against kTiffMemoryLimit
// and against what the pixels need before anything is read.
TiffBlocks read_tiff_blocks(TIFF* tiff, std::uint32_t width, std::uint32_t length, std::uint16_t planes,
                            std::uint32_t pixel_bytes,
                            const std::function<void(std::uint16_t plane, std::uint32_t x, std::uint32_t y,
                                                     std::uint32_t columns, const std::uint8_t* bytes)>& row);

}  // namespace quorin
