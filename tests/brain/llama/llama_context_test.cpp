// The llama context: settings from the caller and the environment, the
// model's checks, the context's shape, and full prompt batches on quantised
// models (a faulting instruction in a matrix product must fail here).
#include "brain/llama/llama_context.h"
#include "brain/llama/llama_text_model.h"
#include "tests/brain/llama/llama_fixtures.h"
#include "platform/cpu_count.h"

#include <gtest/gtest.h>
#include <llama.h>
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace quorin::llama {
namespace {

using testing::ScopedEnv;
using testing::tiny_settings;

struct SettingsRow {
  const char* name;
  const char* variable;  // null: none set
  std::optional<std::string> value;
  std::function<void(LlamaContext::Settings&)> adjust;
  std::string error;                                  // empty: loads
  std::function<void(const LlamaContext&)> check;     // on success
};

TEST(LlamaContextSettings, TableOfValues) {
  const auto from_env = [](LlamaContext::Settings& s) {
    s.resident = -1;
    s.ubatch = 0;
    s.device.clear();
    s.kv_type.clear();
    s.kv_unified = -1;
  };
  const std::vector<SettingsRow> rows = {
      {"largest capacity", nullptr, std::nullopt, [](auto& s) { s.capacity = 258048; }, "",
       [](const LlamaContext& c) { EXPECT_EQ(c.n_ctx(), 262144); }},
      {"capacity past the unified bound", nullptr, std::nullopt, [](auto& s) { s.capacity = 258049; },
       "Invalid Gemma cache capacity", nullptr},
      {"capacity zero", nullptr, std::nullopt, [](auto& s) { s.capacity = 0; }, "Invalid Gemma cache capacity", nullptr},
      {"capacity past the vocabulary", nullptr, std::nullopt, [](auto& s) { s.capacity = 262145; },
       "Invalid Gemma cache capacity", nullptr},
      {"resident 16 from the environment", "QUORIN_LLAMA_RESIDENT", "16", from_env,
       "QUORIN_LLAMA_RESIDENT must be an integer in [0,15]", nullptr},
      {"resident 16 from the settings", nullptr, std::nullopt, [](auto& s) { s.resident = 16; },
       "Resident snapshot slots must be 0..15", nullptr},
      {"resident default", "QUORIN_LLAMA_RESIDENT", std::nullopt, from_env, "",
       [](const LlamaContext& c) { EXPECT_EQ(c.resident(), 2); }},
      {"ubatch below the step", "QUORIN_LLAMA_UBATCH", "256", from_env,
       "QUORIN_LLAMA_UBATCH must be at least 512 (the step size)", nullptr},
      {"ubatch below the step from the settings", nullptr, std::nullopt, [](auto& s) { s.ubatch = 256; },
       "QUORIN_LLAMA_UBATCH must be at least 512 (the step size)", nullptr},
      {"ubatch with trailing characters", "QUORIN_LLAMA_UBATCH", "512x", from_env,
       "QUORIN_LLAMA_UBATCH must be an integer in [64,4096]", nullptr},
      {"ubatch empty means 512", "QUORIN_LLAMA_UBATCH", "", from_env, "",
       [](const LlamaContext& c) { EXPECT_EQ(c.ubatch(), 512); }},
      {"ubatch with blanks and a sign", "QUORIN_LLAMA_UBATCH", " +1024", from_env, "",
       [](const LlamaContext& c) { EXPECT_EQ(c.ubatch(), 1024); }},
      {"ubatch out of range", "QUORIN_LLAMA_UBATCH", "99999999999", from_env,
       "QUORIN_LLAMA_UBATCH must be an integer in [64,4096]", nullptr},
      {"cache type in capitals", "QUORIN_LLAMA_KV", "Q8_0", from_env, "QUORIN_LLAMA_KV must be f16 or q8_0", nullptr},
      {"eight-bit cache", "QUORIN_LLAMA_KV", "q8_0", from_env, "",
       [](const LlamaContext& c) { EXPECT_EQ(c.kv_type(), "q8_0"); }},
      {"cache type default", "QUORIN_LLAMA_KV", "", from_env, "",
       [](const LlamaContext& c) { EXPECT_EQ(c.kv_type(), "f16"); }},
      {"unified flag out of range", "QUORIN_LLAMA_KV_UNIFIED", "2", from_env,
       "QUORIN_LLAMA_KV_UNIFIED must be an integer in [0,1]", nullptr},
      {"threads out of range", "QUORIN_LLAMA_THREADS", "257", nullptr,
       "QUORIN_LLAMA_THREADS must be an integer in [0,256]", nullptr},
      {"threads negative", "QUORIN_LLAMA_THREADS", "-1", nullptr, "QUORIN_LLAMA_THREADS must be an integer in [0,256]",
       nullptr},
      {"three threads", "QUORIN_LLAMA_THREADS", "3", nullptr, "",
       [](const LlamaContext& c) {
         const int three = std::min(3, static_cast<int>(platform::usable_cpus()));
         EXPECT_EQ(c.threads(), 3);
         EXPECT_EQ(llama_n_threads(c.context()), three);
         EXPECT_EQ(llama_n_threads_batch(c.context()), three);
       }},
      {"threads default", "QUORIN_LLAMA_THREADS", std::nullopt, nullptr, "",
       [](const LlamaContext& c) {
         const int cpus = static_cast<int>(platform::usable_cpus());
         EXPECT_EQ(llama_n_threads(c.context()), std::min(2, cpus));
         EXPECT_EQ(llama_n_threads_batch(c.context()), std::min(4, cpus));
       }},
      {"flash attention off", "QUORIN_LLAMA_FLASH", "0", nullptr, "",
       [](const LlamaContext& c) { EXPECT_TRUE(c.flash_forced_off()); }},
      {"flash attention left alone", "QUORIN_LLAMA_FLASH", "00", nullptr, "",
       [](const LlamaContext& c) { EXPECT_FALSE(c.flash_forced_off()); }},
      {"cpu device", "QUORIN_BRAIN_DEVICE", "cpu", from_env, "",
       [](const LlamaContext& c) {
         EXPECT_EQ(c.device(), nullptr);
         EXPECT_EQ(c.device_name(), "cpu");
       }},
      {"unknown device", "QUORIN_BRAIN_DEVICE", "nosuch", from_env,
       "QUORIN_BRAIN_DEVICE names no ggml device: nosuch (available: " + device_names() + ")", nullptr},
      {"missing file", nullptr, std::nullopt, [](auto& s) { s.model_path = "/nonexistent/model.gguf"; },
       "Gemma GGUF failed to load: /nonexistent/model.gguf: gguf_init_from_file: failed to open GGUF file "
       "'/nonexistent/model.gguf' (No such file or directory)",
       nullptr},
  };
  for (const SettingsRow& row : rows) {
    SCOPED_TRACE(row.name);
    std::optional<ScopedEnv> env;
    if (row.variable) env.emplace(row.variable, row.value);
    LlamaContext::Settings settings = tiny_settings(64);
    if (row.adjust) row.adjust(settings);
    if (!row.error.empty()) {
      try {
        LlamaContext context(std::move(settings));
        ADD_FAILURE() << "loaded";
      } catch (const std::exception& e) {
        EXPECT_EQ(std::string(e.what()), row.error);
      }
      continue;
    }
    LlamaContext context(std::move(settings));
    EXPECT_EQ(context.n_vocab(), 262144);
    if (row.check) row.check(context);
  }
}

// On fewer CPUs than the default counts (a process under taskset, a small machine) every
// thread count stays within the CPUs, whether the counts are the defaults or asked for.
TEST(LlamaContextSettings, ThreadsStayWithinTheAffinity) {
  cpu_set_t before;
  ASSERT_EQ(::sched_getaffinity(0, sizeof before, &before), 0);
  const std::vector<int> allowed = platform::affinity_list();
  struct Row {
    const char* name;
    std::size_t cpus;
    std::optional<std::string> asked;
    int decode, batch;
  };
  const Row rows[] = {
      {"one CPU", 1, std::nullopt, 1, 1},
      {"two CPUs", 2, std::nullopt, 2, 2},
      {"three CPUs", 3, std::nullopt, 2, 3},
      {"eight asked on two CPUs", 2, "8", 2, 2},
  };
  for (const Row& row : rows) {
    if (allowed.size() < row.cpus) continue;
    SCOPED_TRACE(row.name);
    ScopedEnv env("QUORIN_LLAMA_THREADS", row.asked);
    cpu_set_t narrow;
    CPU_ZERO(&narrow);
    for (std::size_t i = 0; i < row.cpus; ++i) CPU_SET(allowed[i], &narrow);
    ASSERT_EQ(::sched_setaffinity(0, sizeof narrow, &narrow), 0);
    const unsigned usable = platform::usable_cpus();
    std::optional<LlamaContext> context;
    try {
      context.emplace(tiny_settings(64));
    } catch (...) {
      ::sched_setaffinity(0, sizeof before, &before);
      throw;
    }
    ::sched_setaffinity(0, sizeof before, &before);
    if (usable != row.cpus) continue;  // a CPU quota below the mask
    EXPECT_EQ(context->decode_threads(), row.decode);
    EXPECT_EQ(context->batch_threads(), row.batch);
    EXPECT_EQ(llama_n_threads(context->context()), row.decode);
    EXPECT_EQ(llama_n_threads_batch(context->context()), row.batch);
  }
}

// CPU time taken so far by this process's threads other than the calling one.
double others_cpu_ms() {
  timespec process{}, self{};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &process);
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &self);
  return (static_cast<double>(process.tv_sec - self.tv_sec) * 1e9 + static_cast<double>(process.tv_nsec - self.tv_nsec)) / 1e6;
}

