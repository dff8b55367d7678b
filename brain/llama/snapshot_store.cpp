/*
 * Moves the state of sequence 0, the live one, to and from saved records, each held either in a
 * spare sequence of the context or in host memory. save copies into a free slot, or straight to
 * the host when there is none; restore copies back and promotes a host record if a slot is free.
 * When slots or cells run short, sweep clears records whose handles are gone, and failing that the
 * least recently used resident is demoted. A dropped handle only sets atomic flags, so the records
 * and the context are touched by the calling worker alone. The pool thread shares nothing with it
 * but the buffers and request fields under the pool's mutex.
 */
#include "brain/llama/snapshot_store.h"

#include "brain/llama/llama_context.h"

#include <ggml-backend.h>
#include <llama.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <new>
#include <stdexcept>

namespace quorin::llama {
namespace {

using Clock = std::chrono::steady_clock;
// Caps the store's spares and, separately, the pool's finished buffers.
constexpr std::size_t kMaxSpares = 4;
constexpr std::uint64_t kPoolStep = 64ull << 20;
constexpr llama_state_seq_flags kFull = 0;
constexpr llama_state_seq_flags kPartial = LLAMA_STATE_SEQ_FLAGS_PARTIAL_ONLY;
constexpr llama_state_seq_flags kPartialOnDevice = LLAMA_STATE_SEQ_FLAGS_PARTIAL_ONLY | LLAMA_STATE_SEQ_FLAGS_ON_DEVICE;

// Counts in nanoseconds before dividing, so fractions survive: 1,500,000 ns gives 1.5.
double elapsed_ms(Clock::time_point since) {
  return static_cast<double>(std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - since).count()) /
         1000000.0;
}

// The handle side of a record. The store keeps its own reference to the same record, so dropping
// the last handle frees nothing here; it marks the record for the next sweep.
class LlamaEntry final : public Snapshot::Entry {
 public:
  LlamaEntry(std::shared_ptr<SnapshotStore::Record> record, std::shared_ptr<std::atomic<bool>> flag,
             const SnapshotStore* store)
      : record(std::move(record)), flag(std::move(flag)), store(store) {}
  ~LlamaEntry() override {
    // The record is marked before the shared flag. In the other order a sweep could clear the
    // flag, find the record still unmarked, and leave it lying until some other handle was
    // dropped.
    record->released.store(true, std::memory_order_seq_cst);
    flag->store(true, std::memory_order_seq_cst);
  }
  std::int32_t tokens() const override { return record->tokens; }
  // A resident snapshot reports 0 because its state lies inside the context; the figure becomes
  // the serialised size once it is demoted.
  std::uint64_t bytes() const override { return record->slot < 0 ? record->bytes : 0; }

  std::shared_ptr<SnapshotStore::Record> record;
  std::shared_ptr<std::atomic<bool>> flag;
  const SnapshotStore* store;
};

}  // namespace

// Allocates host buffers of the predicted size ahead of need and frees the ones
// the store no longer keeps, so the worker rarely waits for either.
class SnapshotStore::Pool {
 public:
  explicit Pool(ggml_backend_buffer_type_t type) : type(type) {
    done.reserve(8);
    to_free.reserve(8);
    thread = std::thread([this] { run(); });
  }
  // Joining comes before the frees, so the two lists can be read without the lock. A buffer whose
  // allocation was under way at the stop has landed in one of them by then.
  ~Pool() {
    {
      std::lock_guard<std::mutex> lock(mutex);
      stop = true;
    }
    wake.notify_all();
    thread.join();
    for (ggml_backend_buffer_t b : done) ggml_backend_buffer_free(b);
    for (ggml_backend_buffer_t b : to_free) ggml_backend_buffer_free(b);
  }

  void free_later(ggml_backend_buffer_t buffer) {
    {
      std::lock_guard<std::mutex> lock(mutex);
      to_free.push_back(buffer);
    }
    wake.notify_all();
  }

