#include "brain/gemma/tiff_stream.h"

#include <tiffio.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <new>

namespace quorin {
namespace {

TiffMemoryStream& stream_of(thandle_t handle) { return *static_cast<TiffMemoryStream*>(handle); }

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
int tiff_quiet(TIFF*, void*, const char*, const char*, va_list) { return 1; }

}  // namespace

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

}  // namespace quorin
