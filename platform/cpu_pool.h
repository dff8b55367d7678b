// The one pool of worker threads under every CPU operation of ours: the
// recognizer's kernels and products, the Gemma products, attention and norms.
// A decode step makes hundreds of splits of a fraction of a millisecond each, so
// the workers stay awake a little between splits instead of sleeping at once.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <span>

namespace quorin::platform {

class CpuPool {
 public:
  // The most threads a pool runs, the caller's included.
  static constexpr unsigned kMaxThreads = 256;

  // `threads` (1 to kMaxThreads) counts the calling thread; a pool of one runs
  // everything on the caller.
  explicit CpuPool(unsigned threads);
  ~CpuPool();
  CpuPool(const CpuPool&) = delete;
  CpuPool& operator=(const CpuPool&) = delete;

  // The process's pool: one thread per CPU this process may use (usable_cpus), or
  // QUORIN_MLX_THREADS when that holds a smaller positive count; set_threads is the
  // one way to change it later. A pool of more threads than CPUs never spins.
  static CpuPool& shared();

  // body(0) .. body(tasks - 1) over the workers and the caller; returns when all
  // are done. One split at a time: a caller on another thread waits its turn, and
  // a split asked for from inside a split runs on the thread that asked.
  void run(int tasks, const std::function<void(int)>& body);
  // f(begin, end) over [0, count) in pieces of at least `grain` indexes (the
  // whole range when it is shorter), each index in exactly one piece.
  void run_ranges(std::size_t count, std::size_t grain, const std::function<void(std::size_t, std::size_t)>& f);
  // f(begin, end) over [0, count) in pieces of whole units of `unit` indexes (the
  // last may end short at count), which shrink towards the end of the split as
  // run's tasks do: one call a piece, so a piece's rows go through one pass, and
  // its end is as fine as one unit.
  void run_shrinking(std::size_t count, std::size_t unit, const std::function<void(std::size_t, std::size_t)>& f);

  unsigned threads() const;

  // Memory that the split after the calling thread's next one reads, spread over
  // that split's chunks as its indexes are (the rows of a product's weights). The
  // threads done with the next split while others still work ask for the start
  // of their own chunk of it, the first chunks of a split being one thread's each.
  // Only the next split takes it. An ask never faults: the memory may be gone.
  struct Ahead {
    const void* begin = nullptr;
    std::size_t bytes = 0;
  };
  static constexpr std::size_t kMostAhead = 8;
  static void look_ahead(std::span<const Ahead> regions);

  // No split is coming soon: the workers waiting for one sleep now instead of
  // spinning, and leave their CPUs to other threads; the next split wakes them.
  void rest();

  // Waits for a running split, then replaces the workers (clamped to 1 to
  // kMaxThreads). A new worker starts at the current split, never at a past one.
  void set_threads(unsigned threads);

  // While a Lending lives, one worker sleeps between splits instead of taking
  // part in them, and leaves its CPU to the thread that holds it. A decode builds
  // its next step on its own thread while the pool computes this one; with every
  // CPU taken by the pool, that thread took a worker's CPU in the middle of its
  // share of a split, and the split waited for it. A pool of fewer threads than
  // the CPUs this process may use lends none: the holder has a CPU of its own, and
  // the decode's splits, one thread short for the millisecond a step took to
  // build, took about 2 % longer on 8 threads of 15 CPUs.
  class Lending {
   public:
    explicit Lending(CpuPool& pool);
    ~Lending();
    Lending(const Lending&) = delete;
    Lending& operator=(const Lending&) = delete;

   private:
    CpuPool& pool_;
  };

 private:
  class Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace quorin::platform
