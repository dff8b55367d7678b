// Speech recognition at the production widths with random weights: log-mel
// features, the audio encoder and the whole transcription (8 s of audio, 40
// tokens) on 8 and on 2 threads, as "rt_fraction" (time per call over the 8 s
// of audio), each stage against its bound and the call against its floor
// ("over_floor"), all measured in the same run, beside what the host let the
// products' own float loop reach on cached operands ("loop_of_peak"); the
// decoder's 8-bit matrix-vector product against a plain read of the same bytes
// on the same threads ("bandwidth_ratio"); and the encoder's float
// products (a layer's fc1 over 8 s of audio, the second stem convolution as
// patches times kernel) in our product, in MLX's own and in a bare OpenBLAS sgemm
// of the same shape, as "GFLOPs".
#include <benchmark/benchmark.h>
#include <mlx/mlx.h>
#include <nlohmann/json.hpp>

#include <immintrin.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <numeric>
#include <random>
#include <span>
#include <sstream>
#include <string>
#include <unordered_map>
#include <vector>

#include "asr/decoder/qwen_decoder.h"
#include "asr/encoder/qwen_encoder.h"
#include "asr/kernels/panel_product.h"
#include "asr/kernels/qmv.h"
#include "asr/kernels/quantized_matmul.h"
#include "asr/qwen_transcriber.h"
#include "asr/frontend/log_mel_extractor.h"
#include "asr/kernels/stem_convolution.h"
#include "platform/blas.h"
#include "platform/cpu_count.h"
#include "platform/cpu_pool.h"
#include "platform/float_product.h"
#include "platform/mlx_attention.h"
#include "platform/mlx_cpu.h"
#include "platform/prefetch.h"
#include "platform/weight_arena.h"

