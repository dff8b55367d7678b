// A deterministic text model without weights: it remembers the ids it was fed
// and computes pseudo-random logits from the last eight of them. The runtime
// builds it for a "fake:" model path so the whole engine runs without a model;
// tests reach its failure hook and logit bias through the runtime's
// configuration callback.
#pragma once

#include "brain/llama/text_model.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>
#include <vector>

namespace quorin::llama {

class FakeTextModel final : public TextModel {
 public:
  static constexpr std::int32_t kEmbeddingWidth = 3840;

  class Entry final : public Snapshot::Entry {
   public:
    Entry(std::vector<std::uint32_t> ids, std::shared_ptr<const std::int32_t> identity)
        : ids(std::move(ids)), identity(std::move(identity)) {}
    std::int32_t tokens() const override { return static_cast<std::int32_t>(ids.size()); }
    std::uint64_t bytes() const override { return 4 * ids.size(); }
    std::vector<std::uint32_t> ids;
    std::shared_ptr<const std::int32_t> identity;
  };

  // Called with the operation's name ("forward", "prefill_image", "snapshot",
  // "restore", "truncate") before it changes anything; when it throws, the model
  // forgets its ids and the exception passes.
  using FailureHook = std::function<void(std::string_view operation)>;

  // Throws std::invalid_argument "Invalid Gemma cache capacity" outside 1..262,144.
  explicit FakeTextModel(std::int32_t capacity);

  std::int32_t position() const override { return static_cast<std::int32_t>(tokens_.size()); }
  std::int32_t capacity() const override { return capacity_; }
  void forward(const std::uint32_t* ids, std::int32_t count, std::int32_t mode) override;
  const float* logits(std::int32_t row) override;
  void truncate(std::int32_t count) override;
  SnapshotHandle snapshot() override;
  void restore(const SnapshotHandle& entry) override;
  void reset() override;
  void prefill_image(const std::uint32_t* ids, std::int32_t count, const ImageEmbeddings& image) override;
  void idle(const Stop&) override {}
  Memory memory() override;

  void set_failure_hook(FailureHook hook) { failure_hook_ = std::move(hook); }
  // Added to every computed row; empty or 262,144 values.
  void set_logit_bias(std::vector<float> bias);
  const std::vector<std::uint32_t>& tokens() const { return tokens_; }

 private:
  void fail_point(std::string_view operation);
  void compute_row(std::int32_t row);

  std::int32_t capacity_;
  std::vector<std::uint32_t> tokens_;
  std::vector<float> logits_;
  std::int32_t mode_ = 0;
  std::int32_t rows_ = 0;
  std::shared_ptr<const std::int32_t> identity_;
  FailureHook failure_hook_;
  std::vector<float> bias_;
};

}  // namespace quorin::llama
