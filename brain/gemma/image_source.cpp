/*
 * Recognises a picture's container from its leading bytes, reads its size and orientation from the
 * headers, and decodes its pixels into a Bitmap that describes its own sample layout. recognise
 * yields the Container on which picture_count, properties and create_image then switch. These
 * calls share no state: each one parses the caller's bytes again and releases its library objects
 * before returning. Input that cannot be read gives an empty result, while a failed allocation of
 * the libpng or libheif structures throws std::bad_alloc. JPEG is handled for its properties
 * alone.
 */
#include "brain/gemma/image_source.h"

#include "brain/gemma/rgb_image.h"
#include "brain/gemma/tiff_stream.h"

#include <gif_lib.h>
#include <libheif/heif.h>
#include <png.h>
#include <tiffio.h>
#include <webp/decode.h>
#include <webp/demux.h>

#include <algorithm>
#include <csetjmp>
#include <cstring>
#include <memory>

namespace quorin::image {
namespace {

// The bytes are widened to unsigned 32 bits before shifting, so a high byte of 0x80 or more never
// reaches a sign bit.
std::uint32_t read_be16(const std::uint8_t* p) { return (std::uint32_t{p[0]} << 8) | p[1]; }
std::uint32_t read_le16(const std::uint8_t* p) { return (std::uint32_t{p[1]} << 8) | p[0]; }
std::uint32_t read_be32(const std::uint8_t* p) {
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
}
std::uint32_t read_le32(const std::uint8_t* p) {
  return (std::uint32_t{p[3]} << 24) | (std::uint32_t{p[2]} << 16) | (std::uint32_t{p[1]} << 8) | p[0];
}

// A header side as a signed 32-bit number; one that does not fit reads as 0.
std::int32_t side(std::uint64_t value) { return value <= 0x7FFFFFFF ? static_cast<std::int32_t>(value) : 0; }

// The product is evaluated only after both sides have passed their own bounds. Zero and negative
// sides fail.
bool within_cap(std::int64_t width, std::int64_t height) {
  return width >= 1 && height >= 1 && width <= kMaxImagePixels && height <= kMaxImagePixels &&
         width * height <= kMaxImagePixels;
}

bool starts_with(const std::uint8_t* bytes, std::size_t count, const char* text, std::size_t offset = 0) {
  // The length comes from strlen, so a signature passed here must not contain a zero byte.
  const std::size_t length = std::strlen(text);
  return count >= offset + length && std::memcmp(bytes + offset, text, length) == 0;
}

// An EXIF payload that may carry the "Exif\0\0" preamble of JPEG and WebP.
std::optional<std::int32_t> exif_payload_orientation(const std::uint8_t* bytes, std::size_t count) {
  // Drops the preamble because the offsets inside the payload count from the byte-order mark that
  // follows it.
  if (count >= 6 && std::memcmp(bytes, "Exif\0\0", 6) == 0) return exif_orientation(bytes + 6, count - 6);
  return exif_orientation(bytes, count);
}

// ---- JPEG: markers up to the first scan ----

std::optional<Properties> jpeg_properties(const std::uint8_t* bytes, std::size_t count) {
  Properties found;
  bool have_frame = false;
  bool have_exif = false;
  // Starts behind the two-byte start marker. The walk keeps the first frame header and the first
  // Exif segment, in whichever order they come.
  std::size_t p = 2;
  while (p + 1 < count) {
    // Outside scan data a segment must begin with 0xFF; anything else rejects the file, even if a
    // frame was already found.
    if (bytes[p] != 0xFF) return std::nullopt;
    while (p + 1 < count && bytes[p + 1] == 0xFF) ++p;  // fill bytes
    if (p + 1 >= count) break;
    const std::uint8_t marker = bytes[p + 1];
    p += 2;
    // These markers stand alone, so reading a length after them would take the next marker for
    // one.
    if (marker == 0x01 || (marker >= 0xD0 && marker <= 0xD8)) continue;  // no length
    if (marker == 0xD9 || marker == 0xDA) break;
    if (count - p < 2) break;
    const std::size_t length = read_be16(bytes + p);
    // The length includes its own two bytes, so a value below 2 would wrap payload_size. A cut-off
    // segment ends the walk but keeps what was found, so a truncated file can still report its
    // size.
    if (length < 2 || count - p < length) break;
    const std::uint8_t* payload = bytes + p + 2;
    const std::size_t payload_size = length - 2;
    // 0xC0 to 0xCF are frame headers except 0xC4 (Huffman tables), 0xC8 (reserved) and 0xCC
    // (arithmetic coding conditions).
    const bool frame = marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC;
    if (frame && !have_frame && payload_size >= 5) {
      // Byte 0 of the payload is the sample precision; the height comes before the width.
      found.height = side(read_be16(payload + 1));
      found.width = side(read_be16(payload + 3));
      have_frame = true;
    } else if (marker == 0xE1 && !have_exif && payload_size >= 6 && std::memcmp(payload, "Exif\0\0", 6) == 0) {
      // This segment type also carries other data such as XMP, which is why the preamble was
      // compared first.
      found.orientation = exif_orientation(payload + 6, payload_size - 6);
      have_exif = true;
    }
    p += length;
  }
  if (!have_frame) return std::nullopt;
  return found;
}

// ---- PNG ----

std::optional<Properties> png_properties(const std::uint8_t* bytes, std::size_t count) {
  // The header chunk comes first: 8 signature bytes, 4 of length, 4 of type, then width at 16 and
  // height at 20, which makes 24 bytes the minimum.
  if (count < 24 || std::memcmp(bytes + 12, "IHDR", 4) != 0) return std::nullopt;
  Properties found;
  found.width = side(read_be32(bytes + 16));
  found.height = side(read_be32(bytes + 20));
  // Each chunk has 12 bytes around its data: length, type and checksum. Since length is checked
  // against the bytes left, p never passes count and the subtraction cannot wrap.
  for (std::size_t p = 8; count - p >= 12;) {
    const std::uint64_t length = read_be32(bytes + p);
    if (length > count - p - 12) break;
    const std::uint8_t* type = bytes + p + 4;
    // The search ends at the pixel data, so an eXIf chunk behind it is not seen and the
    // orientation stays unset.
    if (std::memcmp(type, "IDAT", 4) == 0) break;
    if (std::memcmp(type, "eXIf", 4) == 0) {
      found.orientation = exif_payload_orientation(bytes + p + 8, static_cast<std::size_t>(length));
      break;
    }
    p += 12 + static_cast<std::size_t>(length);
  }
  return found;
}

// A read cursor over borrowed bytes; position never exceeds count, which keeps the subtraction in
// png_read_memory from wrapping.
struct PngReader {
  const std::uint8_t* bytes;
  std::size_t count;
  std::size_t position;
};

void png_read_memory(png_structp png, png_bytep out, png_size_t length) {
  auto* reader = static_cast<PngReader*>(png_get_io_ptr(png));
  // png_error does not return: it ends in png_quiet_error, which jumps back to the setjmp armed at
  // that moment.
  if (length > reader->count - reader->position) png_error(png, "truncated");
  std::memcpy(out, reader->bytes + reader->position, length);
  reader->position += length;
}

void png_quiet_warning(png_structp, png_const_charp) {}
void png_quiet_error(png_structp png, png_const_charp) { png_longjmp(png, 1); }

// The picture as it will be after the transforms, not as stored. The palette pointer refers to
// memory that belongs to libpng's info struct and ends with it.
struct PngLayout {
  png_uint_32 width = 0;
  png_uint_32 height = 0;
  int channels = 0;
  int bit_depth = 0;
  int color_type = 0;
  std::size_t row_bytes = 0;
  int palette_count = 0;
  png_colorp palette = nullptr;
};

// Reads the header and sets the transforms; no C++ object lives in this frame
// across the jump.
bool png_read_layout(png_structp png, png_infop info, PngLayout* layout) {
  // Errors in the libpng calls below land here a second time with a nonzero value and turn into
  // false.
  if (setjmp(png_jmpbuf(png))) return false;
  // Lifts libpng's own default side limits to the format's maximum, so that within_cap decides on
  // the size.
  png_set_user_limits(png, 0x7FFFFFFF, 0x7FFFFFFF);
  png_set_chunk_malloc_max(png, kMaxImageBytes);
  png_read_info(png, info);
  const png_uint_32 width = png_get_image_width(png, info);
  const png_uint_32 height = png_get_image_height(png, info);
  if (!within_cap(width, height)) return false;
  const int color_type = png_get_color_type(png, info);
  const int bit_depth = png_get_bit_depth(png, info);
  // Spreads 1-, 2- and 4-bit samples to one byte each without changing their value, so palette
  // indices stay indices.
  if (bit_depth < 8) png_set_packing(png);
  // Grey needs scaling as well: a 1-bit white pixel has to become 255, not 1.
  if (color_type == PNG_COLOR_TYPE_GRAY && bit_depth < 8) png_set_expand_gray_1_2_4_to_8(png);
  // Transparency becomes a real alpha channel. A palette picture with it is turned into RGBA and
  // no longer reports the palette colour type below.
  if (png_get_valid(png, info, PNG_INFO_tRNS)) {
    if (color_type == PNG_COLOR_TYPE_PALETTE) png_set_palette_to_rgb(png);
    png_set_tRNS_to_alpha(png);
  }
  png_set_interlace_handling(png);
  // Has to follow the transform settings and precede the queries, which would otherwise describe
  // the stored format. A 4-bit palette picture with transparency now reports 8 bits, 4 channels
  // and rows of 4 * width bytes.
  png_read_update_info(png, info);
  layout->width = width;
  layout->height = height;
  layout->channels = png_get_channels(png, info);
  layout->bit_depth = png_get_bit_depth(png, info);
  layout->color_type = png_get_color_type(png, info);
  layout->row_bytes = png_get_rowbytes(png, info);
  if (layout->color_type == PNG_COLOR_TYPE_PALETTE) {
    png_get_PLTE(png, info, &layout->palette, &layout->palette_count);
  }
  return true;
}

bool png_read_rows(png_structp png, png_bytepp rows) {
  // The jump target is armed again because the frame of png_read_layout is gone. The row vector
  // belongs to the caller, so a jump skips no destructor.
  if (setjmp(png_jmpbuf(png))) return false;
  png_read_image(png, rows);
  return true;
}

std::optional<Bitmap> png_create(const std::uint8_t* bytes, std::size_t count) {
  png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, png_quiet_error, png_quiet_warning);
  if (png == nullptr) throw std::bad_alloc();
  png_infop info = png_create_info_struct(png);
  // Declared ahead of the check on info, so png is freed even when the info struct could not be
  // made. It is also destroyed after the reader, layout and bitmap below.
  struct Release {
    png_structp* png;
    png_infop* info;
    ~Release() { png_destroy_read_struct(png, info, nullptr); }
  } release{&png, &info};
  if (info == nullptr) throw std::bad_alloc();

