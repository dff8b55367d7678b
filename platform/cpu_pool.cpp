#include "platform/cpu_pool.h"

#include "platform/cpu_count.h"

#include <immintrin.h>

#include <algorithm>
#include <atomic>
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
    ticket_.store(static_cast<std::uint64_t>(name(++generation_, chunks)) << 32);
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
  static_assert((1u << kChunkBits) > kMaxThreads * kChunksPerThread, "a split's chunks fit its name");
  static std::uint32_t name(std::uint32_t generation, std::uint32_t chunks) {
    return generation << kChunkBits | chunks;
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

  void drain() {
    const bool outer = in_pool_work;
    in_pool_work = true;
    int finished = 0;
    for (;;) {
      const std::uint64_t claim = ticket_.fetch_add(1);
      const auto chunk = static_cast<std::uint32_t>(claim);
      const std::uint32_t chunks = static_cast<std::uint32_t>(claim >> 32) & ((1u << kChunkBits) - 1);
      if (chunk >= chunks) break;
      try {
        (*work_)(static_cast<int>(chunk), static_cast<int>(chunks));
      } catch (...) {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!failure_) failure_ = std::current_exception();
      }
      ++finished;
    }
    // The split cannot end before this count lands, so its job stays alive until then.
    if (finished > 0 && pending_.fetch_sub(finished) == finished) {
      std::lock_guard<std::mutex> lock(mutex_);
      done_.notify_all();
    }
    in_pool_work = outer;
  }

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
          lent_wake_.wait(lock, [&] { return stopping_.load() || lends_.load() < lent_.load(); });
          lent_.fetch_sub(1);
          if (stopping_.load()) return;
          continue;
        }
        sleeping_.fetch_add(1);
        wake_.wait(lock, fresh);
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
    const std::uint32_t current = name(generation_, 0);
    ticket_.store(static_cast<std::uint64_t>(current) << 32);
    for (unsigned i = 1; i < threads; ++i) workers_.emplace_back([this, seen = current] { work(seen); });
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
  std::uint32_t generation_ = 0;  // wraps within its bits of a split's name
  std::atomic<unsigned> size_{1};
  std::atomic<std::uint64_t> ticket_{0};  // the split's name << 32 | next chunk
  std::atomic<int> pending_{0};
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

unsigned CpuPool::threads() const { return impl_->threads(); }

void CpuPool::rest() { impl_->rest(); }

void CpuPool::set_threads(unsigned threads) { impl_->set_threads(threads); }

CpuPool::Lending::Lending(CpuPool& pool) : pool_(pool) { pool_.impl_->lend(); }

CpuPool::Lending::~Lending() { pool_.impl_->end_lend(); }

}  // namespace quorin::platform