  // Replaces the earlier request instead of adding to it. The count is a level for finished
  // buffers not yet taken: with wanted 3 and one in done, two more are allocated.
  void request(std::uint64_t bytes, std::uint64_t count) {
    {
      std::lock_guard<std::mutex> lock(mutex);
      size = bytes;
      wanted = count;
    }
    wake.notify_all();
  }

  ggml_backend_buffer_type_t type;
  std::mutex mutex;
  std::condition_variable wake;
  std::vector<ggml_backend_buffer_t> done;
  std::vector<ggml_backend_buffer_t> to_free;
  std::uint64_t size = 0;
  std::uint64_t wanted = 0;
  bool stop = false;
  std::thread thread;

 private:
  void run() {
    std::unique_lock<std::mutex> lock(mutex);
    while (!stop) {
      // Frees go before allocations, so memory is given back before more is taken.
      if (!to_free.empty()) {
        ggml_backend_buffer_t b = to_free.back();
        to_free.pop_back();
        // The lock is open during the slow backend calls, here and below, so the worker can queue
        // or collect buffers meanwhile.
        lock.unlock();
        ggml_backend_buffer_free(b);
        lock.lock();
      } else if (done.size() < wanted) {
        // The size is copied under the lock because a new request may change it during the
        // allocation; a buffer of an outdated size is then freed instead of offered.
        const std::uint64_t bytes = size;
        lock.unlock();
        ggml_backend_buffer_t b = ggml_backend_buft_alloc_buffer(type, static_cast<size_t>(bytes));
        lock.lock();
        if (!b) {
          // A failed allocation drops the request. With wanted left as it was, the loop would
          // retry at once and spin.
          wanted = 0;
        } else if (bytes != size || done.size() >= kMaxSpares) {
          to_free.push_back(b);
        } else {
          done.push_back(b);
        }
      } else {
        // Needs no predicate: the loop looks at every condition again after each wake, spurious
        // ones included.
        wake.wait(lock);
      }
    }
  }
};

SnapshotStore::SnapshotStore(const LlamaContext& owner, std::int32_t far)
    : owner_(owner), context_(owner.context()), far_(far), release_flag_(std::make_shared<std::atomic<bool>>(false)) {
  if (far < 0) throw std::invalid_argument("Far snapshot distance must be >= 0");
  char arch[64] = {0};
  const bool deepseek4 = llama_model_meta_val_str(owner.model(), "general.architecture", arch, sizeof arch) > 0 &&
                         std::strcmp(arch, "deepseek4") == 0;
  window_ = deepseek4 ? 0 : llama_model_n_swa(owner.model());
  unified_ = owner.kv_unified();
  const char* compact = std::getenv("QUORIN_LLAMA_COMPACT");
  compact_ = unified_ && owner.resident() >= 1 && compact && std::strcmp(compact, "1") == 0;
  records_.reserve(64);
  free_slots_.reserve(16);
  spares_.reserve(kMaxSpares + 1);
  scratch_.reserve(65536);
  llama_memory_t memory = llama_get_memory(context_);
  // Slots are pushed from high to low, so back() hands out sequence 1 first: with three resident
  // sequences the list is 3, 2, 1. Sequence 0 is never a slot.
  for (std::int32_t seq = owner.resident(); seq >= 1; --seq) {
    llama_memory_seq_rm(memory, seq, -1, -1);
    free_slots_.push_back(seq);
  }
  // Without a device host_type_ stays null, there is no pool, and copy_out falls back to plain
  // arrays.
  if (owner.device()) host_type_ = ggml_backend_dev_host_buffer_type(owner.device());
  if (owner.resident() >= 1 && host_type_) pool_ = std::make_unique<Pool>(host_type_);
}