namespace {
namespace mx = mlx::core;

constexpr std::size_t kSamples = 8 * 16000;
constexpr double kAudioSeconds = 8.0;

const std::vector<float>& speech_like() {
  static const std::vector<float> pcm = [] {
    std::vector<float> out(kSamples);
    std::mt19937 gen(7);
    std::normal_distribution<float> noise(0.0f, 0.05f);
    for (std::size_t i = 0; i < out.size(); ++i) {
      const double t = static_cast<double>(i) / 16000.0;
      out[i] = static_cast<float>(0.3 * std::sin(2 * M_PI * 180.0 * t) * std::sin(2 * M_PI * 3.0 * t)) + noise(gen);
    }
    return out;
  }();
  return pcm;
}

void set_threads(int threads) { quorin::platform::CpuPool::shared().set_threads(static_cast<unsigned>(threads)); }

// Seconds the host has given to others of this process's CPUs' time (the steal
// column of /proc/stat, summed over its affinity mask): on a shared machine a
// run's figures move with it, and a run with much of it says little.
double stolen_seconds() {
  const std::vector<int> mine = quorin::platform::affinity_list();
  std::ifstream stat("/proc/stat");
  std::string line;
  double ticks = 0.0;
  while (std::getline(stat, line)) {
    if (line.rfind("cpu", 0) != 0 || line.size() < 4 || line[3] < '0' || line[3] > '9') continue;
    std::istringstream fields(line.substr(3));
    int cpu = -1;
    unsigned long long user, nice, system, idle, iowait, irq, softirq, steal = 0;
    fields >> cpu >> user >> nice >> system >> idle >> iowait >> irq >> softirq >> steal;
    if (std::find(mine.begin(), mine.end(), cpu) != mine.end()) ticks += static_cast<double>(steal);
  }
  return ticks / static_cast<double>(sysconf(_SC_CLK_TCK));
}

std::unordered_map<std::string, mx::array> random_encoder_weights(const quorin::EncoderDims& d) {
  std::unordered_map<std::string, mx::array> w;
  std::uint64_t n = 3;
  auto put = [&](const std::string& name, mx::Shape shape, float scale) {
    w.insert_or_assign("audio_tower." + name,
                       mx::random::normal(shape, mx::float32, 0.0f, scale, mx::random::key(n++)));
  };
  const int c = d.stem_channels, m = d.d_model;
  put("conv2d1.weight", {c, 3, 3, 1}, 0.3f);
  put("conv2d2.weight", {c, 3, 3, c}, 1.0f / std::sqrt(9.0f * c));
  put("conv2d3.weight", {c, 3, 3, c}, 1.0f / std::sqrt(9.0f * c));
  for (int i = 1; i <= 3; ++i) put("conv2d" + std::to_string(i) + ".bias", {c}, 0.05f);
  put("conv_out.weight", {m, c * 16}, 1.0f / std::sqrt(16.0f * c));
  for (const char* n2 : {"ln_post.weight", "ln_post.bias", "proj1.bias"}) put(n2, {m}, 0.1f);
  put("proj1.weight", {m, m}, 1.0f / std::sqrt(static_cast<float>(m)));
  put("proj2.weight", {d.output_dim, m}, 1.0f / std::sqrt(static_cast<float>(m)));
  put("proj2.bias", {d.output_dim}, 0.05f);
  for (int i = 0; i < d.layers; ++i) {
    const std::string p = "layers." + std::to_string(i) + ".";
    for (const char* norm : {"self_attn_layer_norm", "final_layer_norm"}) {
      put(p + norm + ".weight", {m}, 0.1f);
      put(p + norm + ".bias", {m}, 0.1f);
    }
    for (const char* proj : {"q_proj", "k_proj", "v_proj", "out_proj"}) {
      put(p + "self_attn." + proj + ".weight", {m, m}, 1.0f / std::sqrt(static_cast<float>(m)));
      put(p + "self_attn." + proj + ".bias", {m}, 0.02f);
    }
    put(p + "fc1.weight", {d.ffn_dim, m}, 1.0f / std::sqrt(static_cast<float>(m)));
    put(p + "fc1.bias", {d.ffn_dim}, 0.02f);
    put(p + "fc2.weight", {m, d.ffn_dim}, 1.0f / std::sqrt(static_cast<float>(d.ffn_dim)));
    put(p + "fc2.bias", {m}, 0.02f);
  }
  return w;
}

quorin::QwenEncoder& production_encoder() {
  static std::unique_ptr<quorin::QwenEncoder> encoder = [] {
    const quorin::EncoderDims dims = quorin::EncoderDims::production(false);
    return std::make_unique<quorin::QwenEncoder>(random_encoder_weights(dims), dims, 3002);
  }();
  return *encoder;
}

void BM_LogMelFeatures(benchmark::State& state) {
  set_threads(static_cast<int>(state.range(0)));
  quorin::LogMelExtractor extractor(480320);
  const auto& pcm = speech_like();
  for (auto _ : state) benchmark::DoNotOptimize(extractor.compute(pcm.data(), pcm.size()).data);
  state.counters["rt_fraction"] =
      benchmark::Counter(kAudioSeconds, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

void BM_EncoderForward(benchmark::State& state) {
  set_threads(static_cast<int>(state.range(0)));
  quorin::QwenEncoder& encoder = production_encoder();
  quorin::LogMelExtractor extractor(480320);
  const auto& pcm = speech_like();
  const quorin::LogMelView features = extractor.compute(pcm.data(), pcm.size());
  for (auto _ : state) {
    mx::array out = encoder.encode(features.data, features.frames, {});
    mx::eval(out);
  }
  state.counters["rt_fraction"] =
      benchmark::Counter(kAudioSeconds, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

// A production-width model folder with random weights, written once: encoder
// tensors in bfloat16, decoder projections 8-bit affine, a byte-level tokenizer.
std::string production_folder() {
  static const std::string folder = [] {
    const std::string dir = (std::filesystem::temp_directory_path() / "quorin-asr-bench-model").string();
    std::filesystem::create_directories(dir);
    if (!std::filesystem::exists(dir + "/model.safetensors")) {
      auto w = random_encoder_weights(quorin::EncoderDims::production(false));
      for (auto& [name, a] : w) a = mx::astype(a, mx::bfloat16);
      std::uint64_t seed = 1000;
      auto quantized = [&](const std::string& name, int out, int in) {
        w.insert_or_assign("model." + name + ".weight",
                           mx::view(mx::random::randint(0, 256, {out, in}, mx::uint8, mx::random::key(seed++)), mx::uint32));
        w.insert_or_assign("model." + name + ".scales",
                           mx::astype(mx::random::uniform(0.0001f, 0.001f, {out, in / 64}, mx::float32, mx::random::key(seed++)), mx::bfloat16));
        w.insert_or_assign("model." + name + ".biases",
                           mx::astype(mx::random::uniform(-0.1f, 0.0f, {out, in / 64}, mx::float32, mx::random::key(seed++)), mx::bfloat16));
      };
      const quorin::DecoderDims d = quorin::DecoderDims::production(false);
      quantized("embed_tokens", quorin::QwenDecoder::kVocabulary, d.hidden_size);
      w.insert_or_assign("model.norm.weight", mx::ones({d.hidden_size}, mx::bfloat16));
      for (int i = 0; i < d.layers; ++i) {
        const std::string p = "layers." + std::to_string(i) + ".";
        quantized(p + "self_attn.q_proj", 2048, d.hidden_size);
        quantized(p + "self_attn.k_proj", 1024, d.hidden_size);
        quantized(p + "self_attn.v_proj", 1024, d.hidden_size);
        quantized(p + "self_attn.o_proj", d.hidden_size, 2048);
        quantized(p + "mlp.gate_proj", d.mlp_size, d.hidden_size);
        quantized(p + "mlp.up_proj", d.mlp_size, d.hidden_size);
        quantized(p + "mlp.down_proj", d.hidden_size, d.mlp_size);
        for (const char* n : {"input_layernorm", "post_attention_layernorm"}) {
          w.insert_or_assign("model." + p + n + ".weight", mx::ones({d.hidden_size}, mx::bfloat16));
        }
        for (const char* n : {"self_attn.q_norm", "self_attn.k_norm"}) {
          w.insert_or_assign("model." + p + n + ".weight", mx::ones({128}, mx::bfloat16));
        }
      }
      mx::save_safetensors(dir + "/model.safetensors", w);
    }
    // The byte-level alphabet in its usual order (printable bytes first, so "\n"
    // is 198), the prompt's words and the special tokens the prompt uses.
    nlohmann::json vocab = nlohmann::json::object();
    std::vector<int> order;
    for (int b = 0; b < 256; ++b) {
      if ((b >= 33 && b <= 126) || (b >= 161 && b <= 172) || b >= 174) order.push_back(b);
    }
    int shifted = 0;
    std::vector<char32_t> symbol(256);
    for (int b = 0; b < 256; ++b) symbol[static_cast<std::size_t>(b)] = static_cast<char32_t>(b);
    for (int b = 0; b < 256; ++b) {
      if (std::find(order.begin(), order.end(), b) == order.end()) {
        symbol[static_cast<std::size_t>(b)] = static_cast<char32_t>(256 + shifted++);
        order.push_back(b);
      }
    }
    auto utf8 = [](char32_t c) {
      std::string out;
      if (c < 0x80) {
        out += static_cast<char>(c);
      } else {
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
      }
      return out;
    };
    for (std::size_t id = 0; id < order.size(); ++id) vocab[utf8(symbol[static_cast<std::size_t>(order[id])])] = id;
    vocab["ab"] = 256;
    vocab["system"] = 8948;
    vocab["user"] = 872;
    vocab["assistant"] = 77091;
    std::ofstream(dir + "/vocab.json") << vocab.dump();
    std::ofstream(dir + "/merges.txt") << "#version: 0.2\na b\n";
    nlohmann::json added = nlohmann::json::object();
    for (const auto& [id, text] : std::vector<std::pair<int, const char*>>{
             {151643, "<|endoftext|>"}, {151644, "<|im_start|>"}, {151645, "<|im_end|>"}, {151669, "<|audio_start|>"},
             {151670, "<|audio_end|>"}, {151676, "<|audio_pad|>"}, {151704, "<asr_text>"}}) {
      added[std::to_string(id)] = {{"content", text}, {"special", true}};
    }
    std::ofstream(dir + "/tokenizer_config.json") << nlohmann::json{{"added_tokens_decoder", added}}.dump();
    return dir;
  }();
  return folder;
}

quorin::QwenTranscriber& production_transcriber() {
  static std::unique_ptr<quorin::QwenTranscriber> t =
      std::make_unique<quorin::QwenTranscriber>(production_folder(), false, 480320, 4096);
  return *t;
}

// Four embedding-sized matrices (151936 x 1024 codes, 622 MB in all) taken in
// turn, so each product streams its weights from memory. They sit on the pages
// the decoder's weights sit on, so that the bound reads memory as the decoder can.
struct MatVecSet {
  static constexpr std::size_t kRows = 151936, kCols = 1024, kCount = 4;
  quorin::platform::WeightArena arena{kCount * (quorin::platform::WeightArena::footprint(kRows * kCols) +
                                                2 * quorin::platform::WeightArena::footprint(kRows * kCols / 32))};
  std::vector<std::span<std::uint8_t>> codes;
  std::vector<std::span<quorin::asr::bf16>> scales, biases;
  std::vector<float> x = std::vector<float>(kCols), out = std::vector<float>(kRows);
  template <class T>
  std::span<T> filled(std::size_t n, auto value) {
    const std::span<T> values(static_cast<T*>(arena.allocate(n * sizeof(T))), n);
    for (T& v : values) v = value();
    return values;
  }
  MatVecSet() {
    std::mt19937 gen(5);
    for (std::size_t m = 0; m < kCount; ++m) {
      codes.push_back(filled<std::uint8_t>(kRows * kCols, [&] { return static_cast<std::uint8_t>(gen()); }));
      scales.push_back(filled<quorin::asr::bf16>(kRows * kCols / 64, [] { return quorin::asr::bf16(0.001f); }));
      biases.push_back(filled<quorin::asr::bf16>(kRows * kCols / 64, [] { return quorin::asr::bf16(-0.1f); }));
    }
    // The decoder's activations are bfloat16 values, spread as a normed hidden state's.
    std::normal_distribution<float> normal(0.0f, 1.0f);
    for (auto& v : x) v = static_cast<float>(quorin::asr::bf16(normal(gen)));
  }
  std::size_t bytes() const { return kRows * kCols + 2 * 2 * kRows * kCols / 64; }
};

MatVecSet& matvec_set() {
  static MatVecSet set;
  return set;
}

// The bound: the same bytes read and summed on the same threads, asking for memory
// ahead as the products' row loop does (its first 8 KB at once, then 1 KB ahead into
// the first cache and 8 KB ahead into the second). Left to the processor's own
// prefetch, the read took 1.4 times as long on 2 threads, and the products beat it.
__attribute__((target("avx2"))) std::uint64_t sum_bytes(const std::uint8_t* p, std::size_t n) {
  constexpr std::size_t kNear = 1024, kFar = 8192;
  const auto at = [p](std::size_t i) { return reinterpret_cast<const char*>(p + i); };
  quorin::platform::prefetch_far(p, std::min(n, kFar));
  __m256i acc = _mm256_setzero_si256();
  std::size_t i = 0;
  for (; i + 64 <= n; i += 64) {
    _mm_prefetch(at(i + kNear), _MM_HINT_T0);
    _mm_prefetch(at(i + kFar), _MM_HINT_T1);
    acc = _mm256_add_epi64(acc, _mm256_sad_epu8(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + i)),
                                                _mm256_setzero_si256()));
    acc = _mm256_add_epi64(acc, _mm256_sad_epu8(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + i + 32)),
                                                _mm256_setzero_si256()));
  }
  for (; i + 32 <= n; i += 32) {
    acc = _mm256_add_epi64(acc, _mm256_sad_epu8(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + i)),
                                                _mm256_setzero_si256()));
  }
  alignas(32) std::uint64_t lanes[4];
  _mm256_store_si256(reinterpret_cast<__m256i*>(lanes), acc);
  return lanes[0] + lanes[1] + lanes[2] + lanes[3];
}

