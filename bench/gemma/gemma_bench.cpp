// Speed of the model-free Gemma parts: tokenizer encode throughput on 1 MiB of
// English text, decoding a 4000 x 3000 JPEG, and cutting that picture into patches;
// decoding a tiled RGB TIFF next to libtiff's own RGBA reader on the same bytes
// (the route such files took before), and a subsampled CMYK JPEG.
#include "brain/gemma/gemma_tokenizer.h"
#include "brain/gemma/image_patches.h"
#include "brain/gemma/rgb_image.h"

#include "tests/brain/gemma/picture_fixtures.h"
#include "tests/brain/gemma/tokenizer_fixture.h"

#include <benchmark/benchmark.h>
#include <tiffio.h>

#include <cstring>

#include <map>
#include <set>
#include <random>
#include <string>

namespace {

// Plain English prose from a fixed word list and seed.
std::string english_text(std::size_t bytes) {
  static const char* const kWords[] = {
      "the", "of", "and", "to", "in", "a", "is", "that", "for", "it", "as", "was", "with", "be", "by", "on",
      "not", "he", "this", "are", "or", "his", "from", "at", "which", "but", "have", "an", "had", "they", "you",
      "were", "their", "one", "all", "we", "can", "her", "has", "there", "been", "if", "more", "when", "will",
      "would", "who", "so", "no", "little", "creature", "jar", "window", "morning", "quietly", "listened",
      "remembered", "together", "garden", "evening", "through", "because", "something", "another", "people",
      "question", "answered", "wondered", "thought", "believe", "light", "water", "between", "always", "never",
      "before", "after", "around", "friendly", "curious", "playing", "walked", "looked", "bright", "yesterday"};
  // The fixed seed repeats the same text on every run with one standard library. The
  // distributions' algorithms are left to the implementation, so another library may give other
  // text and slightly different figures.
  std::mt19937 random(12345);
  std::uniform_int_distribution<std::size_t> word(0, std::size(kWords) - 1);
  std::uniform_int_distribution<int> sentence(6, 18);
  std::string text;
  while (text.size() < bytes) {
    const int count = sentence(random);
    for (int i = 0; i < count; ++i) {
      std::string w = kWords[word(random)];
      // The subtraction works only for a lower-case ASCII first letter, so each word in the list
      // must start with one. The string is a copy, so the list itself stays unchanged.
      if (i == 0) w[0] = static_cast<char>(w[0] - 'a' + 'A');
      text += w;
      // The full stop wins over the comma: in a sentence of 7 words the last has i = 6 and gets ".
      // ", while one of 18 words has commas after the 7th and 14th.
      text += i + 1 == count ? ". " : (i % 7 == 6 ? ", " : " ");
    }
  }
  // Whole sentences are appended, so the text can run past the wanted size. The cut gives exactly
  // that many bytes, perhaps in mid-word, but never inside a character, as the text is all ASCII.
  text.resize(bytes);
  return text;
}

// A tokenizer learned from the text itself: characters plus the 4000 most
// frequent merges, so encoding does real merge work.
quorin::testing::TokenizerSpec learned_spec(const std::string& sample) {
  quorin::testing::TokenizerSpec spec;
  // Whatever the spec holds by default is removed, so that the pieces and merges learned below
  // stand alone.
  spec.pieces.clear();
  spec.merges.clear();
  // The mark is three bytes long, which is why the split below compares and steps by 3 where it
  // finds one.
  const std::string mark = "\xE2\x96\x81";
  std::map<std::string, int> words;
  std::string current;
  for (const char c : sample) {
    if (c == ' ') {
      // A word is counted only when a space ends it, so a last word cut short by the sample's end
      // is left out. Punctuation stays attached: "garden" and "garden," are different words. The
      // sample's first word has no mark in front.
      if (!current.empty()) ++words[current];
      current = mark;
    } else {
      current += c;
    }
  }
  std::vector<std::pair<std::vector<std::string>, int>> split;
  std::set<std::string> pieces;
  for (const auto& [word, count] : words) {
    std::vector<std::string> symbols;
    for (std::size_t i = 0; i < word.size();) {
      // A mark is kept whole as one symbol and everything else is split by bytes, so the mark
      // followed by "jar." gives five symbols. Single bytes are whole characters only because the
      // sample is ASCII.
      const std::size_t n = word.compare(i, 3, mark) == 0 ? 3 : 1;
      symbols.push_back(word.substr(i, n));
      pieces.insert(symbols.back());
      i += n;
    }
    split.emplace_back(std::move(symbols), count);
  }
  spec.pieces.assign(pieces.begin(), pieces.end());
  for (int merge = 0; merge < 4000; ++merge) {
    // Pairs are counted again from nothing for each merge, since the previous merge changed the
    // symbols. Each distinct word is scanned once and adds its number of occurrences, which is far
    // cheaper than scanning the text.
    std::map<std::pair<std::string, std::string>, long> pairs;
    for (const auto& [symbols, count] : split) {
      for (std::size_t i = 0; i + 1 < symbols.size(); ++i) pairs[{symbols[i], symbols[i + 1]}] += count;
    }
    // Once every word has become a single symbol no pairs are left, so there can be fewer than
    // 4000 merges.
    if (pairs.empty()) break;
    auto best = pairs.begin();
    for (auto it = pairs.begin(); it != pairs.end(); ++it) {
      // The strict comparison keeps the earlier pair on a tie. The map is sorted, so the choice is
      // the same on every run.
      if (it->second > best->second) best = it;
    }
    const auto [left, right] = best->first;
    // Merges are stored in the order they are learned, which in byte-pair encoding is their
    // priority.
    spec.merges.emplace_back(left, right);
    for (auto& [symbols, count] : split) {
      std::vector<std::string> merged;
      for (std::size_t i = 0; i < symbols.size(); ++i) {
        // The scan runs left to right without overlap, because the extra step skips the right half
        // of a joined pair. With the pair (a, a), the symbols a a a become aa a.
        if (i + 1 < symbols.size() && symbols[i] == left && symbols[i + 1] == right) {
          merged.push_back(left + right);
          ++i;
        } else {
          merged.push_back(symbols[i]);
        }
      }
      symbols = std::move(merged);
    }
  }
  return spec;
}

// The tokenizer learns from the first 200,000 bytes but encodes the whole text. Learning, writing
// the JSON and loading it come before the loop, so they add to the run's length but not to the
// measured time.
void TokenizerEncodeEnglish(benchmark::State& state) {
  const std::string text = english_text(quorin::GemmaTokenizer::kMaxInputBytes);
  quorin::testing::TempFolder folder;
  quorin::testing::write_json(folder.path() / "tokenizer.json",
                              quorin::testing::tokenizer_json(learned_spec(text.substr(0, 200000))));
  const quorin::GemmaTokenizer tokenizer(folder.path() / "tokenizer.json");
  std::size_t ids = 0;
  for (auto _ : state) {
    const auto encoded = tokenizer.encode(text);
    ids = encoded.size();
    benchmark::DoNotOptimize(encoded.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(text.size()));
  state.counters["ids"] = static_cast<double>(ids);
}
BENCHMARK(TokenizerEncodeEnglish)->Unit(benchmark::kMillisecond);

const quorin::testing::Bytes& photo_jpeg() {
  // The static is filled on the first call and then shared by the decoding and patch benchmarks.
  // Both call this function before their loops, so drawing and encoding the picture are never
  // timed.
  static const quorin::testing::Bytes jpeg = [] {
    const int w = 4000, h = 3000;
    quorin::testing::Bytes rgb(static_cast<std::size_t>(w) * h * 3);
    std::mt19937 random(4);
    for (int y = 0; y < h; ++y) {
      for (int x = 0; x < w; ++x) {
        std::uint8_t* p = rgb.data() + (static_cast<std::size_t>(y) * w + x) * 3;
        const unsigned noise = random() & 3;
        // The mask makes bright values wrap: at x = 3999 the ramp gives 254, and noise of 3 makes
        // 257, stored as 1. Red and green share one noise value per pixel, while blue is a pattern
        // without noise.
        p[0] = static_cast<std::uint8_t>((x * 255 / w + noise) & 255);
        p[1] = static_cast<std::uint8_t>((y * 255 / h + noise) & 255);
        p[2] = static_cast<std::uint8_t>(((x ^ y) & 255));
      }
    }
    return quorin::testing::encode_jpeg(rgb, w, h, false, true);
  }();
  return jpeg;
}

void DecodeJpeg4000x3000(benchmark::State& state) {
  const quorin::testing::Bytes& jpeg = photo_jpeg();
  for (auto _ : state) {
    const quorin::RgbImage image = quorin::decode_image(jpeg.data(), jpeg.size());
    benchmark::DoNotOptimize(image.pixels.data());
  }
  state.counters["jpeg_bytes"] = static_cast<double>(jpeg.size());
}
BENCHMARK(DecodeJpeg4000x3000)->Unit(benchmark::kMillisecond);

void PatchifyPhoto4000x3000(benchmark::State& state) {
  const quorin::testing::Bytes& jpeg = photo_jpeg();
  // The picture is decoded once here, so the loop times only the cutting into patches.
  const quorin::RgbImage image = quorin::decode_image(jpeg.data(), jpeg.size());
  for (auto _ : state) {
    const quorin::ImagePatches patches =
        quorin::patchify_image(image.pixels.data(), image.pixels.size(), image.width, image.height);
    benchmark::DoNotOptimize(patches.pixels.data());
  }
}
BENCHMARK(PatchifyPhoto4000x3000)->Unit(benchmark::kMillisecond);

const quorin::testing::Bytes& tiled_rgb_tiff() {
  static const quorin::testing::Bytes tiff = [] {
    const int w = 1600, h = 1200;  // 5.8 MB uncompressed, under the input limit
    quorin::testing::Bytes rgb(static_cast<std::size_t>(w) * h * 3);
    std::mt19937 random(9);
    // Random bytes leave a compressor almost nothing to gain.
    for (std::uint8_t& v : rgb) v = static_cast<std::uint8_t>(random());
    quorin::testing::TiffLayout layout;
    layout.photometric = 2;
    layout.samples = 3;
    layout.tiled = true;
    // Neither side is a multiple of 256, so the picture takes 7 by 5 tiles, and those at the right
    // and bottom edges reach past it.
    layout.tile_side = 256;
    return quorin::testing::encode_tiff(rgb, w, h, layout);
  }();
  return tiff;
}

void DecodeTiledRgbTiff1600x1200(benchmark::State& state) {
  const quorin::testing::Bytes& tiff = tiled_rgb_tiff();
  for (auto _ : state) {
    const quorin::RgbImage image = quorin::decode_image(tiff.data(), tiff.size());
    benchmark::DoNotOptimize(image.pixels.data());
  }
}
BENCHMARK(DecodeTiledRgbTiff1600x1200)->Unit(benchmark::kMillisecond);

// The bare libtiff RGBA reader over the same bytes, from a file in memory.
struct MemoryFile {
  // The bytes are borrowed and must outlive the open TIFF.
  const quorin::testing::Bytes* bytes;
  toff_t position = 0;
};
tmsize_t memory_read(thandle_t h, void* buffer, tmsize_t count) {
  auto* file = static_cast<MemoryFile*>(h);
  const toff_t left = file->bytes->size() - file->position;
  // A read near the end is cut short: with 40 bytes left, a request for 100 copies 40 and returns
  // 40.
  const toff_t n = std::min<toff_t>(static_cast<toff_t>(count), left);
  std::memcpy(buffer, file->bytes->data() + file->position, n);
  file->position += n;
  return static_cast<tmsize_t>(n);
}
// Writing always reports failure, as the file is opened for reading only.
tmsize_t memory_write(thandle_t, void*, tmsize_t) { return -1; }
toff_t memory_seek(thandle_t h, toff_t offset, int whence) {
  auto* file = static_cast<MemoryFile*>(h);
  // Any whence other than SEEK_SET and SEEK_CUR counts from the end. toff_t is unsigned, so a
  // backward offset arrives as a huge value and the sum wraps round to the right position.
  file->position = whence == SEEK_SET ? offset : whence == SEEK_CUR ? file->position + offset : file->bytes->size() + offset;
  return file->position;
}
int memory_close(thandle_t) { return 0; }
toff_t memory_size(thandle_t h) { return static_cast<MemoryFile*>(h)->bytes->size(); }
// Returning 1 tells libtiff that the file is mapped, so it can take data straight from the buffer
// instead of copying through memory_read. The const is cast away only because the callback's
// signature needs a plain pointer.
int memory_map(thandle_t h, void** base, toff_t* size) {
  auto* file = static_cast<MemoryFile*>(h);
  *base = const_cast<std::uint8_t*>(file->bytes->data());
  *size = file->bytes->size();
  return 1;
}
void memory_unmap(thandle_t, void*, toff_t) {}

void LibtiffRgbaReaderTiledRgbTiff1600x1200(benchmark::State& state) {
  const quorin::testing::Bytes& tiff = tiled_rgb_tiff();
  // One 32-bit value per pixel. The size must match both the picture made by tiled_rgb_tiff and
  // the width and height passed to the reader below. The raster is reused, whereas decode_image
  // returns a new image on each pass.
  std::vector<std::uint32_t> raster(1600u * 1200u);
  for (auto _ : state) {
    // A new MemoryFile per pass starts at position 0, and it must live until TIFFClose. Opening
    // and closing are part of the timed work.
    MemoryFile file{&tiff};
    TIFF* t = TIFFClientOpen("image", "r", &file, memory_read, memory_write, memory_seek, memory_close, memory_size,
                             memory_map, memory_unmap);
    // The orientation is given because libtiff's plain RGBA call puts the origin at the bottom
    // left.
    TIFFReadRGBAImageOriented(t, 1600, 1200, raster.data(), ORIENTATION_TOPLEFT, 0);
    TIFFClose(t);
    benchmark::DoNotOptimize(raster.data());
  }
}
BENCHMARK(LibtiffRgbaReaderTiledRgbTiff1600x1200)->Unit(benchmark::kMillisecond);

void DecodeCmykJpeg420_2000x1500(benchmark::State& state) {
  // The library may call this function several times while it settles the number of iterations;
  // the static keeps the picture from being encoded again each time.
  static const quorin::testing::Bytes jpeg = [] {
    const int w = 2000, h = 1500;
    quorin::testing::Bytes cmyk(static_cast<std::size_t>(w) * h * 4);
    // With four bytes per pixel, i / 4 is the pixel and i % 4 the channel. For i = 8005 the pixel
    // is 2001, so x = 1, y = 1 and channel 1, giving 1 ^ 1 ^ 64 = 64. The cast keeps the low eight
    // bits.
    for (std::size_t i = 0; i < cmyk.size(); ++i) cmyk[i] = static_cast<std::uint8_t>((i / 4 % w) ^ (i / 4 / w) ^ (i % 4 * 64));
    return quorin::testing::encode_cmyk_jpeg(cmyk, w, h, 2, 2, true);
  }();
  for (auto _ : state) {
    const quorin::RgbImage image = quorin::decode_image(jpeg.data(), jpeg.size());
    benchmark::DoNotOptimize(image.pixels.data());
  }
}
BENCHMARK(DecodeCmykJpeg420_2000x1500)->Unit(benchmark::kMillisecond);

}  // namespace
