// Sequence-state snapshots of one llama.cpp context in two tiers: resident
// copies in the context's extra sequences (cheap in-context copies) and host
// copies serialised into buffers. Snapshots are demoted when slots or cache
// cells run out and during idle upkeep, and promoted back on restore. Used by
// its text model on the worker thread; handles may be dropped anywhere, and a
// buffer-pool thread allocates host buffers ahead of need when the device
// offers a host buffer type.
#pragma once

#include "brain/llama/snapshot.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

struct llama_context;
typedef struct ggml_backend_buffer* ggml_backend_buffer_t;
typedef struct ggml_backend_buffer_type* ggml_backend_buffer_type_t;

namespace quorin::llama {

class LlamaContext;

class SnapshotStore {
 public:
  struct Record {
    std::int32_t tokens = 0;
    std::int32_t slot = -1;
    std::uint64_t stamp = 0;
    std::uint64_t id = 0;
    ggml_backend_buffer_t buffer = nullptr;
    std::unique_ptr<std::uint8_t[]> array;
    std::uint8_t* data = nullptr;
    std::uint64_t bytes = 0;
    std::uint64_t storage = 0;
    std::atomic<bool> released{false};
  };

  struct Counters {
    std::uint64_t snapshots = 0;
    std::uint64_t resident_restores = 0;
    std::uint64_t host_restores = 0;
    std::uint64_t demotions = 0;
    std::uint64_t promotions = 0;
    std::uint64_t kv_full_demotions = 0;
    std::uint64_t far_demotions = 0;
    std::uint64_t spare_demotions = 0;
    std::uint64_t compactions = 0;
    std::uint64_t free_restores = 0;
    std::uint64_t queued_copies = 0;
    std::uint64_t demoted_bytes = 0;
    std::uint64_t host_restored_bytes = 0;
    double demote_ms = 0, last_demote_ms = 0;
    double host_restore_ms = 0, last_host_restore_ms = 0;
    double compact_ms = 0, last_compact_ms = 0;
  };

  using Stop = std::function<bool()>;

  // Throws std::invalid_argument "Far snapshot distance must be >= 0".
  SnapshotStore(const LlamaContext& owner, std::int32_t far);
  SnapshotStore(const SnapshotStore&) = delete;
  SnapshotStore& operator=(const SnapshotStore&) = delete;
  ~SnapshotStore();

  // Snapshot of sequence 0, which holds `tokens` tokens.
  SnapshotHandle save(std::int32_t tokens);
  // Puts the snapshot's state into sequence 0; returns its token count.
  std::int32_t restore(const SnapshotHandle& entry);
  // Idle-time work: far and spare demotions, host buffers ahead of need.
  void upkeep(const Stop& stop);
  // Frees every released record.
  void sweep();
  // A decode found no free cell: frees or demotes one snapshot; false when nothing was left to give.
  bool make_room();

  std::uint64_t host_bytes() const;
  std::uint64_t resident_count() const;
  std::uint64_t host_count() const;

  bool release_pending() const { return release_flag_->load(std::memory_order_acquire); }
  void sweep_if_released() {
    if (release_pending()) sweep();
  }
  std::uint64_t current() const { return current_; }
  void clear_current() { current_ = 0; }
  void clear_copy_queued() { copy_queued_ = false; }
  bool copy_queued() const { return copy_queued_; }
  const Counters& counters() const { return counters_; }
  std::size_t free_slot_count() const { return free_slots_.size(); }
  std::size_t spare_count() const { return spares_.size(); }
  bool has_pool() const { return pool_ != nullptr; }
  std::int32_t far() const { return far_; }
  std::int32_t window() const { return window_; }

 private:
  class Pool;
  using RecordPtr = std::shared_ptr<Record>;

  RecordPtr victim() const;
  bool sweep_or_demote(const char* reason);
  void demote(Record& record, const char* reason);
  void copy_out(Record& record, std::int32_t seq);
  void release_storage(Record& record);
  void take_finished();
  void discard_buffer(ggml_backend_buffer_t buffer);
  void compact_sequence0(std::int32_t tokens);
  void stamp(Record& record) { record.stamp = ++uses_; }

  const LlamaContext& owner_;
  llama_context* context_;
  std::int32_t far_;
  std::int32_t window_ = 0;
  bool compact_ = false;
  bool unified_ = true;
  bool copy_queued_ = false;
  std::shared_ptr<std::atomic<bool>> release_flag_;
  std::vector<RecordPtr> records_;
  std::vector<std::int32_t> free_slots_;
  std::vector<ggml_backend_buffer_t> spares_;
  std::uint64_t uses_ = 0;
  std::uint64_t next_id_ = 0;
  std::uint64_t current_ = 0;
  Counters counters_;
  std::uint64_t target_ = 0;
  bool requested_ = false;
  ggml_backend_buffer_type_t host_type_ = nullptr;
  std::unique_ptr<Pool> pool_;
  std::vector<std::uint8_t> scratch_;
};

}  // namespace quorin::llama
