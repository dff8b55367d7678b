// What the core's tests over fixture models share: bundle bytes, the sound-event class
// map, browser microphone packets and reading the page socket's text frames.
#pragma once

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tests/server/server_fixture.h"
#include "tests/support/microphone_packet.h"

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
  const std::vector<std::uint8_t> p = quorin::testing::square_wave_packet(rms);
  return std::string(p.begin(), p.end());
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

// The token file for the tiny GGUF beside `tokenizer`: the ids its replies may use and one
// tone. Letters, letters as words, plain punctuation and a few words: nothing the reply rules
// would take for markup or a role. Digits are not spoken, so without them a reply always has
// words for the speech engine; `silent` lets the tiny model fall into digits.
inline std::string fixture_token_spec(const std::filesystem::path& tokenizer, bool silent = false) {
  std::ifstream in(tokenizer);
  const nlohmann::json vocab = nlohmann::json::parse(in).at("model").at("vocab");
  nlohmann::json rows = nlohmann::json::array();
  std::vector<std::string> pieces;
  for (char c = 'a'; c <= 'z'; ++c) pieces.emplace_back(1, c);
  for (char c = 'A'; c <= 'Z'; ++c) pieces.emplace_back(1, c);
  for (char c = '0'; silent && c <= '9'; ++c) pieces.emplace_back(1, c);
  for (char c = 'a'; !silent && c <= 'z'; ++c) pieces.push_back("\xE2\x96\x81" + std::string(1, c));
  for (const char* word : {".", ",", "!", "?", "\xE2\x96\x81", "\xE2\x96\x81hello", "\xE2\x96\x81the",
                           "\xE2\x96\x81jar", "\xE2\x96\x81there", "\xE2\x96\x81is", "\xE2\x96\x81" "a"}) {
    pieces.emplace_back(word);
  }
  for (const std::string& piece : pieces) {
    const auto it = vocab.find(piece);
    if (it != vocab.end() && std::find(rows.begin(), rows.end(), *it) == rows.end()) rows.push_back(*it);
  }
  return nlohmann::json{{"rows", rows}, {"bans", nlohmann::json::array()}, {"tones", {vocab.at("\xE2\x96\x81hello")}},
                        {"eos", {1, 106}}}
      .dump();
}

// A brain folder in `folder`: the tiny GGUF and its tokenizer linked from the fixtures, its
// token file and the voices; returns the eight paths' brain and speech part after the first three.
inline std::vector<std::string> companion_paths(const std::filesystem::path& folder, const std::string& fixtures,
                                                bool silent = false) {
  std::filesystem::create_directories(folder);
  std::filesystem::create_symlink(fixtures + "/llama-gemma/tiny.gguf", folder / "tiny.gguf");
  std::filesystem::create_symlink(fixtures + "/llama-gemma/tokenizer.json", folder / "tokenizer.json");
  std::ofstream(folder / "spec.json") << fixture_token_spec(folder / "tokenizer.json", silent);
  // The speech engine writes voice caches beside the voices: a private copy keeps them out
  // of the shared fixture folder, which other tests copy.
  std::filesystem::copy(fixtures + "/pocket_engine/voices", folder / "voices", std::filesystem::copy_options::recursive);
  return {(folder / "tiny.gguf").string(), "", (folder / "spec.json").string(), fixtures + "/pocket_engine/models",
          (folder / "voices").string()};
}

}  // namespace quorin::testing
