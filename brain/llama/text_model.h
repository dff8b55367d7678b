// The narrow interface through which the llama.cpp back end drives a language
// model: feed tokens at the current position, read logits, cut back, take and
// restore snapshots, reset, feed a prompt with one image, idle upkeep and a
// memory report. Used on the brain worker thread only.
#pragma once

#include "brain/llama/snapshot.h"

#include <cstdint>
#include <functional>

namespace quorin::llama {

inline constexpr std::uint32_t kImagePlaceholder = 258880;

struct ImageEmbeddings {
  const float* data = nullptr;  // tokens x width floats, row after row
  std::int32_t tokens = 0;
  std::int32_t width = 0;
};

class TextModel {
 public:
  struct Memory {
    std::uint64_t device_total = 0;
    std::uint64_t device_free = 0;
    std::uint64_t model_bytes = 0;
    std::uint64_t context_bytes = 0;
    std::uint64_t compute_bytes = 0;
    std::uint64_t snapshot_bytes = 0;
    std::uint64_t resident_snapshots = 0;
    std::uint64_t host_snapshots = 0;
  };
  using Stop = std::function<bool()>;

  virtual ~TextModel() = default;
  virtual std::int32_t position() const = 0;
  virtual std::int32_t capacity() const = 0;
  // Feeds ids at `position`; mode 0 keeps no logits, 1 the last row, 2 one row per id (at most 8).
  virtual void forward(const std::uint32_t* ids, std::int32_t count, std::int32_t mode) = 0;
  // A row of 262,144 logits (-1: the last), valid until the next operation.
  virtual const float* logits(std::int32_t row) = 0;
  virtual void truncate(std::int32_t count) = 0;
  virtual SnapshotHandle snapshot() = 0;
  virtual void restore(const SnapshotHandle& entry) = 0;
  virtual void reset() = 0;
  // Feeds a prompt whose one unbroken run of placeholders takes the image's rows.
  virtual void prefill_image(const std::uint32_t* ids, std::int32_t count, const ImageEmbeddings& image) = 0;
  virtual void idle(const Stop& stop) = 0;
  virtual Memory memory() = 0;
};

// The checks every forward makes before touching anything (std::invalid_argument).
void check_forward(const std::uint32_t* ids, std::int32_t count, std::int32_t mode, std::int32_t position,
                   std::int32_t capacity);
// The checks every image prefill makes; returns the placeholder run [start, end).
std::pair<std::int32_t, std::int32_t> check_image_prefill(const std::uint32_t* ids, std::int32_t count,
                                                          const ImageEmbeddings& image, std::int32_t width,
                                                          std::int32_t capacity, std::int32_t position);

}  // namespace quorin::llama
