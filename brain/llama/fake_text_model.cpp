/*
 * Stands in for a real model by hashing the ids it holds into logits, so equal ids at equal
 * positions give equal rows. Calls that change the ids check their arguments, pass through the
 * failure hook, then update the ids and the mode and row count that logits() relies on.
 * Truncating, restoring or resetting makes logits unavailable until another forward or image
 * prefill computes them.
 */
#include "brain/llama/fake_text_model.h"

#include "brain/llama/llama_context.h"

#include <stdexcept>

namespace quorin::llama {
namespace {

constexpr std::uint64_t kGamma = 0x9e3779b97f4a7c15ull;

// Zero maps to zero here, so callers add kGamma first.
std::uint64_t mix(std::uint64_t z) {
  z ^= z >> 30;
  z *= 0xbf58476d1ce4e5b9ull;
  z ^= z >> 27;
  z *= 0x94d049bb133111ebull;
  z ^= z >> 31;
  return z;
}

}  // namespace

// The address of identity_ marks this model; snapshots share ownership, so it can't be reused
// while one lives.
FakeTextModel::FakeTextModel(std::int32_t capacity)
    : capacity_(capacity), identity_(std::make_shared<const std::int32_t>(capacity)) {
  if (capacity < 1 || capacity > kVocabulary) throw std::invalid_argument("Invalid Gemma cache capacity");
  tokens_.reserve(static_cast<std::size_t>(capacity));
  logits_.assign(static_cast<std::size_t>(8) * kVocabulary, 0.0f);
}

// Rows already computed keep their old values.
void FakeTextModel::set_logit_bias(std::vector<float> bias) {
  if (!bias.empty() && bias.size() != static_cast<std::size_t>(kVocabulary)) {
    throw std::invalid_argument("Invalid fake logit bias");
  }
  bias_ = std::move(bias);
}

void FakeTextModel::fail_point(std::string_view operation) {
  if (!failure_hook_) return;
  try {
    failure_hook_(operation);
  } catch (...) {
    tokens_.clear();
    mode_ = rows_ = 0;
    throw;
  }
}

void FakeTextModel::compute_row(std::int32_t row) {
  const std::size_t held = tokens_.size();
  std::uint64_t h = mix(held + kGamma);
  // With 10 ids held this hashes indexes 2 to 9. The seed includes the length, so the same eight
  // ids at another position give another row.
  for (std::size_t i = held - std::min<std::size_t>(held, 8); i < held; ++i) h = mix((h ^ tokens_[i]) + kGamma);
  const std::uint64_t base = h + kGamma;
  float* out = logits_.data() + static_cast<std::size_t>(row) * kVocabulary;
  for (std::uint32_t v = 0; v < static_cast<std::uint32_t>(kVocabulary); ++v) {
    std::uint64_t z = base + v;
    // The last shift of mix() is left out: it can't alter the top 24 bits, the only ones used
    // below.
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
    // Scales 24 bits to a logit from -30 to just under 20.
    out[v] = static_cast<float>(static_cast<double>(z >> 40) * 0x1p-24) * 50.0f - 30.0f;
  }
  if (!bias_.empty()) {
    for (std::size_t v = 0; v < bias_.size(); ++v) out[v] += bias_[v];
  }
}

void FakeTextModel::forward(const std::uint32_t* ids, std::int32_t count, std::int32_t mode) {
  check_forward(ids, count, mode, position(), capacity_);
  fail_point("forward");
  mode_ = 0;
  for (std::int32_t i = 0; i < count; ++i) {
    tokens_.push_back(ids[i]);
    // Runs right after its id is pushed, so row i sees nothing later than ids[i].
    if (mode == 2) compute_row(i);
    if (mode == 1 && i + 1 == count) compute_row(0);
  }
  mode_ = mode;
  rows_ = mode == 2 ? count : mode == 1 ? 1 : 0;
}

const float* FakeTextModel::logits(std::int32_t row) {
  if (mode_ == 0 || row < -1 || row >= rows_) throw std::logic_error("Gemma logits unavailable");
  // -1 picks the last row: index 2 when three were computed.
  const std::int32_t index = row == -1 ? rows_ - 1 : row;
  return logits_.data() + static_cast<std::size_t>(index) * kVocabulary;
}

void FakeTextModel::truncate(std::int32_t count) {
  if (count < 0 || count > position()) throw std::invalid_argument("Invalid Gemma truncation");
  fail_point("truncate");
  tokens_.resize(static_cast<std::size_t>(count));
  mode_ = rows_ = 0;
}

SnapshotHandle FakeTextModel::snapshot() {
  fail_point("snapshot");
  return std::make_shared<Entry>(tokens_, identity_);
}

void FakeTextModel::restore(const SnapshotHandle& entry) {
  if (!entry) throw std::invalid_argument("Empty Gemma snapshot");
  const auto* mine = dynamic_cast<const Entry*>(entry.get());
  // Compares pointers, not capacities, so an equally sized model's snapshot is refused.
  if (!mine || mine->identity != identity_) throw std::invalid_argument("Gemma snapshot belongs to another model");
  fail_point("restore");
  tokens_ = mine->ids;
  mode_ = rows_ = 0;
}

void FakeTextModel::reset() {
  tokens_.clear();
  mode_ = rows_ = 0;
}

void FakeTextModel::prefill_image(const std::uint32_t* ids, std::int32_t count, const ImageEmbeddings& image) {
  check_image_prefill(ids, count, image, kEmbeddingWidth, capacity_, position());
  fail_point("prefill_image");
  // Replaces whatever was held; the embeddings don't influence the logits.
  tokens_.assign(ids, ids + count);
  compute_row(0);
  mode_ = rows_ = 1;
}

TextModel::Memory FakeTextModel::memory() {
  Memory out;
  out.context_bytes = 4ull * static_cast<std::uint64_t>(capacity_);
  return out;
}

}  // namespace quorin::llama
