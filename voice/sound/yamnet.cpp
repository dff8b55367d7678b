/*
 * Finds sound events in blocks of audio. A Worker takes one block at a time through submit(); its
 * own thread lets loud or clicking blocks through to the model, turns the class scores into events
 * with its Config and keeps the outcome until take_result() collects it. The model sits behind an
 * Infer function, which make_worker_factory() builds on one shared Engine that runs LiteRT. The
 * Worker's state_, guarded by mutex_, goes from 0 (free) to 1 (queued), 2 (running) and 3 (result
 * ready), then back to 0.
 */
#include "voice/sound/yamnet.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <numeric>
#include <stdexcept>

#include "litert/c/litert_common.h"
#include "litert/c/litert_compiled_model.h"
#include "litert/c/litert_environment.h"
#include "litert/c/litert_model.h"
#include "litert/c/litert_opaque_options.h"
#include "litert/c/litert_options.h"
#include "litert/c/litert_tensor_buffer.h"
#include "litert/c/litert_tensor_buffer_requirements.h"
#include "platform/blas.h"
#include "voice/sound/tflite_check.h"
#include "voice/text/utf8_cut.h"

namespace quorin::yamnet {

namespace {

constexpr std::size_t kTransient = 6400;
// Shorter blocks get their rms but no scores.
constexpr std::size_t kMinModelSamples = 7800;

bool ascii_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

std::string trim(std::string_view s) {
  std::size_t a = 0, b = s.size();
  while (a < b && ascii_space(s[a])) ++a;
  while (b > a && ascii_space(s[b - 1])) --b;
  return std::string(s.substr(a, b - a));
}

// Class names and requested names both go through this, so they match whatever their ASCII case
// and outer spaces; other bytes stay as they are.
std::string key_of(std::string_view s) {
  std::string out = trim(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

double now_ms() {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// BLAS takes the length as an int, so n must stay below 2^31; process() checks that first.
double sum_squares(const float* x, std::size_t n) {
  return static_cast<double>(cblas_sdot(static_cast<int>(n), x, 1, x, 1));
}

// The activity gate: loud enough, or a quiet signal with a sharp click in it.
bool passes_gate(const float* x, std::size_t n, double rms_gate, double peak_gate, double crest_gate) {
  const double rms = std::sqrt(sum_squares(x, n) / static_cast<double>(n));
  if (rms >= rms_gate) return true;
  if (!std::isnormal(rms) || rms <= 0) return false;
  float peak = 0;
  for (std::size_t i = 0; i < n; ++i) peak = std::max(peak, std::fabs(x[i]));
  // With the gates of default_config(), an rms of 0.001 is below 0.0012, but a peak of 0.03 is
  // above 0.02 and 30 times the rms, so the block passes.
  return peak >= peak_gate && peak / rms >= crest_gate;
}

// Not a std::exception, so run() can tell a cancelled request from a failed one.
struct Cancelled {};

}  // namespace

// A class's index is the position of its row; the number in the first column is not read. Exactly
// kClasses rows are accepted, since scores are matched to names by that index alone.
std::vector<std::string> load_class_map(const std::filesystem::path& path) {
  if (path.empty()) throw std::invalid_argument("missing class map");
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot open class map");
  std::vector<std::string> names;
  std::string line;
  bool header = true;
  while (std::getline(in, line)) {
    if (header) {
      header = false;
      continue;
    }
    if (line.empty() || line == "\r") continue;
    const std::size_t first = line.find(',');
    // Only the first two commas separate columns, so the name may hold more: 7,id,"Burping,
    // eructation" gives Burping, eructation.
    const std::size_t second = first == std::string::npos ? first : line.find(',', first + 1);
    if (second == std::string::npos) throw std::runtime_error("invalid class map row");
    // Trimming comes before the quotes are removed, because the carriage return of a CRLF line
    // sits behind the closing quote.
    std::string name = trim(std::string_view(line).substr(second + 1));
    const std::size_t a = name.find_first_not_of('"');
    name = a == std::string::npos ? std::string() : name.substr(a, name.find_last_not_of('"') - a + 1);
    if (names.size() == kClasses) throw std::runtime_error("oversized class map");
    names.push_back(std::move(name));
  }
  if (names.size() != kClasses) throw std::runtime_error("incomplete class map");
  return names;
}

Labels::Labels(std::vector<std::string> names) : class_names(std::move(names)) {
  if (class_names.size() != kClasses) throw std::invalid_argument("expected 521 class names");
  for (const auto& n : class_names) class_keys.push_back(key_of(n));
  const std::pair<const char*, std::vector<std::size_t>> builtin[] = {
      {"laugh", {13, 15, 16, 17}}, {"scream", {11, 6, 9}},       {"sigh", {23, 36, 40, 37}},
      {"hmm", {32, 490}},          {"wow", {39, 8, 479, 61}},     {"growl", {74, 33, 105}}};
  for (const auto& [name, classes] : builtin) events.push_back({name, classes});
  // evaluate() writes one score per event by index, so events and event_scores must change size
  // together.
  event_scores.assign(events.size(), 0.0f);
}

// Works on a separate list and moves it in at the end, so a bad entry throws with the old events
// still in place. If nothing usable was given, the old events stay as well.
void Labels::set_events(const std::vector<std::pair<std::string, std::vector<EventItem>>>& given) {
  if (given.size() > kClasses) throw std::invalid_argument("too many sound events");
  std::vector<Event> accepted;
  for (const auto& [name, items] : given) {
    Event e{name, {}};
    for (const EventItem& item : items) {
      std::size_t index = 0;
      if (const double* number = std::get_if<double>(&item)) {
        if (!std::isfinite(*number)) throw std::invalid_argument("nonfinite class index");
        // Drops the fraction, then counts negative numbers from the end: 13.9 is class 13, -1 is
        // 520 and -521 is 0.
        const double t = std::trunc(*number);
        if (t < -521 || t > 520) throw std::out_of_range("class index");
        index = static_cast<std::size_t>(t < 0 ? t + 521 : t);
      } else {
        const std::string key = key_of(std::get<std::string>(item));
        const auto it = std::find(class_keys.begin(), class_keys.end(), key);
        if (it == class_keys.end()) continue;  // unknown names are skipped
        index = static_cast<std::size_t>(it - class_keys.begin());
      }
      if (std::find(e.classes.begin(), e.classes.end(), index) == e.classes.end()) e.classes.push_back(index);
    }
    // Dropped because group_score() refuses an empty group. This comes before the duplicate check,
    // so a dropped name does not clash with a later one.
    if (e.classes.empty()) continue;
    for (const Event& earlier : accepted) {
      if (earlier.name == e.name) throw std::invalid_argument("duplicate event name");
    }
    accepted.push_back(std::move(e));
  }
  if (accepted.empty()) return;
  events = std::move(accepted);
  event_scores.assign(events.size(), 0.0f);
  top.clear();
  transient_score.reset();
  finger_snap_event.reset();
  for (std::size_t i = 0; i < events.size(); ++i) {
    if (events[i].name == "finger_snap") {
      finger_snap_event = i;
      break;
    }
  }
}

// The best class speaks for the group: scores of 0.1, 0.4, 0.2 and 0.05 give 0.4.
float group_score(const float* scores, std::size_t count, const std::vector<std::size_t>& classes) {
  if (classes.empty()) throw std::invalid_argument("empty class group");
  float best = -std::numeric_limits<float>::infinity();
  for (std::size_t c : classes) {
    if (c >= count) throw std::out_of_range("class index");
    best = std::max(best, scores[c]);
  }
  return best;
}

void Labels::evaluate(const float* scores, std::size_t count, std::size_t top_count) {
  if (count != kClasses || scores == nullptr) throw std::invalid_argument("expected 521 scores");
  // Checked before anything is written, so a bad set leaves the previous scores untouched. The
  // sort below needs it too, as NaN has no order.
  for (std::size_t i = 0; i < count; ++i) {
    if (!std::isfinite(scores[i])) throw std::invalid_argument("nonfinite score");
  }
  for (std::size_t e = 0; e < events.size(); ++e) event_scores[e] = group_score(scores, count, events[e].classes);
  const std::size_t k = std::min<std::size_t>(std::max<std::size_t>(top_count, 1), kClasses);
  std::array<std::size_t, kClasses> order;
  std::iota(order.begin(), order.end(), 0);
  std::partial_sort(order.begin(), order.begin() + static_cast<std::ptrdiff_t>(k), order.end(),
                    [scores](std::size_t a, std::size_t b) {
                      // Equal scores go by lower index, which makes the order repeatable.
                      if (scores[a] != scores[b]) return scores[a] > scores[b];
                      return a < b;
                    });
  top.clear();
  for (std::size_t i = 0; i < k; ++i) {
    // Rounded to three decimals for this list alone, 0.1234 to 0.123; event_scores keep their
    // precision for the thresholds.
    top.push_back({order[i], std::nearbyint(static_cast<double>(scores[order[i]]) * 1000.0) / 1000.0});
  }
}

// Looks for one short click and returns the kTransient samples around it, or an empty View when
// there is none. The View points into x, so it lasts no longer than x does.
View transient_window(const float* x, std::size_t n) {
  if (n < kTransient) return {};
  if (x == nullptr) throw std::invalid_argument("invalid waveform");
  float peak = 0;
  std::size_t at = 0;
  double squares = 0;
  for (std::size_t i = 0; i < n; ++i) {
    if (!std::isfinite(x[i])) return {};
    const float a = std::fabs(x[i]);
    if (a > peak) {
      peak = a;
      at = i;
    }
    squares += static_cast<double>(x[i]) * x[i];
  }
  const double rms = std::sqrt(squares / static_cast<double>(n));
  // A click must stand out from the rest: with an rms of 0.01, a peak of 0.05 is refused and one
  // of 0.08 passes.
  if (peak < 0.02f || rms == 0 || peak / rms < 6) return {};
  std::size_t strong = 0;
  for (std::size_t i = 0; i < n; ++i) {
    // Counts samples of at least a quarter of the peak. More than 1280 of them mean a sound that
    // lasts, not a click.
    if (std::fabs(x[i]) >= 0.25f * peak) ++strong;
  }
  if (strong > 1280) return {};
  // Starts 1280 samples before the peak where the ends allow it. With n 10000, a peak at 3000
  // starts the cut at 1720, one at 500 at 0, and one at 6000 at 3600, the last start that leaves
  // kTransient samples.
  const std::size_t start = std::min(n - kTransient, at > 1280 ? at - 1280 : 0);
  return {x + start, kTransient};
}

Config::Config(std::vector<std::string> names, double rms, double peak, double crest)
    : Labels(std::move(names)), rms_gate(rms), peak_gate(peak), crest_gate(crest) {
  thresholds = {{"laugh", 0.3}, {"scream", 0.3}, {"sigh", 0.1}, {"hmm", 0.15}, {"wow", 0.12}, {"growl", 0.15}};
  rebuild_thresholds();
}

// Merges into the present thresholds; names not given keep their value. event_thresholds does not
// change until rebuild_thresholds() runs.
void Config::set_thresholds(const std::vector<std::pair<std::string, double>>& values) {
  for (const auto& [name, value] : values) {
    if (!std::isfinite(value)) throw std::invalid_argument("nonfinite sound threshold");
  }
  // A copy, so going over the limit leaves the old map whole.
  std::map<std::string, double> merged = thresholds;
  for (const auto& [name, value] : values) merged[name] = value;
  if (merged.size() > kClasses) throw std::invalid_argument("too many sound thresholds");
  thresholds = std::move(merged);
}

// Lines up the thresholds, kept by name, with the order of events, because process() reads both by
// the same index. It must run again after set_events() or set_thresholds().
void Config::rebuild_thresholds() {
  event_thresholds.clear();
  for (const Event& e : events) {
    const auto it = thresholds.find(e.name);
    // An event without a threshold needs a score of at least 1.0.
    event_thresholds.push_back(it == thresholds.end() ? 1.0 : it->second);
  }
  const auto snap = thresholds.find("finger_snap");
  finger_snap_threshold = snap == thresholds.end() ? std::nullopt : std::optional<double>(snap->second);
}

// Numbers name classes by index; strings are looked up in names, and an event whose strings are
// all unknown is left out.
Config default_config(std::vector<std::string> names) {
  Config c(std::move(names), 0.0012, 0.02, 6);
  using Items = std::vector<EventItem>;
  c.set_events({
      {"laugh", Items{13.0, 15.0, 16.0, 17.0}},
      {"scream", Items{11.0, 6.0, 9.0}},
      {"sigh", Items{23.0, 36.0, 40.0, 37.0}},
      {"hmm", Items{32.0, 490.0}},
      {"wow", Items{39.0, 8.0, 479.0, 61.0}},
      {"growl", Items{74.0, 33.0, 105.0}},
      {"whistle", Items{std::string("Whistling"), std::string("Whistle")}},
      {"snap", Items{std::string("Finger snapping")}},
      {"clap", Items{std::string("Clapping"), std::string("Applause")}},
      {"burp", Items{std::string("Burping, eructation")}},
      {"fart", Items{std::string("Fart")}},
      {"bark", Items{std::string("Bark")}},
      {"meow", Items{std::string("Meow")}},
      {"siren", Items{std::string("Siren")}},
      {"music", Items{std::string("Music")}},
      {"speech", Items{std::string("Speech")}},
  });
  c.set_thresholds({{"whistle", 0.55}, {"snap", 0.5}, {"clap", 0.5}, {"burp", 0.5}, {"fart", 0.5}, {"bark", 0.65},
                    {"meow", 0.65}, {"siren", 0.85}, {"music", 0.5}, {"speech", 0.5}});
  c.rebuild_thresholds();
  return c;
}

// The CPU options' text, owned here and lent to LiteRT.
static char kCpuOptions[] = "num_threads = 1\nkernel_mode = \"xnnpack\"\n";

struct Engine::State {
  // The checked file, which LiteRT reads in place for as long as the model lives.
  std::vector<unsigned char> bytes;
  LiteRtEnvironment env = nullptr;
  LiteRtModel model = nullptr;
  LiteRtOptions options = nullptr;
  LiteRtOpaqueOptions cpu = nullptr;  // owned until added to the options
  LiteRtCompiledModel compiled = nullptr;
  LiteRtTensorBuffer input = nullptr;
  LiteRtTensorBuffer output = nullptr;
  float* input_memory = nullptr;
  const float* output_memory = nullptr;

  // Destroys the compiled model before the buffers, options and model it was built with, and the
  // environment last. The null tests let it clean up after an open() that threw halfway. bytes,
  // being a member, goes after this body and so after the model that reads it.
  ~State() {
    if (compiled) LiteRtDestroyCompiledModel(compiled);
    if (output) LiteRtDestroyTensorBuffer(output);
    if (input) LiteRtDestroyTensorBuffer(input);
    if (cpu) LiteRtDestroyOpaqueOptions(cpu);
    if (options) LiteRtDestroyOptions(options);
    if (model) LiteRtDestroyModel(model);
    if (env) LiteRtDestroyEnvironment(env);
  }
};

namespace {

void check(LiteRtStatus status, const char* step) {
  if (status != kLiteRtStatusOk) {
    throw std::runtime_error(std::string(step) + ": " + std::to_string(static_cast<int>(status)));
  }
}

std::vector<unsigned char> read_model(const std::string& path) {
  std::error_code error;
  const auto size = std::filesystem::file_size(path, error);
  std::ifstream in(path, std::ios::binary);
  if (error || !in) throw std::runtime_error(path + " cannot be read as a sound-event model");
  std::vector<unsigned char> bytes(static_cast<std::size_t>(size));
  // Reads exactly the size found above and then expects the end, so a file that shrank or grew in
  // between is refused.
  if (!in.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(bytes.size())) ||
      in.peek() != std::char_traits<char>::eof()) {
    throw std::runtime_error(path + " cannot be read as a sound-event model");
  }
  return bytes;
}

// Given positive dimensions, their product decides, so {521} and {1, 521} both pass for 521
// elements.
void check_type(const LiteRtRankedTensorType& type, std::int64_t elements) {
  if (type.element_type != kLiteRtElementTypeFloat32) throw std::runtime_error("unsupported YAMNet tensor type");
  if (type.layout.rank < 1 || type.layout.rank > 8) throw std::runtime_error("unexpected YAMNet shape");
  std::int64_t n = 1;
  for (unsigned i = 0; i < type.layout.rank; ++i) {
    if (type.layout.dimensions[i] <= 0) throw std::runtime_error("unexpected YAMNet shape");
    n *= type.layout.dimensions[i];
  }
  if (n != elements) throw std::runtime_error("unexpected YAMNet tensor size");
}

}  // namespace

Engine::Engine(const std::string& path) : state_(std::make_unique<State>()) {
  if (path.empty()) throw std::invalid_argument("missing YAMNet model");
  State& s = *state_;
  s.bytes = read_model(path);
  check_model_bytes(s.bytes, path);
  // Covers open() alone: the messages of read_model() and check_model_bytes() name the path
  // already.
  try {
    open();
  } catch (const std::runtime_error& error) {
    // The step's own text, and the file it could not take.
    throw std::runtime_error(std::string(error.what()) + " (" + path + ")");
  }
}

// Each handle that needs freeing goes straight into State, so a throw at a later step leaves it to
// ~State().
void Engine::open() {
  State& s = *state_;
  check(LiteRtCreateEnvironment(0, nullptr, &s.env), "environment");
  check(LiteRtCreateModelFromBuffer(s.bytes.data(), s.bytes.size(), &s.model), "model");
  LiteRtSignature signature = nullptr;
  check(LiteRtGetModelSignature(s.model, 0, &signature), "signature");
  LiteRtParamIndex inputs = 0, outputs = 0;
  check(LiteRtGetNumSignatureInputs(signature, &inputs), "inputs");
  if (inputs != 1) throw std::runtime_error("YAMNet requires one input");
  check(LiteRtGetNumSignatureOutputs(signature, &outputs), "outputs");
  if (outputs != 1) throw std::runtime_error("YAMNet requires one output");
  LiteRtTensor input_tensor = nullptr, output_tensor = nullptr;
  check(LiteRtGetSignatureInputTensorByIndex(signature, 0, &input_tensor), "input tensor");
  check(LiteRtGetSignatureOutputTensorByIndex(signature, 0, &output_tensor), "output tensor");
  LiteRtRankedTensorType input_type{}, output_type{};
  check(LiteRtGetRankedTensorType(input_tensor, &input_type), "input type");
  check(LiteRtGetRankedTensorType(output_tensor, &output_type), "output type");
  // infer() writes kWindowSamples floats and hands out kClasses floats through raw pointers, so
  // the sizes must match exactly.
  check_type(input_type, static_cast<std::int64_t>(kWindowSamples));
  check_type(output_type, static_cast<std::int64_t>(kClasses));

  check(LiteRtCreateOptions(&s.options), "options");
  check(LiteRtSetOptionsHardwareAccelerators(s.options, kLiteRtHwAcceleratorCpu), "CPU");
  // The text is static, so the deleter has nothing to free.
  check(LiteRtCreateOpaqueOptions("xnnpack", kCpuOptions, [](void*) {}, &s.cpu), "CPU options");
  check(LiteRtAddOpaqueOptions(s.options, s.cpu), "add CPU options");
  // Left set, ~State() would destroy them a second time.
  s.cpu = nullptr;  // the options own them now
  check(LiteRtCreateCompiledModel(s.env, s.model, s.options, &s.compiled), "compile");

  LiteRtTensorBufferRequirements input_req = nullptr, output_req = nullptr;
  check(LiteRtGetCompiledModelInputBufferRequirements(s.compiled, 0, 0, &input_req), "input requirements");
  check(LiteRtGetCompiledModelOutputBufferRequirements(s.compiled, 0, 0, &output_req), "output requirements");
  check(LiteRtCreateManagedTensorBufferFromRequirements(s.env, &input_type, input_req, &s.input), "input buffer");
  check(LiteRtCreateManagedTensorBufferFromRequirements(s.env, &output_type, output_req, &s.output), "output buffer");
  void* in = nullptr;
  void* out = nullptr;
  check(LiteRtGetTensorBufferHostMemory(s.input, &in), "input memory");
  check(LiteRtGetTensorBufferHostMemory(s.output, &out), "output memory");
  s.input_memory = static_cast<float*>(in);
  s.output_memory = static_cast<const float*>(out);
}

Engine::~Engine() = default;

View Engine::infer(View w) {
  State& s = *state_;
  if (s.input_memory == nullptr || (w.count > 0 && w.data == nullptr)) throw std::invalid_argument("invalid waveform");
  // Aligns the audio to the end of the window: a short block gets zeros in front, a long one loses
  // its oldest samples. With 100 samples too many, the first 100 are skipped.
  const std::size_t m = std::min(w.count, kWindowSamples);
  std::fill(s.input_memory, s.input_memory + (kWindowSamples - m), 0.0f);
  if (m > 0) std::memcpy(s.input_memory + (kWindowSamples - m), w.data + (w.count - m), m * sizeof(float));
  check(LiteRtRunCompiledModel(s.compiled, 0, 1, &s.input, 1, &s.output), "inference");
  // Points to the output buffer, which the next call overwrites.
  return {s.output_memory, kClasses};
}

Worker::Worker(Config config, Infer infer) : config_(std::move(config)), infer_(std::move(infer)) {
  platform::blas_on_caller_thread();
  thread_ = std::thread([this] { run(); });
}

Worker::~Worker() {
  {
    std::lock_guard lock(mutex_);
    stopped_ = true;
    // A queued request is ended here, as run() returns on stopped_ without taking it. A running
    // one is only flagged, and run() empties its result.
    if (state_ == 1 || state_ == 2) {
      cancel_.store(true);
      if (state_ != 2) {
        block_ = audio::AudioBlock{};
        *result_ = YamnetResult{};
        state_ = 3;
      }
    }
    work_.notify_all();
    done_.notify_all();
  }
  // Outside the lock, which run() needs in order to finish. An inference already under way is
  // waited for, as cancel_ is read between steps.
  if (thread_.joinable()) thread_.join();
  block_ = audio::AudioBlock{};
}

// In the order of events, so an index in YamnetResult::detected picks its name here. It takes no
// lock: the worker thread changes scores, not events.
std::vector<std::string> Worker::event_names() const {
  std::vector<std::string> out;
  for (const Event& e : config_.events) out.push_back(e.name);
  return out;
}

// Returns the request's ticket, or 0 when the Worker is stopped or busy. Busy includes a finished
// result not yet collected, so take_result() must come before the next submit().
std::uint64_t Worker::submit(const audio::AudioBlock& block, std::uint64_t end_sample, double audio_ms) {
  if (!block.has_pool() || block.sample_count() < 1 || block.sample_count() > kWindowSamples ||
      !std::isfinite(audio_ms) || end_sample < block.sample_count()) {
    throw std::invalid_argument("invalid YAMNet request");
  }
  std::lock_guard lock(mutex_);
  if (stopped_ || state_ != 0) return 0;
  if (next_ticket_ == std::numeric_limits<std::uint64_t>::max()) throw std::overflow_error("YAMNet ticket exhausted");
  block_ = block;
  *result_ = YamnetResult{};
  ticket_ = next_ticket_++;
  end_sample_ = end_sample;
  audio_ms_ = audio_ms;
  cancel_.store(false);
  state_ = 1;
  work_.notify_one();
  return ticket_;
}

// Does not wait. A result is given out once, and taking it frees the Worker for the next block.
std::optional<YamnetResult> Worker::take_result() {
  std::lock_guard lock(mutex_);
  if (state_ != 3) return std::nullopt;
  state_ = 0;
  return *result_;
}

// Runs on the worker thread without the lock. r comes in with the request's identity and goes back
// filled; on a throw the caller's copy keeps what it had.
YamnetResult Worker::process(const audio::AudioBlock& block, YamnetResult r) {
  const auto check_cancel = [this] {
    if (cancel_.load()) throw Cancelled{};
  };
  const double start = now_ms();
  check_cancel();
  r.has_model = static_cast<bool>(infer_);
  r.samples = block.sample_count();
  const std::size_t n = static_cast<std::size_t>(block.sample_count());
  if (n == 0) {
    r.rms = 0;
    r.status = 0;
    r.total_ms = now_ms() - start;
    return r;
  }
  const float* x = block.samples();
  if (x == nullptr || block.sample_count() >= (std::uint64_t{1} << 31)) throw std::invalid_argument("invalid PCM view");
  r.rms = std::sqrt(sum_squares(x, n) / static_cast<double>(n));
  if (infer_ && n >= kMinModelSamples) {
    const std::size_t w = std::min(n, kWindowSamples);
    const float* window = x + (n - w);
    if (passes_gate(window, w, config_.rms_gate, config_.peak_gate, config_.crest_gate)) {
      const double inference_start = now_ms();
      check_cancel();
      const View scores = infer_({window, w});
      check_cancel();
      config_.evaluate(scores.data, scores.count, 8);
      // Otherwise the value of an earlier block would stay.
      config_.transient_score.reset();
      if (config_.finger_snap_event && config_.finger_snap_threshold) {
        const std::size_t e = *config_.finger_snap_event;
        const float score = config_.event_scores[e];
        const double threshold = *config_.finger_snap_threshold;
        // A near miss gets a second look: with a threshold of 0.5, scores from 0.25 up to just
        // under 0.5 are tried again on the click alone.
        if (std::isfinite(score) && score >= 0.5 * threshold && score < threshold) {
          const View t = transient_window(window, w);
          if (t.count > 0) {
            check_cancel();
            // May overwrite what scores points to, which is why evaluate() has run before.
            const View again = infer_(t);
            check_cancel();
            const float transient = group_score(again.data, again.count, config_.events[e].classes);
            config_.transient_score = transient;
            // The second look can raise the score, not lower it.
            config_.event_scores[e] = std::max(score, transient);
          }
        }
      }
      r.inference_ms = now_ms() - inference_start;
      r.detected_count = 0;
      for (std::size_t i = 0; i < config_.events.size(); ++i) {
        if (static_cast<double>(config_.event_scores[i]) >= config_.event_thresholds[i]) {
          r.detected[r.detected_count++] = static_cast<std::uint32_t>(i);
        }
      }
      r.has_scores = true;
      r.event_count = config_.events.size();
      std::copy(config_.event_scores.begin(), config_.event_scores.end(), r.event_scores.begin());
      r.top_count = config_.top.size();
      std::copy(config_.top.begin(), config_.top.end(), r.top.begin());
      r.transient_score = config_.transient_score;
    }
  }
  // Blocks that were too short, too quiet or had no model also end here, with status 0 and no
  // scores.
  r.total_ms = now_ms() - start;
  r.status = 0;
  return r;
}

void Worker::run() {
  std::unique_lock lock(mutex_);
  while (true) {
    work_.wait(lock, [this] { return stopped_ || state_ == 1; });
    // Tested first, so a request still queued at shutdown is not started.
    if (stopped_) return;
    state_ = 2;
    YamnetResult r;
    // Status 1 is cancelled, 2 failed and 0 done; process() sets the 0.
    r.status = 1;
    r.ticket = ticket_;
    r.end_sample = end_sample_;
    r.audio_ms = audio_ms_;
    const audio::AudioBlock block = block_;
    // Unlocked while the model runs, so submit() and take_result() need not wait for it.
    lock.unlock();
    try {
      r = process(block, r);
    } catch (const Cancelled&) {
      r.status = 1;
    } catch (const std::exception& e) {
      r.status = 2;
      // The limit leaves the last byte of message for a closing zero.
      const std::string text = utf8_prefix(e.what(), sizeof r.message - 1);
      std::memcpy(r.message, text.data(), text.size());
    } catch (...) {
      r.status = 2;
      std::strncpy(r.message, "unknown YAMNet failure", sizeof r.message - 1);
    }
    lock.lock();
    // A cancel may arrive after process() has finished. The result is then emptied too, keeping
    // only what identifies the request.
    if (cancel_.load()) {
      const YamnetResult identity = r;
      r = YamnetResult{};
      r.ticket = identity.ticket;
      r.end_sample = identity.end_sample;
      r.audio_ms = identity.audio_ms;
    }
    // This copy and the local one are both gone before wait() frees the mutex, so no result can be
    // taken while the worker still holds the block.
    block_ = audio::AudioBlock{};
    *result_ = r;
    state_ = 3;
    done_.notify_all();
  }
}

// Workers from one factory share the Engine, and the pointer captured in each one's Infer keeps it
// alive after the factory is gone.
std::function<std::unique_ptr<Worker>()> make_worker_factory(std::shared_ptr<Engine> engine,
                                                             std::vector<std::string> class_names) {
  if (!engine) throw std::invalid_argument("missing YAMNet model");
  auto serial = std::make_shared<std::mutex>();
  return [engine, serial, names = std::move(class_names)] {
    // One buffer per Worker, so its View stays good after the lock is released and other Workers
    // run.
    auto scores = std::make_shared<std::vector<float>>(kClasses);
    Infer infer = [engine, serial, scores](View waveform) {
      // The Engine has a single input and a single output buffer, so runs must take turns, and the
      // scores must be copied out before the lock goes.
      std::lock_guard lock(*serial);
      const View out = engine->infer(waveform);
      std::copy(out.data, out.data + std::min(out.count, kClasses), scores->begin());
      return View{scores->data(), std::min(out.count, kClasses)};
    };
    return std::make_unique<Worker>(default_config(names), std::move(infer));
  };
}

}  // namespace quorin::yamnet