std::uint64_t read_matrix(const MatVecSet& s, std::size_t m) {
  std::atomic<std::uint64_t> total{0};
  const std::uint8_t* base = s.codes[m].data();
  quorin::platform::CpuPool::shared().run_ranges(MatVecSet::kRows, 16, [&](std::size_t b, std::size_t e) {
    std::uint64_t local = sum_bytes(base + b * MatVecSet::kCols, (e - b) * MatVecSet::kCols);
    local += sum_bytes(reinterpret_cast<const std::uint8_t*>(s.scales[m].data() + b * 16), (e - b) * 32);
    local += sum_bytes(reinterpret_cast<const std::uint8_t*>(s.biases[m].data() + b * 16), (e - b) * 32);
    total += local;
  });
  return total.load();
}

// The machine's float peak on the pool: every task runs independent multiply-adds
// of the widest vectors the processor has, in registers, nothing from memory:
// sixteen chains of 512 bits, or twelve of 256 (two of the sixteen registers hold
// the operands). Unrolled, so that the accumulators stay in registers.
#define QUORIN_FMA_LOOP(name, isa, V, chains, set1, fmadd, add, reduce)  \
  __attribute__((target(isa))) float name(std::size_t rounds) {        \
    V acc[chains];                                                      \
    _Pragma("GCC unroll 16") for (int i = 0; i < chains; ++i) acc[i] = set1(static_cast<float>(i) * 1e-3f); \
    const V a = set1(0.999999f), b = set1(1e-7f);                       \
    for (std::size_t r = 0; r < rounds; ++r) {                          \
      _Pragma("GCC unroll 16") for (int i = 0; i < chains; ++i) acc[i] = fmadd(acc[i], a, b); \
    }                                                                   \
    V sum = acc[0];                                                     \
    _Pragma("GCC unroll 16") for (int i = 1; i < chains; ++i) sum = add(sum, acc[i]); \
    return reduce(sum);                                                 \
  }
QUORIN_FMA_LOOP(fma_loop_512, "avx512f", __m512, 16, _mm512_set1_ps, _mm512_fmadd_ps, _mm512_add_ps,
                _mm512_reduce_add_ps)
QUORIN_FMA_LOOP(fma_loop_256, "avx2,fma,f16c", __m256, 12, _mm256_set1_ps, _mm256_fmadd_ps, _mm256_add_ps,
                quorin::platform::horizontal_sum)
#undef QUORIN_FMA_LOOP

const bool kWideFma = quorin::platform::avx512_path();
float fma_loop(std::size_t rounds) { return kWideFma ? fma_loop_512(rounds) : fma_loop_256(rounds); }

constexpr std::size_t kFmaRounds = 1 << 16;
const double kFmaTaskFlops = 2.0 * (kWideFma ? 16.0 * 16 : 8.0 * 12) * kFmaRounds;

