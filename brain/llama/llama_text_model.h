// The text model on the back end's llama.cpp context: the conversation in
// sequence 0, a reused 512-entry batch, snapshots in the tiered store, and a
// self-reset after every library failure so callers can rely on an empty
// context then.
#pragma once

#include "brain/llama/snapshot_store.h"
#include "brain/llama/text_model.h"

#include <llama.h>

#include <cstdint>
#include <memory>

namespace quorin::llama {

class LlamaContext;

class LlamaTextModel final : public TextModel {
 public:
  // A negative far distance takes QUORIN_LLAMA_FAR (512 when unset).
  LlamaTextModel(const LlamaContext& owner, std::int32_t far);
  LlamaTextModel(const LlamaTextModel&) = delete;
  LlamaTextModel& operator=(const LlamaTextModel&) = delete;
  ~LlamaTextModel() override;

  std::int32_t position() const override { return position_; }
  std::int32_t capacity() const override { return capacity_; }
  void forward(const std::uint32_t* ids, std::int32_t count, std::int32_t mode) override;
  const float* logits(std::int32_t row) override;
  void truncate(std::int32_t count) override;
  SnapshotHandle snapshot() override;
  void restore(const SnapshotHandle& entry) override;
  void reset() override;
  void prefill_image(const std::uint32_t* ids, std::int32_t count, const ImageEmbeddings& image) override;
  void idle(const Stop& stop) override;
  Memory memory() override;

  const LlamaContext& owner() const { return owner_; }
  SnapshotStore& store() { return *store_; }
  const SnapshotStore& store() const { return *store_; }
  bool lazy_reset() const { return lazy_reset_; }
  std::uint64_t forwards() const { return forwards_; }
  std::uint64_t tokens_fed() const { return tokens_fed_; }
  std::uint64_t decode_failures() const { return failures_; }

 private:
  void decode(std::int32_t n, const float* embeddings);
  void self_reset();

  const LlamaContext& owner_;
  llama_context* context_;
  std::int32_t capacity_;
  std::unique_ptr<SnapshotStore> store_;
  llama_batch batch_{};
  std::int32_t position_ = 0;
  std::int32_t rows_ = 0;
  bool lazy_reset_ = false;
  std::int32_t mode_ = 0;
  std::uint64_t forwards_ = 0;
  std::uint64_t tokens_fed_ = 0;
  std::uint64_t failures_ = 0;
};

}  // namespace quorin::llama
