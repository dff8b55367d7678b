#include "platform/cpu_pool.h"

#include "platform/cpu_count.h"
#include "platform/line_allocator.h"
#include "platform/prefetch.h"

#include <immintrin.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <mutex>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace quorin::platform {
namespace {

// Set while a thread runs pool work, so a split asked for inside one runs inline
// instead of waiting for the pool it is part of.
thread_local bool in_pool_work = false;

// The pool's number for this thread: 0 for a caller, 1 up for its workers, so that
// chunk i of a split is, if it can be, thread i's own.
thread_local unsigned pool_index = 0;

// What the calling thread's next split passes on to its threads (CpuPool::look_ahead).
struct AheadSet {
  std::array<CpuPool::Ahead, CpuPool::kMostAhead> regions{};
  std::size_t count = 0;
};
thread_local AheadSet caller_ahead;

// The first of `items` that chunk `chunk` of `chunks` holds. Chunks are claimed in
// order and shrink towards the end (chunk c holds a share in proportion to
// chunks - c), so the split's last pieces are short and the threads done first
// wait little for the last one.
std::size_t shrinking_start(std::size_t items, int chunk, int chunks) {
  const auto before = [chunks](long long c) { return c * chunks - c * (c - 1) / 2; };
  return static_cast<std::size_t>(static_cast<long long>(items) * before(chunk) / before(chunks));
}

unsigned clamp_threads(unsigned threads) { return std::clamp(threads, 1u, CpuPool::kMaxThreads); }

// One thread per CPU this process may use; QUORIN_MLX_THREADS can only lower that.
unsigned starting_threads() {
  const unsigned cpus = usable_cpus();
  unsigned n = cpus;
  if (const char* env = std::getenv("QUORIN_MLX_THREADS")) {
    const std::string_view text(env);
    unsigned value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec == std::errc() && end == text.data() + text.size() && value > 0) n = threads_within(value, cpus);
  }
  return clamp_threads(n);
}

}  // namespace

// Claims go through one atomic ticket whose high half names the split: its
// generation and its number of chunks (at most four per thread, and no more than
// it has tasks), so a claim that is in range is a claim on the running split: it
// cannot end before that chunk is done. Every claim and count is a write to a line
// that all the threads share, so a split has few chunks and each thread counts
// what it finished once, when it runs out of them: a decode step makes hundreds of
// splits, and at sixteen chunks a thread an empty split cost 10 us on 8 cores, at
// four 4 us.
//
// The first chunks are the threads' own, chunk i thread i's, each claimed on a
// line of its own that holds the number of the last split it was taken in. A
// thread that is done while others still work reads the start of its own chunk
// of the next split (CpuPool::look_ahead) into its caches: a decode step's
// products are a few megabytes each, and between two of them the memory sat idle
// while the last thread finished and the caller prepared the next input. The
// chunk of a thread that sleeps or stepped aside goes to the others at once, that
// of a thread that has not come by the split's last chunks before them.
class CpuPool::Impl {
 public:
  explicit Impl(unsigned threads) { start(clamp_threads(threads)); }
  ~Impl() {
    std::lock_guard<std::mutex> turn(turn_);
    stop();
  }

  unsigned threads() const { return size_.load(std::memory_order_relaxed); }

  void set_threads(unsigned threads) {
    std::lock_guard<std::mutex> turn(turn_);
    stop();
    start(clamp_threads(threads));
  }

  // work(chunk, chunks) for every chunk, on the workers and the caller; `most`
  // bounds the chunks.
  void split(const std::function<void(int, int)>& work, std::size_t most) {
    std::lock_guard<std::mutex> turn(turn_);
    const auto chunks = static_cast<std::uint32_t>(std::clamp<std::size_t>(most, 1, chunks_));
    resting_.store(false, std::memory_order_relaxed);
    work_ = &work;
    failure_ = nullptr;
    pending_.store(static_cast<int>(chunks));
    ahead_ = std::exchange(caller_ahead, AheadSet{});
    // Only a caller, under turn_, changes the number.
    const std::uint64_t number = split_number_.load(std::memory_order_relaxed) + 1;
    split_number_.store(number, std::memory_order_relaxed);
    // The ticket hands out the chunks after the threads' own.
    ticket_.store(static_cast<std::uint64_t>(name(number, chunks)) << 32 | home_count(chunks));
    if (sleeping_.load() > 0) {
      std::lock_guard<std::mutex> lock(mutex_);
      wake_.notify_all();
    }
    drain();
    if (!spin_until(spin_, [&] { return pending_.load() == 0; })) {
      std::unique_lock<std::mutex> lock(mutex_);
      done_.wait(lock, [&] { return pending_.load() == 0; });
    }
    work_ = nullptr;
    if (failure_) std::rethrow_exception(std::exchange(failure_, nullptr));
  }