  PngReader reader{bytes, count, 0};
  png_set_read_fn(png, &reader, png_read_memory);
  PngLayout layout;
  if (!png_read_layout(png, info, &layout)) return std::nullopt;

  Bitmap bitmap;
  bitmap.width = layout.width;
  bitmap.height = layout.height;
  // 16-bit samples keep PNG's big-endian order, as no byte swap was requested.
  bitmap.bits_per_component = static_cast<std::uint32_t>(layout.bit_depth);
  bitmap.bits_per_pixel = static_cast<std::uint32_t>(layout.bit_depth * layout.channels);
  bitmap.bytes_per_row = layout.row_bytes;
  switch (layout.color_type) {
    case PNG_COLOR_TYPE_GRAY:
      bitmap.model = kModelMonochrome;
      break;
    case PNG_COLOR_TYPE_GRAY_ALPHA:
      bitmap.model = kModelMonochrome;
      bitmap.alpha_info = kAlphaLast;
      break;
    case PNG_COLOR_TYPE_RGB:
      bitmap.model = kModelRgb;
      break;
    case PNG_COLOR_TYPE_RGB_ALPHA:
      bitmap.model = kModelRgb;
      bitmap.alpha_info = kAlphaLast;
      break;
    case PNG_COLOR_TYPE_PALETTE:
      bitmap.model = kModelIndexed;
      bitmap.base_model = kModelRgb;
      // Copies the entries as red, green, blue triples, since libpng's array is freed when this
      // function returns.
      for (int i = 0; i < layout.palette_count; ++i) {
        bitmap.palette.push_back(layout.palette[i].red);
        bitmap.palette.push_back(layout.palette[i].green);
        bitmap.palette.push_back(layout.palette[i].blue);
      }
      break;
    default:
      return std::nullopt;
  }
  bitmap.data.assign(layout.row_bytes * layout.height, 0);
  std::vector<png_bytep> rows(layout.height);
  // libpng writes straight into bitmap.data through these pointers, so the vector must not be
  // resized after this.
  for (png_uint_32 y = 0; y < layout.height; ++y) rows[y] = bitmap.data.data() + y * layout.row_bytes;
  // An error part way through discards the whole picture; partly read rows are not handed out.
  if (!png_read_rows(png, rows.data())) return std::nullopt;
  return bitmap;
}

// ---- GIF ----

struct GifReader {
  const std::uint8_t* bytes;
  std::size_t count;
  std::size_t position;
};

// Near the end of the data fewer bytes than asked are copied, and the smaller return value lets
// giflib notice the shortage.
int gif_read_memory(GifFileType* gif, GifByteType* out, int length) {
  auto* reader = static_cast<GifReader*>(gif->UserData);
  if (length < 0) return 0;
  const std::size_t copied = std::min<std::size_t>(static_cast<std::size_t>(length), reader->count - reader->position);
  std::memcpy(out, reader->bytes + reader->position, copied);
  reader->position += copied;
  return static_cast<int>(copied);
}

// The logical screen with the first frame drawn on it; everything that the
// frame leaves uncovered or marks transparent has alpha 0 and colour 0.
std::optional<Bitmap> gif_create(const std::uint8_t* bytes, std::size_t count) {
  if (count < 10) return std::nullopt;
  // The logical screen size is stored little-endian at bytes 6 to 9. It is checked before giflib
  // opens the data and before the canvas is allocated.
  const std::int64_t width = read_le16(bytes + 6);
  const std::int64_t height = read_le16(bytes + 8);
  if (!within_cap(width, height)) return std::nullopt;

  GifReader reader{bytes, count, 0};
  int error = 0;
  GifFileType* gif = DGifOpen(&reader, gif_read_memory, &error);
  if (gif == nullptr) return std::nullopt;
  // Closes the decoder on all the return paths below, including those in the middle of a frame.
  struct Close {
    GifFileType* gif;
    ~Close() {
      int ignored = 0;
      DGifCloseFile(gif, &ignored);
    }
  } close{gif};

  // -1 matches no colour index, since indices are 0 to 255. The last graphics control block before
  // the frame decides.
  int transparent = -1;
  // Skips over extensions until the first image descriptor; reaching the trailer first means there
  // is no picture.
  for (;;) {
    GifRecordType record = UNDEFINED_RECORD_TYPE;
    if (DGifGetRecordType(gif, &record) == GIF_ERROR) return std::nullopt;
    if (record == TERMINATE_RECORD_TYPE) return std::nullopt;
    if (record == EXTENSION_RECORD_TYPE) {
      int code = 0;
      GifByteType* block = nullptr;
      if (DGifGetExtension(gif, &code, &block) == GIF_ERROR) return std::nullopt;
      // block[0] is the block's length, block[1] holds the flags with bit 0 for transparency, and
      // block[4] is the index. The bytes 4, 1, 10, 0, 5 make index 5 transparent.
      if (code == GRAPHICS_EXT_FUNC_CODE && block != nullptr && block[0] >= 4) {
        transparent = (block[1] & 1) ? block[4] : -1;
      }
      // The remaining sub-blocks have to be read off, or the next record would start in the middle
      // of this extension.
      while (block != nullptr) {
        if (DGifGetExtensionNext(gif, &block) == GIF_ERROR) return std::nullopt;
      }
      continue;
    }
    if (record != IMAGE_DESC_RECORD_TYPE) return std::nullopt;
    if (DGifGetImageDesc(gif) == GIF_ERROR) return std::nullopt;
    break;
  }

  const GifImageDesc& frame = gif->Image;
  // The frame has its own size, which may exceed the screen, and the line buffer is allocated from
  // it, so it gets its own check.
  if (frame.Width < 1 || frame.Height < 1 || !within_cap(frame.Width, frame.Height)) return std::nullopt;
  // A colour table of the frame's own takes precedence over the global one; both may be absent.
  const ColorMapObject* map = frame.ColorMap != nullptr ? frame.ColorMap : gif->SColorMap;

  Bitmap bitmap;
  bitmap.width = width;
  bitmap.height = height;
  bitmap.bits_per_component = 8;
  bitmap.bits_per_pixel = 32;
  bitmap.bytes_per_row = static_cast<std::size_t>(width) * 4;
  bitmap.alpha_info = kAlphaLast;
  bitmap.model = kModelRgb;
  bitmap.data.assign(bitmap.bytes_per_row * static_cast<std::size_t>(height), 0);

  std::vector<GifPixelType> line(static_cast<std::size_t>(frame.Width));
  // Clips one decoded line to the screen. On a screen 10 wide, a frame 5 wide at Left 8 shows
  // columns 0 and 1 and drops the other three.
  const auto draw = [&](int row) {
    const std::int64_t y = std::int64_t{frame.Top} + row;
    if (y < 0 || y >= height) return;
    for (int column = 0; column < frame.Width; ++column) {
      const std::int64_t x = std::int64_t{frame.Left} + column;
      if (x < 0 || x >= width) continue;
      const int index = line[static_cast<std::size_t>(column)];
      std::uint8_t* pixel = bitmap.data.data() + static_cast<std::size_t>(y) * bitmap.bytes_per_row +
                            static_cast<std::size_t>(x) * 4;
      if (index == transparent) continue;
      // An index without a table entry keeps colour 0 but becomes opaque below, so it shows as
      // black.
      if (map != nullptr && index < map->ColorCount) {
        pixel[0] = map->Colors[index].Red;
        pixel[1] = map->Colors[index].Green;
        pixel[2] = map->Colors[index].Blue;
      }
      pixel[3] = 255;
    }
  };
  if (frame.Interlace) {
    // Interlaced lines arrive in four passes, and the decoder delivers them in that order. A frame
    // of 10 rows comes as 0, 8, then 4, then 2, 6, then 1, 3, 5, 7, 9.
    static constexpr int kStart[] = {0, 4, 2, 1};
    static constexpr int kStep[] = {8, 8, 4, 2};
    for (int pass = 0; pass < 4; ++pass) {
      for (int row = kStart[pass]; row < frame.Height; row += kStep[pass]) {
        if (DGifGetLine(gif, line.data(), frame.Width) == GIF_ERROR) return std::nullopt;
        draw(row);
      }
    }
  } else {
    for (int row = 0; row < frame.Height; ++row) {
      if (DGifGetLine(gif, line.data(), frame.Width) == GIF_ERROR) return std::nullopt;
      draw(row);
    }
  }
  return bitmap;
}

// ---- WebP ----

std::optional<Properties> webp_properties(const std::uint8_t* bytes, std::size_t count) {
  WebPBitstreamFeatures features;
  if (WebPGetFeatures(bytes, count, &features) != VP8_STATUS_OK) return std::nullopt;
  Properties found;
  found.width = features.width;
  found.height = features.height;
  WebPData data{bytes, count};
  WebPDemuxer* demux = WebPDemux(&data);
  // The size is already known here, so a file that cannot be demuxed merely goes without an
  // orientation.
  if (demux != nullptr) {
    WebPChunkIterator chunk;
    // Chunks are numbered from 1. The iterator is released before the demuxer it came from.
    if (WebPDemuxGetChunk(demux, "EXIF", 1, &chunk)) {
      found.orientation = exif_payload_orientation(chunk.chunk.bytes, chunk.chunk.size);
      WebPDemuxReleaseChunkIterator(&chunk);
    }
    WebPDemuxDelete(demux);
  }
  return found;
}

std::optional<Bitmap> webp_create(const std::uint8_t* bytes, std::size_t count) {
  WebPBitstreamFeatures features;
  if (WebPGetFeatures(bytes, count, &features) != VP8_STATUS_OK) return std::nullopt;
  if (!within_cap(features.width, features.height)) return std::nullopt;
  Bitmap bitmap;
  bitmap.width = features.width;
  bitmap.height = features.height;
  bitmap.bits_per_component = 8;
  bitmap.model = kModelRgb;
  const bool alpha = features.has_alpha != 0;
  const std::size_t channels = alpha ? 4 : 3;
  bitmap.bits_per_pixel = static_cast<std::uint32_t>(channels * 8);
  bitmap.alpha_info = alpha ? kAlphaLast : kAlphaNone;
  bitmap.bytes_per_row = static_cast<std::size_t>(features.width) * channels;
  const std::size_t size = bitmap.bytes_per_row * static_cast<std::size_t>(features.height);

  // For animations the first composed frame stands for the picture.
  if (features.has_animation) {
    WebPAnimDecoderOptions options;
    if (!WebPAnimDecoderOptionsInit(&options)) return std::nullopt;
    options.color_mode = MODE_RGBA;
    options.use_threads = 0;
    WebPData data{bytes, count};
    WebPAnimDecoder* decoder = WebPAnimDecoderNew(&data, &options);
    if (decoder == nullptr) return std::nullopt;
    std::unique_ptr<WebPAnimDecoder, decltype(&WebPAnimDecoderDelete)> owner(decoder, WebPAnimDecoderDelete);
    WebPAnimInfo info;
    std::uint8_t* frame = nullptr;
    int timestamp = 0;
    // The canvas must match the size read earlier, because the copy below takes its byte count
    // from features, not from info.
    if (!WebPAnimDecoderGetInfo(decoder, &info) || info.canvas_width != static_cast<std::uint32_t>(features.width) ||
        info.canvas_height != static_cast<std::uint32_t>(features.height) ||
        !WebPAnimDecoderGetNext(decoder, &frame, &timestamp)) {
      return std::nullopt;
    }
    // The canvas is always RGBA.
    bitmap.bits_per_pixel = 32;
    bitmap.alpha_info = kAlphaLast;
    bitmap.bytes_per_row = static_cast<std::size_t>(features.width) * 4;
    // The frame buffer belongs to the decoder and is gone once owner deletes it, so the pixels are
    // copied first.
    bitmap.data.assign(frame, frame + bitmap.bytes_per_row * static_cast<std::size_t>(features.height));
    return bitmap;
  }
  bitmap.data.assign(size, 0);
  const int stride = static_cast<int>(bitmap.bytes_per_row);
  // Decodes directly into the bitmap with tightly packed rows; a null result means failure, and
  // the buffer is dropped.
  const std::uint8_t* done =
      alpha ? WebPDecodeRGBAInto(bytes, count, bitmap.data.data(), size, stride)
            : WebPDecodeRGBInto(bytes, count, bitmap.data.data(), size, stride);
  if (done == nullptr) return std::nullopt;
  return bitmap;
}

// ---- HEIF ----

struct HeifPrimary {
  // Owns both libheif objects, so copying is disabled to prevent a double release. Either pointer
  // may still be null after a failed heif_open, and the destructor allows for that.
  heif_context* context = nullptr;
  heif_image_handle* handle = nullptr;
  HeifPrimary() = default;
  HeifPrimary(const HeifPrimary&) = delete;
  HeifPrimary& operator=(const HeifPrimary&) = delete;
  ~HeifPrimary() {
    if (handle != nullptr) heif_image_handle_release(handle);
    if (context != nullptr) heif_context_free(context);
  }
};

// Reads the container structure (no pixels) and takes the primary picture.
bool heif_open(HeifPrimary& heif, const std::uint8_t* bytes, std::size_t count) {
  heif.context = heif_context_alloc();
  if (heif.context == nullptr) throw std::bad_alloc();
  // libheif keeps reading from the caller's memory, so bytes must stay valid as long as the
  // context does.
  if (heif_context_read_from_memory_without_copy(heif.context, bytes, count, nullptr).code != heif_error_Ok) {
    return false;
  }
  if (heif_context_get_number_of_top_level_images(heif.context) < 1) return false;
  return heif_context_get_primary_image_handle(heif.context, &heif.handle).code == heif_error_Ok;
}

// libheif applies the container's rotation and mirroring while decoding, so
// the size is reported after them and no orientation is left to apply.
std::optional<Properties> heif_properties(const std::uint8_t* bytes, std::size_t count) {
  HeifPrimary heif;
  if (!heif_open(heif, bytes, count)) return std::nullopt;
  Properties found;
  found.width = heif_image_handle_get_width(heif.handle);
  found.height = heif_image_handle_get_height(heif.handle);
  return found;
}

std::optional<Bitmap> heif_create(const std::uint8_t* bytes, std::size_t count) {
  HeifPrimary heif;
  if (!heif_open(heif, bytes, count)) return std::nullopt;
  // Checked from the container's figures, so an oversized picture is refused before its pixels are
  // decoded.
  if (!within_cap(heif_image_handle_get_width(heif.handle), heif_image_handle_get_height(heif.handle))) {
    return std::nullopt;
  }
  const bool alpha = heif_image_handle_has_alpha_channel(heif.handle) != 0;
  heif_image* image = nullptr;
  if (heif_decode_image(heif.handle, &image, heif_colorspace_RGB,
                        alpha ? heif_chroma_interleaved_RGBA : heif_chroma_interleaved_RGB, nullptr)
          .code != heif_error_Ok) {
    return std::nullopt;
  }
  std::unique_ptr<heif_image, decltype(&heif_image_release)> owner(image, heif_image_release);
  // From here on the decoded image's own dimensions count, so they are checked again instead of
  // relying on those of the handle.
  const int width = heif_image_get_width(image, heif_channel_interleaved);
  const int height = heif_image_get_height(image, heif_channel_interleaved);
  int stride = 0;
  const std::uint8_t* plane = heif_image_get_plane_readonly(image, heif_channel_interleaved, &stride);
  if (plane == nullptr || !within_cap(width, height) || heif_image_get_bits_per_pixel_range(image, heif_channel_interleaved) != 8) {
    return std::nullopt;
  }
  Bitmap bitmap;
  bitmap.width = width;
  bitmap.height = height;
  bitmap.bits_per_component = 8;
  const std::size_t channels = alpha ? 4 : 3;
  bitmap.bits_per_pixel = static_cast<std::uint32_t>(channels * 8);
  bitmap.bytes_per_row = static_cast<std::size_t>(width) * channels;
  // A row shorter than its pixels would make the copy below read beyond it.
  if (stride < 0 || static_cast<std::size_t>(stride) < bitmap.bytes_per_row) return std::nullopt;
  bitmap.alpha_info = !alpha ? kAlphaNone
                      : heif_image_handle_is_premultiplied_alpha(heif.handle) ? kAlphaPremultipliedLast
                                                                              : kAlphaLast;
  bitmap.model = kModelRgb;
  bitmap.data.resize(bitmap.bytes_per_row * static_cast<std::size_t>(height));
  // Rows are copied one by one to drop libheif's padding: with 5 RGB pixels and a stride of 16, 15
  // bytes are kept per row.
  for (int y = 0; y < height; ++y) {
    std::memcpy(bitmap.data.data() + static_cast<std::size_t>(y) * bitmap.bytes_per_row,
                plane + static_cast<std::size_t>(y) * static_cast<std::size_t>(stride), bitmap.bytes_per_row);
  }
  return bitmap;
}

// ---- TIFF other than CMYK ----

std::optional<Properties> tiff_properties(const std::uint8_t* bytes, std::size_t count) {
  // Declared before file, so it is destroyed after it.
  TiffMemoryStream stream{bytes, count, 0};
  TiffFile file(stream);
  if (!file) return std::nullopt;
  std::uint32_t width = 0, length = 0;
  std::uint16_t orientation = 1;
  // A missing tag leaves the 0 set above, so the size is reported as 0. Orientation falls back to
  // 1, the upright position.
  TIFFGetField(file.get(), TIFFTAG_IMAGEWIDTH, &width);
  TIFFGetField(file.get(), TIFFTAG_IMAGELENGTH, &length);
  TIFFGetFieldDefaulted(file.get(), TIFFTAG_ORIENTATION, &orientation);
  Properties found;
  found.width = side(width);
  found.height = side(length);
  found.orientation = orientation;
  return found;
}

// Grey and RGB files of 8- or 16-bit unsigned samples are handed over as stored,
// the way the platform decoder hands them: straight colours with their alpha (or
// filler) sample, 16-bit samples whole. libtiff's RGBA reader would premultiply
// unassociated alpha and narrow 16-bit samples by rounding instead.
std::optional<Bitmap> tiff_samples(TIFF* tiff) {
  // An empty result covers both a layout not taken here and a failed read; tiff_create then tries
  // the RGBA reader.
  std::uint32_t width = 0, length = 0;
  std::uint16_t bits = 0, samples = 0, planar = 0, photometric = 0, format = 0;
  TIFFGetField(tiff, TIFFTAG_IMAGEWIDTH, &width);
  TIFFGetField(tiff, TIFFTAG_IMAGELENGTH, &length);
  // The defaulted getters fill in the standard's values for absent tags, such as 1 bit per sample,
  // which the test below turns away.
  TIFFGetFieldDefaulted(tiff, TIFFTAG_BITSPERSAMPLE, &bits);
  TIFFGetFieldDefaulted(tiff, TIFFTAG_SAMPLESPERPIXEL, &samples);
  TIFFGetFieldDefaulted(tiff, TIFFTAG_PLANARCONFIG, &planar);
  TIFFGetFieldDefaulted(tiff, TIFFTAG_SAMPLEFORMAT, &format);
  if (!TIFFGetField(tiff, TIFFTAG_PHOTOMETRIC, &photometric)) return std::nullopt;
  const bool grey = photometric == PHOTOMETRIC_MINISBLACK || photometric == PHOTOMETRIC_MINISWHITE;
  if (!grey && photometric != PHOTOMETRIC_RGB) return std::nullopt;
  const std::uint16_t colours = grey ? 1 : 3;
  // A pixel may take at most 64 bits: four 16-bit samples fit, five (80 bits) do not. Samples
  // beyond the colours are allowed and stay in the pixel.
  if ((bits != 8 && bits != 16) || format != SAMPLEFORMAT_UINT || samples < colours ||
      std::uint32_t{samples} * bits > 64 || (planar != PLANARCONFIG_CONTIG && planar != PLANARCONFIG_SEPARATE)) {
    return std::nullopt;
  }
  if (!within_cap(width, length)) return std::nullopt;

  Bitmap bitmap;
  bitmap.width = width;
  bitmap.height = length;
  bitmap.bits_per_component = bits;
  bitmap.bits_per_pixel = std::uint32_t{samples} * bits;
  const std::size_t sample_bytes = bits / 8;
  const std::size_t pixel_bytes = samples * sample_bytes;
  bitmap.bytes_per_row = static_cast<std::size_t>(width) * pixel_bytes;
  bitmap.bitmap_info = bits == 16 ? kByteOrder16Little : 0;  // libtiff hands samples over in host order
  bitmap.model = grey ? kModelMonochrome : kModelRgb;
  if (samples > colours) {
    std::uint16_t extra_count = 0;
    const std::uint16_t* extra = nullptr;
    TIFFGetFieldDefaulted(tiff, TIFFTAG_EXTRASAMPLES, &extra_count, &extra);
    // The first extra sample alone decides how alpha is described; an unspecified one counts as
    // filler to skip.
    const std::uint16_t kind = extra_count > 0 && extra != nullptr ? extra[0] : EXTRASAMPLE_UNSPECIFIED;
    bitmap.alpha_info = kind == EXTRASAMPLE_ASSOCALPHA   ? kAlphaPremultipliedLast
                        : kind == EXTRASAMPLE_UNASSALPHA ? kAlphaLast
                                                         : kAlphaNoneSkipLast;
  }
  bitmap.data.assign(bitmap.bytes_per_row * length, 0);

  const bool separate = planar == PLANARCONFIG_SEPARATE;
  // Separate planes hold one sample per pixel each and are woven together by place; contiguous
  // data counts as a single plane.
  const std::uint16_t planes = separate ? samples : 1;
  const std::size_t in_pixel = separate ? sample_bytes : pixel_bytes;  // bytes of one pixel in one plane
  // Copies `columns` pixels of one plane into the picture at (x, y).
  const auto place = [&](const std::uint8_t* in, std::uint16_t plane, std::uint32_t x, std::uint32_t y,
                         std::uint32_t columns) {
    // For separate 8-bit RGB, plane 2 at x = 5 starts at byte 5 * 3 + 2 = 17 of its row and
    // advances 3 bytes per pixel.
    std::uint8_t* out = bitmap.data.data() + y * bitmap.bytes_per_row + x * pixel_bytes;
    if (!separate) {
      std::memcpy(out, in, columns * pixel_bytes);
      return;
    }
    out += plane * sample_bytes;
    for (std::uint32_t i = 0; i < columns; ++i, in += sample_bytes, out += pixel_bytes) {
      std::memcpy(out, in, sample_bytes);
    }
  };

  const TiffBlocks read = read_tiff_blocks(
      tiff, width, length, planes, static_cast<std::uint32_t>(in_pixel),
      [&](std::uint16_t plane, std::uint32_t x, std::uint32_t y, std::uint32_t columns, const std::uint8_t* bytes) {
        place(bytes, plane, x, y, columns);
      });
  if (read != TiffBlocks::read) return std::nullopt;

  if (photometric == PHOTOMETRIC_MINISWHITE) {
    // White is 0 in these files; the picture shows it white.
    for (std::size_t i = 0; i < bitmap.data.size(); i += pixel_bytes) {
      // Inverts the grey sample and leaves any alpha alone. Flipping byte by byte also suits 16
      // bits: 0x1234 becomes 0xEDCB, which is 65535 minus the value.
      for (std::size_t b = 0; b < sample_bytes; ++b) bitmap.data[i + b] = static_cast<std::uint8_t>(~bitmap.data[i + b]);
    }
  }
  return bitmap;
}

std::optional<Bitmap> tiff_create(const std::uint8_t* bytes, std::size_t count) {
  TiffMemoryStream stream{bytes, count, 0};
  TiffFile file(stream);
  if (!file) return std::nullopt;
  // Tried first because it keeps the samples as stored; the reader below always yields 8 bits per
  // channel.
  if (std::optional<Bitmap> stored = tiff_samples(file.get())) return stored;
  // Other layouts (palette, bilevel, YCbCr, packed samples) through libtiff's RGBA reader.
  if (!TIFFSetDirectory(file.get(), 0)) return std::nullopt;
  char message[1024];
  if (!TIFFRGBAImageOK(file.get(), message)) return std::nullopt;
  TIFFRGBAImage reader;
  if (!TIFFRGBAImageBegin(&reader, file.get(), 0, message)) return std::nullopt;
  // Declared only after TIFFRGBAImageBegin has succeeded, so the reader is ended exactly when it
  // was begun.
  struct End {
    TIFFRGBAImage* reader;
    ~End() { TIFFRGBAImageEnd(reader); }
  } end{&reader};
  // Has to come before the raster is allocated, as that takes 4 bytes per pixel.
  if (!within_cap(reader.width, reader.height)) return std::nullopt;
  // Asking for the stored orientation keeps the rows as stored; the tag is applied afterwards.
  reader.req_orientation = reader.orientation;
  Bitmap bitmap;
  bitmap.width = reader.width;
  bitmap.height = reader.height;
  bitmap.bits_per_component = 8;
  bitmap.bits_per_pixel = 32;
  bitmap.bytes_per_row = static_cast<std::size_t>(reader.width) * 4;
  bitmap.model = kModelRgb;
  bitmap.alpha_info = reader.alpha == EXTRASAMPLE_ASSOCALPHA   ? kAlphaPremultipliedLast
                      : reader.alpha == EXTRASAMPLE_UNASSALPHA ? kAlphaLast
                                                               : kAlphaNoneSkipLast;
  std::vector<std::uint32_t> raster(static_cast<std::size_t>(reader.width) * reader.height);
  if (!TIFFRGBAImageGet(&reader, raster.data(), reader.width, reader.height)) return std::nullopt;
  bitmap.data.resize(raster.size() * 4);
  for (std::size_t i = 0; i < raster.size(); ++i) {
    // The TIFFGet macros pick channels by value out of the packed 32-bit word, which gives R, G,
    // B, A byte order on any host.
    bitmap.data[4 * i] = static_cast<std::uint8_t>(TIFFGetR(raster[i]));
    bitmap.data[4 * i + 1] = static_cast<std::uint8_t>(TIFFGetG(raster[i]));
    bitmap.data[4 * i + 2] = static_cast<std::uint8_t>(TIFFGetB(raster[i]));
    bitmap.data[4 * i + 3] = static_cast<std::uint8_t>(TIFFGetA(raster[i]));
  }
  return bitmap;
}

// Accepts both byte orders, each with 42 for classic TIFF or 43 for BigTIFF as the version number.
bool tiff_signature(const std::uint8_t* bytes, std::size_t count) {
  if (count < 4) return false;
  if (bytes[0] == 0x4D && bytes[1] == 0x4D && bytes[2] == 0 && (bytes[3] == 0x2A || bytes[3] == 0x2B)) return true;
  return bytes[0] == 0x49 && bytes[1] == 0x49 && (bytes[2] == 0x2A || bytes[2] == 0x2B) && bytes[3] == 0;
}

}  // namespace

