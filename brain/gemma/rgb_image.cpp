/*
 * Chooses a decoder from the leading bytes and brings what it yields to one packed RGB buffer.
 * decode_image tries a TIFF signature first; decode_tiff takes only separated ink and hands back
 * nothing for other colour models, which then go on to the image source and convert_bitmap. JPEG
 * data goes to decode_jpeg once the container's properties have been read. Each route checks the
 * size with fits_cap before it allocates its output and ends in apply_orientation. Refusals are
 * thrown through fail, and the calls share no state.
 */
#include "brain/gemma/rgb_image.h"

#include "brain/gemma/image_source.h"
#include "brain/gemma/tiff_stream.h"

#include <tiffio.h>
#include <turbojpeg.h>
// jpeglib.h needs FILE and size_t declared first.
#include <cstdio>
#include <jpeglib.h>

#include <csetjmp>

#include <algorithm>
#include <cstring>
#include <memory>
#include <new>
#include <optional>
#include <stdexcept>

namespace quorin {
namespace {

[[noreturn]] void fail(const char* message) { throw std::invalid_argument(message); }

// The sides are bounded before they are multiplied, so the product stays below 5.8e14 and cannot
// overflow 64 bits. 6000 x 4000 is exactly the 24,000,000 allowed; 6001 x 4000 is refused, as is a
// zero or negative side.
bool fits_cap(std::int64_t width, std::int64_t height) {
  return width >= 1 && height >= 1 && width <= kMaxImagePixels && height <= kMaxImagePixels &&
         width * height <= kMaxImagePixels;
}

// Rounded (a * b) / 255 for bytes.
std::uint8_t scale255(unsigned a, unsigned b) { return static_cast<std::uint8_t>((a * b + 127) / 255); }

// ---- CMYK TIFF ----

std::optional<RgbImage> decode_tiff(const std::uint8_t* bytes, std::size_t count, std::int32_t& orientation) {
  // The opened file keeps a pointer to this stream, so the stream is declared first and destroyed
  // last.
  TiffMemoryStream stream{bytes, count, 0};
  TiffFile file(stream);
  if (!file) fail("Invalid CMYK TIFF");
  TIFF* tiff = file.get();

  std::uint32_t width = 0, length = 0;
  std::uint16_t bits = 0, samples = 0, planar = 0, photometric = 0, inkset = 0, stored_orientation = 1;
  TIFFGetField(tiff, TIFFTAG_IMAGEWIDTH, &width);
  TIFFGetField(tiff, TIFFTAG_IMAGELENGTH, &length);
  TIFFGetFieldDefaulted(tiff, TIFFTAG_BITSPERSAMPLE, &bits);
  TIFFGetFieldDefaulted(tiff, TIFFTAG_SAMPLESPERPIXEL, &samples);
  TIFFGetFieldDefaulted(tiff, TIFFTAG_PLANARCONFIG, &planar);
  TIFFGetFieldDefaulted(tiff, TIFFTAG_PHOTOMETRIC, &photometric);
  TIFFGetFieldDefaulted(tiff, TIFFTAG_INKSET, &inkset);
  // Leaves before the size and layout checks and before orientation is written, so a TIFF of
  // another colour model reaches the general path in decode_image.
  if (photometric != PHOTOMETRIC_SEPARATED) return std::nullopt;
  TIFFGetFieldDefaulted(tiff, TIFFTAG_ORIENTATION, &stored_orientation);
  orientation = stored_orientation;
  if (!fits_cap(width, length)) fail("Image dimensions are too large");
  if (bits != 8 || samples != 4 || inkset != INKSET_CMYK ||
      (planar != PLANARCONFIG_CONTIG && planar != PLANARCONFIG_SEPARATE)) {
    fail("Unsupported CMYK TIFF layout");
  }

  RgbImage image;
  image.width = static_cast<std::int32_t>(width);
  image.height = static_cast<std::int32_t>(length);
  image.pixels.assign(static_cast<std::size_t>(width) * length * 3, 0);
  const bool separate = planar == PLANARCONFIG_SEPARATE;
  // Interleaved samples come four to a pixel in one plane; separate planes hold one ink byte per
  // pixel and are visited one after another.
  const std::uint32_t step = separate ? 1 : 4;  // input bytes per pixel
  const std::uint16_t planes = separate ? 4 : 1;

  // Converts `columns` pixels of one plane starting at picture pixel (x, y).
  const auto convert = [&](const std::uint8_t* in, std::uint16_t plane, std::uint32_t x, std::uint32_t y,
                           std::uint32_t columns) {
    std::uint8_t* out = image.pixels.data() + (static_cast<std::size_t>(y) * width + x) * 3;
    if (!separate) {
      for (std::uint32_t i = 0; i < columns; ++i, in += 4, out += 3) {
        // Each channel is the light its own ink leaves, scaled by the light black leaves. Bytes
        // 255, 0, 0, 0 give k = 255 and the colour 0, 255, 255; with a last byte of 255, k is 0
        // and the pixel is black.
        const unsigned k = 255u - in[3];
        out[0] = scale255(255u - in[0], k);
        out[1] = scale255(255u - in[1], k);
        out[2] = scale255(255u - in[2], k);
      }
    } else if (plane < 3) {
      for (std::uint32_t i = 0; i < columns; ++i) out[3 * i + plane] = static_cast<std::uint8_t>(255u - in[i]);
    } else {
      for (std::uint32_t i = 0; i < columns; ++i, out += 3) {
        // The output already holds the three inverted inks here, because read_tiff_blocks finishes
        // each plane before the next. Black taken earlier would scale zeros and then be
        // overwritten.
        const unsigned k = 255u - in[i];
        out[0] = scale255(k, out[0]);
        out[1] = scale255(k, out[1]);
        out[2] = scale255(k, out[2]);
      }
    }
  };

  switch (read_tiff_blocks(tiff, width, length, planes, step,
                           [&](std::uint16_t plane, std::uint32_t x, std::uint32_t y, std::uint32_t columns,
                               const std::uint8_t* bytes) { convert(bytes, plane, x, y, columns); })) {
    case TiffBlocks::read: break;
    case TiffBlocks::bad_tile_size: fail("Invalid TIFF tile size");
    case TiffBlocks::short_tile: fail("Incomplete TIFF tile");
    case TiffBlocks::bad_row_size: fail("Invalid TIFF row size");
    case TiffBlocks::short_row: fail("Incomplete TIFF row");
  }
  return image;
}

// ---- JPEG ----

struct JpegHeader {
  int width = 0;
  int height = 0;
  bool cmyk = false;
};

// client_data leads the error callback back to the jump buffer. The object lives in
// read_jpeg_header's frame, so the jump is valid only while that function runs.
struct JpegFailure {
  jpeg_error_mgr manager;
  std::jmp_buf jump;
};

// libjpeg requires error_exit not to return, and its standard handler ends the process; this one
// goes back to the setjmp in read_jpeg_header instead.
[[noreturn]] void jpeg_failed(j_common_ptr info) { std::longjmp(static_cast<JpegFailure*>(info->client_data)->jump, 1); }
void jpeg_quiet(j_common_ptr, int) {}
void jpeg_silent(j_common_ptr) {}

// TurboJPEG 2 refuses the header of a file whose components are sampled in a
// pattern it has no name for (4:2:0 or 4:2:2 CMYK), although it decodes such files;
// the header is then read by libjpeg itself. Only plain data crosses the jump.
bool read_jpeg_header(const std::uint8_t* bytes, std::size_t count, JpegHeader& header) {
  jpeg_decompress_struct info{};
  JpegFailure failure{};
  info.err = jpeg_std_error(&failure.manager);
  failure.manager.error_exit = jpeg_failed;
  failure.manager.emit_message = jpeg_quiet;
  failure.manager.output_message = jpeg_silent;
  info.client_data = &failure;
  // Set before the first libjpeg call that can fail. A fatal error resumes here with a non-zero
  // value; destroying works even when creation itself failed, because info started zeroed.
  if (setjmp(failure.jump) != 0) {
    jpeg_destroy_decompress(&info);
    return false;
  }
  jpeg_create_decompress(&info);
  jpeg_mem_src(&info, bytes, static_cast<unsigned long>(count));
  const bool read = jpeg_read_header(&info, TRUE) == JPEG_HEADER_OK;
  if (read) {
    // A side beyond the int range becomes 0, which fits_cap in decode_jpeg then refuses.
    header.width = info.image_width <= 0x7FFFFFFF ? static_cast<int>(info.image_width) : 0;
    header.height = info.image_height <= 0x7FFFFFFF ? static_cast<int>(info.image_height) : 0;
    header.cmyk = info.jpeg_color_space == JCS_CMYK || info.jpeg_color_space == JCS_YCCK;
  }
  jpeg_destroy_decompress(&info);
  return read;
}

RgbImage decode_jpeg(const std::uint8_t* bytes, std::size_t count) {
  tjhandle handle = tjInitDecompress();
  if (handle == nullptr) throw std::bad_alloc();
  // Frees the decompressor on each way out, including the throws from fail and from the pixel
  // allocation.
  std::unique_ptr<void, decltype(&tjDestroy)> owner(handle, tjDestroy);
  int width = 0, height = 0, subsampling = 0, colorspace = 0;
  bool cmyk = false;
  if (tjDecompressHeader3(handle, bytes, static_cast<unsigned long>(count), &width, &height, &subsampling,
                          &colorspace) == 0) {
    cmyk = colorspace == TJCS_CMYK || colorspace == TJCS_YCCK;
  } else {
    JpegHeader header;
    if (!read_jpeg_header(bytes, count, header)) fail("Invalid JPEG header");
    width = header.width;
    height = header.height;
    cmyk = header.cmyk;
  }
  if (!fits_cap(width, height)) fail("Image dimensions are too large");
  const std::size_t pixels = static_cast<std::size_t>(width) * static_cast<std::size_t>(height);
  RgbImage image;
  image.width = width;
  image.height = height;
  image.pixels.assign(pixels * (cmyk ? 4 : 3), 0);
  // Pitch 0 asks for rows without padding, which the packing loop below and the RgbImage layout
  // rely on.
  if (tjDecompress2(handle, bytes, static_cast<unsigned long>(count), image.pixels.data(), width, 0, height,
                    cmyk ? TJPF_CMYK : TJPF_RGB, 0) != 0) {
    fail("Invalid JPEG data");
  }
  if (cmyk) {
    std::uint8_t* data = image.pixels.data();
    // Packs four bytes to three in place, from the front. Pixel 1 is read from bytes 4 to 7 and
    // written to 3 to 5, so writing never reaches an unread pixel, but it does overlap the current
    // one, hence the four copies.
    for (std::size_t i = 0; i < pixels; ++i) {
      const unsigned c = data[4 * i], m = data[4 * i + 1], y = data[4 * i + 2], k = data[4 * i + 3];
      // Samples count as light rather than ink here, without the inversion of the TIFF path: c =
      // 255 and k = 128 give 128.
      data[3 * i] = scale255(c, k);
      data[3 * i + 1] = scale255(m, k);
      data[3 * i + 2] = scale255(y, k);
    }
    image.pixels.resize(pixels * 3);
  }
  return image;
}

}  // namespace

namespace image {

// Walks the blocks up to the first frame and looks the transparent index up in the palette that
// frame uses. Without a frame or a transparent index it returns nothing; a palette, block or index
// that overruns its bounds throws.
std::optional<KeyColour> gif_key_colour(const std::uint8_t* bytes, std::size_t count) {
  if (count < 13) return std::nullopt;
  const std::uint8_t* table = nullptr;
  std::size_t table_size = 0;
  if (bytes[10] & 0x80) {
    // The low three bits n stand for 2^(n+1) entries of three bytes: 0 gives 6 bytes, 7 gives 768.
    table_size = std::size_t{3} << ((bytes[10] & 7) + 1);
    if (table_size > count - 13) fail("Invalid GIF palette");
    table = bytes + 13;
  }
  std::size_t p = 13 + table_size;
  int transparent = -1;
  while (p < count) {
    const std::uint8_t introducer = bytes[p];
    if (introducer == 0x21) {
      if (p + 1 == count || p + 2 >= count) return std::nullopt;
      std::size_t q = 0;
      if (bytes[p + 1] == 0xF9) {
        const std::size_t n = bytes[p + 2];
        q = p + 3;
        // A size of zero is already the block terminator, so the next block begins right after it.
        if (n == 0) {
          p = q;
          continue;
        }
        if (count - q < n) fail("Invalid GIF extension");
        // The payload is flags, two delay bytes, then the index, so p + 6 is its fourth byte; n >=
        // 4 and the bounds check above keep that read inside the data.
        if (n >= 4 && (bytes[q] & 1)) transparent = bytes[p + 6];
        q += n;
      } else {
        q = p + 2;
      }
      bool ended = false;
      // Each sub-block is a length and that many bytes, and a zero length ends the chain. Data
      // that runs out where a length is due returns nothing below, while a length larger than the
      // rest throws.
      while (q < count) {
        const std::size_t length = bytes[q];
        ++q;
        if (length == 0) {
          ended = true;
          break;
        }
        if (count - q < length) fail("Invalid GIF extension");
        q += length;
      }
      if (!ended) return std::nullopt;
      p = q;
    } else if (introducer == 0x2C) {
      // The frame descriptor is the introducer plus nine bytes, so its flags at p + 9 have to
      // exist.
      if (count - (p + 1) <= 8) fail("Invalid GIF frame");
      if (bytes[p + 9] & 0x80) {
        const std::size_t local_size = std::size_t{3} << ((bytes[p + 9] & 7) + 1);
        if (local_size > count - (p + 10)) fail("Invalid GIF palette");
        table = bytes + p + 10;
        table_size = local_size;
      }
      if (transparent < 0) return std::nullopt;
      const auto index = static_cast<std::size_t>(transparent);
      // Also catches a file with no palette at all: table_size is then 0, so the null table is
      // never read. Index 5 needs 18 bytes.
      if (3 * index + 3 > table_size) fail("Invalid GIF transparency");
      return KeyColour{table[3 * index], table[3 * index + 1], table[3 * index + 2]};
    } else {
      return std::nullopt;
    }
  }
  return std::nullopt;
}

// Works out the sample positions from the bitmap's flags and copies colour row by row, dropping
// row padding and alpha. For GIF data, fully transparent pixels are then painted with the key
// colour.
RgbImage convert_bitmap(const Bitmap& bitmap, const std::uint8_t* bytes, std::size_t count) {
  if (!fits_cap(bitmap.width, bitmap.height)) fail("Image dimensions are too large");
  const auto width = static_cast<std::size_t>(bitmap.width);
  const auto height = static_cast<std::size_t>(bitmap.height);
  const std::uint32_t bpc = bitmap.bits_per_component;
  const std::uint32_t bpp = bitmap.bits_per_pixel;
  const std::size_t row_bytes = bitmap.bytes_per_row;
  const std::uint32_t info = bitmap.bitmap_info;
  const std::uint32_t alpha = bitmap.alpha_info;
  // bpc is tested before the modulo, so a zero never divides. Premultiplied colours are refused
  // because nothing below divides alpha back out. A bpp of 0 passes here but gives zero channels,
  // which the channel check refuses.
  if ((info & kFloatComponents) || alpha == kAlphaPremultipliedLast || alpha == kAlphaPremultipliedFirst ||
      (bpc != 8 && bpc != 16) || bpp > 64 || bpp % bpc != 0 || row_bytes < (bpp / 8) * width) {
    fail("Unsupported image pixel layout");
  }
  const std::uint32_t channels = bpp / bpc;
  const ColorModel model = bitmap.model;
  if (model == kModelCmyk) fail("Unsupported CMYK image container");
  if (model != kModelMonochrome && model != kModelRgb && model != kModelIndexed) {
    fail("Unsupported image color space");
  }
  std::optional<KeyColour> key;
  if (count >= 13 && bytes[0] == 'G' && bytes[1] == 'I' && bytes[2] == 'F') key = gif_key_colour(bytes, count);

  // 1 when an alpha or filler sample comes before the colour.
  const std::uint32_t lead = (alpha == kAlphaFirst || alpha == kAlphaNoneSkipFirst) ? 1 : 0;
  const std::uint32_t needed = (model == kModelRgb ? 3 : 1) + lead;
  if (channels < needed || (model == kModelIndexed && bpc != 8)) fail("Unsupported image channels");
  std::size_t palette_entries = 0;
  if (model == kModelIndexed) {
    if (bitmap.base_model != kModelRgb) fail("Unsupported image palette");
    palette_entries = bitmap.palette.size() / 3;
  }
  // Dividing the size avoids a product that could overflow; height is at least 1 after fits_cap.
  // The last row must be complete, padding included.
  if (bitmap.data.empty() || bitmap.data.size() / height < row_bytes) fail("Incomplete image pixels");

  const std::uint32_t order = info & kByteOrderMask;
  // In this order a 32-bit pixel is stored last byte first, so sample n is found at byte 3 - n.
  const bool le32 = bpp == 32 && order == kByteOrder32Little;
  const bool little16 = order == kByteOrder16Little;
  const std::size_t pixel_bytes = bpp / 8;
  // Keeps the high byte: 0xABCD becomes 0xAB in either byte order.
  const auto sample16 = [&](const std::uint8_t* at) -> std::uint8_t { return little16 ? at[1] : at[0]; };

  RgbImage image;
  image.width = static_cast<std::int32_t>(width);
  image.height = static_cast<std::int32_t>(height);
  image.pixels.resize(width * height * 3);
  std::uint8_t* out = image.pixels.data();
  // The common layout, 8-bit RGB in stored order, without the per-pixel dispatch.
  const bool plain_rgb = model == kModelRgb && bpc == 8 && !le32;
  for (std::size_t y = 0; y < height; ++y) {
    const std::uint8_t* pixel = bitmap.data.data() + y * row_bytes;
    if (plain_rgb) {
      const std::uint8_t* in = pixel + lead;
      if (pixel_bytes == 3) {
        std::memcpy(out, in, width * 3);
        out += width * 3;
      } else {
        for (std::size_t x = 0; x < width; ++x, in += pixel_bytes, out += 3) std::memcpy(out, in, 3);
      }
      continue;
    }
    for (std::size_t x = 0; x < width; ++x, pixel += pixel_bytes, out += 3) {
      if (model == kModelRgb && bpc == 8) {
        if (le32) {
          // With lead 1 the bytes are B G R A, read at 2, 1, 0; with lead 0 they are A B G R, read
          // at 3, 2, 1.
          out[0] = pixel[3 - lead];
          out[1] = pixel[2 - lead];
          out[2] = pixel[1 - lead];
        } else {
          out[0] = pixel[lead];
          out[1] = pixel[lead + 1];
          out[2] = pixel[lead + 2];
        }
      } else if (model == kModelRgb) {
        out[0] = sample16(pixel + 2 * lead);
        out[1] = sample16(pixel + 2 * lead + 2);
        out[2] = sample16(pixel + 2 * lead + 4);
      } else if (model == kModelMonochrome) {
        const std::uint8_t v = bpc == 8 ? (le32 ? pixel[3 - lead] : pixel[lead]) : sample16(pixel + 2 * lead);
        out[0] = out[1] = out[2] = v;
      } else {
        const std::size_t index = le32 ? pixel[3 - lead] : pixel[lead];
        // Checked for each pixel, since the index comes from the data and the palette may hold
        // fewer than 256 entries.
        if (index >= palette_entries) fail("Invalid palette index");
        std::memcpy(out, bitmap.palette.data() + 3 * index, 3);
      }
    }
  }

  if (key && channels == 4 && bpc == 8) {
    const bool little32 = order == kByteOrder32Little;
    // Alpha sits at byte 3 for B G R A and R G B A, and at byte 0 for A R G B and A B G R.
    const std::size_t alpha_byte = (little32 && lead == 1) || (!little32 && lead == 0) ? 3 : 0;
    for (std::size_t y = 0; y < height; ++y) {
      const std::uint8_t* pixel = bitmap.data.data() + y * row_bytes;
      std::uint8_t* row = image.pixels.data() + y * width * 3;
      for (std::size_t x = 0; x < width; ++x, pixel += 4) {
        if (pixel[alpha_byte] == 0) {
          row[3 * x] = key->red;
          row[3 * x + 1] = key->green;
          row[3 * x + 2] = key->blue;
        }
      }
    }
  }
  return image;
}

}  // namespace image

// Visits the source in stored order and computes where each pixel lands; values 5 to 8 exchange
// width and height. A 4 x 3 picture with value 6 becomes 3 x 4, and its first pixel goes to x = 3
// - 1 - 0 = 2, y = 0, the top right corner.
RgbImage apply_orientation(RgbImage image, std::int32_t orientation) {
  if (orientation < 2 || orientation > 8) return image;
  const std::size_t w = static_cast<std::size_t>(image.width);
  const std::size_t h = static_cast<std::size_t>(image.height);
  const bool swap = orientation >= 5;
  const std::size_t out_width = swap ? h : w;
  RgbImage result;
  result.width = static_cast<std::int32_t>(swap ? h : w);
  result.height = static_cast<std::int32_t>(swap ? w : h);
  result.pixels.resize(image.pixels.size());
  const std::uint8_t* in = image.pixels.data();
  for (std::size_t y = 0; y < h; ++y) {
    for (std::size_t x = 0; x < w; ++x, in += 3) {
      std::size_t dx = 0, dy = 0;
      switch (orientation) {
        case 2: dx = w - 1 - x; dy = y; break;
        case 3: dx = w - 1 - x; dy = h - 1 - y; break;
        case 4: dx = x; dy = h - 1 - y; break;
        case 5: dx = y; dy = x; break;
        case 6: dx = h - 1 - y; dy = x; break;
        case 7: dx = h - 1 - y; dy = w - 1 - x; break;
        // Reached by 8 alone, since the first check let only 2 to 8 through.
        default: dx = y; dy = w - 1 - x; break;
      }
      std::memcpy(result.pixels.data() + (dy * out_width + dx) * 3, in, 3);
    }
  }
  return result;
}

RgbImage decode_image(const std::uint8_t* bytes, std::size_t count) {
  if (count == 0 || count > kMaxImageBytes) fail("Image must be at most 8 MB");
  const bool tiff = count >= 4 && ((bytes[0] == 0x4D && bytes[1] == 0x4D && bytes[2] == 0 &&
                                    (bytes[3] == 0x2A || bytes[3] == 0x2B)) ||
                                   (bytes[0] == 0x49 && bytes[1] == 0x49 && (bytes[2] == 0x2A || bytes[2] == 0x2B) &&
                                    bytes[3] == 0));
  if (tiff) {
    std::int32_t orientation = 1;
    // The orientation comes from the TIFF's own tag here. An empty result is no failure: the file
    // carries on as a general picture.
    if (std::optional<RgbImage> cmyk = decode_tiff(bytes, count, orientation)) {
      return apply_orientation(std::move(*cmyk), orientation);
    }
  }
  const std::optional<image::Container> container = image::recognise(bytes, count);
  if (!container || image::picture_count(*container, bytes, count) == 0) fail("Unrecognized image");
  const std::optional<image::Properties> properties = image::properties(*container, bytes, count);
  if (!properties) fail("Invalid image properties");
  // Refuses an oversized picture by its stated size, before the decoders below allocate pixels for
  // it.
  if (!fits_cap(properties->width, properties->height)) fail("Image dimensions are too large");
  const std::int32_t orientation = properties->orientation.value_or(1);
  if (count >= 3 && bytes[0] == 0xFF && bytes[1] == 0xD8) {
    return apply_orientation(decode_jpeg(bytes, count), orientation);
  }
  std::optional<image::Bitmap> bitmap = image::create_image(*container, bytes, count);
  if (!bitmap) fail("Cannot decode image");
  // The encoded bytes go along because the GIF key colour is read from them, not from the bitmap.
  return apply_orientation(image::convert_bitmap(*bitmap, bytes, count), orientation);
}

}  // namespace quorin