  void rest() { resting_.store(true, std::memory_order_relaxed); }

  void lend() { lends_.fetch_add(1); }
  void end_lend() {
    std::lock_guard<std::mutex> lock(mutex_);
    lends_.fetch_sub(1);
    lent_wake_.notify_all();
  }

 private:
  static constexpr int kChunksPerThread = 4;
  // Bridges the other operations between two splits of a decode step and the
  // sampling between two steps: waking sleeping workers costs more than a small
  // product.
  static constexpr std::chrono::microseconds kSpin{2000};
  static constexpr std::chrono::microseconds kPauseOnly{50};
  // The low bits of a split's name hold its number of chunks.
  static constexpr unsigned kChunkBits = 11;
  static constexpr std::uint32_t kChunkMask = (1u << kChunkBits) - 1;
  static_assert((1u << kChunkBits) > kMaxThreads * kChunksPerThread, "a split's chunks fit its name");
  static std::uint32_t name(std::uint64_t generation, std::uint32_t chunks) {
    return static_cast<std::uint32_t>(generation << kChunkBits) | chunks;
  }
  // The first kHomes chunks' claims, a line each, each holding the number of the
  // last split whose chunk there was taken. Threads past kHomes have no chunk of
  // their own. As bits of one word, which every thread changed as a split began,
  // the threads' starts waited on each other: on 8 threads the last began 2.5 us
  // after the caller, and an empty split took 4.3 us.
  static constexpr unsigned kHomes = 64;
  struct alignas(kCacheLine) Home {
    std::atomic<std::uint64_t> claimed{0};
  };
  // What a thread asks for ahead of the next split at most: a quarter of its
  // second cache (256 KB, tried as loads, was no faster than 128 KB).
  static constexpr std::size_t kAheadBytes = 128 * 1024;
  // Asked for a kilobyte at a time, one every 80 ns at most (12.8 GB/s, what one
  // core streams): alternating call by call on 8 threads, paces of 40 to 150 ns
  // took the decode 0.94-0.98 of its time, 300 ns 0.98-1.00.
  static constexpr std::size_t kAheadStep = 1024;
  static constexpr std::chrono::nanoseconds kAheadPace{80};

  unsigned home_count(std::uint32_t chunks) const {
    return std::min({size_.load(std::memory_order_relaxed), chunks, kHomes});
  }

  // Pauses at first, then yields between looks: on a machine with more runnable
  // threads than cores, a worker that only paused would take the time slices the
  // thread it waits for needs to finish the work between two splits.
  template <typename Done>
  static bool spin_until(std::chrono::microseconds spin, Done done) {
    if (spin.count() == 0) return done();
    const auto start = std::chrono::steady_clock::now();
    const auto until = start + spin;
    const auto patient = start + kPauseOnly;
    for (;;) {
      for (int i = 0; i < 64; ++i) {
        if (done()) return true;
        _mm_pause();
      }
      const auto now = std::chrono::steady_clock::now();
      if (now > until) return done();
      if (now > patient) std::this_thread::yield();
    }
  }

  // Chunk `home` (one of its homes) of split `number`, if no thread took it: the
  // split cannot end before that chunk is done, so a claim that lands is one on
  // the running split.
  bool claim_home(unsigned home, std::uint64_t number) {
    std::atomic<std::uint64_t>& claimed = homes_[home].claimed;
    std::uint64_t last = claimed.load(std::memory_order_relaxed);
    while (last < number) {
      if (claimed.compare_exchange_weak(last, number)) return true;
    }
    return false;
  }

