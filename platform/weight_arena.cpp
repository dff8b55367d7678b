#include "platform/weight_arena.h"

#include "platform/cpu_pool.h"

#include <mlx/ops.h>
#include <mlx/transforms.h>

#include <sys/mman.h>

#include <algorithm>

#include <cstdint>
#include <cstring>
#include <new>

namespace quorin::platform {

namespace mx = mlx::core;

namespace {
constexpr std::size_t kHugePage = std::size_t{2} << 20;
constexpr std::size_t kAlign = 64;
constexpr std::size_t kCopyPiece = std::size_t{1} << 20;
std::size_t aligned(std::size_t n) { return (n + kAlign - 1) / kAlign * kAlign; }
}  // namespace

struct WeightArena::Mapping {
  void* map = nullptr;
  std::size_t length = 0;
  char* begin = nullptr;
  std::size_t capacity = 0;
  std::size_t used = 0;
  ~Mapping() {
    if (map != nullptr) munmap(map, length);
  }
};

WeightArena::WeightArena(std::size_t capacity) : mapping_(std::make_shared<Mapping>()) {
  const std::size_t rounded = (capacity + kHugePage - 1) / kHugePage * kHugePage;
  if (rounded == 0) return;
  // One huge page more, so that the arena can start on a huge page's boundary.
  const std::size_t length = rounded + kHugePage;
  void* map = mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (map == MAP_FAILED) throw std::bad_alloc();
  mapping_->map = map;
  mapping_->length = length;
  const auto at = (reinterpret_cast<std::uintptr_t>(map) + kHugePage - 1) & ~(kHugePage - 1);
  mapping_->begin = reinterpret_cast<char*>(at);
  mapping_->capacity = rounded;
  // Only advice: without transparent huge pages the arena is plain memory.
  madvise(mapping_->begin, rounded, MADV_HUGEPAGE);
}

void* WeightArena::allocate(std::size_t bytes) {
  Mapping& m = *mapping_;
  const std::size_t need = aligned(bytes);
  if (need > m.capacity - m.used) throw std::bad_alloc();
  void* p = m.begin + m.used;
  m.used += need;
  return p;
}

// Room before each held array for what MLX's allocator keeps ahead of a buffer's data.
std::size_t WeightArena::footprint(std::size_t nbytes) { return kAlign + aligned(nbytes); }

std::size_t WeightArena::used() const { return mapping_->used; }

namespace {
// An MLX buffer's data sits where its allocator's header ends: the header holds
// the size, when there is one. With any other layout the arena cannot hand MLX
// memory of its own.
std::ptrdiff_t buffer_header() {
  static const std::ptrdiff_t header = [] {
    char probe[sizeof(std::size_t)];
    return static_cast<char*>(mx::allocator::Buffer(probe).raw_ptr()) - probe;
  }();
  return header;
}
bool known_layout() {
  return buffer_header() == 0 || buffer_header() == static_cast<std::ptrdiff_t>(sizeof(std::size_t));
}
}  // namespace

void* WeightArena::place(std::size_t nbytes) {
  if (!known_layout()) return nullptr;
  return static_cast<char*>(allocate(footprint(nbytes))) + kAlign;
}

mx::array WeightArena::adopt(void* data, std::size_t nbytes, const mx::Shape& shape, mx::Dtype dtype) {
  char* at = static_cast<char*>(data);
  const std::ptrdiff_t header = buffer_header();
  if (header != 0) std::memcpy(at - header, &nbytes, sizeof nbytes);
  mx::allocator::Data held(mx::allocator::Buffer(at - header), [keep = mapping_](mx::allocator::Buffer) {});
  return mx::array(std::move(held), shape, dtype);
}

mx::array WeightArena::hold(const mx::array& a) {
  mx::array source = a;
  mx::eval(source);
  if (!source.flags().row_contiguous) {
    source = mx::contiguous(source);
    mx::eval(source);
  }
  const std::size_t n = source.nbytes();
  char* data = static_cast<char*>(place(n));
  if (data == nullptr) return source;
  // In pieces over the pool: the copy faults the arena's pages in as it goes, and a
  // model's projections are a gigabyte.
  const char* from = source.data<char>();
  CpuPool::shared().run_ranges((n + kCopyPiece - 1) / kCopyPiece, 1, [&](std::size_t begin, std::size_t end) {
    const std::size_t first = begin * kCopyPiece;
    std::memcpy(data + first, from + first, std::min(n, end * kCopyPiece) - first);
  });
  return adopt(data, n, source.shape(), source.dtype());
}

}  // namespace quorin::platform
