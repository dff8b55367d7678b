// The speech-onset gate between the decoder and the float PCM callback: while
// closed it examines 10 ms windows, drops the quiet start, keeps a short
// pre-roll and holds a candidate onset back until enough windows are voiced,
// then opens with a fade-in; it gives up after one second. Every hand-over
// fades in from the last (re)start of the fade.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

namespace quorin::pocket {

class FirstChunkStages;

class OnsetGate {
 public:
  struct Options {
    std::int32_t min_voiced = 2;
    std::int32_t skip = 480;
    std::int32_t preroll = 2;
    std::int32_t min_windows = 10;
    std::int32_t max_gap = 3;
    bool quick_start = true;
    bool short_fade = false;
    bool trim_silence = true;
  };
  static constexpr std::size_t kWindow = 240;
  static constexpr std::uint64_t kGiveUp = 24000;
  static constexpr std::int64_t kOpeningFade = 720;

  using Callback = std::function<bool(const float*, std::size_t)>;

  // `stages` and `printed` receive the first-audio marks; either may be null.
  OnsetGate(Options options, Callback callback, FirstChunkStages* stages = nullptr, bool* printed = nullptr);

  void start();
  void reset();
  bool push(const float* samples, std::size_t count);
  bool flush();
  void restart_fade();

  bool emitted() const { return emitted_; }
  bool closed() const { return closed_; }
  std::int64_t fade_length() const { return fade_length_; }

 private:
  bool voiced(const float* window) const;
  void open();
  bool hand_over(std::vector<float>& samples, bool through_gate);
  void first_audio(bool through_gate);

  Options options_;
  Callback callback_;
  FirstChunkStages* stages_;
  bool* printed_;
  bool closed_ = false;
  std::vector<float> carry_, preroll_, candidate_, work_;
  std::uint64_t seen_ = 0;
  std::int32_t voiced_ = 0, windows_ = 0, gap_ = 0;
  std::int64_t fade_length_ = 720;
  std::uint64_t fade_position_ = 0;
  bool emitted_ = false;
  bool first_pending_ = true;
};

}  // namespace quorin::pocket