// After a decode the context's threads sleep until the next one: polling for work, as
// llama.cpp's pools do by default, they would take the CPUs that speech, the page and
// other programs need between two decodes.
TEST(LlamaContextModel, ThreadsSleepBetweenDecodes) {
  if (platform::usable_cpus() < 2) GTEST_SKIP() << "one CPU: llama.cpp runs on the calling thread alone";
  ScopedEnv env("QUORIN_LLAMA_THREADS", "2");
  LlamaContext::Settings settings = tiny_settings(600);
  settings.warm_up = true;
  LlamaContext context(std::move(settings));
  ASSERT_NE(context.threadpool(), nullptr);
  EXPECT_EQ(context.decode_threads(), 2);
  const double before = others_cpu_ms();
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_LT(others_cpu_ms() - before, 20.0) << "the decode threads kept running after the warm-up's last decode";
}

// A token batch in sequence 0 with the last row's logits.
struct LlamaBatch {
  explicit LlamaBatch(std::int32_t capacity) : batch(llama_batch_init(capacity, 0, 1)) {}
  ~LlamaBatch() { llama_batch_free(batch); }
  void fill(const std::vector<llama_token>& tokens, std::int32_t from) {
    const auto n = static_cast<std::int32_t>(tokens.size());
    for (std::int32_t i = 0; i < n; ++i) {
      batch.token[i] = tokens[static_cast<std::size_t>(i)];
      batch.pos[i] = from + i;
      batch.n_seq_id[i] = 1;
      batch.seq_id[i][0] = 0;
      batch.logits[i] = i + 1 == n;
    }
    batch.n_tokens = n;
  }
  llama_batch batch;
};

