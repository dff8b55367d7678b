/*
 * Lets libtiff read a picture held in memory and walks its pixels block by block. TiffFile hands
 * the procedures below to libtiff with a TiffMemoryStream as their handle, and reads and seeks
 * share its position. read_tiff_blocks then works on the opened file: it checks the tile or
 * scanline size, reads each block into one reused buffer and passes the rows on to the caller's
 * function.
 */
#include "brain/gemma/tiff_stream.h"

#include <tiffio.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>

namespace quorin {
namespace {

TiffMemoryStream& stream_of(thandle_t handle) { return *static_cast<TiffMemoryStream*>(handle); }

// Copies what is left when less than count remains, so a read at the end returns 0. The
// subtraction cannot wrap, because this function and tiff_seek keep position at or below size.
tmsize_t tiff_read(thandle_t handle, void* buffer, tmsize_t count) {
  if (count < 0) return -1;
  TiffMemoryStream& stream = stream_of(handle);
  const std::uint64_t available = stream.size - stream.position;
  const std::uint64_t copied = std::min<std::uint64_t>(static_cast<std::uint64_t>(count), available);
  if (copied > 0) std::memcpy(buffer, stream.bytes + stream.position, static_cast<std::size_t>(copied));
  stream.position += copied;
  return static_cast<tmsize_t>(copied);
}

tmsize_t tiff_write(thandle_t, void*, tmsize_t) { return -1; }

// Relative offsets arrive unsigned and are read back as signed. With size 100, SEEK_END and -10
// give base 100, back 10 and position 90. Both directions are compared before the arithmetic so
// that it cannot wrap, and a refused seek leaves the position alone.
toff_t tiff_seek(thandle_t handle, toff_t offset, int whence) {
  TiffMemoryStream& stream = stream_of(handle);
  constexpr toff_t kFailed = static_cast<toff_t>(-1);
  std::uint64_t position = 0;
  if (whence == SEEK_SET) {
    position = offset;
  } else if (whence == SEEK_CUR || whence == SEEK_END) {
    const std::uint64_t base = whence == SEEK_CUR ? stream.position : stream.size;
    const auto signed_offset = static_cast<std::int64_t>(offset);
    if (signed_offset < 0) {
      // Negated in unsigned arithmetic, since negating the lowest 64-bit value as signed would
      // overflow.
      const std::uint64_t back = 0 - static_cast<std::uint64_t>(signed_offset);
      if (base < back) return kFailed;
      position = base - back;
    } else {
      if (stream.size < base || stream.size - base < static_cast<std::uint64_t>(signed_offset)) return kFailed;
      position = base + static_cast<std::uint64_t>(signed_offset);
    }
  } else {
    return kFailed;
  }
  // The end itself is a valid position; a read there yields nothing.
  if (position > stream.size) return kFailed;
  stream.position = position;
  return position;
}

int tiff_close(thandle_t) { return 0; }
toff_t tiff_size(thandle_t handle) { return stream_of(handle).size; }
// The bytes are already in memory, so libtiff reads them in place as a read-only
// map. Without it, libtiff 4.5 rounds the raw buffer of an uncompressed tile up and
// then refuses a tile whose true byte count is not a multiple of 1,024.
int tiff_map(thandle_t handle, void** base, toff_t* size) {
  TiffMemoryStream& stream = stream_of(handle);
  *base = const_cast<std::uint8_t*>(stream.bytes);  // opened read-only: never written through
  *size = stream.size;
  return 1;
}
void tiff_unmap(thandle_t, void*, toff_t) {}
// Returning 1 marks the message as handled, so libtiff does not pass it on to its global handlers.
int tiff_quiet(TIFF*, void*, const char*, const char*, va_list) { return 1; }

}  // namespace

// A failed open does not throw: tiff_ stays null, the caller tests the object, and the destructor
// still frees the options.
TiffFile::TiffFile(TiffMemoryStream& stream) {
  TIFFOpenOptions* options = TIFFOpenOptionsAlloc();
  if (options == nullptr) throw std::bad_alloc();
  options_ = options;
  // libtiff 4.5 caps single allocations only; the tile and row sizes are
  // checked against the same limit before reading.
  TIFFOpenOptionsSetMaxSingleMemAlloc(options, static_cast<tmsize_t>(kTiffMemoryLimit));
  TIFFOpenOptionsSetErrorHandlerExtR(options, tiff_quiet, nullptr);
  TIFFOpenOptionsSetWarningHandlerExtR(options, tiff_quiet, nullptr);
  tiff_ = TIFFClientOpenExt("image", "r", &stream, tiff_read, tiff_write, tiff_seek, tiff_close, tiff_size,
                            tiff_map, tiff_unmap, options);
}

TiffFile::~TiffFile() {
  if (tiff_ != nullptr) TIFFClose(tiff_);
  TIFFOpenOptionsFree(static_cast<TIFFOpenOptions*>(options_));
}

// width and length must already be capped, as decode_tiff does; the 32-bit steps from tile to tile
// then cannot wrap.
TiffBlocks read_tiff_blocks(TIFF* tiff, std::uint32_t width, std::uint32_t length, std::uint16_t planes,
                            std::uint32_t pixel_bytes,
                            const std::function<void(std::uint16_t, std::uint32_t, std::uint32_t, std::uint32_t,
                                                     const std::uint8_t*)>& row) {
  if (TIFFIsTiled(tiff)) {
    std::uint32_t tile_width = 0, tile_length = 0;
    TIFFGetField(tiff, TIFFTAG_TILEWIDTH, &tile_width);
    TIFFGetField(tiff, TIFFTAG_TILELENGTH, &tile_length);
    const std::uint64_t tile_size = TIFFTileSize64(tiff);
    // The tile's pixels are compared in two steps so that the product cannot wrap.
    const std::uint64_t tile_pixels = std::uint64_t{tile_width} * tile_length;
    if (tile_width == 0 || tile_length == 0 || tile_size > kTiffMemoryLimit || tile_pixels > kTiffMemoryLimit ||
        tile_size < tile_pixels * pixel_bytes) {
      return TiffBlocks::bad_tile_size;
    }
    // Left unzeroed: pages the decoder never writes are never committed.
    std::unique_ptr<std::uint8_t[]> tile(new std::uint8_t[static_cast<std::size_t>(tile_size)]);
    for (std::uint16_t plane = 0; plane < planes; ++plane) {
      for (std::uint32_t y = 0; y < length; y += tile_length) {
        for (std::uint32_t x = 0; x < width; x += tile_width) {
          const tmsize_t read = TIFFReadTile(tiff, tile.get(), x, y, 0, plane);
          // The buffer is not zeroed, so a partial tile would pass on unset bytes or those of the
          // tile before.
          if (read < 0 || static_cast<std::uint64_t>(read) < tile_size) return TiffBlocks::short_tile;
          // Tiles at the right and bottom edges are cut to the picture: width 300 with 256-pixel
          // tiles leaves 44 columns in the second. Rows inside the buffer still lie a full
          // tile_width apart.
          const std::uint32_t columns = std::min(tile_width, width - x);
          const std::uint32_t rows = std::min(tile_length, length - y);
          for (std::uint32_t r = 0; r < rows; ++r) {
            row(plane, x, y + r, columns, tile.get() + static_cast<std::size_t>(r) * tile_width * pixel_bytes);
          }
        }
      }
    }
    return TiffBlocks::read;
  }
  const std::uint64_t row_size = TIFFScanlineSize64(tiff);
  if (row_size > kTiffMemoryLimit || row_size < std::uint64_t{width} * pixel_bytes) return TiffBlocks::bad_row_size;
  std::unique_ptr<std::uint8_t[]> line(new std::uint8_t[static_cast<std::size_t>(row_size)]);
  for (std::uint16_t plane = 0; plane < planes; ++plane) {
    for (std::uint32_t y = 0; y < length; ++y) {
      // Rows are asked for in ascending order, because a compressed strip can only be decoded from
      // its start onwards.
      if (TIFFReadScanline(tiff, line.get(), y, plane) < 0) return TiffBlocks::short_row;
      row(plane, 0, y, width, line.get());
    }
  }
  return TiffBlocks::read;
}

}  // namespace quorin