// Looks up tag 0x0112 in the first directory of a TIFF-structured block, with offsets counted from
// bytes. The number is returned as stored, not limited to 1..8. Empty means the tag is absent,
// malformed, or cut off.
std::optional<std::int32_t> exif_orientation(const std::uint8_t* bytes, std::size_t count) {
  if (count < 8) return std::nullopt;
  const bool little = bytes[0] == 'I' && bytes[1] == 'I';
  if (!little && !(bytes[0] == 'M' && bytes[1] == 'M')) return std::nullopt;
  const auto u16 = [&](std::size_t at) { return little ? read_le16(bytes + at) : read_be16(bytes + at); };
  const auto u32 = [&](std::size_t at) { return little ? read_le32(bytes + at) : read_be32(bytes + at); };
  if (u16(2) != 42) return std::nullopt;
  const std::uint64_t ifd = u32(4);
  // Comparing by subtraction after the first test avoids overflow when the offset is close to the
  // 32-bit limit.
  if (ifd > count || count - ifd < 2) return std::nullopt;
  const std::uint32_t entries = u16(static_cast<std::size_t>(ifd));
  for (std::uint32_t i = 0; i < entries; ++i) {
    // Entries take 12 bytes each after the 2-byte count: with the directory at 8, they start at
    // 10, 22, 34 and so on.
    const std::uint64_t at = ifd + 2 + std::uint64_t{i} * 12;
    if (at > count || count - at < 12) return std::nullopt;
    const auto entry = static_cast<std::size_t>(at);
    if (u16(entry) != 0x0112) continue;
    const std::uint32_t type = u16(entry + 2);
    if (u32(entry + 4) != 1) return std::nullopt;
    // A 16-bit value sits in the first two bytes of the 4-byte field in either byte order, so
    // big-endian 00 06 00 00 reads as 6.
    if (type == 3) return static_cast<std::int32_t>(u16(entry + 8));
    if (type == 4) return side(u32(entry + 8));
    return std::nullopt;
  }
  return std::nullopt;
}

