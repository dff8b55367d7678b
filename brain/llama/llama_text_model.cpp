/*
 * Runs one conversation in sequence 0 of a borrowed llama.cpp context. Token ids or image
 * embeddings go through one reused batch into decode, and logits are then read in place from the
 * context. position_ is the number of tokens the conversation holds, while mode_ and rows_ say
 * which logits of the last run may be read; truncating, restoring or resetting withdraws them.
 * When a decode throws, the sequence is emptied and the exception passed on, so the caller starts
 * again from position 0.
 */
#include "brain/llama/llama_text_model.h"

#include "brain/llama/llama_context.h"

#include <ggml-backend.h>

#include <charconv>
#include <cstdlib>
#include <cstring>
#include <new>
#include <stdexcept>

namespace quorin::llama {
namespace {

// Only a missing variable gives 512; an empty one is refused. The number must fill the whole text,
// so "512 " throws, while 0 and kVocabulary itself are both accepted.
std::int32_t far_from_environment() {
  const char* text = std::getenv("QUORIN_LLAMA_FAR");
  if (!text) return 512;
  const std::size_t length = std::strlen(text);
  std::int64_t value = -1;
  const auto [ptr, ec] = std::from_chars(text, text + length, value);
  if (length == 0 || ec != std::errc() || ptr != text + length || value < 0 || value > kVocabulary) {
    throw std::invalid_argument("QUORIN_LLAMA_FAR must be a token count");
  }
  return static_cast<std::int32_t>(value);
}

}  // namespace

LlamaTextModel::LlamaTextModel(const LlamaContext& owner, std::int32_t far)
    : owner_(owner), context_(owner.context()), capacity_(owner.capacity()) {
  store_ = std::make_unique<SnapshotStore>(owner, far < 0 ? far_from_environment() : far);
  // With an embedding size of 0 the library allocates the token array and no embedding array. The
  // destructor does not run when a constructor throws, so both throws below free the batch by
  // hand.
  batch_ = llama_batch_init(kStep, 0, 1);
  if (!batch_.token || !batch_.pos || !batch_.seq_id || !batch_.logits) {
    llama_batch_free(batch_);
    throw std::bad_alloc();
  }
  if (capacity_ < 1 || capacity_ > kVocabulary) {
    llama_batch_free(batch_);
    throw std::invalid_argument("Invalid Gemma cache capacity");
  }
  llama_memory_seq_rm(llama_get_memory(context_), 0, -1, -1);
}

LlamaTextModel::~LlamaTextModel() {
  store_.reset();
  llama_memory_seq_rm(llama_get_memory(context_), 0, -1, -1);
  llama_batch_free(batch_);
}

void LlamaTextModel::self_reset() {
  llama_memory_seq_rm(llama_get_memory(context_), 0, -1, -1);
  position_ = rows_ = mode_ = 0;
  lazy_reset_ = false;
  store_->clear_current();
}

void LlamaTextModel::decode(std::int32_t n, const float* embeddings) {
  // Carries out a reset that was put off: the new tokens start again at position 0 and must not
  // meet the old cells.
  if (lazy_reset_) {
    llama_memory_seq_rm(llama_get_memory(context_), 0, -1, -1);
    lazy_reset_ = false;
  }
  store_->clear_current();
  // A shallow copy that shares the arrays. Swapping token for embd on the copy leaves batch_
  // intact for the next text run and for llama_batch_free.
  llama_batch batch = batch_;
  batch.n_tokens = n;
  if (embeddings) {
    batch.token = nullptr;
    batch.embd = const_cast<float*>(embeddings);
  }
  // Result 1 means the cache had no room: the same batch is tried again for as long as the store
  // can free some. A call that gives up counts as one failure, however many tries it took.
  for (;;) {
    const std::int32_t result = owner_.decode(batch);
    store_->clear_copy_queued();
    if (result == 0) return;
    if (result == 1 && store_->make_room()) continue;
    ++failures_;
    if (result == 1) throw std::invalid_argument("Gemma cache capacity/position exceeded");
    throw std::runtime_error("Gemma llama.cpp decode failed (" + std::to_string(result) + ")");
  }
}

void LlamaTextModel::forward(const std::uint32_t* ids, std::int32_t count, std::int32_t mode) {
  check_forward(ids, count, mode, position_, capacity_);
  store_->sweep_if_released();
  for (std::int32_t i = 0; i < count; ++i) {
    batch_.token[i] = static_cast<llama_token>(ids[i]);
    batch_.pos[i] = position_ + i;
    batch_.n_seq_id[i] = 1;
    batch_.seq_id[i][0] = 0;
    // Mode 2 asks for logits at each token, mode 1 at the last, mode 0 at none. With position_ 10,
    // count 3 and mode 1, positions 10 to 12 are fed and only 12 yields logits.
    batch_.logits[i] = mode == 2 || (mode == 1 && i + 1 == count);
  }
  try {
    decode(count, nullptr);
  } catch (...) {
    self_reset();
    throw;
  }
  ++forwards_;
  tokens_fed_ += static_cast<std::uint64_t>(count);
  mode_ = mode;
  position_ += count;
  rows_ = mode == 2 ? count : mode == 1 ? 1 : 0;
}

const float* LlamaTextModel::logits(std::int32_t row) {
  if (mode_ == 0 || row < -1 || row >= rows_) throw std::logic_error("Gemma logits unavailable");
  llama_synchronize(context_);
  // In mode 1 the rows -1 and 0 both mean the single output, which the library addresses as -1.
  // The pointer returned is into the context's own buffer, so read it before the next decode.
  const std::int32_t index = mode_ == 2 ? row : -1;
  const float* values = llama_get_sampled_logits_ith(context_, index);
  if (!values) values = llama_get_logits_ith(context_, index);
  if (!values) throw std::runtime_error("Gemma logits unavailable");
  return values;
}

void LlamaTextModel::truncate(std::int32_t count) {
  if (count < 0 || count > position_) throw std::invalid_argument("Invalid Gemma truncation");
  // Also the way out while a lazy reset is pending: position_ is 0 then, and the old cells stay
  // until the next decode.
  if (count == position_) return;
  mode_ = rows_ = 0;
  llama_memory_t memory = llama_get_memory(context_);
  if (count > 0) {
    // The library may refuse to remove part of a sequence, whereas removing a whole one does not
    // fail.
    if (!llama_memory_seq_rm(memory, 0, count, -1)) {
      self_reset();
      throw std::runtime_error("Gemma truncation failed");
    }
  } else {
    llama_memory_seq_rm(memory, 0, -1, -1);
  }
  position_ = count;
  store_->clear_current();
}

SnapshotHandle LlamaTextModel::snapshot() {
  try {
    return store_->save(position_);
  } catch (...) {
    self_reset();
    throw;
  }
}

void LlamaTextModel::restore(const SnapshotHandle& entry) {
  if (!entry) throw std::invalid_argument("Empty Gemma snapshot");
  mode_ = rows_ = 0;
  try {
    position_ = store_->restore(entry);
    // Without this, the next decode would wipe the sequence just restored. An invalid_argument
    // from the store skips the self-reset and leaves position_ and a pending reset as they were.
    lazy_reset_ = false;
  } catch (const std::invalid_argument&) {
    throw;
  } catch (...) {
    self_reset();
    throw;
  }
}

void LlamaTextModel::reset() {
  store_->sweep_if_released();
  if (!lazy_reset_) {
    // Cells that match a current store entry are kept when the cache is not unified; the next
    // decode removes them, unless a restore comes first and cancels that.
    if (owner_.kv_unified() || position_ == 0 || store_->current() == 0) {
      llama_memory_seq_rm(llama_get_memory(context_), 0, -1, -1);
      store_->clear_current();
    } else {
      lazy_reset_ = true;
    }
  }
  position_ = rows_ = mode_ = 0;
}

void LlamaTextModel::prefill_image(const std::uint32_t* ids, std::int32_t count, const ImageEmbeddings& image) {
  const auto [start, end] = check_image_prefill(ids, count, image, owner_.embedding_width(), capacity_, position_);
  store_->sweep_if_released();
  const auto fill = [&](std::int32_t from, std::int32_t to, bool with_ids) {
    for (std::int32_t i = from; i < to; ++i) {
      // Batch slots restart at 0 for each part while positions run on. With start 4, end 260 and
      // count 270, the parts hold 4, 256 and 10 entries, and only position 269 asks for logits.
      const std::int32_t k = i - from;
      if (with_ids) batch_.token[k] = static_cast<llama_token>(ids[i]);
      batch_.pos[k] = i;
      batch_.n_seq_id[k] = 1;
      batch_.seq_id[k][0] = 0;
      batch_.logits[k] = i + 1 == count;
    }
  };
  try {
    if (start > 0) {
      fill(0, start, true);
      decode(start, nullptr);
    }
    fill(start, end, false);
    // Image entries attend to one another in both directions, so they go in a single decode. The
    // mask must be causal again on failure too, or later text would be decoded without it.
    llama_set_causal_attn(context_, false);
    try {
      decode(end - start, image.data);
    } catch (...) {
      llama_set_causal_attn(context_, true);
      throw;
    }
    llama_set_causal_attn(context_, true);
    if (end < count) {
      fill(end, count, true);
      decode(count - end, nullptr);
    }
  } catch (...) {
    self_reset();
    throw;
  }
  ++forwards_;
  tokens_fed_ += static_cast<std::uint64_t>(count);
  mode_ = 1;
  rows_ = 1;
  position_ = count;
}

void LlamaTextModel::idle(const Stop& stop) { store_->upkeep(stop); }

TextModel::Memory LlamaTextModel::memory() {
  Memory out;
  ggml_backend_dev_t device = owner_.device() ? owner_.device() : ggml_backend_dev_by_type(GGML_BACKEND_DEVICE_TYPE_CPU);
  if (device) {
    size_t free = 0, total = 0;
    ggml_backend_dev_memory(device, &free, &total);
    out.device_total = total;
    out.device_free = free;
  }
  const LlamaContext::MemoryBreakdown breakdown = owner_.memory_breakdown();
  out.model_bytes = breakdown.model + breakdown.host;
  out.context_bytes = breakdown.context;
  out.compute_bytes = breakdown.compute;
  out.snapshot_bytes = store_->host_bytes();
  out.resident_snapshots = store_->resident_count();
  out.host_snapshots = store_->host_count();
  return out;
}

}  // namespace quorin::llama
