#include "voice/text/voice_texts.h"

#include <array>
#include <stdexcept>

namespace quorin {

namespace {
struct VoiceTextEntry {
  std::size_t offset;
  std::size_t size;
};

#include "voice_texts_store.inc"

constexpr std::size_t kChunk = 16;  // data bytes per chunk; their keys follow at this distance
constexpr std::size_t kTextCount = sizeof(kVoiceTextEntries) / sizeof(kVoiceTextEntries[0]);
static_assert(kTextCount == 22, "P0..P3, L0..L9, C0..C7");

const std::array<std::string, kTextCount>& texts() {
  static const std::array<std::string, kTextCount> rebuilt = [] {
    std::array<std::string, kTextCount> out;
    for (std::size_t i = 0; i < kTextCount; ++i) {
      out[i] = unscramble_text(kVoiceTextStore + kVoiceTextEntries[i].offset, kVoiceTextEntries[i].size);
    }
    return out;
  }();
  return rebuilt;
}
}  // namespace

std::string unscramble_text(const unsigned char* chunk, std::size_t size) {
  std::string out(size, '\0');
  for (std::size_t i = 0; i < size; ++i) {
    const std::size_t base = (i / kChunk) * 2 * kChunk + i % kChunk;
    out[i] = static_cast<char>(chunk[base] ^ chunk[base + kChunk]);
  }
  return out;
}

std::string_view rewrite_phrase(std::size_t index) {
  if (index > 3) throw std::out_of_range("rewrite phrase index");
  return texts()[index];
}

std::string_view word_list(std::size_t index) {
  if (index > 9) throw std::out_of_range("word list index");
  return texts()[4 + index];
}

std::string_view filter_list(std::size_t index) {
  if (index > 7) throw std::out_of_range("filter list index");
  return texts()[14 + index];
}

}  // namespace quorin