// Judges by content alone, so a match promises nothing about the rest of the file. The fixed
// signatures come first, and libheif is asked last.
std::optional<Container> recognise(const std::uint8_t* bytes, std::size_t count) {
  if (count >= 3 && bytes[0] == 0xFF && bytes[1] == 0xD8 && bytes[2] == 0xFF) return Container::jpeg;
  if (starts_with(bytes, count, "\x89PNG\r\n\x1a\n")) return Container::png;
  if (starts_with(bytes, count, "GIF87a") || starts_with(bytes, count, "GIF89a")) return Container::gif;
  // Bytes 4 to 7 hold the RIFF size, which is not compared.
  if (starts_with(bytes, count, "RIFF") && starts_with(bytes, count, "WEBP", 8)) return Container::webp;
  if (tiff_signature(bytes, count)) return Container::tiff;
  // The length is cut to 1 MiB so that it fits the int parameter; the file type box stands at the
  // start anyway.
  if (count >= 12 && heif_check_filetype(bytes, static_cast<int>(std::min<std::size_t>(count, 1 << 20))) ==
                         heif_filetype_yes_supported) {
    return Container::heif;
  }
  return std::nullopt;
}

// Answers 0 or 1, never more, even for files with several pictures. HEIF and TIFF must open for a
// 1, and GIF needs its 6-byte header plus the 7-byte screen descriptor; the others count as 1
// unexamined.
std::size_t picture_count(Container container, const std::uint8_t* bytes, std::size_t count) {
  switch (container) {
    case Container::gif:
      return count >= 13 ? 1 : 0;
    case Container::heif: {
      HeifPrimary heif;
      return heif_open(heif, bytes, count) ? 1 : 0;
    }
    case Container::tiff: {
      TiffMemoryStream stream{bytes, count, 0};
      TiffFile file(stream);
      return file ? 1 : 0;
    }
    default:
      return 1;
  }
}

