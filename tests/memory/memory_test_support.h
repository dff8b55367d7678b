// Small builders shared by the memory tests: store options with a stepping
// clock, hand-made records and a temporary data folder.
#pragma once

#include "memory/cached_memory_store.h"
#include "memory/memory_store.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <sstream>
#include <string>

namespace quorin::memory_test {

// A wall clock that moves one millisecond per reading, from 1000.
inline MemoryStore::Options plain_options(std::size_t limit = 160) {
  // plain_options switches the backstory off, so a test that needs it must set the flag on the
  // returned value.
  MemoryStore::Options options;
  options.limit = limit;
  options.backstory = false;
  // The lambda shares ownership of the counter, so copies of the clock step one sequence: 1000,
  // then 1001, then 1002.
  auto now = std::make_shared<double>(1000);
  options.clock = [now] { return (*now)++; };
  options.summoningId = u"summoning:test";
  return options;
}

// Uniform doubles in [0, 1) from a seeded generator, the same on every platform.
inline std::function<double()> seeded_random(std::uint64_t seed) {
  auto engine = std::make_shared<std::mt19937_64>(seed);
  // Dropping 11 of the 64 bits leaves 53, as many as a double holds exactly, so the largest result
  // is 1 - 2^-53 and rounding cannot reach 1.
  return [engine] { return static_cast<double>((*engine)() >> 11) * 0x1.0p-53; };
}

inline MemoryRecord record(std::u16string key, std::u16string text, std::int32_t importance = 3,
                           std::u16string source = u"human", std::u16string kind = u"fact") {
  MemoryRecord r;
  r.key = std::move(key);
  r.text = std::move(text);
  r.kind = std::move(kind);
  r.source = std::move(source);
  // This reads r.source because the parameter was moved from on the line before.
  r.sourceId = r.source == u"human" ? u"turn:0" : u"";
  r.importance = importance;
  // 500 lies before the first reading of the plain_options clock, so these records are older than
  // anything stamped by it.
  r.at = 500;
  return r;
}

inline MemoryRecord backstory_record(std::u16string id, std::u16string text, double recallOrder = 0) {
  MemoryRecord r;
  // The id is copied, not moved, because the key on the next line is built from it: id "a" gives
  // "backstory:a".
  r.id = id;
  r.key = u"backstory:" + id;
  r.text = std::move(text);
  r.kind = u"lore";
  r.source = u"backstory";
  r.sourceId = u"summoning:old";
  r.importance = 2;
  r.recallOrder = recallOrder;
  return r;
}

class TempFolder {
 public:
  TempFolder() {
    std::random_device device;
    // Two random numbers in the name keep test runs that share the system temp folder apart.
    path_ = std::filesystem::temp_directory_path() / ("quorin-memory-" + std::to_string(device()) + std::to_string(device()));
    std::filesystem::create_directories(path_);
  }
  ~TempFolder() {
    std::error_code ignored;
    // The error_code form reports a failed delete without throwing a filesystem error, which would
    // end the program if it left the destructor.
    std::filesystem::remove_all(path_, ignored);
  }
  const std::filesystem::path& path() const { return path_; }

  void write(const std::string& name, const std::string& bytes) const {
    std::ofstream out(path_ / name, std::ios::binary | std::ios::trunc);
    out << bytes;
  }
  // A missing file reads as an empty string, so use exists() to tell it from an empty one.
  std::string read(const std::string& name) const {
    std::ifstream in(path_ / name, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
  }
  bool exists(const std::string& name) const { return std::filesystem::exists(path_ / name); }

 private:
  std::filesystem::path path_;
};

}  // namespace quorin::memory_test
