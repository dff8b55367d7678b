/*
 * Builds the test pictures as byte vectors and passes them to the decoder under test. Most formats
 * go through their own library, with a callback or a library-owned buffer collecting the output;
 * libtiff writes to a temporary path that is read back. Two builders assemble bytes by hand,
 * because they need an exact layout: a TIFF whose tile data ends the file, and an EXIF segment
 * spliced into a finished JPEG. Input pixels are tightly packed, and 16-bit samples come in
 * big-endian, so each TIFF writer reorders them for its target.
 */
#include "tests/brain/gemma/picture_fixtures.h"

#include "tests/brain/gemma/tokenizer_fixture.h"

#include <gif_lib.h>
#include <jpeglib.h>
#include <libheif/heif.h>
#include <png.h>
#include <tiffio.h>
#include <turbojpeg.h>
#include <webp/encode.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <stdexcept>

// The HEVC encoder keeps one allocation for the life of the process.
extern "C" __attribute__((visibility("default"))) const char* __lsan_default_suppressions() { return "leak:libx265\n"; }

namespace quorin::testing {

RgbImage decode(const Bytes& bytes) { return decode_image(bytes.data(), bytes.size()); }

// Only std::invalid_argument is turned into text; another exception type passes through and fails
// the calling test.
std::string refusal(const Bytes& bytes) {
  try {
    decode(bytes);
  } catch (const std::invalid_argument& e) {
    return e.what();
  }
  return "(decoded)";
}

Bytes encode_jpeg(const Bytes& pixels, int width, int height, bool cmyk, bool photo) {
  tjhandle handle = tjInitCompress();
  unsigned char* out = nullptr;
  unsigned long size = 0;
  // A pitch of 0 means rows without padding. With a null output pointer TurboJPEG allocates the
  // buffer itself, which is why tjFree has to release it after the copy.
  if (tjCompress2(handle, pixels.data(), width, 0, height, cmyk ? TJPF_CMYK : TJPF_RGB, &out, &size,
                  photo ? TJSAMP_420 : TJSAMP_444, photo ? 90 : 100, 0) != 0) {
    throw std::runtime_error(tjGetErrorStr2(handle));
  }
  Bytes result(out, out + size);
  tjFree(out);
  tjDestroy(handle);
  return result;
}

// Uses libjpeg directly, since the sampling factors are set for each component. With factors 2 x 2
// the other three components, the key included, are stored at half the width and half the height.
Bytes encode_cmyk_jpeg(const Bytes& cmyk, int width, int height, int h_factor, int v_factor, bool ycck) {
  jpeg_compress_struct info{};
  jpeg_error_mgr errors{};
  // The error manager has to be in place before jpeg_create_compress, which already reports
  // through it.
  info.err = jpeg_std_error(&errors);
  jpeg_create_compress(&info);
  unsigned char* out = nullptr;
  unsigned long size = 0;
  // Starting from null and 0, libjpeg allocates the buffer with malloc and may replace it as it
  // grows. The pointer and size are final only after jpeg_finish_compress.
  jpeg_mem_dest(&info, &out, &size);
  info.image_width = static_cast<JDIMENSION>(width);
  info.image_height = static_cast<JDIMENSION>(height);
  info.input_components = 4;
  info.in_color_space = JCS_CMYK;
  // The defaults depend on in_color_space, so that is set first. This call then chooses a colour
  // space and sampling factors of its own, so the wanted ones have to follow it.
  jpeg_set_defaults(&info);
  jpeg_set_colorspace(&info, ycck ? JCS_YCCK : JCS_CMYK);  // both write the Adobe marker
  jpeg_set_quality(&info, 100, TRUE);
  // Must come after jpeg_set_colorspace, which resets the factors; for YCCK it would leave
  // components 0 and 3 at 2 x 2.
  for (int c = 0; c < 4; ++c) {
    info.comp_info[c].h_samp_factor = c == 0 ? h_factor : 1;
    info.comp_info[c].v_samp_factor = c == 0 ? v_factor : 1;
  }
  jpeg_start_compress(&info, TRUE);
  Bytes row;
  // jpeg_write_scanlines advances next_scanline, which ends the loop.
  while (info.next_scanline < info.image_height) {
    const std::size_t start = static_cast<std::size_t>(info.next_scanline) * width * 4;
    row.assign(cmyk.begin() + static_cast<std::ptrdiff_t>(start),
               cmyk.begin() + static_cast<std::ptrdiff_t>(start + static_cast<std::size_t>(width) * 4));
    JSAMPROW rows[1] = {row.data()};
    jpeg_write_scanlines(&info, rows, 1);
  }
  jpeg_finish_compress(&info);
  jpeg_destroy_compress(&info);
  Bytes result(out, out + size);
  // Memory from jpeg_mem_dest belongs to the caller and is released with free, not with delete or
  // tjFree.
  std::free(out);
  return result;
}

// Gives the tests a reference to compare with: libjpeg's own upsampling and YCCK conversion, with
// the samples left in the polarity in which they were stored.
Bytes decode_cmyk_jpeg(const Bytes& jpeg, int& width, int& height) {
  jpeg_decompress_struct info{};
  jpeg_error_mgr errors{};
  info.err = jpeg_std_error(&errors);
  jpeg_create_decompress(&info);
  jpeg_mem_src(&info, jpeg.data(), static_cast<unsigned long>(jpeg.size()));
  jpeg_read_header(&info, TRUE);
  // jpeg_read_header fills in a default output space, so the choice is made after it and before
  // jpeg_start_decompress, which fixes the conversion.
  info.out_color_space = JCS_CMYK;
  jpeg_start_decompress(&info);
  // The output size is settled once decompression has started; the caller receives it through the
  // two references.
  width = static_cast<int>(info.output_width);
  height = static_cast<int>(info.output_height);
  Bytes out(static_cast<std::size_t>(width) * height * 4);
  while (info.output_scanline < info.output_height) {
    // Each line is decoded straight into its place in the result, so no row buffer is needed.
    JSAMPROW rows[1] = {out.data() + static_cast<std::size_t>(info.output_scanline) * width * 4};
    jpeg_read_scanlines(&info, rows, 1);
  }
  jpeg_finish_decompress(&info);
  jpeg_destroy_decompress(&info);
  return out;
}

Bytes tiled_tiff_data_last(const Bytes& samples, int width, int height, int tile_width, int tile_length,
                           int samples_per_pixel, int photometric, int bits) {
  const int sample_bytes = bits / 8;
  // Rounds up, so a partly covered tile counts: 30 pixels in tiles of 16 give (30 + 15) / 16 = 2.
  const int across = (width + tile_width - 1) / tile_width;
  const int down = (height + tile_length - 1) / tile_length;
  const int tiles = across * down;
  const std::size_t pixel_bytes = static_cast<std::size_t>(samples_per_pixel) * sample_bytes;
  const std::size_t tile_bytes = static_cast<std::size_t>(tile_width) * tile_length * pixel_bytes;
  struct Entry {
    std::uint16_t tag, type;
    std::uint32_t count, value;
  };
  const std::uint32_t entries = 10;
  // An 8-byte header, a 2-byte entry count, ten entries of 12 bytes and a 4-byte link to the next
  // directory: 134. Adding an entry to the list below means changing the count above too.
  const std::uint32_t ifd_end = 8 + 2 + entries * 12 + 4;
  const std::uint32_t bits_at = ifd_end;
  const std::uint32_t offsets_at = bits_at + 2 * static_cast<std::uint32_t>(samples_per_pixel);
  const std::uint32_t counts_at = offsets_at + 4 * static_cast<std::uint32_t>(tiles);
  // For RGB in 2 x 2 tiles the tables start at 134, 140 and 156, and the tile data at 172. The
  // three tables are written even when the directory does not point to them, so these sums hold
  // for every input.
  const std::uint32_t data_at = counts_at + 4 * static_cast<std::uint32_t>(tiles);
  const std::uint32_t spp = static_cast<std::uint32_t>(samples_per_pixel);
  // TIFF wants the entries in ascending tag order. Type 3 is a 16-bit and type 4 a 32-bit value;
  // whatever fits in four bytes is stored in the entry itself, and anything longer is replaced by
  // its file offset.
  const std::vector<Entry> ifd = {
      {256, 4, 1, static_cast<std::uint32_t>(width)},
      {257, 4, 1, static_cast<std::uint32_t>(height)},
      {258, 3, spp, spp <= 2 ? static_cast<std::uint32_t>(bits) | (spp == 2 ? static_cast<std::uint32_t>(bits) << 16 : 0u) : bits_at},
      {259, 3, 1, 1},
      {262, 3, 1, static_cast<std::uint32_t>(photometric)},
      {277, 3, 1, spp},
      {322, 4, 1, static_cast<std::uint32_t>(tile_width)},
      {323, 4, 1, static_cast<std::uint32_t>(tile_length)},
      {324, 4, static_cast<std::uint32_t>(tiles), tiles == 1 ? data_at : offsets_at},
      {325, 4, static_cast<std::uint32_t>(tiles), tiles == 1 ? static_cast<std::uint32_t>(tile_bytes) : counts_at},
  };
  Bytes out = {'I', 'I', 42, 0, 8, 0, 0, 0};
  const auto put16 = [&](std::uint32_t v) { out.push_back(v & 0xFF), out.push_back((v >> 8) & 0xFF); };
  const auto put32 = [&](std::uint32_t v) { put16(v & 0xFFFF), put16(v >> 16); };
  put16(entries);
  // A 16-bit value can go out through put32 because the low bytes come first in a little-endian
  // file, which is where a reader looks for it.
  for (const Entry& e : ifd) put16(e.tag), put16(e.type), put32(e.count), put32(e.value);
  put32(0);
  for (std::uint32_t i = 0; i < spp; ++i) put16(static_cast<std::uint32_t>(bits));
  // With 768-byte tiles and data at 172 the offsets are 172, 940, 1708 and 2476.
  for (int t = 0; t < tiles; ++t) put32(data_at + static_cast<std::uint32_t>(t * tile_bytes));
  for (int t = 0; t < tiles; ++t) put32(static_cast<std::uint32_t>(tile_bytes));
  for (int ty = 0; ty < down; ++ty) {
    for (int tx = 0; tx < across; ++tx) {
      for (int r = 0; r < tile_length; ++r) {
        for (int c = 0; c < tile_width; ++c) {
          // Tiles on the right and bottom edges keep their full size; positions outside the
          // picture are written as 0 but still count in tile_bytes.
          const int x = tx * tile_width + c, y = ty * tile_length + r;
          for (std::size_t k = 0; k < pixel_bytes; ++k) {
            // 16-bit samples arrive big-endian and are stored in the file's little-endian order.
            const std::size_t stored = sample_bytes == 2 ? (k ^ 1) : k;
            out.push_back(x < width && y < height ? samples[(static_cast<std::size_t>(y) * width + x) * pixel_bytes + stored]
                                                  : 0);
          }
        }
      }
    }
  }
  return out;
}

Bytes with_exif_orientation(const Bytes& jpeg, int orientation, bool big_endian) {
  // TIFF header, IFD 0 with one entry: orientation, SHORT, count 1.
  const auto value = static_cast<std::uint8_t>(orientation);
  // The orientation takes two bytes at the start of a four-byte value field, so it is 0, value, 0,
  // 0 in Motorola order and value, 0, 0, 0 in Intel order. The last four zeros say that no further
  // directory follows.
  const Bytes tiff = big_endian ? Bytes{'M', 'M', 0, 42, 0, 0, 0, 8, 0, 1, 0x01, 0x12, 0, 3, 0, 0, 0, 1,
                                        0, value, 0, 0, 0, 0, 0, 0}
                                : Bytes{'I', 'I', 42, 0, 8, 0, 0, 0, 1, 0, 0x12, 0x01, 3, 0, 1, 0, 0, 0,
                                        value, 0, 0, 0, 0, 0, 0, 0};
  // A JPEG segment length counts its own two bytes but not the marker: 2 + 6 + 26 = 34. It is
  // big-endian whatever the byte order inside the TIFF block.
  const std::size_t length = 2 + 6 + tiff.size();
  Bytes segment = {0xFF, 0xE1, static_cast<std::uint8_t>(length >> 8), static_cast<std::uint8_t>(length & 0xFF),
                   'E', 'x', 'i', 'f', 0, 0};
  segment.insert(segment.end(), tiff.begin(), tiff.end());
  Bytes result;
  result.reserve(jpeg.size() + segment.size());
  // The first two bytes are the start marker, which has to stay in front; at() throws when the
  // input is shorter than that.
  result.push_back(jpeg.at(0));
  result.push_back(jpeg.at(1));
  for (const std::uint8_t byte : segment) result.push_back(byte);
  for (std::size_t i = 2; i < jpeg.size(); ++i) result.push_back(jpeg[i]);
  return result;
}

Bytes encode_tiff(const Bytes& pixels, int width, int height, const TiffLayout& layout) {
  TempFolder folder;
  const std::string path = (folder.path() / "picture.tif").string();
  // "wb" and "wl" fix the byte order of the file. libtiff swaps 16-bit samples itself when that
  // differs from the host, so the buffers below are in host order for both.
  TIFF* tiff = TIFFOpen(path.c_str(), layout.big_endian ? "wb" : "wl");
  if (tiff == nullptr) throw std::runtime_error("TIFFOpen failed");
  TIFFSetField(tiff, TIFFTAG_IMAGEWIDTH, width);
  TIFFSetField(tiff, TIFFTAG_IMAGELENGTH, height);
  TIFFSetField(tiff, TIFFTAG_BITSPERSAMPLE, layout.bits);
  TIFFSetField(tiff, TIFFTAG_SAMPLESPERPIXEL, layout.samples);
  TIFFSetField(tiff, TIFFTAG_PHOTOMETRIC, layout.photometric);
  if (layout.photometric == PHOTOMETRIC_SEPARATED) TIFFSetField(tiff, TIFFTAG_INKSET, INKSET_CMYK);
  TIFFSetField(tiff, TIFFTAG_PLANARCONFIG, layout.separate ? PLANARCONFIG_SEPARATE : PLANARCONFIG_CONTIG);
  TIFFSetField(tiff, TIFFTAG_COMPRESSION, layout.deflate ? COMPRESSION_ADOBE_DEFLATE : COMPRESSION_NONE);
  TIFFSetField(tiff, TIFFTAG_ORIENTATION, layout.orientation);
  if (layout.extra_sample >= 0) {
    const std::uint16_t extra = static_cast<std::uint16_t>(layout.extra_sample);
    // This tag takes a count and a pointer to 16-bit values, unlike the scalar tags above.
    TIFFSetField(tiff, TIFFTAG_EXTRASAMPLES, 1, &extra);
  }
  if (!layout.colormap.empty()) {
    const std::size_t entries = layout.colormap.size() / 3;
    std::vector<std::uint16_t> map = layout.colormap;
    // libtiff takes one pointer per channel and reads 2^bits entries from each, so BITSPERSAMPLE
    // has to be set before this. With 768 values the channels start at 0, 256 and 512.
    TIFFSetField(tiff, TIFFTAG_COLORMAP, map.data(), map.data() + entries, map.data() + 2 * entries);
  }
  if (layout.bits == 1) {
    // Bilevel rows, eight pixels a byte, most significant bit first.
    const int side = layout.tiled ? layout.tile_side : width;
    const int rows_per_block = layout.tiled ? (layout.tile_length > 0 ? layout.tile_length : side) : 3;
    if (layout.tiled) {
      TIFFSetField(tiff, TIFFTAG_TILEWIDTH, side);
      TIFFSetField(tiff, TIFFTAG_TILELENGTH, rows_per_block);
    } else {
      TIFFSetField(tiff, TIFFTAG_ROWSPERSTRIP, rows_per_block);
    }
    // Rows are padded to whole bytes: 11 pixels take 2.
    const std::size_t row_bytes = (static_cast<std::size_t>(side) + 7) / 8;
    Bytes block(row_bytes * rows_per_block);
    for (int ty = 0; ty < height; ty += rows_per_block) {
      for (int tx = 0; tx < width; tx += side) {
        // The block is reused and the loop below only sets bits, so old bits would otherwise show
        // up in the next block and in the padding.
        std::fill(block.begin(), block.end(), 0);
        for (int r = 0; r < rows_per_block && ty + r < height; ++r) {
          for (int c = 0; c < side && tx + c < width; ++c) {
            if (pixels[static_cast<std::size_t>(ty + r) * width + tx + c]) {
              // Pixel 10 of a row is bit 0x20 of byte 1.
              block[r * row_bytes + c / 8] |= static_cast<std::uint8_t>(0x80 >> (c % 8));
            }
          }
        }
        if (layout.tiled) {
          TIFFWriteTile(tiff, block.data(), tx, ty, 0, 0);
        } else {
          // The last strip may be shorter: a height of 4 gives strips of 3 rows and 1 row, and
          // only the existing rows are written.
          const int rows = std::min(rows_per_block, height - ty);
          TIFFWriteEncodedStrip(tiff, TIFFComputeStrip(tiff, ty, 0), block.data(),
                                static_cast<tmsize_t>(row_bytes * rows));
        }
      }
    }
    // Closing writes the directory, so the file is complete only after this and is read back
    // afterwards.
    TIFFClose(tiff);
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  const int bytes_per_sample = layout.bits / 8;
  const int samples = layout.samples;
  // Separate planes hold one sample per pixel each and are written one after another; otherwise a
  // single pass carries all samples together.
  const int planes = layout.separate ? samples : 1;
  const int per_pixel = layout.separate ? 1 : samples;  // samples per pixel in one plane
  // Buffers handed to libtiff hold samples in host (little-endian) order.
  const auto sample_at = [&](int x, int y, int s, int byte) {
    // Turns the big-endian input round: byte 0 of a host-order sample is byte 1 in `pixels`.
    const int stored = bytes_per_sample == 2 ? 1 - byte : byte;
    return pixels[((static_cast<std::size_t>(y) * width + x) * samples + s) * bytes_per_sample + stored];
  };
  if (layout.tiled) {
    const int side = layout.tile_side;
    const int tile_rows = layout.tile_length > 0 ? layout.tile_length : side;
    TIFFSetField(tiff, TIFFTAG_TILEWIDTH, side);
    TIFFSetField(tiff, TIFFTAG_TILELENGTH, tile_rows);
    // Holds a tile of one plane: 16 x 32 at 8 bits is 512 bytes when the planes are separate, and
    // 2048 for four interleaved samples.
    Bytes tile(static_cast<std::size_t>(side) * tile_rows * per_pixel * bytes_per_sample);
    for (int plane = 0; plane < planes; ++plane) {
      for (int ty = 0; ty < height; ty += tile_rows) {
        for (int tx = 0; tx < width; tx += side) {
          // Edge tiles are only partly filled below, so the rest must not keep samples of the tile
          // before.
          std::fill(tile.begin(), tile.end(), 0);
          for (int r = 0; r < tile_rows && ty + r < height; ++r) {
            for (int c = 0; c < side && tx + c < width; ++c) {
              for (int s = 0; s < per_pixel; ++s) {
                for (int b = 0; b < bytes_per_sample; ++b) {
                  tile[((static_cast<std::size_t>(r) * side + c) * per_pixel + s) * bytes_per_sample + b] =
                      sample_at(tx + c, ty + r, layout.separate ? plane : s, b);
                }
              }
            }
          }
          // libtiff finds the tile from the pixel position and the plane, so tx and ty are pixels
          // and not tile numbers.
          TIFFWriteTile(tiff, tile.data(), tx, ty, 0, static_cast<std::uint16_t>(plane));
        }
      }
    }
  } else {
    // Three rows per strip give even small pictures several strips: 5 rows make strips of 3 and 2.
    TIFFSetField(tiff, TIFFTAG_ROWSPERSTRIP, 3);
    Bytes row(static_cast<std::size_t>(width) * per_pixel * bytes_per_sample);
    for (int plane = 0; plane < planes; ++plane) {
      for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
          for (int s = 0; s < per_pixel; ++s) {
            for (int b = 0; b < bytes_per_sample; ++b) {
              row[(static_cast<std::size_t>(x) * per_pixel + s) * bytes_per_sample + b] =
                  sample_at(x, y, layout.separate ? plane : s, b);
            }
          }
        }
        TIFFWriteScanline(tiff, row.data(), y, static_cast<std::uint16_t>(plane));
      }
    }
  }
  TIFFClose(tiff);
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

namespace {
// libpng delivers the file in pieces and in order; the io pointer is the vector given to
// png_set_write_fn.
void png_append(png_structp png, png_bytep data, png_size_t length) {
  auto* out = static_cast<Bytes*>(png_get_io_ptr(png));
  out->insert(out->end(), data, data + length);
}
// Has to exist although there is nothing to flush: for a null pointer libpng falls back to its own
// flush, which treats the io pointer as a FILE.
void png_no_flush(png_structp) {}

int gif_append(GifFileType* gif, const GifByteType* data, int length) {
  auto* out = static_cast<Bytes*>(gif->UserData);
  out->insert(out->end(), data, data + length);
  // giflib takes a returned count other than the requested length as a write error.
  return length;
}

heif_error heif_append(heif_context*, const void* data, size_t size, void* userdata) {
  auto* out = static_cast<Bytes*>(userdata);
  const auto* bytes = static_cast<const std::uint8_t*>(data);
  out->insert(out->end(), bytes, bytes + size);
  return heif_error{heif_error_Ok, heif_suberror_Unspecified, "ok"};
}
}  // namespace

Bytes encode_png(const Bytes& rows, int width, int height, int color_type, int bit_depth,
                 const std::optional<PngPalette>& palette) {
  Bytes out;
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  png_set_write_fn(png, &out, png_append, png_no_flush);
  png_set_IHDR(png, info, width, height, bit_depth, color_type, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
               PNG_FILTER_TYPE_DEFAULT);
  std::vector<png_color> colours;
  if (palette) {
    // An incomplete last triple is ignored: 7 bytes give 2 colours.
    for (std::size_t i = 0; i + 2 < palette->rgb.size(); i += 3) {
      colours.push_back({palette->rgb[i], palette->rgb[i + 1], palette->rgb[i + 2]});
    }
    png_set_PLTE(png, info, colours.data(), static_cast<int>(colours.size()));
    // Both palette chunks must be set before png_write_info, which writes them. There may be fewer
    // alpha values than colours; the remaining colours are opaque.
    if (!palette->alpha.empty()) {
      png_set_tRNS(png, info, palette->alpha.data(), static_cast<int>(palette->alpha.size()), nullptr);
    }
  }
  png_write_info(png, info);
  // The row length comes from the data and not from the bit depth, so rows below 8 bits have to
  // arrive already packed, and the height must not be 0.
  const std::size_t row_bytes = rows.size() / static_cast<std::size_t>(height);
  for (int y = 0; y < height; ++y) png_write_row(png, rows.data() + static_cast<std::size_t>(y) * row_bytes);
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  return out;
}

Bytes encode_gif(int width, int height, const Bytes& palette, const std::vector<GifFrame>& frames) {
  Bytes out;
  int error = 0;
  GifFileType* gif = EGifOpen(&out, gif_append, &error);
  // Selects GIF89a, the version that defines the transparency extension used below.
  EGifSetGifVersion(gif, true);
  ColorMapObject* map = nullptr;
  if (!palette.empty()) {
    std::vector<GifColorType> colours;
    for (std::size_t i = 0; i + 2 < palette.size(); i += 3) colours.push_back({palette[i], palette[i + 1], palette[i + 2]});
    // giflib returns null unless the number of colours is a power of two.
    map = GifMakeMapObject(static_cast<int>(colours.size()), colours.data());
  }
  EGifPutScreenDesc(gif, width, height, 8, 0, map);
  for (const GifFrame& frame : frames) {
    if (frame.transparent >= 0) {
      // Flag byte with the transparency bit, a two-byte delay of 0, then the transparent index.
      const std::uint8_t control[4] = {1, 0, 0, static_cast<std::uint8_t>(frame.transparent)};
      // The extension applies to the image after it, so it is written before the image descriptor.
      EGifPutExtension(gif, GRAPHICS_EXT_FUNC_CODE, 4, control);
    }
    EGifPutImageDesc(gif, 0, 0, width, height, false, nullptr);
    Bytes row(static_cast<std::size_t>(width));
    for (int y = 0; y < height; ++y) {
      // EGifPutLine takes a writable line, so the const frame data is copied first.
      std::memcpy(row.data(), frame.indexes.data() + static_cast<std::size_t>(y) * width, row.size());
      EGifPutLine(gif, row.data(), width);
    }
  }
  EGifCloseFile(gif, &error);
  // giflib made its own copy of the map for the screen, so this one still has to be freed here.
  if (map != nullptr) GifFreeMapObject(map);
  return out;
}

Bytes encode_webp_lossless(const Bytes& rgb, int width, int height) {
  std::uint8_t* out = nullptr;
  const std::size_t size = WebPEncodeLosslessRGB(rgb.data(), width, height, width * 3, &out);
  // A failed encoding leaves a null pointer and size 0, which gives an empty vector.
  Bytes result(out, out + size);
  WebPFree(out);
  return result;
}

std::optional<Bytes> encode_heic(const Bytes& rgb, int width, int height) {
  // Both directions are needed, since a file that cannot be decoded here is of no use to a test.
  if (!heif_have_encoder_for_format(heif_compression_HEVC) || !heif_have_decoder_for_format(heif_compression_HEVC)) {
    return std::nullopt;
  }
  heif_context* context = heif_context_alloc();
  heif_encoder* encoder = nullptr;
  if (heif_context_get_encoder_for_format(context, heif_compression_HEVC, &encoder).code != heif_error_Ok) {
    heif_context_free(context);
    return std::nullopt;
  }
  heif_encoder_set_lossy_quality(encoder, 95);
  heif_image* image = nullptr;
  heif_image_create(width, height, heif_colorspace_RGB, heif_chroma_interleaved_RGB, &image);
  heif_image_add_plane(image, heif_channel_interleaved, width, height, 8);
  int stride = 0;
  std::uint8_t* plane = heif_image_get_plane(image, heif_channel_interleaved, &stride);
  for (int y = 0; y < height; ++y) {
    // Copied row by row because libheif may pad its rows, so the stride can be larger than width *
    // 3.
    std::memcpy(plane + static_cast<std::size_t>(y) * stride, rgb.data() + static_cast<std::size_t>(y) * width * 3,
                static_cast<std::size_t>(width) * 3);
  }
  Bytes out;
  const bool encoded = heif_context_encode_image(context, image, encoder, nullptr, nullptr).code == heif_error_Ok;
  heif_writer writer{1, heif_append};
  // Writing is tried only after a successful encoding, while the releases below run in both cases.
  const bool written = encoded && heif_context_write(context, &writer, &out).code == heif_error_Ok;
  heif_image_release(image);
  heif_encoder_release(encoder);
  heif_context_free(context);
  if (!written) return std::nullopt;
  return out;
}

// The colour may have any number of channels: uniform(2, {1, 2, 3, 4}) gives eight bytes.
Bytes uniform(std::size_t count, std::initializer_list<std::uint8_t> colour) {
  Bytes out;
  out.reserve(count * colour.size());
  for (std::size_t i = 0; i < count; ++i) out.insert(out.end(), colour.begin(), colour.end());
  return out;
}

}  // namespace quorin::testing