// This thread on two of its CPUs, and another program's busy loop on the second, from the
// start or from `spin`.
class SpinnerOnOneOfTwo {
 public:
  explicit SpinnerOnOneOfTwo(bool now = true) {
    if (::sched_getaffinity(0, sizeof before_, &before_) != 0) return;
    const std::vector<int> allowed = platform::affinity_list();
    if (allowed.size() < 2) return;
    cpu_set_t two;
    CPU_ZERO(&two);
    CPU_SET(allowed[0], &two);
    CPU_SET(allowed[1], &two);
    if (::sched_setaffinity(0, sizeof two, &two) != 0) return;
    pinned_ = true;
    second_ = allowed[1];
    if (now) spin();
  }
  void spin() {
    if (!pinned_ || spinner_ > 0) return;
    spinner_ = ::fork();
    if (spinner_ == 0) {
      cpu_set_t one;
      CPU_ZERO(&one);
      CPU_SET(second_, &one);
      ::sched_setaffinity(0, sizeof one, &one);
      for (;;) __asm__ volatile("" ::: "memory");
    }
  }
  bool pinned() const { return pinned_; }
  ~SpinnerOnOneOfTwo() {
    if (spinner_ > 0) {
      ::kill(spinner_, SIGKILL);
      ::waitpid(spinner_, nullptr, 0);
    }
    if (pinned_) ::sched_setaffinity(0, sizeof before_, &before_);
  }
  bool running() const { return spinner_ > 0; }

