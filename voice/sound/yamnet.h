// The sound-event classifier: its class map and named events, the model compiled on
// LiteRT for the CPU, and the per-session worker that runs gated inferences on its
// own thread and hands results back by ticket.
#pragma once

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

#include "voice/audio/audio_buffer_pool.h"

namespace quorin::yamnet {

constexpr std::size_t kClasses = 521;
constexpr std::size_t kWindowSamples = 15600;

struct View {
  const float* data = nullptr;
  std::size_t count = 0;
};

// Throws std::invalid_argument "missing class map", std::runtime_error "cannot open
// class map", "invalid class map row", "oversized class map", "incomplete class map".
std::vector<std::string> load_class_map(const std::filesystem::path& path);

struct Event {
  std::string name;
  std::vector<std::size_t> classes;
};

// An event item: a class index (counted from the end when negative) or a class name.
using EventItem = std::variant<double, std::string>;

struct TopClass {
  std::size_t index = 0;
  double score = 0;  // three decimals
};

class Labels {
 public:
  // Throws std::invalid_argument "expected 521 class names".
  explicit Labels(std::vector<std::string> names);

  // Throws std::invalid_argument "too many sound events", "nonfinite class index",
  // "duplicate event name", std::out_of_range "class index".
  void set_events(const std::vector<std::pair<std::string, std::vector<EventItem>>>& events);
  // Throws std::invalid_argument "expected 521 scores", "nonfinite score", "empty
  // class group", std::out_of_range "class index".
  void evaluate(const float* scores, std::size_t count, std::size_t top_count);

  std::vector<std::string> class_names;
  std::vector<std::string> class_keys;
  std::vector<Event> events;
  std::vector<float> event_scores;
  std::vector<TopClass> top;
  std::optional<std::size_t> finger_snap_event;
  std::optional<float> transient_score;
};

// The largest score of a class group. Throws std::invalid_argument "empty class
// group", std::out_of_range "class index".
float group_score(const float* scores, std::size_t count, const std::vector<std::size_t>& classes);

// The 6,400-sample window around a single transient, or an empty view. Throws
// std::invalid_argument "invalid waveform".
View transient_window(const float* samples, std::size_t count);

class Config : public Labels {
 public:
  Config(std::vector<std::string> names, double rms_gate, double peak_gate, double crest_gate);

  // Throws std::invalid_argument "nonfinite sound threshold", "too many sound thresholds".
  void set_thresholds(const std::vector<std::pair<std::string, double>>& values);
  void rebuild_thresholds();

  double rms_gate;
  double peak_gate;
  double crest_gate;
  std::map<std::string, double> thresholds;
  std::vector<double> event_thresholds;
  std::optional<double> finger_snap_threshold;
};

// The start-up's configuration: six built-in events, ten by class name, their thresholds.
Config default_config(std::vector<std::string> names);

class Engine {
 public:
  // Throws std::invalid_argument "missing YAMNet model"; std::runtime_error for a file that
  // cannot be read or fails the model check (naming the file and the fault), and with the
  // failing step's name and status, "YAMNet requires one input" / "one output",
  // "unsupported YAMNet tensor type", "unexpected YAMNet shape", "unexpected YAMNet
  // tensor size", each followed by the file in parentheses.
  explicit Engine(const std::string& path);
  ~Engine();
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  // 521 scores, valid until the next call. One caller at a time. Throws
  // std::invalid_argument "invalid waveform", std::runtime_error "inference: N".
  View infer(View waveform);

 private:
  struct State;
  // Opens and compiles the checked bytes on LiteRT.
  void open();
  std::unique_ptr<State> state_;
};

struct YamnetResult {
  std::uint64_t ticket = 0;
  std::uint64_t end_sample = 0;
  double audio_ms = 0;
  double total_ms = 0;
  double inference_ms = 0;
  double rms = 0;
  std::uint32_t status = 1;  // 0 done, 1 empty or cancelled, 2 failed
  bool has_model = false;
  bool has_scores = false;
  std::uint64_t samples = 0;
  std::size_t event_count = 0;
  std::array<float, kClasses> event_scores{};
  std::size_t top_count = 0;
  std::array<TopClass, kClasses> top{};
  std::optional<float> transient_score;
  std::size_t detected_count = 0;
  std::array<std::uint32_t, kClasses> detected{};
  char message[256] = {};
};

using Infer = std::function<View(View)>;

class Worker {
 public:
  // Starts the worker thread. Throws std::system_error "thread constructor failed".
  Worker(Config config, Infer infer);
  ~Worker();
  Worker(const Worker&) = delete;
  Worker& operator=(const Worker&) = delete;

  // 0 when stopped or busy. Throws std::invalid_argument "invalid YAMNet request",
  // std::overflow_error "YAMNet ticket exhausted".
  std::uint64_t submit(const audio::AudioBlock& block, std::uint64_t end_sample, double audio_ms);
  // A finished result, collected (the worker becomes idle).
  std::optional<YamnetResult> take_result();

  // Event names in event order; fixed once the worker runs.
  std::vector<std::string> event_names() const;
  const std::string& class_name(std::size_t index) const { return config_.class_names.at(index); }

 private:
  void run();
  YamnetResult process(const audio::AudioBlock& block, YamnetResult r);

  Config config_;
  Infer infer_;
  mutable std::mutex mutex_;
  std::condition_variable work_;
  std::condition_variable done_;
  std::uint32_t state_ = 0;
  bool stopped_ = false;
  std::uint64_t next_ticket_ = 1;
  audio::AudioBlock block_;
  std::uint64_t ticket_ = 0;
  std::uint64_t end_sample_ = 0;
  double audio_ms_ = 0;
  std::atomic<bool> cancel_{false};
  std::unique_ptr<YamnetResult> result_ = std::make_unique<YamnetResult>();
  std::thread thread_;
};

// The start-up's worker factory for each new voice session: the default configuration
// from the class names and an inference function over the one shared engine. Calls
// are serialised on the engine, and each worker reads its scores from its own copy,
// so an old session's worker still running cannot overwrite a new one's.
std::function<std::unique_ptr<Worker>()> make_worker_factory(std::shared_ptr<Engine> engine,
                                                             std::vector<std::string> class_names);

}  // namespace quorin::yamnet