  // Every home chunk in `wanted` that is still free, as claim_home takes them.
  template <typename Run>
  void take_homes(std::uint64_t wanted, std::uint64_t number, Run&& run) {
    for (std::uint64_t free = wanted; free != 0; free &= free - 1) {
      const auto home = static_cast<unsigned>(std::countr_zero(free));
      if (claim_home(home, number)) run(home);
    }
  }

  void drain() {
    const bool outer = in_pool_work;
    in_pool_work = true;
    int finished = 0;
    std::uint32_t worked = 0;  // the name of the split whose chunks this thread ran
    auto run = [&](std::uint32_t split_name, std::uint32_t chunk) {
      if (finished == 0) worked = split_name;
      try {
        (*work_)(static_cast<int>(chunk), static_cast<int>(split_name & kChunkMask));
      } catch (...) {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!failure_) failure_ = std::current_exception();
      }
      ++finished;
    };
    // The split's number and the ticket name one split only when both were stored for it.
    const auto seen = static_cast<std::uint32_t>(ticket_.load() >> 32);
    const std::uint64_t number = split_number_.load();
    const unsigned homes = name(number, 0) == (seen & ~kChunkMask) ? home_count(seen & kChunkMask) : 0;
    const std::uint64_t all_homes = homes == kHomes ? ~std::uint64_t{0} : (std::uint64_t{1} << homes) - 1;
    const auto run_home = [&](unsigned home) { run(seen, home); };
    if (homes > 0) {
      if (pool_index < homes && claim_home(pool_index, number)) run_home(pool_index);
      // Those of threads that sleep or stepped aside at once.
      take_homes(away_.load(std::memory_order_relaxed) & all_homes, number, run_home);
    }
    for (;;) {
      // A look first: every thread's claim on a spent ticket fought over its line.
      const std::uint64_t last = ticket_.load(std::memory_order_relaxed);
      if (static_cast<std::uint32_t>(last) >= (static_cast<std::uint32_t>(last >> 32) & kChunkMask)) break;
      const std::uint64_t claim = ticket_.fetch_add(1);
      const auto chunk = static_cast<std::uint32_t>(claim);
      const auto split_name = static_cast<std::uint32_t>(claim >> 32);
      const std::uint32_t chunks = split_name & kChunkMask;
      if (chunk >= chunks) break;
      // Among the split's last chunks: first the homes of threads that have not
      // come. Taken as soon as this thread's own was done, they lost more of
      // their threads' asks than the split's end gained: alternating call by
      // call, the decode took 1.00-1.03 of its time on 8 threads.
      if (homes > 0 && split_name == seen && chunk + homes >= chunks) take_homes(all_homes, number, run_home);
      run(split_name, chunk);
    }
    if (homes > 0) take_homes(all_homes, number, run_home);
    // The split cannot end before this count lands, so its job and what it passes
    // on stay as they are until then: read as the thread starts, the regions to
    // ask for held up its first chunk.
    if (finished > 0) {
      const AheadSet ahead = ahead_;
      if (pending_.fetch_sub(finished) == finished) {
        std::lock_guard<std::mutex> lock(mutex_);
        done_.notify_all();
      } else {
        read_ahead(ahead, worked);
      }
    }
    in_pool_work = outer;
  }

  // The start of this thread's own chunk of the next split in each region, laid
  // over the region as the chunks lie over their indexes, as much of it as its
  // share of kAheadBytes, until the next split starts (on the caller, until this
  // one ends). Asked for, not loaded, since the memory may be gone by the time a
  // thread stopped here goes on; and a kilobyte at a time, since the processor
  // dropped most of a run of asks longer than its queue of misses.
  void read_ahead(const AheadSet& ahead, std::uint32_t worked) const {
    if (ahead.count == 0 || pool_index >= home_count(static_cast<std::uint32_t>(chunks_))) return;
    std::size_t total = 0;
    for (std::size_t r = 0; r < ahead.count; ++r) total += ahead.regions[r].bytes;
    const auto pieces = static_cast<int>(chunks_);
    const auto own = static_cast<int>(pool_index);
    auto next = std::chrono::steady_clock::now();
    for (std::size_t r = 0; r < ahead.count; ++r) {
      const CpuPool::Ahead& a = ahead.regions[r];
      const std::size_t from = shrinking_start(a.bytes, own, pieces);
      const std::size_t share = static_cast<std::size_t>(static_cast<double>(kAheadBytes) *
                                                         static_cast<double>(a.bytes) / static_cast<double>(total));
      const std::size_t bytes = std::min(shrinking_start(a.bytes, own + 1, pieces) - from, share);
      const char* start = static_cast<const char*>(a.begin) + from;
      for (std::size_t at = 0; at < bytes; at += kAheadStep) {
        for (;;) {
          if (static_cast<std::uint32_t>(ticket_.load(std::memory_order_relaxed) >> 32) != worked ||
              (pool_index == 0 && pending_.load(std::memory_order_relaxed) == 0)) {
            return;
          }
          if (std::chrono::steady_clock::now() >= next) break;
          _mm_pause();
        }
        next += kAheadPace;
        prefetch_far(start + at, std::min(kAheadStep, bytes - at));
      }
    }
  }

  // While it lives, the calling worker's chunks go to the others at once.
  class Away {
   public:
    explicit Away(Impl& pool) : pool_(pool) {
      if (pool_index < kHomes) pool_.away_.fetch_or(bit());
    }
    ~Away() {
      if (pool_index < kHomes) pool_.away_.fetch_and(~bit());
    }
    Away(const Away&) = delete;
    Away& operator=(const Away&) = delete;

   private:
    static std::uint64_t bit() { return std::uint64_t{1} << pool_index; }
    Impl& pool_;
  };

  // A worker: spins a while for the next split, then sleeps until it comes; or,
  // asked to step aside, sleeps until the lending ends.
  void work(std::uint32_t seen) {
    auto fresh = [&] { return stopping_.load() || static_cast<std::uint32_t>(ticket_.load() >> 32) != seen; };
    const auto resting = [&] { return resting_.load(std::memory_order_relaxed); };
    const auto lending = [&] {
      return lend_aside_ && lends_.load(std::memory_order_relaxed) > lent_.load(std::memory_order_relaxed);
    };
    for (;;) {
      if (!spin_until(spin_, [&] { return fresh() || resting() || lending(); }) || !fresh()) {
        std::unique_lock<std::mutex> lock(mutex_);
        if (lend_aside_ && lends_.load() > lent_.load() && !stopping_.load()) {
          lent_.fetch_add(1);
          const Away away(*this);
          lent_wake_.wait(lock, [&] { return stopping_.load() || lends_.load() < lent_.load(); });
          lent_.fetch_sub(1);
          if (stopping_.load()) return;
          continue;
        }
        sleeping_.fetch_add(1);
        {
          const Away away(*this);
          wake_.wait(lock, fresh);
        }
        sleeping_.fetch_sub(1);
      }
      if (stopping_.load()) return;
      seen = static_cast<std::uint32_t>(ticket_.load() >> 32);
      drain();
    }
  }

  // Under turn_, with no workers running: each new worker starts at the current
  // generation, on a ticket whose every claim is out of range.
  void start(unsigned threads) {
    size_.store(threads, std::memory_order_relaxed);
    // More threads than CPUs: a spinning waiter holds the CPU that the thread it
    // waits for needs, so they sleep at once.
    const unsigned cpus = usable_cpus();
    spin_ = threads <= cpus ? kSpin : std::chrono::microseconds(0);
    // Only a pool that takes every CPU has one to lend.
    lend_aside_ = threads >= cpus;
    chunks_ = static_cast<std::size_t>(threads) * kChunksPerThread;
    // A ticket of no chunks: every claim on it is out of range.
    const std::uint32_t current = name(split_number_.load(std::memory_order_relaxed), 0);
    ticket_.store(static_cast<std::uint64_t>(current) << 32);
    for (unsigned i = 1; i < threads; ++i) {
      workers_.emplace_back([this, i, seen = current] {
        pool_index = i;
        work(seen);
      });
    }
  }

  void stop() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stopping_.store(true);
    }
    wake_.notify_all();
    lent_wake_.notify_all();
    for (std::thread& t : workers_) t.join();
    workers_.clear();
    stopping_.store(false);
  }

  std::mutex turn_;   // one split, or one resize, at a time
  std::mutex mutex_;  // sleeping and waking, and the first failure
  std::condition_variable wake_, done_, lent_wake_;
  std::vector<std::thread> workers_;
  const std::function<void(int, int)>* work_ = nullptr;
  std::exception_ptr failure_;
  std::size_t chunks_ = kChunksPerThread;
  std::chrono::microseconds spin_{0};  // fixed while workers run
  bool lend_aside_ = false;            // the same: a Lending steps a worker aside
  std::atomic<unsigned> size_{1};
  AheadSet ahead_;  // the running split's, set by its caller before it starts
  std::atomic<std::uint64_t> split_number_{0};  // the running split's; its name holds the low bits
  std::atomic<std::uint64_t> away_{0};          // workers (below kHomes) asleep or stepped aside
  // Each thread's claims and counts apart from what the others only read.
  alignas(kCacheLine) std::atomic<std::uint64_t> ticket_{0};  // the split's name << 32 | next chunk
  alignas(kCacheLine) std::atomic<int> pending_{0};
  std::array<Home, kHomes> homes_;
  std::atomic<int> sleeping_{0};
  std::atomic<bool> stopping_{false};
  std::atomic<bool> resting_{false};  // no split soon: the workers sleep instead of spinning
  std::atomic<unsigned> lends_{0};     // Lendings alive: as many workers step aside
  std::atomic<unsigned> lent_{0};      // workers that stepped aside
};