 private:
  cpu_set_t before_{};
  bool pinned_ = false;
  int second_ = -1;
  pid_t spinner_ = -1;
};

// Single tokens until the context's graphs find one CPU free; the fewest found.
int decode_until_one_free(const LlamaContext& context, std::int32_t from) {
  int fewest = context.free_cpus();
  LlamaBatch one(1);
  for (std::int32_t pos = from; pos < from + 3000 && fewest > 1; ++pos) {
    one.fill({static_cast<llama_token>(1000 + pos % 5000)}, pos);
    if (context.decode(one.batch) != 0) break;
    fewest = std::min(fewest, context.free_cpus());
  }
  return fewest;
}

// Another program's busy loop on one of the two CPUs the decode threads run on: the
// context's next graphs find one CPU free and take one thread.
TEST(LlamaContextModel, DecodeBesideASpinnerTakesTheFreeCpu) {
  ScopedEnv env("QUORIN_LLAMA_THREADS", "2");
  SpinnerOnOneOfTwo spinner;
  if (!spinner.running()) GTEST_SKIP() << "one CPU";
  LlamaContext context(tiny_settings(4096));
  EXPECT_EQ(decode_until_one_free(context, 0), 1);
}

// While the fit holds fewer threads, a long batch goes in pieces so that the count can
// come back within it. The pieces leave the cache and the last row as one graph does,
// and a batch that does not fit the cache fails as a whole.
TEST(LlamaContextModel, ALongBatchInPiecesIsOneGraph) {
  ScopedEnv env("QUORIN_LLAMA_THREADS", "2");
  const std::vector<std::uint32_t> ids = testing::some_ids(kStep, 7);
  const std::vector<llama_token> tokens(ids.begin(), ids.end());
  std::vector<float> whole;
  {
    LlamaContext quiet(tiny_settings(64));
    LlamaBatch batch(kStep);
    batch.fill(tokens, 0);
    ASSERT_EQ(quiet.decode(batch.batch), 0);
    const float* row = llama_get_logits_ith(quiet.context(), -1);
    whole.assign(row, row + kVocabulary);
  }
  SpinnerOnOneOfTwo spinner;
  if (!spinner.running()) GTEST_SKIP() << "one CPU";
  LlamaContext context(tiny_settings(64));
  llama_memory_t memory = llama_get_memory(context.context());
  ASSERT_EQ(decode_until_one_free(context, 0), 1);
  llama_memory_clear(memory, false);

  LlamaBatch batch(kStep);
  batch.fill(tokens, 0);
  ASSERT_EQ(context.decode(batch.batch), 0);
  EXPECT_EQ(context.split_batches(), 1);
  EXPECT_EQ(llama_memory_seq_pos_max(memory, 0), kStep - 1);
  const float* row = llama_get_logits_ith(context.context(), -1);
  float worst = 0, largest = 0;
  for (std::int32_t i = 0; i < kVocabulary; ++i) {
    worst = std::max(worst, std::fabs(row[i] - whole[i]));
    largest = std::max(largest, std::fabs(whole[i]));
  }
  EXPECT_LE(worst, 1e-4f * largest);

  // Fill the cache to within 100 cells of its end; the next full batch runs out of cells
  // after its first pieces, and those pieces leave the cache again.
  std::int32_t pos = kStep;
  const std::int32_t cells = static_cast<std::int32_t>(context.n_ctx());
  while (pos + kStep <= cells - 100) {
    batch.fill(tokens, pos);
    ASSERT_EQ(context.decode(batch.batch), 0);
    pos += kStep;
  }
  const std::int32_t rest = cells - 100 - pos;
  if (rest > 0) {
    batch.fill(std::vector<llama_token>(tokens.begin(), tokens.begin() + rest), pos);
    ASSERT_EQ(context.decode(batch.batch), 0);
    pos += rest;
  }
  ASSERT_EQ(decode_until_one_free(context, pos), 1) << "the spinner no longer crowds the CPUs";
  llama_memory_seq_rm(memory, 0, pos, -1);
  const std::int64_t split_before = context.split_batches();
  batch.fill(tokens, pos);
  EXPECT_NE(context.decode(batch.batch), 0);
  EXPECT_EQ(llama_memory_seq_pos_max(memory, 0), pos - 1);
  EXPECT_EQ(context.split_batches(), split_before) << "a failed batch counted as decoded";
}