// Seconds for `tasks` tasks of `body` over the pool.
double pool_seconds(int tasks, const std::function<void(int)>& body) {
  const auto t0 = std::chrono::steady_clock::now();
  quorin::platform::CpuPool::shared().run(tasks, body);
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

double fma_peak_seconds(int tasks) {
  std::atomic<float> sink{0.0f};
  const double seconds = pool_seconds(tasks, [&](int) { sink.store(fma_loop(kFmaRounds)); });
  benchmark::DoNotOptimize(sink.load());
  return seconds;
}

// The share of the threads' time that the host took from register-only
// multiply-adds for `seconds`: each thread times short bursts of the peak loop,
// and what a burst took beyond the thread's fastest, where it took over half as
// long again, is time lost to the host (another guest on the core, a lower clock,
// the vCPU not running), which the guest's own steal count does not show. The
// peak above is the best of three short passes, which such moments miss; a
// transcription lasts long enough to meet them.
double host_slowed_share(int threads, double seconds) {
  constexpr std::size_t kBurstRounds = 256;
  std::vector<double> lost(static_cast<std::size_t>(threads)), total(static_cast<std::size_t>(threads));
  std::atomic<float> sink{0.0f};
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  quorin::platform::CpuPool::shared().run(threads, [&](int t) {
    std::vector<double> bursts;
    bursts.reserve(1 << 20);
    float sum = 0.0f;
    for (auto now = std::chrono::steady_clock::now(); now < deadline;) {
      sum += fma_loop(kBurstRounds);
      const auto then = std::chrono::steady_clock::now();
      bursts.push_back(std::chrono::duration<double>(then - now).count());
      now = then;
    }
    sink.store(sum);
    if (bursts.empty()) return;
    const double fastest = *std::min_element(bursts.begin(), bursts.end());
    for (const double b : bursts) {
      total[static_cast<std::size_t>(t)] += b;
      if (b > 1.5 * fastest) lost[static_cast<std::size_t>(t)] += b - fastest;
    }
  });
  benchmark::DoNotOptimize(sink.load());
  const double all = std::accumulate(total.begin(), total.end(), 0.0);
  return all > 0.0 ? std::accumulate(lost.begin(), lost.end(), 0.0) / all : 0.0;
}

// The multiply-adds of the encoder's matrix products on 8 s of audio (8 chunks
// of 100 frames, 104 positions): the three stem convolutions, conv_out, every
// layer's four linear layers, and the output projections.
double encoder_product_flops() {
  const quorin::EncoderDims d = quorin::EncoderDims::production(false);
  const double c = d.stem_channels, m = d.d_model, positions = 104;
  const double stem = 8.0 * 64 * 50 * c * 9 + 8.0 * (32 * 25 + 16 * 13) * c * 9 * c;
  const double layers = d.layers * positions * (4 * m * m + 2 * m * d.ffn_dim);
  const double out = positions * (16 * c * m + m * m + m * d.output_dim);
  return 2.0 * (stem + layers + out);
}

// The same of the decoder's products over a prompt block of `tokens` positions.
double prefill_product_flops(std::size_t tokens) {
  const quorin::DecoderDims d = quorin::DecoderDims::production(false);
  const double layer = 4096.0 * d.hidden_size + 2048.0 * d.hidden_size + 3.0 * d.mlp_size * d.hidden_size;
  return 2.0 * static_cast<double>(tokens) * d.layers * layer;
}

// A decoded token's products alone at the decoder's sizes (every layer's
// query-key-value, output, gate and up in one pass, and down products, then the
// tied head), their rows taken in turn from the four head-sized matrices so that
// each is read from memory; milliseconds a token over `tokens` tokens.
double token_products_ms(MatVecSet& s, int tokens) {
  const quorin::DecoderDims d = quorin::DecoderDims::production(false);
  const std::size_t hidden = static_cast<std::size_t>(d.hidden_size), mlp = static_cast<std::size_t>(d.mlp_size);
  // Activations as a step's are: bfloat16 values, spread as a normed hidden state.
  std::vector<float> x(mlp), out(MatVecSet::kRows), other(mlp);
  std::mt19937 gen(17);
  std::normal_distribution<float> normal(0.0f, 1.0f);
  for (float& v : x) v = static_cast<float>(quorin::asr::bf16(normal(gen)));
  std::size_t m = 0, used = 0;
  struct Rows {
    const std::uint8_t* codes;
    const quorin::asr::bf16 *scales, *biases;
  };
  auto take = [&](std::size_t rows, std::size_t k) {
    if (used + rows * k > MatVecSet::kRows * MatVecSet::kCols) {
      m = (m + 1) % MatVecSet::kCount;
      used = 0;
    }
    const Rows r{s.codes[m].data() + used, s.scales[m].data() + used / 64, s.biases[m].data() + used / 64};
    used += rows * k;
    return r;
  };
  auto product = [&](std::size_t rows, std::size_t k) {
    const Rows r = take(rows, k);
    quorin::asr::qmv(r.codes, r.scales, r.biases, x.data(), k, rows, out.data());
  };
  const auto t0 = std::chrono::steady_clock::now();
  for (int t = 0; t < tokens; ++t) {
    for (int layer = 0; layer < d.layers; ++layer) {
      product(4096, hidden);
      product(hidden, 2048);
      const Rows gate = take(mlp, hidden), up = take(mlp, hidden);
      quorin::asr::qmv_pair(gate.codes, gate.scales, gate.biases, up.codes, up.scales, up.biases, x.data(), hidden,
                            mlp, out.data(), other.data());
      product(hidden, mlp);
    }
    product(static_cast<std::size_t>(quorin::QwenDecoder::kVocabulary), hidden);
  }
  benchmark::DoNotOptimize(out.data());
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count() / tokens;
}

// The two compute loops of the products on operands that every thread keeps in
// its caches, nothing from memory but a buffer of its own for the sums: the
// encoder's float panels (102 rows of 256 inputs by four panels of 16 columns)
// and the prompt block's integer panels (110 tokens by 96 rows of codes, 256
// inputs). The products run slower than these by what their memory and splits
// cost them; these run slower than the multiply-add peak by what their own loads
// and stores cost, which on a shared host moves with what its other guests run.
struct CachedLoops {
  static constexpr int kRows = 102, kColumns = 64, kTokens = 110, kCodeRows = 96, kInputs = 256;
  mx::array x = mx::random::normal({kRows, kInputs}, mx::float32, 0.0f, 1.0f, mx::random::key(40));
  mx::array w = mx::random::normal({kColumns, kInputs}, mx::float32, 0.0f, 0.05f, mx::random::key(41));
  mx::array tokens =
      mx::astype(mx::random::normal({kTokens, kInputs}, mx::float32, 0.0f, 1.0f, mx::random::key(42)), mx::bfloat16);
  mx::array codes =
      mx::view(mx::random::randint(0, 256, {kCodeRows, kInputs / 4}, mx::uint32, mx::random::key(43)), mx::uint8);
  mx::array scales = mx::astype(
      mx::random::uniform(0.0001f, 0.001f, {kCodeRows, kInputs / 64}, mx::float32, mx::random::key(44)), mx::bfloat16);
  mx::array biases = mx::astype(
      mx::random::uniform(-0.1f, 0.0f, {kCodeRows, kInputs / 64}, mx::float32, mx::random::key(45)), mx::bfloat16);
  quorin::platform::FloatWeights panels = [this] {
    mx::eval({x, w, tokens, codes, scales, biases});
    return quorin::platform::float_weights(w);
  }();
  quorin::asr::Int16PanelActivations laid_out;
  bool integers = false;

  CachedLoops() {
    mx::eval(panels.data);
    integers = quorin::asr::int16_panel_path() &&
               quorin::asr::int16_panel_activations(tokens.data<quorin::asr::bf16>(), kTokens, kInputs, laid_out);
  }

  static double float_flops() { return 2.0 * kRows * kColumns * kInputs; }
  static double integer_flops() { return 2.0 * kTokens * kCodeRows * kInputs; }

  // Seconds for `tasks` passes of the float loop over the pool.
  double float_seconds(int tasks) const {
    return pool_seconds(tasks, [&](int) {
      thread_local std::vector<float> sums(kRows * kColumns);
      quorin::platform::panel_rows(x.data<float>(), panels.data.data<float>(), nullptr, sums.data(), kRows, 0,
                                   kColumns / 16, kColumns, kInputs);
    });
  }

  // The same of the integer loop.
  double integer_seconds(int tasks) const {
    return pool_seconds(tasks, [&](int) {
      thread_local std::vector<quorin::asr::bf16> sums(kTokens * kCodeRows);
      quorin::asr::int16_panel_product_rows(laid_out, codes.data<std::uint8_t>(), scales.data<quorin::asr::bf16>(),
                                            biases.data<quorin::asr::bf16>(), 0, kCodeRows, sums.data(), kCodeRows);
    });
  }
};

CachedLoops& cached_loops() {
  static CachedLoops loops;
  return loops;
}

void BM_Transcribe(benchmark::State& state) {
  set_threads(static_cast<int>(state.range(0)));
  quorin::QwenTranscriber& t = production_transcriber();
  quorin::QwenTranscriptionOptions options;
  options.max_tokens = 40;
  quorin::QwenTranscriptionProfile profile;
  // The first call after loading also plans the step chains and computes the
  // prompt's cached prefix; every later turn is what the counters below measure,
  // and the first is reported on its own.
  const auto first = std::chrono::steady_clock::now();
  (void)t.transcribe(speech_like(), options, nullptr, nullptr);
  state.counters["first_call_ms"] =
      std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - first).count();
  double call_s = 0.0;
  const double stolen_before = stolen_seconds();
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    const quorin::QwenTranscription r = t.transcribe(speech_like(), options, nullptr, &profile);
    call_s += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    benchmark::DoNotOptimize(r.tokens.data());
    // A random model may end early; only full runs count.
    if (r.tokens.size() != 40) state.SkipWithError("generation ended before 40 tokens");
  }
  // The share of the calls' CPU time (every thread's CPU for the whole call) that the host took.
  state.counters["stolen"] = (stolen_seconds() - stolen_before) / (call_s * static_cast<double>(state.range(0)));
  state.counters["rt_fraction"] =
      benchmark::Counter(kAudioSeconds, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
  state.counters["features_ms"] = profile.features_ms;
  state.counters["encoder_ms"] = profile.encoder_ms;
  state.counters["prefill_ms"] = profile.prefill_ms;
  state.counters["generate_ms_per_token"] = profile.generate_ms / 40.0;
  // The bound of a decoded token: its weight bytes (every layer's projections and
  // the tied head, codes with their scales and biases) over the read bandwidth
  // measured right after, on the same threads. Each bound is the best of three
  // passes, so that a pass slowed by the rest of a shared machine does not lower
  // the floor.
  const quorin::DecoderDims d = quorin::DecoderDims::production(false);
  const double layer = 4096.0 * d.hidden_size + 2048.0 * d.hidden_size + 3.0 * d.mlp_size * d.hidden_size;
  const double bytes =
      (d.layers * layer + static_cast<double>(quorin::QwenDecoder::kVocabulary) * d.hidden_size) * (1.0 + 4.0 / 64.0);
  MatVecSet& s = matvec_set();
  std::uint64_t sink = 0;
  double read_s = 0.0;
  for (int pass = 0; pass < 3; ++pass) {
    const auto t0 = std::chrono::steady_clock::now();
    for (std::size_t m = 0; m < MatVecSet::kCount; ++m) sink += read_matrix(s, m);
    const double pass_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    read_s = pass == 0 ? pass_s : std::min(read_s, pass_s);
  }
  benchmark::DoNotOptimize(sink);
  const double read_Bps = static_cast<double>(MatVecSet::kCount) * static_cast<double>(s.bytes()) / read_s;
  const double bound_ms = bytes / read_Bps * 1e3;
  state.counters["read_GBps"] = read_Bps / 1e9;
  state.counters["token_bound_ms"] = bound_ms;
  state.counters["token_over_bound"] = profile.generate_ms / 40.0 / bound_ms;
  // The same token's products alone: what a step spends beside them (splits,
  // preparation, attention, norms, the framework) is the rest of its time.
  double products_ms = token_products_ms(s, 4);
  for (int pass = 1; pass < 3; ++pass) products_ms = std::min(products_ms, token_products_ms(s, 4));
  state.counters["products_ms_per_token"] = products_ms;
  state.counters["products_over_bound"] = products_ms / bound_ms;
  state.counters["between_ms_per_token"] = profile.generate_ms / 40.0 - products_ms;
  // The floor of the whole call: the encoder's and the prefill's products at the
  // pool's multiply-add peak, measured here too, and every token at its bound.
  const int threads = static_cast<int>(state.range(0));
  double peak_s = fma_peak_seconds(64 * threads);
  for (int pass = 1; pass < 3; ++pass) peak_s = std::min(peak_s, fma_peak_seconds(64 * threads));
  const double peak_flops = 64.0 * threads * kFmaTaskFlops / peak_s;
  // What the host let the products' own float loop reach beside that peak, on
  // operands in the caches: where it is low, so is every product here.
  const CachedLoops& loops = cached_loops();
  if (loops.panels.panels) {
    double loop_s = loops.float_seconds(64 * threads);
    for (int pass = 1; pass < 3; ++pass) loop_s = std::min(loop_s, loops.float_seconds(64 * threads));
    state.counters["loop_of_peak"] = 64.0 * threads * CachedLoops::float_flops() / loop_s / peak_flops;
  }
  const double encoder_flops = encoder_product_flops();
  const double prefill_flops = prefill_product_flops(profile.prefill_tokens);
  const double floor_ms = (encoder_flops + prefill_flops) / peak_flops * 1e3 + 40.0 * bound_ms;
  const double call_ms = call_s / static_cast<double>(state.iterations()) * 1e3;
  state.counters["fma_peak_GFLOPs"] = peak_flops / 1e9;
  state.counters["encoder_of_peak"] = encoder_flops / peak_flops * 1e3 / profile.encoder_ms;
  state.counters["prefill_of_peak"] = prefill_flops / peak_flops * 1e3 / profile.prefill_ms;
  state.counters["floor_ms"] = floor_ms;
  state.counters["over_floor"] = call_ms / floor_ms;
  state.counters["host_slowed"] = host_slowed_share(threads, 0.5);
}


