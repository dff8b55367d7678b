// Weights read past the page cache come out as written, at offsets and lengths
// that no block boundary matches, whether the cache holds the file or not; our own
// code that takes them from MLX's loader threads reads them after their read.
#include "platform/weight_file.h"

#include "platform/float_product.h"
#include "platform/weight_arena.h"

#include <gtest/gtest.h>
#include <mlx/mlx.h>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <random>
#include <string>
#include <vector>

namespace quorin::platform {
namespace {
namespace fs = std::filesystem;
namespace mx = mlx::core;

void evict(const fs::path& file) {
  const int fd = ::open(file.c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(fdatasync(fd), 0);
  ASSERT_EQ(posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED), 0);
  ::close(fd);
}

double resident_share(const fs::path& file) {
  const int fd = ::open(file.c_str(), O_RDONLY);
  const std::size_t size = fs::file_size(file);
  void* map = mmap(nullptr, size, PROT_READ, MAP_SHARED, fd, 0);
  ::close(fd);
  std::vector<unsigned char> pages((size + 4095) / 4096);
  const bool ok = map != MAP_FAILED && mincore(map, size, pages.data()) == 0;
  if (map != MAP_FAILED) munmap(map, size);
  if (!ok) return -1;
  std::size_t resident = 0;
  for (unsigned char p : pages) resident += p & 1;
  return static_cast<double>(resident) / static_cast<double>(pages.size());
}

class WeightFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::random_device rd;
    folder_ = fs::temp_directory_path() / ("quorin-weight-file-" + std::to_string(rd()) + std::to_string(rd()));
    fs::create_directories(folder_);
    // A byte pattern that no shifted or block-cut copy reproduces; one large tensor
    // crosses the reader's 8 MiB chunks, the small ones go through the cache.
    auto pattern = [](int n, int mod) { return mx::remainder(mx::arange(n, mx::int32), mx::array(mod)); };
    written_ = {
        {"head", mx::astype(pattern(1000, 251), mx::uint8)},
        {"odd", mx::astype(pattern((1 << 20) + 13, 253), mx::uint8)},
        {"wide", mx::reshape(mx::astype(pattern(3 * 700001, 997), mx::float32), {3, 700001})},
        {"norm", mx::astype(pattern(5, 7), mx::bfloat16)},
    };
    mx::save_safetensors(file().string(), written_);
  }
  void TearDown() override { fs::remove_all(folder_); }
  fs::path file() const { return folder_ / "model.safetensors"; }

  void expect_written(std::unordered_map<std::string, mx::array> read) const {
    ASSERT_EQ(read.size(), written_.size());
    for (const auto& [name, want] : written_) {
      ASSERT_TRUE(read.contains(name)) << name;
      const mx::array& got = read.at(name);
      EXPECT_EQ(got.dtype(), want.dtype()) << name;
      EXPECT_EQ(got.shape(), want.shape()) << name;
      EXPECT_TRUE(mx::array_equal(got, want).item<bool>()) << name;
    }
  }

  fs::path folder_;
  std::unordered_map<std::string, mx::array> written_;
};

TEST_F(WeightFileTest, TensorsComeOutAsWrittenFromTheCacheAndPastIt) {
  ASSERT_GT(resident_share(file()), 0.99);
  expect_written(load_weight_file(file().string()));

  evict(file());
  // A file system in memory keeps its pages; there the read goes through them.
  const bool evicted = resident_share(file()) < 0.01;
  expect_written(load_weight_file(file().string()));
  // The two large tensors are nearly all of the file; only the header, the small
  // ones and the block-cut ends around them may have passed through the cache.
  if (evicted) EXPECT_LT(resident_share(file()), 0.05);
}

// The arena copies a tensor on the pool's threads and the product reads its weights
// on the stream's, each after MLX's loader thread read them: a sanitized build checks
// that our code orders them after the read, and then frees them after it too.
TEST_F(WeightFileTest, TheArenaAndTheProductTakeTheTensorsAfterTheirRead) {
  auto read = load_weight_file(file().string());
  std::size_t bytes = 0;
  for (const auto& [name, want] : written_) bytes += WeightArena::footprint(want.nbytes());
  WeightArena arena(bytes);
  for (const auto& [name, want] : written_) {
    EXPECT_TRUE(mx::array_equal(arena.hold(read.at(name)), want).item<bool>()) << name;
  }

  // Rows that pick two columns of the weights, so the product is exact.
  const mx::array& w = written_.at("wide");
  const int k = w.shape(1);
  std::vector<float> picks(2 * static_cast<std::size_t>(k), 0.0f);
  picks[5] = 1;
  picks[k + (k - 1)] = 1;
  const mx::array x(picks.begin(), {2, k}, mx::float32);
  const mx::array want =
      mx::transpose(mx::concatenate({mx::slice(w, {0, 5}, {3, 6}), mx::slice(w, {0, k - 1}, {3, k})}, 1));
  EXPECT_TRUE(mx::array_equal(float_product(x, load_weight_file(file().string()).at("wide"), std::nullopt), want)
                  .item<bool>());
}

TEST_F(WeightFileTest, AShortOrMissingFileThrows) {
  EXPECT_THROW(load_weight_file((folder_ / "missing.safetensors").string()), std::exception);
  fs::resize_file(file(), fs::file_size(file()) - 100);
  for (bool cached : {true, false}) {
    if (!cached) evict(file());
    EXPECT_THROW(
        {
          auto read = load_weight_file(file().string());
          mx::eval(read.at("wide"));
        },
        std::exception)
        << (cached ? "cached" : "evicted");
  }
}

// A folder or a FIFO in a weights file's place is refused with its path and what it is;
// the FIFO, which no one writes, is never waited on.
TEST_F(WeightFileTest, WhatIsNoFileIsRefusedAndNamed) {
  struct Row {
    const char* name;
    bool fifo;
    const char* fault;
  };
  for (const Row row : {Row{"a folder", false, "it is a folder"}, Row{"a FIFO", true, "it is not a regular file"}}) {
    const fs::path path = folder_ / (std::string(row.fifo ? "fifo" : "folder") + ".safetensors");
    if (row.fifo) {
      ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
    } else {
      fs::create_directory(path);
    }
    try {
      load_weight_file(path.string());
      ADD_FAILURE() << row.name << " loaded";
    } catch (const std::runtime_error& error) {
      EXPECT_EQ(error.what(), "[load_safetensors] Failed to open file " + path.string() + ": " + row.fault) << row.name;
    }
  }
}

}  // namespace
}  // namespace quorin::platform