SnapshotStore::~SnapshotStore() {
  // The pool goes first, which ends its thread before the rest is torn down.
  pool_.reset();
  llama_memory_t memory = llama_get_memory(context_);
  for (const RecordPtr& record : records_) {
    if (record->slot >= 0) llama_memory_seq_rm(memory, record->slot, -1, -1);
    if (record->buffer) ggml_backend_buffer_free(record->buffer);
    // Handles may outlive the store and share these records, so the fields are emptied as well;
    // such a handle then reports 0 bytes instead of pointing at freed storage.
    record->buffer = nullptr;
    record->array.reset();
    record->data = nullptr;
    record->bytes = record->storage = 0;
    record->slot = -1;
  }
  records_.clear();
  for (ggml_backend_buffer_t b : spares_) ggml_backend_buffer_free(b);
}

void SnapshotStore::sweep() {
  // The flag is cleared before the scan. A handle dropped during the scan sets it again, so a
  // record missed now is found by the next sweep.
  release_flag_->store(false, std::memory_order_seq_cst);
  llama_memory_t memory = llama_get_memory(context_);
  std::vector<RecordPtr> kept;
  kept.reserve(records_.capacity());
  for (RecordPtr& record : records_) {
    if (!record->released.load(std::memory_order_acquire)) {
      kept.push_back(std::move(record));
      continue;
    }
    if (record->slot >= 0) {
      llama_memory_seq_rm(memory, record->slot, -1, -1);
      free_slots_.push_back(record->slot);
      record->slot = -1;
    }
    if (record->id == current_) current_ = 0;
    release_storage(*record);
  }
  records_ = std::move(kept);
}

// Picks the resident record with the oldest stamp; save and restore renew stamps. Gives null when
// nothing unreleased is resident.
SnapshotStore::RecordPtr SnapshotStore::victim() const {
  RecordPtr best;
  for (const RecordPtr& record : records_) {
    if (record->slot < 0 || record->released.load(std::memory_order_acquire)) continue;
    if (!best || record->stamp < best->stamp) best = record;
  }
  return best;
}

// True means something was given up and a retry is worthwhile, even if the sweep freed host
// records only. Retry loops end because a later call demotes a resident, and each demotion leaves
// one fewer.
bool SnapshotStore::sweep_or_demote(const char* reason) {
  if (release_pending()) {
    sweep();
    return true;
  }
  const RecordPtr record = victim();
  if (!record) return false;
  demote(*record, reason);
  return true;
}

bool SnapshotStore::make_room() { return sweep_or_demote("kv-full"); }

void SnapshotStore::demote(Record& record, const char* reason) {
  const auto start = Clock::now();
  // The copy is made before the sequence is removed. If it throws, the record still has its slot
  // and its state.
  copy_out(record, record.slot);
  llama_memory_seq_rm(llama_get_memory(context_), record.slot, -1, -1);
  free_slots_.push_back(record.slot);
  record.slot = -1;
  const double ms = elapsed_ms(start);
  ++counters_.demotions;
  counters_.demoted_bytes += record.bytes;
  counters_.demote_ms += ms;
  counters_.last_demote_ms = ms;
  const std::string why = reason;
  if (why == "kv-full") ++counters_.kv_full_demotions;
  if (why == "far") ++counters_.far_demotions;
  if (why == "spare") ++counters_.spare_demotions;
}