// The decoder over a prompt block the size of 8 s of audio's (104 audio
// embeddings and a few text tokens), with its greedy pick of the first token.
void BM_DecoderPrefill(benchmark::State& state) {
  set_threads(static_cast<int>(state.range(0)));
  quorin::QwenDecoder& decoder = production_transcriber().decoder();
  const mx::array block = mx::astype(
      mx::random::normal({1, 110, decoder.hidden_size()}, mx::float32, 0.0f, 0.05f, mx::random::key(9)), mx::bfloat16);
  mx::eval(block);
  for (auto _ : state) {
    mx::array token = decoder.prefill(block, {}, 1.1f);
    mx::eval(token);
    decoder.reset();
  }
}

// One prompt-block product of the decoder (110 positions through a layer's gate
// projection, 3072 x 1024 codes) on the pool, in "GFLOPs" and, timed apart in
// every iteration, against the pool's multiply-add peak.
void BM_PromptBlockProduct(benchmark::State& state) {
  set_threads(static_cast<int>(state.range(0)));
  const int tokens = 110, rows = 3072, k = 1024;
  const mx::array x = mx::astype(mx::random::normal({tokens, k}, mx::float32, 0.0f, 1.0f, mx::random::key(11)), mx::bfloat16);
  const mx::array codes = mx::view(mx::random::randint(0, 256, {rows, k}, mx::uint8, mx::random::key(12)), mx::uint32);
  const mx::array scales = mx::astype(mx::random::uniform(0.0001f, 0.001f, {rows, k / 64}, mx::float32, mx::random::key(13)), mx::bfloat16);
  const mx::array biases = mx::astype(mx::random::uniform(-0.1f, 0.0f, {rows, k / 64}, mx::float32, mx::random::key(14)), mx::bfloat16);
  mx::eval({x, codes, scales, biases});
  double product_s = 0.0, peak_s = 0.0;
  const int threads = static_cast<int>(state.range(0));
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    mx::array y = quorin::asr::quantized_matmul_8bit(x, codes, scales, biases);
    mx::eval(y);
    product_s += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    peak_s += fma_peak_seconds(8 * threads);
  }
  const double n = static_cast<double>(state.iterations());
  const double gflops = n * 2.0 * tokens * rows * k / product_s / 1e9;
  state.counters["GFLOPs"] = gflops;
  state.counters["of_fma_peak"] = gflops / (n * 8.0 * threads * kFmaTaskFlops / peak_s / 1e9);
}

// Both cached loops against the pool's multiply-add peak, timed right after on the same threads.
void BM_CachedProductLoops(benchmark::State& state) {
  const int threads = static_cast<int>(state.range(0));
  set_threads(threads);
  const CachedLoops& loops = cached_loops();
  if (!loops.panels.panels || !loops.integers) {
    state.SkipWithError("no panel path on this processor");
    return;
  }
  double float_s = 0.0, integer_s = 0.0, peak_s = 0.0;
  for (auto _ : state) {
    float_s += loops.float_seconds(64 * threads);
    integer_s += loops.integer_seconds(64 * threads);
    peak_s += fma_peak_seconds(8 * threads);
  }
  const double n = static_cast<double>(state.iterations());
  const double peak = n * 8.0 * threads * kFmaTaskFlops / peak_s;
  state.counters["float_loop_of_peak"] = n * 64.0 * threads * CachedLoops::float_flops() / float_s / peak;
  state.counters["integer_loop_of_peak"] = n * 64.0 * threads * CachedLoops::integer_flops() / integer_s / peak;
}

