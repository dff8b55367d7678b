#include "tests/brain/gemma/picture_fixtures.h"

#include "tests/brain/gemma/tokenizer_fixture.h"

#include <gif_lib.h>
#include <libheif/heif.h>
#include <png.h>
#include <tiffio.h>
#include <turbojpeg.h>
#include <webp/encode.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <stdexcept>

// The HEVC encoder keeps one allocation for the life of the process.
extern "C" __attribute__((visibility("default"))) const char* __lsan_default_suppressions() { return "leak:libx265\n"; }

namespace quorin::testing {

Bytes encode_jpeg(const Bytes& pixels, int width, int height, bool cmyk, bool photo) {
  tjhandle handle = tjInitCompress();
  unsigned char* out = nullptr;
  unsigned long size = 0;
  if (tjCompress2(handle, pixels.data(), width, 0, height, cmyk ? TJPF_CMYK : TJPF_RGB, &out, &size,
                  photo ? TJSAMP_420 : TJSAMP_444, photo ? 90 : 100, 0) != 0) {
    throw std::runtime_error(tjGetErrorStr2(handle));
  }
  Bytes result(out, out + size);
  tjFree(out);
  tjDestroy(handle);
  return result;
}

Bytes with_exif_orientation(const Bytes& jpeg, int orientation, bool big_endian) {
  // TIFF header, IFD 0 with one entry: orientation, SHORT, count 1.
  const auto value = static_cast<std::uint8_t>(orientation);
  const Bytes tiff = big_endian ? Bytes{'M', 'M', 0, 42, 0, 0, 0, 8, 0, 1, 0x01, 0x12, 0, 3, 0, 0, 0, 1,
                                        0, value, 0, 0, 0, 0, 0, 0}
                                : Bytes{'I', 'I', 42, 0, 8, 0, 0, 0, 1, 0, 0x12, 0x01, 3, 0, 1, 0, 0, 0,
                                        value, 0, 0, 0, 0, 0, 0, 0};
  const std::size_t length = 2 + 6 + tiff.size();
  Bytes segment = {0xFF, 0xE1, static_cast<std::uint8_t>(length >> 8), static_cast<std::uint8_t>(length & 0xFF),
                   'E', 'x', 'i', 'f', 0, 0};
  segment.insert(segment.end(), tiff.begin(), tiff.end());
  Bytes result;
  result.reserve(jpeg.size() + segment.size());
  result.push_back(jpeg.at(0));
  result.push_back(jpeg.at(1));
  for (const std::uint8_t byte : segment) result.push_back(byte);
  for (std::size_t i = 2; i < jpeg.size(); ++i) result.push_back(jpeg[i]);
  return result;
}

Bytes encode_tiff(const Bytes& pixels, int width, int height, const TiffLayout& layout) {
  TempFolder folder;
  const std::string path = (folder.path() / "picture.tif").string();
  TIFF* tiff = TIFFOpen(path.c_str(), "w");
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
  const int bytes_per_sample = layout.bits / 8;
  const int samples = layout.samples;
  const int planes = layout.separate ? samples : 1;
  const int per_pixel = layout.separate ? 1 : samples;  // samples per pixel in one plane
  const auto sample_at = [&](int x, int y, int s, int byte) {
    return pixels[((static_cast<std::size_t>(y) * width + x) * samples + s) * bytes_per_sample + byte];
  };
  if (layout.tiled) {
    const int side = layout.tile_side;
    TIFFSetField(tiff, TIFFTAG_TILEWIDTH, side);
    TIFFSetField(tiff, TIFFTAG_TILELENGTH, side);
    Bytes tile(static_cast<std::size_t>(side) * side * per_pixel * bytes_per_sample);
    for (int plane = 0; plane < planes; ++plane) {
      for (int ty = 0; ty < height; ty += side) {
        for (int tx = 0; tx < width; tx += side) {
          std::fill(tile.begin(), tile.end(), 0);
          for (int r = 0; r < side && ty + r < height; ++r) {
            for (int c = 0; c < side && tx + c < width; ++c) {
              for (int s = 0; s < per_pixel; ++s) {
                for (int b = 0; b < bytes_per_sample; ++b) {
                  tile[((static_cast<std::size_t>(r) * side + c) * per_pixel + s) * bytes_per_sample + b] =
                      sample_at(tx + c, ty + r, layout.separate ? plane : s, b);
                }
              }
            }
          }
          TIFFWriteTile(tiff, tile.data(), tx, ty, 0, static_cast<std::uint16_t>(plane));
        }
      }
    }
  } else {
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
void png_append(png_structp png, png_bytep data, png_size_t length) {
  auto* out = static_cast<Bytes*>(png_get_io_ptr(png));
  out->insert(out->end(), data, data + length);
}
void png_no_flush(png_structp) {}

int gif_append(GifFileType* gif, const GifByteType* data, int length) {
  auto* out = static_cast<Bytes*>(gif->UserData);
  out->insert(out->end(), data, data + length);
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
    for (std::size_t i = 0; i + 2 < palette->rgb.size(); i += 3) {
      colours.push_back({palette->rgb[i], palette->rgb[i + 1], palette->rgb[i + 2]});
    }
    png_set_PLTE(png, info, colours.data(), static_cast<int>(colours.size()));
    if (!palette->alpha.empty()) {
      png_set_tRNS(png, info, palette->alpha.data(), static_cast<int>(palette->alpha.size()), nullptr);
    }
  }
  png_write_info(png, info);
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
  EGifSetGifVersion(gif, true);
  ColorMapObject* map = nullptr;
  if (!palette.empty()) {
    std::vector<GifColorType> colours;
    for (std::size_t i = 0; i + 2 < palette.size(); i += 3) colours.push_back({palette[i], palette[i + 1], palette[i + 2]});
    map = GifMakeMapObject(static_cast<int>(colours.size()), colours.data());
  }
  EGifPutScreenDesc(gif, width, height, 8, 0, map);
  for (const GifFrame& frame : frames) {
    if (frame.transparent >= 0) {
      const std::uint8_t control[4] = {1, 0, 0, static_cast<std::uint8_t>(frame.transparent)};
      EGifPutExtension(gif, GRAPHICS_EXT_FUNC_CODE, 4, control);
    }
    EGifPutImageDesc(gif, 0, 0, width, height, false, nullptr);
    Bytes row(static_cast<std::size_t>(width));
    for (int y = 0; y < height; ++y) {
      std::memcpy(row.data(), frame.indexes.data() + static_cast<std::size_t>(y) * width, row.size());
      EGifPutLine(gif, row.data(), width);
    }
  }
  EGifCloseFile(gif, &error);
  if (map != nullptr) GifFreeMapObject(map);
  return out;
}

Bytes encode_webp_lossless(const Bytes& rgb, int width, int height) {
  std::uint8_t* out = nullptr;
  const std::size_t size = WebPEncodeLosslessRGB(rgb.data(), width, height, width * 3, &out);
  Bytes result(out, out + size);
  WebPFree(out);
  return result;
}

std::optional<Bytes> encode_heic(const Bytes& rgb, int width, int height) {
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
    std::memcpy(plane + static_cast<std::size_t>(y) * stride, rgb.data() + static_cast<std::size_t>(y) * width * 3,
                static_cast<std::size_t>(width) * 3);
  }
  Bytes out;
  const bool encoded = heif_context_encode_image(context, image, encoder, nullptr, nullptr).code == heif_error_Ok;
  heif_writer writer{1, heif_append};
  const bool written = encoded && heif_context_write(context, &writer, &out).code == heif_error_Ok;
  heif_image_release(image);
  heif_encoder_release(encoder);
  heif_context_free(context);
  if (!written) return std::nullopt;
  return out;
}

Bytes uniform(std::size_t count, std::initializer_list<std::uint8_t> colour) {
  Bytes out;
  out.reserve(count * colour.size());
  for (std::size_t i = 0; i < count; ++i) out.insert(out.end(), colour.begin(), colour.end());
  return out;
}

}  // namespace quorin::testing
