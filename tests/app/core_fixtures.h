// What the core's tests over fixture models share: bundle bytes, the sound-event class
// map, browser microphone packets and reading the page socket's text frames.
#pragma once

#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "tests/server/server_fixture.h"

namespace quorin::testing {

inline std::string file_bytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// 521 display names with the classes that the start-up's events name.
inline std::string class_map() {
  std::vector<std::string> names;
  for (int i = 0; i < 521; ++i) names.push_back("Class " + std::to_string(i));
  const char* named[] = {"Speech", "Music", "Bark", "Meow", "Whistling", "Whistle", "Finger snapping",
                         "Clapping", "Applause", "Burping, eructation", "Fart", "Siren"};
  for (std::size_t i = 0; i < std::size(named); ++i) names[i * 7] = named[i];
  std::string out = "index,mid,display_name\n";
  for (int i = 0; i < 521; ++i) out += std::to_string(i) + ",/m/" + std::to_string(i) + ",\"" + names[i] + "\"\n";
  return out;
}

// One 656-byte browser packet: its header, then 320 samples of a square wave.
inline std::string pcm_packet(double rms) {
  std::string p(656, '\0');
  const std::uint32_t count = 320;
  std::memcpy(p.data() + 12, &count, 4);
  const auto level = static_cast<std::int16_t>(std::lround(rms * 32768));
  for (std::size_t i = 0; i < 320; ++i) {
    const std::int16_t v = i % 2 ? level : static_cast<std::int16_t>(-level);
    std::memcpy(p.data() + 16 + 2 * i, &v, 2);
  }
  return p;
}

// Collects the page's text frames until one holds `needle` or the time passes.
inline bool read_until(Client& page, const std::string& needle, std::vector<std::string>& seen,
                       std::chrono::milliseconds wait = std::chrono::seconds(10)) {
  const auto until = std::chrono::steady_clock::now() + wait;
  while (std::chrono::steady_clock::now() < until) {
    const auto frame = page.read_frame(std::chrono::milliseconds(200));
    if (!frame) continue;
    if (frame->opcode == 1) seen.push_back(frame->payload);
    if (frame->payload.find(needle) != std::string::npos) return true;
  }
  return false;
}

// Opens the jar page's socket at `target` ("/ws/quorin?token=...") and waits for its hello.
inline bool open_page(Client& page, int port, const std::string& target, std::vector<std::string>& seen) {
  const std::string host = "127.0.0.1:" + std::to_string(port);
  if (!page.send(upgrade_request(target, host, "http://" + host))) return false;
  if (page.read_head() != switching_protocols()) return false;
  return read_until(page, R"("type":"hello")", seen);
}

// A second of loud square wave in 20 ms packets, then as much silence: a turn opens, and
// ends one way or another.
inline bool speak_and_fall_silent(Client& page, std::vector<std::string>& seen) {
  for (int i = 0; i < 50; ++i) {
    if (!page.send(client_frame(2, pcm_packet(0.1)))) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  if (!read_until(page, R"("type":"turn_open")", seen, std::chrono::seconds(5))) return false;
  for (int i = 0; i < 50; ++i) {
    if (!page.send(client_frame(2, pcm_packet(0)))) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return read_until(page, R"("type":"turn_)", seen, std::chrono::seconds(5));
}

}  // namespace quorin::testing
