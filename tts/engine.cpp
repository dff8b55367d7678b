/*
 * Turns a text request into streamed speech, checking the request, preparing emotion steering and
 * the voice embedding, and then running generation with an adapter that feeds the consumer.
 * Embeddings are looked up first in the engine's map, then in an optional disk cache, and only
 * then computed by the encoder from the voice's audio. Steering, current voice, PCM state and the
 * voice map live in the shared Impl, so one lock for the whole process covers construction and
 * each stream call. A caller that finds it taken gets an exception instead of waiting.
 */
#include "tts/engine.h"

#include <sys/stat.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <mutex>
#include <stdexcept>

#include "platform/file_fault.h"
#include "tts/audio.h"
#include "tts/engine_impl.h"
#include "tts/generation_pass.h"
#include "tts/noise.h"
#include "tts/pocket_runtime.h"
#include "tts/stage_timing.h"

namespace quorin::pocket {
namespace {

constexpr std::size_t kTextLimit = 65536;
constexpr std::size_t kVoiceLimit = 1024;
constexpr std::uint64_t kSeedLimit = 9007199254740992ull;  // 2^53
constexpr std::size_t kVoiceSamplesLimit = 720000;            // 30 s

std::mutex& engine_lock() {
  static std::mutex lock;
  return lock;
}

// The position in this list is the row read from soura_vectors, so reordering the names would
// steer towards the wrong emotion.
const char* const kEmotions[6] = {"neutral", "angry", "disgust", "fear", "happy", "sad"};

// Returns 0 when the file cannot be examined, which the cache test in compute_embedding takes as
// no cache.
std::int64_t mtime(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0;
  return static_cast<std::int64_t>(st.st_mtime);
}

void write_err(const std::string& text) { std::fwrite(text.data(), 1, text.size(), stderr); }

// True when `e` begins with the BOS rows: same outer dims and the first values equal.
bool begins_with_bos(const TensorBuffer& e, const TensorBuffer& bos) {
  if (bos.dims.empty()) return true;
  if (e.dims.size() != 3 || e.dims[0] != bos.dims[0] || e.dims[2] != bos.dims[2] || e.dims[1] < bos.dims[1]) {
    return false;
  }
  if (e.values.size() < bos.values.size()) return false;
  return std::equal(bos.values.begin(), bos.values.end(), e.values.begin());
}

// "EMB1": magic, rank, dims, floats. Checked against the file's size before allocating.
bool read_embedding(const std::string& path, TensorBuffer& out) {
  // Only a plain file is a cache: a FIFO in its place would hold the open.
  if (!platform::file_fault(path).empty()) return false;
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  in.seekg(0, std::ios::end);
  const std::streamoff size = in.tellg();
  in.seekg(0, std::ios::beg);
  char magic[4];
  std::uint32_t rank = 0;
  if (size < 8 || !in.read(magic, 4) || std::memcmp(magic, "EMB1", 4) != 0 ||
      !in.read(reinterpret_cast<char*>(&rank), 4) || rank < 1 || rank > 10) {
    return false;
  }
  std::vector<std::int64_t> dims(rank);
  if (!in.read(reinterpret_cast<char*>(dims.data()), static_cast<std::streamsize>(rank * 8))) return false;
  // The dims have been read by now, so the file holds at least 8 + rank * 8 bytes and the
  // subtraction cannot wrap.
  const std::uint64_t available = static_cast<std::uint64_t>(size) - 8 - rank * 8ull;
  std::uint64_t count = 1;
  for (const std::int64_t d : dims) {
    // Both factors are held to the number of floats the file can contain, which keeps the product
    // from wrapping for files under 16 GiB. Dims 1, 100 and 1024 need 409,600 bytes after the
    // header. Zero and negative dims are refused.
    if (d < 1 || static_cast<std::uint64_t>(d) > available / 4) return false;
    count *= static_cast<std::uint64_t>(d);
    if (count > available / 4) return false;
  }
  std::vector<float> values(static_cast<std::size_t>(count));
  if (!in.read(reinterpret_cast<char*>(values.data()), static_cast<std::streamsize>(count * 4))) return false;
  // out is assigned only once everything has been read, so a failed read leaves the caller's
  // buffer as it was.
  out.dims = std::move(dims);
  out.values = std::move(values);
  return true;
}

bool write_embedding(const std::string& path, const TensorBuffer& e) {
  const std::size_t slash = path.rfind('/');
  if (slash != std::string::npos) make_directories(path.substr(0, slash));
  // What is not a plain file (a FIFO that an open would wait on, a folder) is left as it is.
  if (!platform::file_fault(path).empty()) return false;
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (!out) return false;
  // The layout must stay in step with read_embedding: 4 bytes of magic, 4 of rank, 8 for each dim,
  // then the floats, all in the machine's own byte order. A file cut short is rejected there,
  // because its dims ask for more floats than it holds.
  const std::uint32_t rank = static_cast<std::uint32_t>(e.dims.size());
  out.write("EMB1", 4);
  out.write(reinterpret_cast<const char*>(&rank), 4);
  out.write(reinterpret_cast<const char*>(e.dims.data()), static_cast<std::streamsize>(e.dims.size() * 8));
  out.write(reinterpret_cast<const char*>(e.values.data()), static_cast<std::streamsize>(e.values.size() * 4));
  return static_cast<bool>(out);
}

TensorBuffer compute_embedding(Engine::Impl& engine, const std::string& voice) {
  ScopedStage stage("encode_voice");
  const Engine::Options& o = engine.options;
  const std::string path = resolve_voice_path(engine, voice);
  // Both the voice's path and the encoder model's path go into the key for the cache file.
  const std::string file =
      cache_file_path(o.voices_folder, path, text_key(path, text_key(o.models_folder + "/mimi_encoder.onnx")), "emb");
  if (o.disk_cache) {
    const std::int64_t cache_time = mtime(file);
    // A cache older than the voice file is recomputed. The test against 1 is needed because mtime
    // gives 0 for a missing file, and two missing files would otherwise compare as up to date.
    if (cache_time >= 1 && cache_time >= mtime(path)) {
      ScopedStage load("encode_voice.cache_load");
      TensorBuffer cached;
      if (read_embedding(file, cached)) {
        if (begins_with_bos(cached, engine.bos)) {
          if (o.verbose) write_err("  Loaded cached embedding: " + file + "\n");
          return cached;
        }
        if (o.verbose) write_err("  Ignoring cached embedding without BOS: " + file + "\n");
      }
    }
  }
  Audio audio = load_audio(path);
  if (audio.samples.size() > kVoiceSamplesLimit) {
    audio.samples.resize(kVoiceSamplesLimit);
    if (o.verbose) write_err("  Voice truncated to 30s\n");
  }
  // Checked this late because a usable disk cache returns earlier and needs no encoder.
  if (!engine.encoder) throw std::runtime_error("Voice encoder is not loaded");
  const auto memory = pocket_api().cpu_memory();
  const std::vector<std::int64_t> dims = {1, 1, static_cast<std::int64_t>(audio.samples.size())};
  // An empty vector's data() may be null, so a tensor of zero samples is given a real address
  // instead.
  float empty = 0.0f;
  platform::ort::Value input = pocket_api().float_tensor(
      memory, audio.samples.empty() ? &empty : audio.samples.data(), audio.samples.size(), dims);
  const OrtValue* raw[1] = {input.get()};
  const auto outputs = run_session(*engine.encoder, raw);
  const FloatView view = float_view(outputs.at(0));
  TensorBuffer e;
  e.dims = view.dims;
  // The values are copied because outputs is destroyed when this function returns.
  e.values.assign(view.data, view.data + view.count);
  while (e.dims.size() > 3 && e.dims[0] == 1) e.dims.erase(e.dims.begin());
  // With the loop above, this brings the encoder's result to rank 3: [1,1,T,D] loses its leading 1
  // and [T,D] gains one.
  if (e.dims.size() == 2) e.dims.insert(e.dims.begin(), 1);
  if (!engine.bos.dims.empty()) {
    if (e.dims.size() != 3 || e.dims[0] != engine.bos.dims[0] || e.dims[2] != engine.bos.dims[2]) {
      throw std::runtime_error("Voice embedding shape is incompatible with bos_before_voice.npy");
    }
    if (!begins_with_bos(e, engine.bos)) {
      TensorBuffer joined;
      joined.dims = {e.dims[0], engine.bos.dims[1] + e.dims[1], e.dims[2]};
      const std::size_t bos_block = static_cast<std::size_t>(engine.bos.dims[1] * e.dims[2]);
      const std::size_t block = static_cast<std::size_t>(e.dims[1] * e.dims[2]);
      // Puts the BOS rows ahead of the voice rows within each outer block. BOS [1,1,1024] and a
      // voice of [1,125,1024] give [1,126,1024].
      for (std::int64_t b = 0; b < e.dims[0]; ++b) {
        joined.values.insert(joined.values.end(), engine.bos.values.begin() + static_cast<std::ptrdiff_t>(b * bos_block),
                             engine.bos.values.begin() + static_cast<std::ptrdiff_t>((b + 1) * bos_block));
        joined.values.insert(joined.values.end(), e.values.begin() + static_cast<std::ptrdiff_t>(b * block),
                             e.values.begin() + static_cast<std::ptrdiff_t>((b + 1) * block));
      }
      e = std::move(joined);
    }
  }
  engine.fresh_embedding = true;
  // A failed save only drops the message; the embedding is still returned.
  if (o.disk_cache && write_embedding(file, e) && o.verbose) write_err("  Saved embedding cache: " + file + "\n");
  return e;
}

}  // namespace

Engine::Engine(const Settings& settings) {
  // The lock is released when construction ends, so several engines may exist as long as they do
  // not build or stream at the same time.
  std::unique_lock lock(engine_lock(), std::try_to_lock);
  if (!lock.owns_lock()) throw std::logic_error("Concurrent Pocket engines are unsupported");
  impl_ = std::make_unique<Impl>(Options::factory(settings));
  impl_->pcm.restart();
}

Engine::~Engine() = default;

Engine::Result Engine::stream(const Request& request, const Consumer& consumer, const std::atomic<bool>& cancel) {
  if (!consumer) throw std::invalid_argument("Missing Pocket audio consumer");
  std::unique_lock lock(engine_lock(), std::try_to_lock);
  if (!lock.owns_lock()) throw std::logic_error("Concurrent Pocket engines are unsupported");
  Result result;
  // Tested before validation, so a request cancelled in advance reports stopped even if its fields
  // are invalid.
  if (cancel.load(std::memory_order_acquire)) {
    result.stopped = true;
    return result;
  }
  const auto valid_text = [](const std::string& s, std::size_t limit) {
    return !s.empty() && s.size() <= limit && s.find('\0') == std::string::npos;
  };
  if (!valid_text(request.text, kTextLimit) || !valid_text(request.voice, kVoiceLimit) || request.max_frames < 1 ||
      request.max_frames > 500 || (request.seed && *request.seed >= kSeedLimit)) {
    throw std::invalid_argument("Invalid Pocket request");
  }
  const std::string emotion = request.emotion.empty() ? "neutral" : request.emotion;
  int row = -1;
  for (int i = 0; i < 6; ++i) {
    if (emotion == kEmotions[i]) row = i;
  }
  if (row < 0 || !std::isfinite(request.intensity) || request.intensity < 0.0f || request.intensity > 1.2f) {
    throw std::invalid_argument("Invalid emotion or intensity (expected 0 to 1.2)");
  }
  Impl& e = *impl_;
  if (request.intensity > 0.0f && row != 0 && !e.options.soura) {
    throw std::invalid_argument("Emotion steering requires --soura");
  }
  // Steering persists in Impl between calls, so a neutral request must clear what the last one
  // left. Otherwise the emotion's row is scaled: "happy" is row 4, so intensity 0.5 halves values
  // 4096 to 5119.
  if (row == 0 || request.intensity == 0.0f || e.soura_vectors.values.size() < 6u * 1024u) {
    e.steering.fill(0.0f);
  } else {
    for (std::size_t i = 0; i < 1024; ++i) {
      e.steering[i] = request.intensity * e.soura_vectors.values[static_cast<std::size_t>(row) * 1024 + i];
    }
  }
  if (request.seed) seed_noise(*request.seed);
  e.pcm.restart();
  std::exception_ptr consumer_error;
  PcmAdapter adapter(cancel, result, e.pcm, consumer, consumer_error);
  e.current_voice = request.voice;
  // Cleared before the lookup, because compute_embedding sets it when it runs the encoder.
  e.fresh_embedding = false;
  auto found = e.voices.find(request.voice);
  // The embedding is computed before the insertion, so an exception leaves no entry and the next
  // request tries again. A voice found in the map skips the file checks, so later changes to its
  // file go unnoticed.
  if (found == e.voices.end()) found = e.voices.emplace(request.voice, compute_embedding(e, request.voice)).first;
  generate(e, request.text, found->second, std::ref(adapter), request.max_frames);
  // A consumer's exception is held until generate has returned and is rethrown here, in which case
  // no Result is returned.
  if (consumer_error) std::rethrow_exception(consumer_error);
  // A cancel raised after the last audio still marks the result as stopped.
  result.stopped = result.stopped || cancel.load(std::memory_order_acquire);
  return result;
}

}  // namespace quorin::pocket
