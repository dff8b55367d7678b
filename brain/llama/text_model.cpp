/*
 * Guards the inputs of a model step and of an image prefill before any work starts. Both checks
 * only read their arguments and throw at the first broken rule; the image check also finds where
 * the placeholders stand, so its caller need not scan the ids again.
 */
#include "brain/llama/text_model.h"

#include "brain/llama/llama_context.h"

#include <stdexcept>
#include <utility>

namespace quorin::llama {

void check_forward(const std::uint32_t* ids, std::int32_t count, std::int32_t mode, std::int32_t position,
                   std::int32_t capacity) {
  if (count < 1 || count > kStep || !ids) throw std::invalid_argument("Gemma step requires 1..512 tokens");
  for (std::int32_t i = 0; i < count; ++i) {
    if (ids[i] >= static_cast<std::uint32_t>(kVocabulary)) throw std::invalid_argument("Invalid Gemma token");
  }
  // Subtracting from the limit keeps a large count from overflowing a sum. With capacity 4096 and
  // position 4000, 96 ids fit and 97 throw.
  if (count > kVocabulary - position || count > capacity - position) {
    throw std::invalid_argument("Gemma cache capacity/position exceeded");
  }
  if (mode == 2 && count > 8) throw std::invalid_argument("Gemma verify step requires 1..8 tokens");
}

std::pair<std::int32_t, std::int32_t> check_image_prefill(const std::uint32_t* ids, std::int32_t count,
                                                          const ImageEmbeddings& image, std::int32_t width,
                                                          std::int32_t capacity, std::int32_t position) {
  if (count < 1 || count > kStep || !ids || !image.data || image.width != width || count > capacity ||
      image.tokens < 1 || image.tokens > kStep) {
    throw std::invalid_argument("Invalid image prefill input");
  }
  std::int32_t start = -1, end = -1;
  for (std::int32_t i = 0; i < count; ++i) {
    if (ids[i] >= static_cast<std::uint32_t>(kVocabulary)) throw std::invalid_argument("Invalid image prompt token");
    if (ids[i] != kImagePlaceholder) continue;
    // `end` is one past the last placeholder seen, so a gap shows as end != i: placeholders at 3,
    // 4 and 6 throw at 6, when `end` is 5.
    if (start < 0) {
      start = i;
    } else if (end != i) {
      throw std::invalid_argument("Multiple image spans unsupported");
    }
    end = i + 1;
  }
  if (start < 0 || end - start != image.tokens) throw std::invalid_argument("Image placeholder count mismatch");
  // Tested last, so malformed input is reported as invalid_argument even when the caches are
  // filled.
  if (position != 0) throw std::logic_error("Image prefill requires empty caches");
  return {start, end};
}

}  // namespace quorin::llama