// The pool's own cost of a split, as a decode step pays it some 140 times: splits
// of one task a thread that do nothing, back to back.
void BM_PoolSplit(benchmark::State& state) {
  set_threads(static_cast<int>(state.range(0)));
  quorin::platform::CpuPool& pool = quorin::platform::CpuPool::shared();
  std::atomic<int> sink{0};
  for (auto _ : state) {
    pool.run(static_cast<int>(pool.threads()), [&](int t) { sink.fetch_add(t, std::memory_order_relaxed); });
  }
  benchmark::DoNotOptimize(sink.load());
}

// The decoder's prompt-block attention over 8 s of audio's block (16 query heads
// over 8 key heads of 128, 110 rows, each seeing the keys up to its own), in
// "GFLOPs" of the multiply-adds that rows' visible keys need, and, timed apart in
// every iteration, against the pool's multiply-add peak.
void BM_PromptAttention(benchmark::State& state) {
  set_threads(static_cast<int>(state.range(0)));
  const int heads = 16, kv_heads = 8, rows = 110, depth = 128;
  auto normal = [](mx::Shape shape, int seed) {
    return mx::astype(mx::random::normal(shape, mx::float32, 0.0f, 1.0f, mx::random::key(seed)), mx::bfloat16);
  };
  const mx::array q = normal({1, heads, rows, depth}, 21), k = normal({1, kv_heads, rows, depth}, 22),
                  v = normal({1, kv_heads, rows, depth}, 23);
  mx::eval({q, k, v});
  double attention_s = 0.0, peak_s = 0.0;
  const int threads = static_cast<int>(state.range(0));
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    mx::array o = quorin::platform::attention(q, k, v, 0.088388346f, std::nullopt, true);
    mx::eval(o);
    attention_s += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    peak_s += fma_peak_seconds(8 * threads);
  }
  const double n = static_cast<double>(state.iterations());
  const double visible = rows * (rows + 1) / 2.0;
  const double gflops = n * 2.0 * 2.0 * heads * depth * visible / attention_s / 1e9;
  state.counters["GFLOPs"] = gflops;
  state.counters["of_fma_peak"] = gflops / (n * 8.0 * threads * kFmaTaskFlops / peak_s / 1e9);
}

// Each iteration is one product and, timed apart, one plain read of another of
// the four matrices, so that "bandwidth_ratio" (product over read) compares the
// two under the same load of a shared machine.
void BM_QuantizedMatVec(benchmark::State& state) {
  set_threads(static_cast<int>(state.range(0)));
  MatVecSet& s = matvec_set();
  std::size_t m = 0;
  double product_s = 0.0, read_s = 0.0;
  std::uint64_t sink = 0;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    quorin::asr::qmv(s.codes[m].data(), s.scales[m].data(), s.biases[m].data(), s.x.data(), MatVecSet::kCols,
                     MatVecSet::kRows, s.out.data());
    benchmark::DoNotOptimize(s.out.data());
    const auto t1 = std::chrono::steady_clock::now();
    sink += read_matrix(s, (m + 2) % MatVecSet::kCount);
    const auto t2 = std::chrono::steady_clock::now();
    product_s += std::chrono::duration<double>(t1 - t0).count();
    read_s += std::chrono::duration<double>(t2 - t1).count();
    m = (m + 1) % MatVecSet::kCount;
  }
  benchmark::DoNotOptimize(sink);
  const double bytes = static_cast<double>(state.iterations()) * static_cast<double>(s.bytes());
  state.counters["product_GBps"] = bytes / product_s / 1e9;
  state.counters["read_GBps"] = bytes / read_s / 1e9;
  state.counters["bandwidth_ratio"] = read_s / product_s;
}

// The product's preparation of its activations, on the calling thread before
// every split of a decode step: the widths of the decoder's products.
void BM_VectorProductInput(benchmark::State& state) {
  const auto k = static_cast<std::size_t>(state.range(0));
  std::vector<float> x(k);
  std::mt19937 gen(12);
  std::normal_distribution<float> normal(0.0f, 1.0f);
  for (float& v : x) v = static_cast<float>(quorin::asr::bf16(normal(gen)));
  for (auto _ : state) {
    const quorin::asr::QmvInput in = quorin::asr::qmv_input(x.data(), k);
    benchmark::DoNotOptimize(in.whole.data());
  }
}

// The row loop alone on one core with its codes in the second-level cache (128
// rows): its own ceiling, which the products' share of read bandwidth is held
// against where one or two cores read as fast as they compute. The second
// argument 1 holds an AVX-512 processor with VNNI to its float loop.
void BM_QuantizedRowsInCache(benchmark::State& state) {
  const auto k = static_cast<std::size_t>(state.range(0));
  quorin::platform::hold_back_vnni(state.range(1) != 0);
  constexpr std::size_t kRows = 128;
  std::vector<std::uint8_t> codes(kRows * k);
  std::mt19937 gen(13);
  for (auto& c : codes) c = static_cast<std::uint8_t>(gen());
  const std::vector<quorin::asr::bf16> scales(kRows * k / 64, quorin::asr::bf16(0.001f));
  const std::vector<quorin::asr::bf16> biases(kRows * k / 64, quorin::asr::bf16(-0.1f));
  std::vector<float> x(k), out(kRows);
  std::normal_distribution<float> normal(0.0f, 1.0f);
  for (float& v : x) v = static_cast<float>(quorin::asr::bf16(normal(gen)));
  const quorin::asr::QmvInput in = quorin::asr::qmv_input(x.data(), k);
  for (auto _ : state) {
    quorin::asr::qmv_range(codes.data(), scales.data(), biases.data(), in, 0, kRows, out.data());
    benchmark::DoNotOptimize(out.data());
  }
  const double bytes = static_cast<double>(kRows) * (static_cast<double>(k) + 4.0 * static_cast<double>(k) / 64);
  state.counters["GBps"] = benchmark::Counter(bytes * static_cast<double>(state.iterations()) / 1e9,
                                              benchmark::Counter::kIsRate);
  quorin::platform::hold_back_vnni(false);
}

void BM_MemoryReadBound(benchmark::State& state) {
  set_threads(static_cast<int>(state.range(0)));
  MatVecSet& s = matvec_set();
  std::size_t m = 0;
  std::uint64_t total = 0;
  for (auto _ : state) {
    total += read_matrix(s, m);
    m = (m + 1) % MatVecSet::kCount;
  }
  benchmark::DoNotOptimize(total);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * s.bytes()));
}

// The shapes of the encoder's float products on 8 s of audio: {rows, columns, inputs}.
struct ProductShape {
  int m, n, k;
};
constexpr ProductShape kShapes[] = {
    {104, 3584, 896},   // fc1 of one layer: 104 positions
    {6400, 480, 4320},  // the second stem convolution: 8 chunks x 32 x 25 positions, 3 x 3 x 480 patches
    {104, 896, 3584},   // fc2 of one layer
};

struct ProductOperands {
  mx::array x, w, b;
  explicit ProductOperands(const ProductShape& s)
      : x(mx::random::normal({s.m, s.k}, mx::float32, 0.0f, 1.0f, mx::random::key(1))),
        w(mx::random::normal({s.n, s.k}, mx::float32, 0.0f, 0.05f, mx::random::key(2))),
        b(mx::random::normal({s.n}, mx::float32, 0.0f, 0.05f, mx::random::key(3))) {
    mx::eval({x, w, b});
  }
};

ProductOperands& operands(int shape) {
  static std::vector<std::unique_ptr<ProductOperands>> all = [] {
    std::vector<std::unique_ptr<ProductOperands>> v;
    for (const ProductShape& s : kShapes) v.push_back(std::make_unique<ProductOperands>(s));
    return v;
  }();
  return *all[static_cast<std::size_t>(shape)];
}