// Reads headers without decoding pixels. The sizes are not checked against the pixel cap here, and
// a side can be 0.
std::optional<Properties> properties(Container container, const std::uint8_t* bytes, std::size_t count) {
  switch (container) {
    case Container::jpeg:
      return jpeg_properties(bytes, count);
    case Container::png:
      return png_properties(bytes, count);
    case Container::gif: {
      if (count < 10) return std::nullopt;
      Properties found;
      // The size of the logical screen, which is also the size gif_create gives its bitmap. GIF
      // has no orientation, so that field stays unset.
      found.width = side(read_le16(bytes + 6));
      found.height = side(read_le16(bytes + 8));
      return found;
    }
    case Container::webp:
      return webp_properties(bytes, count);
    case Container::heif:
      return heif_properties(bytes, count);
    case Container::tiff:
      return tiff_properties(bytes, count);
  }
  return std::nullopt;
}

// Decodes the first or primary picture. Stored orientation is left for the caller to apply, except
// for HEIF, where libheif has already done it.
std::optional<Bitmap> create_image(Container container, const std::uint8_t* bytes, std::size_t count) {
  switch (container) {
    case Container::png:
      return png_create(bytes, count);
    case Container::gif:
      return gif_create(bytes, count);
    case Container::webp:
      return webp_create(bytes, count);
    case Container::heif:
      return heif_create(bytes, count);
    case Container::tiff:
      return tiff_create(bytes, count);
    case Container::jpeg:
      break;  // JPEG pixels come from TurboJPEG
  }
  return std::nullopt;
}

}  // namespace quorin::image
