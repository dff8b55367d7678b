// Arrays held in the arena are the arena's memory, not MLX's copy of it, keep it
// alive past the arena object, and sit on pages the kernel may back with 2 MB ones.
#include "platform/weight_arena.h"

#include <gtest/gtest.h>
#include <mlx/mlx.h>

#include <cstdint>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>

namespace quorin::platform {
namespace {
namespace mx = mlx::core;

// The smaps entry of the mapping holding `p`: its "THPeligible" flag, or none where the kernel gives none.
std::optional<bool> huge_page_eligible(const void* p) {
  std::ifstream smaps("/proc/self/smaps");
  const auto at = reinterpret_cast<std::uintptr_t>(p);
  std::string line;
  bool inside = false;
  while (std::getline(smaps, line)) {
    std::uintptr_t begin = 0, end = 0;
    char dash = 0;
    std::istringstream head(line);
    if (head >> std::hex >> begin >> dash >> end && dash == '-') {
      inside = begin <= at && at < end;
    } else if (inside && line.rfind("THPeligible:", 0) == 0) {
      return line.find('1') != std::string::npos;
    }
  }
  return std::nullopt;
}

bool huge_pages_on_advice() {
  std::ifstream f("/sys/kernel/mm/transparent_hugepage/enabled");
  std::string s;
  std::getline(f, s);
  return s.find("[madvise]") != std::string::npos || s.find("[always]") != std::string::npos;
}

TEST(WeightArena, HeldArraysAreTheArenasMemoryAndOutliveIt) {
  const mx::array codes = mx::astype(mx::arange(0, 3000), mx::uint8);
  const mx::array scales = mx::astype(mx::reshape(mx::arange(0.0f, 6.0f, 0.5f), {3, 4}), mx::bfloat16);
  // A transposed view, so that the arena also takes a strided array in row order.
  const mx::array strided = mx::transpose(mx::reshape(mx::arange(0, 12), {3, 4}));
  std::optional<mx::array> a, b, c;
  const void* first = nullptr;
  {
    WeightArena arena(WeightArena::footprint(codes.nbytes()) + WeightArena::footprint(scales.nbytes()) +
                      WeightArena::footprint(strided.nbytes()));
    a = arena.hold(codes);
    b = arena.hold(scales);
    c = arena.hold(strided);
    first = a->data<void>();
    // Each array's data follows the one before it in the arena, 64-byte aligned.
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(first) % (std::size_t{2} << 20), 64u);
    EXPECT_EQ(static_cast<const char*>(b->data<void>()), static_cast<const char*>(first) + 3008 + 64);
    EXPECT_EQ(static_cast<const char*>(c->data<void>()), static_cast<const char*>(first) + 3008 + 64 + 64 + 64);
    EXPECT_EQ(arena.used(), 3 * 64u + 3008u + 64u + 64u);
    EXPECT_THROW(arena.allocate(1 << 22), std::bad_alloc);
  }
  // The arena object is gone; its mapping is not while the arrays live.
  EXPECT_EQ(a->data<void>(), first);
  EXPECT_TRUE(mx::array_equal(*a, codes).item<bool>());
  EXPECT_TRUE(mx::array_equal(*b, scales).item<bool>());
  EXPECT_TRUE(mx::array_equal(*c, strided).item<bool>());
  EXPECT_TRUE(mx::array_equal(mx::add(*a, *a), mx::add(codes, codes)).item<bool>());
}

// Memory placed in the arena and written there becomes an array as it is, which
// also outlives the arena object.
TEST(WeightArena, PlacedMemoryBecomesAnArrayWithoutACopy) {
  std::optional<mx::array> a;
  const void* at = nullptr;
  {
    WeightArena arena(WeightArena::footprint(40 * sizeof(float)));
    auto* values = static_cast<float*>(arena.place(40 * sizeof(float)));
    if (values == nullptr) GTEST_SKIP() << "this MLX build lays its buffers out otherwise";
    for (int i = 0; i < 40; ++i) values[i] = 0.5f * static_cast<float>(i);
    at = values;
    a = arena.adopt(values, 40 * sizeof(float), {4, 10}, mx::float32);
    EXPECT_EQ(arena.used(), WeightArena::footprint(40 * sizeof(float)));
  }
  EXPECT_EQ(a->data<void>(), at);
  EXPECT_EQ(reinterpret_cast<std::uintptr_t>(at) % 64, 0u);
  EXPECT_TRUE(mx::array_equal(*a, mx::reshape(mx::arange(0.0f, 20.0f, 0.5f), {4, 10})).item<bool>());
}

TEST(WeightArena, ItsMappingMayTakeHugePages) {
  WeightArena arena(std::size_t{8} << 20);
  void* p = arena.allocate(std::size_t{4} << 20);
  static_cast<char*>(p)[0] = 1;
  const std::optional<bool> eligible = huge_page_eligible(p);
  if (!eligible || !huge_pages_on_advice()) GTEST_SKIP() << "this kernel gives no transparent huge pages";
  EXPECT_TRUE(*eligible);
}

}  // namespace
}  // namespace quorin::platform