// Serialises a sequence into the record's host storage, reusing storage that is large enough. A
// queued stream copy has not reached its target sequence yet, so reading now would save the wrong
// state; hence the refusal.
void SnapshotStore::copy_out(Record& record, std::int32_t seq) {
  if (copy_queued_) throw std::logic_error("Split KV: a stream copy is still queued; decode before saving");
  llama_synchronize(context_);
  const std::size_t n = llama_state_seq_get_size_ext(context_, seq, kFull);
  if (n == 0) throw std::runtime_error("Gemma snapshot size query failed");
  if (record.storage == 0 || record.storage < n) {
    release_storage(record);
    take_finished();
    auto fit = spares_.end();
    for (auto it = spares_.begin(); it != spares_.end(); ++it) {
      const std::size_t size = ggml_backend_buffer_get_size(*it);
      // Best fit: for 100 MiB with spares of 64, 128 and 192 MiB the 128 one is taken, leaving the
      // largest for a longer snapshot.
      if (size >= n && (fit == spares_.end() || size < ggml_backend_buffer_get_size(*fit))) fit = it;
    }
    if (fit != spares_.end()) {
      record.buffer = *fit;
      spares_.erase(fit);
    } else if (host_type_) {
      // No spare was large enough, so the predicted size is dropped and the next upkeep works it
      // out afresh.
      target_ = 0;
      record.buffer = ggml_backend_buft_alloc_buffer(host_type_, n);
      if (!record.buffer) throw std::bad_alloc();
    }
    if (record.buffer) {
      record.data = static_cast<std::uint8_t*>(ggml_backend_buffer_get_base(record.buffer));
      record.storage = ggml_backend_buffer_get_size(record.buffer);
    } else {
      record.array.reset(new std::uint8_t[n]);
      record.data = record.array.get();
      record.storage = n;
    }
  }
  llama_synchronize(context_);
  if (llama_state_seq_get_data_ext(context_, record.data, n, seq, kFull) != n) {
    release_storage(record);
    throw std::runtime_error("Gemma snapshot copy failed");
  }
  record.bytes = n;
}

// Keeps the buffer as a spare while there is room, else discards it. On a record without storage
// it changes nothing, so copy_out can call it before the first copy.
void SnapshotStore::release_storage(Record& record) {
  if (record.buffer) {
    if (spares_.size() < kMaxSpares) {
      spares_.push_back(record.buffer);
    } else {
      discard_buffer(record.buffer);
    }
    record.buffer = nullptr;
  }
  record.array.reset();
  record.data = nullptr;
  record.bytes = 0;
  record.storage = 0;
}

void SnapshotStore::discard_buffer(ggml_backend_buffer_t buffer) {
  if (pool_) {
    pool_->free_later(buffer);
  } else {
    ggml_backend_buffer_free(buffer);
  }
}

void SnapshotStore::take_finished() {
  if (!pool_) return;
  {
    std::lock_guard<std::mutex> lock(pool_->mutex);
    spares_.insert(spares_.end(), pool_->done.begin(), pool_->done.end());
    pool_->done.clear();
    // Cancels what is left of the request; upkeep asks again after counting the spares. The lock
    // must end with this block, since discard_buffer below takes the same mutex.
    pool_->wanted = 0;
  }
  while (spares_.size() > kMaxSpares) {
    auto smallest = spares_.begin();
    for (auto it = spares_.begin(); it != spares_.end(); ++it) {
      // The smallest goes first because the larger ones fit more snapshots.
      if (ggml_backend_buffer_get_size(*it) < ggml_backend_buffer_get_size(*smallest)) smallest = it;
    }
    discard_buffer(*smallest);
    spares_.erase(smallest);
  }
}

// Reads the partial state of sequence 0 and sets it again in place. A result of 0 means it did not
// fit, so one snapshot is given up per retry until it does or none is left.
void SnapshotStore::compact_sequence0(std::int32_t tokens) {
  (void)tokens;
  const auto start = Clock::now();
  llama_synchronize(context_);
  const std::size_t n = llama_state_seq_get_size_ext(context_, 0, kPartialOnDevice);
  if (n == 0) throw std::runtime_error("Gemma sliding-cache size query failed");
  scratch_.resize(n);
  if (llama_state_seq_get_data_ext(context_, scratch_.data(), n, 0, kPartialOnDevice) != n) {
    throw std::runtime_error("Gemma sliding-cache copy failed");
  }
  while (llama_state_seq_set_data_ext(context_, scratch_.data(), n, 0, kPartialOnDevice) == 0) {
    if (!sweep_or_demote("kv-full")) throw std::runtime_error("Gemma sliding-cache compaction failed");
  }
  const double ms = elapsed_ms(start);
  ++counters_.compactions;
  counters_.compact_ms += ms;
  counters_.last_compact_ms = ms;
}