void count_flops(benchmark::State& state, const ProductShape& s) {
  state.counters["GFLOPs"] =
      benchmark::Counter(2.0 * s.m * s.n * s.k / 1e9, benchmark::Counter::kIsIterationInvariantRate);
}

// Arguments: shape index, threads.
void BM_FloatProduct(benchmark::State& state) {
  set_threads(static_cast<int>(state.range(1)));
  ProductOperands& o = operands(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    mx::array y = quorin::platform::float_product(o.x, o.w, o.b);
    mx::eval(y);
  }
  count_flops(state, kShapes[state.range(0)]);
}

// A layer's product through the panels against the same product on the sgemm
// tiles and the pool's multiply-add peak, all timed in each iteration.
// Arguments: shape index (a layer's), threads.
void BM_PanelProduct(benchmark::State& state) {
  const int threads = static_cast<int>(state.range(1));
  set_threads(threads);
  const ProductShape& s = kShapes[state.range(0)];
  ProductOperands& o = operands(static_cast<int>(state.range(0)));
  const quorin::platform::FloatWeights w = quorin::platform::float_weights(o.w);
  if (!w.panels) state.SkipWithError("no panel path on this processor");
  double panel_s = 0.0, tiles_s = 0.0, peak_s = 0.0;
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    mx::eval(quorin::platform::float_product(o.x, w, o.b));
    auto t1 = std::chrono::steady_clock::now();
    mx::eval(quorin::platform::float_product(o.x, o.w, o.b));
    auto t2 = std::chrono::steady_clock::now();
    peak_s += fma_peak_seconds(8 * threads);
    panel_s += std::chrono::duration<double>(t1 - t0).count();
    tiles_s += std::chrono::duration<double>(t2 - t1).count();
  }
  const double flops = static_cast<double>(state.iterations()) * 2.0 * s.m * s.n * s.k;
  const double peak = static_cast<double>(state.iterations()) * 8.0 * threads * kFmaTaskFlops / peak_s;
  state.counters["panel_GFLOPs"] = flops / panel_s / 1e9;
  state.counters["tiles_GFLOPs"] = flops / tiles_s / 1e9;
  state.counters["panel_of_peak"] = flops / panel_s / peak;
  state.counters["tiles_of_peak"] = flops / tiles_s / peak;
}

// MLX's own product of the same operands. MLX's wheel carries a reference BLAS;
// wherever OpenBLAS is loaded too (this program, the companion program) the
// dynamic linker binds MLX's sgemm_ to OpenBLAS's, so this is MLX's product on one
// OpenBLAS thread, not the reference BLAS a program without OpenBLAS would run.
void BM_MlxProduct(benchmark::State& state) {
  ProductOperands& o = operands(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    mx::array y = mx::addmm(o.b, o.x, mx::transpose(o.w), 1.0f, 1.0f);
    mx::eval(y);
  }
  count_flops(state, kShapes[state.range(0)]);
}

// The bound: one sgemm call of the same shape, on OpenBLAS's own threads.
void BM_BareSgemm(benchmark::State& state) {
  const ProductShape& s = kShapes[state.range(0)];
  ProductOperands& o = operands(static_cast<int>(state.range(0)));
  quorin::platform::blas_on_caller_thread();
  openblas_set_num_threads(static_cast<int>(state.range(1)));
  std::vector<float> out(static_cast<std::size_t>(s.m) * s.n);
  for (auto _ : state) {
    cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasTrans, s.m, s.n, s.k, 1.0f, o.x.data<float>(), s.k,
                o.w.data<float>(), s.k, 0.0f, out.data(), s.n);
    benchmark::DoNotOptimize(out.data());
  }
  openblas_set_num_threads(1);
  count_flops(state, s);
}

// The second stem convolution itself (patches gathered in the product) beside MLX's convolution.
void BM_StemConvolution(benchmark::State& state) {
  set_threads(static_cast<int>(state.range(0)));
  const mx::array x = mx::random::normal({8, 64, 50, 480}, mx::float32, 0.0f, 1.0f, mx::random::key(4));
  const mx::array w = mx::random::normal({480, 3, 3, 480}, mx::float32, 0.0f, 0.02f, mx::random::key(5));
  mx::eval({x, w});
  const bool ours = state.range(1) != 0;
  // Ours with the kernel kept, as the encoder keeps it, and the GELU after it.
  const quorin::platform::FloatWeights kept = quorin::asr::stem_weights(w);
  const mx::array bias = mx::zeros({480});
  for (auto _ : state) {
    mx::array y = ours ? quorin::asr::stem_convolution_gelu(x, kept, bias) : mx::conv2d(x, w, {2, 2}, {1, 1});
    mx::eval(y);
  }
  count_flops(state, kShapes[1]);
}

// Each of the encoder's float products on 8 s of audio: one layer's four linear
// layers over 104 positions, conv_out and the output projection (their weights
// kept as the encoder keeps them, in panels where the processor takes them), the
// second and third stem convolutions; and beside them, timed apart in every iteration, a
// square 2048 x 2048 x 2048 product on the pool and the register-bound peak. The
// ratios (encoder products over each) compare them under the same load.
struct EncoderProducts {
  struct Linear {
    mx::array x, b;
    quorin::platform::FloatWeights w;
  };
  std::vector<Linear> linears;
  mx::array conv2_x, conv3_x, conv_w, square_x, square_w;
  double flops = 0.0, square_flops = 2.0 * 2048.0 * 2048.0 * 2048.0;
  EncoderProducts()
      : conv2_x(mx::random::normal({8, 64, 50, 480}, mx::float32, 0.0f, 1.0f, mx::random::key(21))),
        conv3_x(mx::random::normal({8, 32, 25, 480}, mx::float32, 0.0f, 1.0f, mx::random::key(22))),
        conv_w(mx::random::normal({480, 3, 3, 480}, mx::float32, 0.0f, 0.02f, mx::random::key(23))),
        square_x(mx::random::normal({2048, 2048}, mx::float32, 0.0f, 1.0f, mx::random::key(24))),
        square_w(mx::random::normal({2048, 2048}, mx::float32, 0.0f, 0.02f, mx::random::key(25))) {
    const quorin::EncoderDims d = quorin::EncoderDims::production(false);
    const int m = 104;
    const int shapes[][2] = {{3 * d.d_model, d.d_model}, {d.d_model, d.d_model}, {d.ffn_dim, d.d_model},
                             {d.d_model, d.ffn_dim},     {d.d_model, 16 * 480}, {d.d_model, d.d_model},
                             {d.output_dim, d.d_model}};
    std::uint64_t seed = 30;
    std::vector<mx::array> all = {conv2_x, conv3_x, conv_w, square_x, square_w};
    for (const auto& [n, k] : shapes) {
      const mx::array x = mx::random::normal({m, k}, mx::float32, 0.0f, 1.0f, mx::random::key(seed++));
      const mx::array w = mx::random::normal({n, k}, mx::float32, 0.0f, 0.02f, mx::random::key(seed++));
      const mx::array b = mx::random::normal({n}, mx::float32, 0.0f, 0.02f, mx::random::key(seed++));
      mx::eval({x, w, b});
      linears.push_back({x, b, quorin::platform::float_weights(w)});
      all.insert(all.end(), {x, b});
      flops += 2.0 * m * n * k;
    }
    flops += 2.0 * (6400.0 + 1664.0) * 480.0 * 4320.0;
    mx::eval(all);
  }
};