CpuPool::CpuPool(unsigned threads) : impl_(std::make_unique<Impl>(threads)) {}

CpuPool::~CpuPool() = default;

CpuPool& CpuPool::shared() {
  static CpuPool pool(starting_threads());
  return pool;
}

void CpuPool::run(int tasks, const std::function<void(int)>& body) {
  if (tasks <= 0) return;
  if (tasks == 1 || in_pool_work || impl_->threads() == 1) {
    for (int i = 0; i < tasks; ++i) body(i);
    return;
  }
  impl_->split(
      [&](int chunk, int chunks) {
        // No more tasks than chunks: one each.
        if (chunks == tasks) return body(chunk);
        const auto n = static_cast<std::size_t>(tasks);
        const auto end = static_cast<int>(shrinking_start(n, chunk + 1, chunks));
        for (auto i = static_cast<int>(shrinking_start(n, chunk, chunks)); i < end; ++i) body(i);
      },
      static_cast<std::size_t>(tasks));
}

void CpuPool::run_shrinking(std::size_t count, std::size_t unit,
                            const std::function<void(std::size_t, std::size_t)>& f) {
  if (count == 0) return;
  unit = std::max<std::size_t>(unit, 1);
  const std::size_t units = (count + unit - 1) / unit;
  if (units == 1 || in_pool_work || impl_->threads() == 1) {
    f(0, count);
    return;
  }
  impl_->split(
      [&](int chunk, int chunks) {
        const std::size_t begin = shrinking_start(units, chunk, chunks) * unit;
        const std::size_t end = std::min(count, shrinking_start(units, chunk + 1, chunks) * unit);
        if (begin < end) f(begin, end);
      },
      units);
}

