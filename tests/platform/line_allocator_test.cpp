#include "platform/line_allocator.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <thread>
#include <vector>

namespace quorin::platform {
namespace {

bool on_line(const void* p) { return reinterpret_cast<std::uintptr_t>(p) % kCacheLine == 0; }

// Every size starts on a line and can be written whole, around each power of two
// that ends a kept size and past the largest kept.
TEST(LineBlocks, EverySizeStartsOnALineAndHoldsItsBytes) {
  for (std::size_t bytes : {1u, 63u, 64u, 65u, 127u, 128u, 4095u, 4096u, 4097u}) {
    void* p = take_line_block(bytes);
    EXPECT_TRUE(on_line(p)) << bytes;
    std::memset(p, 0xA5, bytes);
    give_line_block(p, bytes);
  }
  for (std::size_t bytes : {kMostKeptBytes - 1, kMostKeptBytes, kMostKeptBytes + 1, 4 * kMostKeptBytes}) {
    void* p = take_line_block(bytes);
    EXPECT_TRUE(on_line(p)) << bytes;
    std::memset(p, 0x5A, bytes);
    give_line_block(p, bytes);
  }
}

// A freed block comes back for the next size of its power of two, the largest of
// it included, so a block taken for fewer bytes holds that many; a block freed by
// another thread serves the thread that freed it.
TEST(LineBlocks, AFreedBlockServesTheNextOfItsSizeOnItsThread) {
  void* small = take_line_block(65);
  give_line_block(small, 65);
  void* again = take_line_block(128);
  EXPECT_EQ(again, small);
  std::memset(again, 1, 128);
  void* other = take_line_block(129);
  EXPECT_NE(other, again);
  give_line_block(other, 129);
  give_line_block(again, 128);

  LineVector<float> made(1000, 2.0f);
  const float* data = made.data();
  void* reused = nullptr;
  std::thread([&] {
    LineVector<float> moved = std::move(made);
    moved.clear();
    moved.shrink_to_fit();
    reused = take_line_block(1000 * sizeof(float));
    give_line_block(reused, 1000 * sizeof(float));
  }).join();
  EXPECT_EQ(reused, data);
}

// More blocks of one size than a thread keeps, freed on a thread that then ends:
// each goes back to the heap once, and vectors keep their values through growth.
TEST(LineBlocks, ManyBlocksAndGrowingVectorsOnAThreadThatEnds) {
  std::thread([] {
    std::vector<void*> blocks;
    for (int i = 0; i < 64; ++i) blocks.push_back(take_line_block(256));
    for (void* p : blocks) std::memset(p, 7, 256);
    for (void* p : blocks) give_line_block(p, 256);
    LineVector<int> grown;
    for (int i = 0; i < 100000; ++i) grown.push_back(i);
    for (int i = 0; i < 100000; ++i) ASSERT_EQ(grown[static_cast<std::size_t>(i)], i);
    EXPECT_TRUE(on_line(grown.data()));
  }).join();
}

}  // namespace
}  // namespace quorin::platform