SnapshotHandle SnapshotStore::save(std::int32_t tokens) {
  sweep_if_released();
  auto record = std::make_shared<Record>();
  record->tokens = tokens;
  stamp(*record);
  record->id = ++next_id_;
  // An empty snapshot needs no state: it takes no slot, is not listed in records_, and restoring
  // it just clears sequence 0.
  if (tokens > 0) {
    if (free_slots_.empty() && owner_.resident() >= 1) {
      if (release_pending()) {
        sweep();
      } else if (const RecordPtr old = victim()) {
        demote(*old, "full");
      }
    }
    // Reached with no resident sequences at all, or when the sweep above freed host records only;
    // the state then goes straight to the host.
    if (free_slots_.empty()) {
      copy_out(*record, 0);
    } else {
      // Runs before the copy so that the slot receives the compacted state.
      if (compact_ && window_ < tokens) compact_sequence0(tokens);
      const std::int32_t slot = free_slots_.back();
      free_slots_.pop_back();
      llama_memory_seq_cp(llama_get_memory(context_), 0, slot, -1, -1);
      record->slot = slot;
      if (!unified_) {
        // With split streams the copy is carried out by a later decode; until the mark is cleared
        // copy_out throws and upkeep does no work.
        copy_queued_ = true;
        ++counters_.queued_copies;
      }
    }
    records_.push_back(record);
    // Sequence 0 now equals this snapshot, so restoring it costs nothing until clear_current is
    // called.
    current_ = record->id;
  }
  ++counters_.snapshots;
  return std::make_shared<LlamaEntry>(std::move(record), release_flag_, this);
}

std::int32_t SnapshotStore::restore(const SnapshotHandle& handle) {
  const auto* entry = dynamic_cast<const LlamaEntry*>(handle.get());
  // A null handle fails the cast and is refused here too.
  if (!entry || entry->store != this) throw std::invalid_argument("Gemma snapshot belongs to another model");
  sweep_if_released();
  Record& record = *entry->record;
  if (record.tokens > 0 && record.id == current_) {
    stamp(record);
    ++counters_.free_restores;
    return record.tokens;
  }
  llama_memory_t memory = llama_get_memory(context_);
  llama_memory_seq_rm(memory, 0, -1, -1);
  // 0 matches no record, since ids start at 1. It is set before the copy, so a failed restore
  // cannot leave sequence 0 marked as holding this snapshot.
  current_ = 0;
  if (record.tokens == 0) return 0;
  stamp(record);
  if (record.slot >= 0) {
    llama_memory_seq_cp(memory, record.slot, 0, -1, -1);
    ++counters_.resident_restores;
    if (!unified_) {
      copy_queued_ = true;
      ++counters_.queued_copies;
    }
    current_ = record.id;
    return record.tokens;
  }
  if (!record.data) throw std::logic_error("Gemma snapshot storage was released");
  // The caller's handle keeps this record from being swept, and without a slot it cannot be the
  // victim, so its data stays valid through the retries.
  for (;;) {
    const auto start = Clock::now();
    if (llama_state_seq_set_data_ext(context_, record.data, record.bytes, 0, kFull) != 0) {
      const double ms = elapsed_ms(start);
      ++counters_.host_restores;
      counters_.host_restored_bytes += record.bytes;
      counters_.host_restore_ms += ms;
      counters_.last_host_restore_ms = ms;
      // Promotion: the state just loaded is copied into a free slot, so the next restore stays
      // inside the context, and the host buffer returns to the spares.
      if (!free_slots_.empty()) {
        const std::int32_t slot = free_slots_.back();
        free_slots_.pop_back();
        llama_memory_seq_cp(memory, 0, slot, -1, -1);
        record.slot = slot;
        if (!unified_) {
          copy_queued_ = true;
          ++counters_.queued_copies;
        }
        release_storage(record);
        ++counters_.promotions;
      }
      current_ = record.id;
      return record.tokens;
    }
    // Clears whatever the failed attempt left in sequence 0 before making room.
    llama_memory_seq_rm(memory, 0, -1, -1);
    if (!sweep_or_demote("kv-full")) throw std::runtime_error("Gemma snapshot restore failed");
  }
}