void CpuPool::run_ranges(std::size_t count, std::size_t grain,
                         const std::function<void(std::size_t, std::size_t)>& f) {
  if (count == 0) return;
  grain = std::max<std::size_t>(grain, 1);
  if (count < 2 * grain || in_pool_work || impl_->threads() == 1) {
    f(0, count);
    return;
  }
  impl_->split(
      [&](int chunk, int chunks) {
        const auto pieces = static_cast<std::size_t>(chunks);
        const auto c = static_cast<std::size_t>(chunk);
        f(count * c / pieces, count * (c + 1) / pieces);
      },
      count / grain);
}

void CpuPool::look_ahead(std::span<const Ahead> regions) {
  AheadSet set;
  for (const Ahead& a : regions) {
    if (set.count == kMostAhead) break;
    if (a.bytes > 0) set.regions[set.count++] = a;
  }
  caller_ahead = set;
}

unsigned CpuPool::threads() const { return impl_->threads(); }

void CpuPool::rest() { impl_->rest(); }

void CpuPool::set_threads(unsigned threads) { impl_->set_threads(threads); }

CpuPool::Lending::Lending(CpuPool& pool) : pool_(pool) { pool_.impl_->lend(); }

CpuPool::Lending::~Lending() { pool_.impl_->end_lend(); }

}  // namespace quorin::platform