void BM_EncoderProductsAgainstPeak(benchmark::State& state) {
  const int threads = static_cast<int>(state.range(0));
  set_threads(threads);
  static EncoderProducts p;
  double encoder_s = 0.0, square_s = 0.0, peak_s = 0.0;
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    std::vector<mx::array> outs;
    for (const EncoderProducts::Linear& l : p.linears) outs.push_back(quorin::platform::float_product(l.x, l.w, l.b));
    outs.push_back(quorin::asr::stem_convolution(p.conv2_x, p.conv_w));
    outs.push_back(quorin::asr::stem_convolution(p.conv3_x, p.conv_w));
    mx::eval(outs);
    auto t1 = std::chrono::steady_clock::now();
    mx::array square = quorin::platform::float_product(p.square_x, p.square_w, std::nullopt);
    mx::eval(square);
    auto t2 = std::chrono::steady_clock::now();
    peak_s += fma_peak_seconds(64 * threads);
    encoder_s += std::chrono::duration<double>(t1 - t0).count();
    square_s += std::chrono::duration<double>(t2 - t1).count();
  }
  const double n = static_cast<double>(state.iterations());
  const double encoder = n * p.flops / encoder_s / 1e9;
  const double square = n * p.square_flops / square_s / 1e9;
  const double peak = n * 64.0 * threads * kFmaTaskFlops / peak_s / 1e9;
  state.counters["encoder_GFLOPs"] = encoder;
  state.counters["square_GFLOPs"] = square;
  state.counters["fma_peak_GFLOPs"] = peak;
  state.counters["of_square"] = encoder / square;
  state.counters["of_fma_peak"] = encoder / peak;
}

BENCHMARK(BM_EncoderProductsAgainstPeak)->Arg(8)->Arg(2)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FloatProduct)->ArgsProduct({{0, 1}, {8, 1}})->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PanelProduct)->ArgsProduct({{0, 2}, {8, 2, 1}})->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BareSgemm)->ArgsProduct({{0, 1}, {8, 1}})->UseRealTime()->Unit(benchmark::kMillisecond);
// MLX's product takes seconds at these shapes: one pass each.
BENCHMARK(BM_MlxProduct)->Arg(0)->Arg(1)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_StemConvolution)
    ->Args({8, 1})
    ->Args({1, 1})
    ->Args({8, 0})
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(2);
BENCHMARK(BM_LogMelFeatures)->Arg(8)->Arg(2)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_EncoderForward)->Arg(8)->Arg(2)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(3);

// The decoder's own products are 1 to 6 MB, a few tens of microseconds each, so the
// pool's cost of a split weighs on them as it does not on the head's: rows of the
// head-sized set taken a slice at a time, every slice a fresh read from memory, with
// the set's read bound measured right after on the same threads, and the same slices
// read plainly one split each ("of_slice_read" is the product's share of that).
void BM_DecoderSizedMatVec(benchmark::State& state) {
  set_threads(static_cast<int>(state.range(0)));
  const auto rows = static_cast<std::size_t>(state.range(1));
  MatVecSet& s = matvec_set();
  const std::size_t slices = MatVecSet::kRows / rows;
  std::size_t m = 0, slice = 0, products = 0;
  double product_s = 0.0;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < 16; ++i, ++products) {
      const std::size_t first = slice * rows;
      quorin::asr::qmv(s.codes[m].data() + first * MatVecSet::kCols, s.scales[m].data() + first * MatVecSet::kCols / 64,
                       s.biases[m].data() + first * MatVecSet::kCols / 64, s.x.data(), MatVecSet::kCols, rows,
                       s.out.data());
      if (++slice == slices) {
        slice = 0;
        m = (m + 1) % MatVecSet::kCount;
      }
    }
    benchmark::DoNotOptimize(s.out.data());
    product_s += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  }
  const auto t0 = std::chrono::steady_clock::now();
  std::uint64_t sink = 0;
  for (std::size_t i = 0; i < MatVecSet::kCount; ++i) sink += read_matrix(s, i);
  const double read_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  // The same slices read plainly, one split a slice as the products take them: what
  // a split of this size leaves of the bandwidth, apart from the product's own loop.
  double sliced_s = 0.0;
  {
    std::size_t at = 0, part = 0;
    const auto s0 = std::chrono::steady_clock::now();
    for (std::size_t p = 0; p < products; ++p) {
      const std::size_t first = part * rows;
      std::atomic<std::uint64_t> total{0};
      quorin::platform::CpuPool::shared().run_ranges(rows, 16, [&](std::size_t b, std::size_t e) {
        const std::size_t r0 = first + b, r1 = first + e;
        std::uint64_t local = sum_bytes(s.codes[at].data() + r0 * MatVecSet::kCols, (r1 - r0) * MatVecSet::kCols);
        local += sum_bytes(reinterpret_cast<const std::uint8_t*>(s.scales[at].data() + r0 * 16), (r1 - r0) * 32);
        local += sum_bytes(reinterpret_cast<const std::uint8_t*>(s.biases[at].data() + r0 * 16), (r1 - r0) * 32);
        total += local;
      });
      sink += total.load();
      if (++part == slices) {
        part = 0;
        at = (at + 1) % MatVecSet::kCount;
      }
    }
    sliced_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - s0).count();
  }
  benchmark::DoNotOptimize(sink);
  const double product_bytes = static_cast<double>(rows) * (MatVecSet::kCols + 2 * 2 * MatVecSet::kCols / 64);
  const double product_GBps = static_cast<double>(products) * product_bytes / product_s / 1e9;
  const double read_GBps = static_cast<double>(MatVecSet::kCount) * static_cast<double>(s.bytes()) / read_s / 1e9;
  state.counters["us_per_product"] = product_s / static_cast<double>(products) * 1e6;
  state.counters["product_GBps"] = product_GBps;
  state.counters["read_GBps"] = read_GBps;
  state.counters["bandwidth_ratio"] = product_GBps / read_GBps;
  const double slice_read_GBps = static_cast<double>(products) * product_bytes / sliced_s / 1e9;
  state.counters["slice_read_GBps"] = slice_read_GBps;
  state.counters["of_slice_read"] = product_GBps / slice_read_GBps;
}

BENCHMARK(BM_Transcribe)->Arg(8)->Arg(2)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(2);
BENCHMARK(BM_PromptBlockProduct)->Arg(8)->Arg(2)->Arg(1)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CachedProductLoops)->Arg(8)->Arg(2)->Arg(1)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PoolSplit)->Arg(8)->Arg(2)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_PromptAttention)->Arg(8)->Arg(2)->Arg(1)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DecoderPrefill)->Arg(8)->Arg(2)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_QuantizedMatVec)->Arg(8)->Arg(2)->UseRealTime()->Unit(benchmark::kMillisecond);
// 2, 3 and 4 MB of codes: the sizes of the decoder's output, gate (or up) and query-key-value
// products; and 1 MB, a key or a value projection's, which a step reads inside the 4 MB product.
BENCHMARK(BM_DecoderSizedMatVec)
    ->ArgsProduct({{8, 2, 1}, {1024, 2048, 3072, 4096}})
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_QuantizedRowsInCache)->ArgsProduct({{1024, 3072}, {0, 1}})->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_VectorProductInput)->Arg(1024)->Arg(2048)->Arg(3072)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_MemoryReadBound)->Arg(8)->Arg(2)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