void SnapshotStore::upkeep(const Stop& stop) {
  sweep_if_released();
  if (copy_queued_) return;
  // An empty stop function means run to the end. It is asked before each demotion, so a running
  // one is completed.
  const auto go_on = [&] { return !stop || !stop(); };

  while (go_on()) {
    std::int32_t most = -1;
    for (const RecordPtr& r : records_) {
      if (r->slot >= 0) most = std::max(most, r->tokens);
    }
    RecordPtr far_one;
    for (const RecordPtr& r : records_) {
      // With far_ 1000 and residents of 500, 3000 and 5000 tokens the limit is 4000: 500 is
      // demoted, then 3000. The longest always stays, because far_ is not negative.
      if (r->slot < 0 || static_cast<std::int64_t>(r->tokens) >= static_cast<std::int64_t>(most) - far_) continue;
      if (!far_one || r->tokens < far_one->tokens) far_one = r;
    }
    if (!far_one) break;
    demote(*far_one, "far");
  }

  if (pool_) {
    take_finished();
    bool computed = false;
    if (target_ == 0) {
      RecordPtr biggest;
      for (const RecordPtr& r : records_) {
        if (r->slot >= 0 && r->tokens > window_ && (!biggest || r->tokens > biggest->tokens)) biggest = r;
      }
      if (biggest) {
        llama_synchronize(context_);
        const std::uint64_t f = llama_state_seq_get_size_ext(context_, biggest->slot, kFull);
        const std::uint64_t p = llama_state_seq_get_size_ext(context_, biggest->slot, kPartial);
        if (f != 0 && p < f) {
          const std::uint64_t t = static_cast<std::uint64_t>(biggest->tokens);
          // The part of the state beyond the partial one is taken to grow with the tokens, rounded
          // up per token. 300 MiB full and 100 MiB partial at 3200 tokens give 65,536 bytes per
          // token.
          const std::uint64_t per_token = (f - p + t - 1) / t;
          const std::int64_t room = std::max<std::int64_t>(owner_.capacity() - biggest->tokens, 0);
          const std::uint64_t want = f + per_token * static_cast<std::uint64_t>(std::min<std::int64_t>(room, 2048));
          // Room for up to 2048 more tokens, rounded up to 64 MiB, plus one step. Continuing that
          // example, 300 + 128 = 428 MiB becomes 448, then 512.
          target_ = (want + kPoolStep - 1) / kPoolStep * kPoolStep + kPoolStep;
          computed = true;
        }
      }
    }
    if (target_ != 0) {
      // The first request aims at four fitting spares, later ones at two; with one already there
      // the first asks for three.
      const std::uint64_t desired = computed && !requested_ ? 4 : 2;
      std::uint64_t fitting = 0;
      for (ggml_backend_buffer_t b : spares_) {
        if (ggml_backend_buffer_get_size(b) >= target_) ++fitting;
      }
      requested_ = true;
      if (fitting < desired) pool_->request(target_, desired - fitting);
    }
  }

  // Clears a slot while idle, so the next save need not wait for a demotion.
  if (owner_.resident() >= 1 && free_slots_.empty() && go_on()) sweep_or_demote("spare");
}

std::uint64_t SnapshotStore::host_bytes() const {
  std::uint64_t total = 0;
  for (const RecordPtr& r : records_) {
    // Counts storage, not bytes: a reused buffer can be larger than the state in it.
    if (r->slot < 0) total += r->storage;
  }
  for (ggml_backend_buffer_t b : spares_) total += ggml_backend_buffer_get_size(b);
  return total;
}

std::uint64_t SnapshotStore::resident_count() const {
  return static_cast<std::uint64_t>(std::count_if(records_.begin(), records_.end(), [](const RecordPtr& r) {
    return r->slot >= 0;
  }));
}

std::uint64_t SnapshotStore::host_count() const { return records_.size() - resident_count(); }

}  // namespace quorin::llama