// A long batch after an idle spell goes in pieces when another program took one of the two
// CPUs meanwhile: the split reads the CPUs as they are, not as the last graph found them.
TEST(LlamaContextModel, ALongBatchAfterAnIdleSpellReadsTheCpusAsTheyAreNow) {
  ScopedEnv env("QUORIN_LLAMA_THREADS", "2");
  SpinnerOnOneOfTwo spinner(false);
  if (!spinner.pinned()) GTEST_SKIP() << "one CPU";
  LlamaContext context(tiny_settings(4096));
  const std::vector<std::uint32_t> ids = testing::some_ids(kStep, 5);
  const std::vector<llama_token> tokens(ids.begin(), ids.end());
  LlamaBatch batch(kStep);
  batch.fill(tokens, 0);
  ASSERT_EQ(context.decode(batch.batch), 0);
  if (context.split_batches() != 0 || context.free_cpus() < 2) GTEST_SKIP() << "the two CPUs are busy already";
  spinner.spin();
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  batch.fill(tokens, kStep);
  ASSERT_EQ(context.decode(batch.batch), 0);
  EXPECT_EQ(context.split_batches(), 1);
}

// A decode given up while its graph runs ends at the next of the graph's nodes, and the
// cache holds what it held before the batch: the same batch decoded again gives what it
// gave the first time. On crowded CPUs, where the batch goes in pieces, the pieces already
// in the cache leave with the one cut short.
TEST(LlamaContextModel, ADecodeGivenUpEndsInsideItsGraphAndLeavesTheCacheAsItWas) {
  struct Row {
    const char* name;
    bool embeddings;  // an image's embeddings in place of tokens
    bool crowded;     // another program's busy loop beside the two threads
  };
  const Row rows[] = {
      {"a batch of tokens", false, false},
      {"a batch of image embeddings", true, false},
      {"a batch in pieces on crowded CPUs", false, true},
  };
  constexpr std::int32_t kPrefix = 100;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // One thread where the logits are compared exactly: they move with the thread count.
    ScopedEnv env("QUORIN_LLAMA_THREADS", row.crowded ? "2" : "1");
    std::optional<SpinnerOnOneOfTwo> spinner;
    if (row.crowded) {
      spinner.emplace();
      if (!spinner->running()) continue;  // one CPU: nothing goes in pieces
    }
    // Given up once the batch's positions past `cut_at` are in the cache, that is from the
    // graph that holds them on; `cuts` counts the answers that said so.
    const llama_context* running = nullptr;
    llama_pos cut_at = -1;
    int cuts = 0;
    LlamaContext::Settings settings = tiny_settings(4096);
    settings.abandoned = [&] {
      const bool cut = cut_at >= 0 && llama_memory_seq_pos_max(llama_get_memory(running), 0) >= cut_at;
      cuts += cut;
      return cut;
    };
    LlamaContext context(std::move(settings));
    running = context.context();
    llama_memory_t memory = llama_get_memory(context.context());

    LlamaBatch prefix(kPrefix);
    const std::vector<std::uint32_t> prefix_ids = testing::some_ids(kPrefix, 3);
    prefix.fill(std::vector<llama_token>(prefix_ids.begin(), prefix_ids.end()), 0);
    ASSERT_EQ(context.decode(prefix.batch), 0);
    const std::int32_t width = context.embedding_width();
    llama_batch batch = llama_batch_init(kStep, row.embeddings ? width : 0, 1);
    const std::vector<std::uint32_t> ids = testing::some_ids(kStep, 11);
    for (std::int32_t i = 0; i < kStep; ++i) {
      if (row.embeddings) {
        for (std::int32_t k = 0; k < width; ++k) batch.embd[i * width + k] = std::sin(0.37f * static_cast<float>(i * width + k));
      } else {
        batch.token[i] = static_cast<llama_token>(ids[static_cast<std::size_t>(i)]);
      }
      batch.pos[i] = kPrefix + i;
      batch.n_seq_id[i] = 1;
      batch.seq_id[i][0] = 0;
      batch.logits[i] = i + 1 == kStep;
    }
    batch.n_tokens = kStep;
    const auto last_row = [&] {
      const float* values = llama_get_logits_ith(context.context(), -1);
      return std::vector<float>(values, values + kVocabulary);
    };
    ASSERT_EQ(context.decode(batch), 0);
    const std::vector<float> whole = last_row();
    llama_memory_seq_rm(memory, 0, kPrefix, -1);
    if (row.crowded) {
      ASSERT_EQ(decode_until_one_free(context, kPrefix), 1) << "the spinner does not crowd the CPUs";
      llama_memory_seq_rm(memory, 0, kPrefix, -1);
    }

    // Past the first piece where the batch goes in pieces, else from its first position.
    cut_at = kPrefix + (row.crowded ? kRefitPiece : 0);
    EXPECT_THROW(context.decode(batch), Abandoned);
    EXPECT_EQ(cuts, 1) << "not given up inside the graph, or asked again after it";
    EXPECT_EQ(llama_memory_seq_pos_min(memory, 0), 0);
    EXPECT_EQ(llama_memory_seq_pos_max(memory, 0), kPrefix - 1) << "positions of the given-up batch stayed";

    cut_at = -1;
    ASSERT_EQ(context.decode(batch), 0);
    const std::vector<float> again = last_row();
    llama_batch_free(batch);
    if (!row.crowded) {
      EXPECT_EQ(again, whole);
      continue;
    }
    float worst = 0, largest = 0;
    for (std::int32_t i = 0; i < kVocabulary; ++i) {
      worst = std::max(worst, std::fabs(again[static_cast<std::size_t>(i)] - whole[static_cast<std::size_t>(i)]));
      largest = std::max(largest, std::fabs(whole[static_cast<std::size_t>(i)]));
    }
    EXPECT_LE(worst, 1e-4f * largest);
  }
}

