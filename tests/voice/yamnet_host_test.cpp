// The session's sound-request front end: its activity gate, spacing and the one
// request in flight, on a real worker with a scripted classifier.
#include "voice/sound/yamnet_host.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <thread>
#include <vector>

namespace quorin {
namespace {

std::vector<std::string> class_names() {
  std::vector<std::string> n;
  for (int i = 0; i < 521; ++i) n.push_back("Class " + std::to_string(i));
  return n;
}

class HostTest : public ::testing::Test {
 protected:
  HostTest()
      : scores_(521, 0.0f),
        host_(std::make_unique<yamnet::Worker>(yamnet::default_config(class_names()), [this](yamnet::View) {
          ++calls_;
          return yamnet::View{scores_.data(), scores_.size()};
        })) {}

  void frame(float rms, float click = 0) {
    std::vector<float> f(320);
    for (std::size_t i = 0; i < f.size(); ++i) f[i] = i % 2 ? rms : -rms;
    if (click != 0) f[100] = click;
    written_ += 320;
    now_ += 20;
    host_.submit(f.data(), f.size(), written_, now_);
  }
  bool wait_result() {
    for (int i = 0; i < 3000; ++i) {
      if (host_.take_result()) return true;
      if (host_.pending_ticket() == 0) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
  }

  std::vector<float> scores_;
  std::atomic<int> calls_{0};
  YamnetHost host_;
  std::uint64_t written_ = 0;
  double now_ = 0;
};

TEST_F(HostTest, FrameGateArmsOnLoudnessOrAClick) {
  struct Case {
    const char* name;
    float rms;
    float click;
    bool arms;
  } cases[] = {
      {"loud", 0.01f, 0, true},
      {"quiet with a click", 0.001f, 0.05f, true},
      {"steady hum", 0.001f, 0.0015f, false},
      {"silence", 0.0f, 0, false},
  };
  for (const auto& c : cases) {
    YamnetHost host(std::make_unique<yamnet::Worker>(yamnet::default_config(class_names()), yamnet::Infer{}));
    std::vector<float> f(320);
    for (std::size_t i = 0; i < f.size(); ++i) f[i] = i % 2 ? c.rms : -c.rms;
    if (c.click != 0) f[100] = c.click;
    host.submit(f.data(), f.size(), 320, 20);
    EXPECT_EQ(host.armed(), c.arms) << c.name;
  }
  EXPECT_THROW(host_.submit(nullptr, 320, 320, 20), std::invalid_argument);
  std::vector<float> f(320);
  EXPECT_THROW(host_.submit(f.data(), 320, 100, 20), std::invalid_argument);
}

TEST_F(HostTest, RequestsNeedHalfASecondOfAudioAnd300Ms) {
  // 7,800 samples arrive with the 25th frame (8,000), at 500 ms.
  for (int i = 0; i < 24; ++i) {
    frame(0.05f);
    EXPECT_EQ(host_.pending_ticket(), 0u) << i;
  }
  frame(0.05f);
  EXPECT_EQ(host_.pending_ticket(), 1u);
  EXPECT_TRUE(wait_result());
  EXPECT_EQ(calls_.load(), 1);
  // The next request waits 300 ms after the first.
  for (int i = 0; i < 14; ++i) {
    frame(0.05f);
    EXPECT_EQ(host_.pending_ticket(), 0u) << i;
  }
  frame(0.05f);
  EXPECT_EQ(host_.pending_ticket(), 2u);
  EXPECT_TRUE(wait_result());
  // A quiet window fails the host's gate: no request, and the arming is dropped.
  for (int i = 0; i < 120; ++i) frame(0.0f);
  frame(0.001f, 0.05f);  // a click arms; the window around it is quiet but sharp
  EXPECT_EQ(host_.pending_ticket(), 3u);
}

}  // namespace
}  // namespace quorin
