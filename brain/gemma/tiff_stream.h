// libtiff reading straight from a caller's bytes: the client procedures over a
// TiffMemoryStream, quiet diagnostics and the per-file allocation cap.
#pragma once

#include <cstddef>
#include <cstdint>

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

}  // namespace quorin