TEST(LlamaContextSettings, UnifiedAndSplitShapes) {
  struct Row {
    const char* name;
    const char* unified;
    std::int32_t n_ctx;
  };
  for (const Row& row : {Row{"unified", "1", 36864}, Row{"split", "0", 98304}}) {
    SCOPED_TRACE(row.name);
    ScopedEnv env("QUORIN_LLAMA_KV_UNIFIED", row.unified);
    LlamaContext::Settings settings = tiny_settings(32768);
    settings.kv_unified = -1;
    LlamaContext context(std::move(settings));
    EXPECT_EQ(context.n_ctx(), row.n_ctx);
    EXPECT_EQ(llama_n_seq_max(context.context()), 3u);
    EXPECT_EQ(context.kv_unified(), std::string(row.unified) == "1");
  }
}

bool mapped(const std::string& file) {
  std::ifstream maps("/proc/self/maps");
  std::string line;
  while (std::getline(maps, line)) {
    if (line.find(file) != std::string::npos) return true;
  }
  return false;
}

TEST(LlamaContextModel, RefusesAVocabularyOneShortAndFreesIt) {
  try {
    LlamaContext context(tiny_settings(64, 2, 1, "short-vocab.gguf"));
    FAIL() << "loaded";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "Gemma GGUF vocabulary is 262143 tokens, expected 262144");
  }
  EXPECT_FALSE(mapped("short-vocab.gguf"));
  // The accepted model stays mapped while its context lives.
  {
    LlamaContext context(tiny_settings(64));
    EXPECT_TRUE(mapped("tiny.gguf"));
  }
  EXPECT_FALSE(mapped("tiny.gguf"));
}

// On the CPU the warm-up is a short batch and one step: a full batch only computed
// tokens that are thrown away.
TEST(LlamaContextModel, WarmUpLeavesTheContextEmpty) {
  const struct {
    std::int32_t capacity, batch, steps;
  } rows[] = {{20, 20, 0}, {100, 32, 1}, {600, 32, 1}};
  for (const auto& row : rows) {
    const std::int32_t capacity = row.capacity;
    SCOPED_TRACE(capacity);
    LlamaContext::Settings settings = tiny_settings(capacity);
    settings.warm_up = true;
    LlamaContext context(std::move(settings));
    EXPECT_GT(context.warmup_ms(), 0.0);
    EXPECT_EQ(context.warmup_batch(), row.batch);
    EXPECT_EQ(context.warmup_steps(), row.steps);
    EXPECT_EQ(llama_memory_seq_pos_max(llama_get_memory(context.context()), 0), -1);
    EXPECT_EQ(context.embedding_width(), 64);
    EXPECT_GE(context.n_ctx(), capacity + 4096);  // the library rounds the cells up
    EXPECT_NE(context.load_note().find(" unified n_ctx=" + std::to_string(context.n_ctx()) + " seqs=3 ubatch=512"),
              std::string::npos)
        << context.load_note();
  }
}

// A full prompt batch through the real context on quantised weights, with the
// library's default thread counts.
TEST(LlamaContextModel, FullPromptBatchOnQuantisedModels) {
  for (const char* file : {"q4_0.gguf", "q4_k_m.gguf"}) {
    SCOPED_TRACE(file);
    LlamaContext::Settings settings = tiny_settings(1024, 2, 1, file);
    settings.warm_up = true;
    LlamaContext context(std::move(settings));
    LlamaTextModel model(context, -1);
    const std::vector<std::uint32_t> ids = testing::some_ids(512);
    model.forward(ids.data(), 512, 1);
    const float* row = model.logits(-1);
    float spread = 0;
    for (std::int32_t i = 0; i < kVocabulary; ++i) {
      ASSERT_TRUE(std::isfinite(row[i])) << "token " << i;
      spread = std::max(spread, std::fabs(row[i] - row[0]));
    }
    EXPECT_GT(spread, 0.0f);
    EXPECT_EQ(model.position(), 512);
  }
}

}  // namespace
}  // namespace quorin::llama
