/*
 * Decides whether a byte buffer can be read as a model, in two passes over one Model object. The
 * first, started by verify_root(), walks from the root table through the layouts in kTables and
 * proves that what they describe lies inside the buffer. The second, check_graphs(), compares the
 * indexes, shapes and buffer sizes the tables state about each other. It reads with accessors that
 * do no bounds checks, so it must run after the first. The first problem in either pass throws
 * Fault, which check_model_bytes() turns into an error naming the model.
 */
#include "voice/sound/tflite_check.h"

#include <litert/c/litert_layout.h>

#include <cstdint>
#include <cstring>
#include <iterator>
#include <limits>
#include <stdexcept>

namespace quorin::yamnet {
namespace {

enum class FieldKind { kNone, kScalar, kString, kScalarVector, kStringVector, kTableVector, kTable, kUnion };

struct Field {
  // The entry's place in the table's vtable: slot 0 is the 16-bit value at byte 4 of it, slot 3
  // the one at byte 10.
  int slot;
  FieldKind kind;
  int size;           // of a scalar or of a vector's element
  std::size_t table;  // the layout of a table or of a vector's tables
  const int* members; // of a union: the layout of each member type, -1 for none
  std::size_t member_count;
};

struct TableLayout {
  const char* name;
  const Field* fields;
  std::size_t count;
};

#include "tflite_layout.inc"

// The bounds of the schema library's own verifier.
constexpr int kMaxDepth = 64;
// Counted per visit, not per distinct table: offsets may share a target, so a small file could
// otherwise ask for a huge walk.
constexpr std::size_t kMaxTables = 1'000'000;
// Also keeps the byte count in check_graphs() from overflowing: 2^31 elements of 16 bytes are
// 2^35, well inside 64 bits.
constexpr std::uint64_t kMaxElements = std::uint64_t{1} << 31;
constexpr std::int8_t kLastTensorType = 18;

// Bytes per element of each tensor type; 0 where the size is not fixed.
constexpr int kTypeBytes[] = {4, 2, 4, 1, 8, 0, 1, 2, 8, 1, 8, 16, 8, 0, 0, 4, 2, 0, 2};
static_assert(std::size(kTypeBytes) == kLastTensorType + 1);

// A type of its own lets check_model_bytes() catch the verdicts of this check and let other
// exceptions pass unchanged.
struct Fault : std::runtime_error {
  using std::runtime_error::runtime_error;
};

[[noreturn]] void fault(const char* what) { throw Fault(what); }

constexpr const char* kOutside = "its layout runs outside the file";

class Model {
 public:
  explicit Model(std::span<const unsigned char> bytes) : b_(bytes) {}

  // Subtracts instead of adding, so a huge n cannot wrap around. With 100 bytes, at 90 and n 20
  // compare 20 with 10 and fail; the first test keeps the subtraction from going below zero.
  bool fits(std::size_t at, std::size_t n) const { return at <= b_.size() && n <= b_.size() - at; }
  template <typename T>
  T get(std::size_t at) const {
    // memcpy because the position may not be aligned for T. There is no bounds check, so the
    // caller must have proved that the bytes are there.
    T value;
    std::memcpy(&value, b_.data() + at, sizeof value);
    return value;
  }

  // ---- the walk over the whole flatbuffer

  void verify_root() {
    if (!fits(0, 8) || std::memcmp(b_.data() + 4, "TFL3", 4) != 0) fault("not a model file");
    verify_table(get<std::uint32_t>(0), kModel, 0);
  }

  // Where an offset field at pos points; the field itself must be in the file.
  std::size_t follow(std::size_t pos) const {
    if (pos % 4 != 0 || !fits(pos, 4)) fault(kOutside);
    const std::uint32_t offset = get<std::uint32_t>(pos);
    // Zero would point at the field itself. As offsets are positive, each step leads to a higher
    // position and the walk cannot run in a circle. The target is not checked here; the verify
    // call that receives it does that.
    if (offset == 0 || offset > static_cast<std::uint32_t>(std::numeric_limits<std::int32_t>::max())) fault(kOutside);
    return pos + offset;
  }

  std::uint32_t verify_vector(std::size_t v, std::size_t element) const {
    if (v % 4 != 0 || !fits(v, 4)) fault(kOutside);
    const std::uint32_t n = get<std::uint32_t>(v);
    // Divides the room left rather than multiplying n. With 10 bytes after the length and 4-byte
    // elements, 2 fit and an n of 3 is refused.
    if (n > (b_.size() - v - 4) / element) fault(kOutside);
    return n;
  }

  void verify_string(std::size_t s) const {
    const std::uint32_t n = verify_vector(s, 1);
    // verify_vector() has made room for the text but not for the zero byte behind it. A length of
    // 3 at position 8 puts the text at 12 to 14 and the zero at 15, so the file must have 16
    // bytes.
    if (!fits(s + 4, std::size_t{n} + 1) || b_[s + 4 + n] != 0) fault(kOutside);
  }

  void verify_table(std::size_t t, std::size_t type, int depth) {
    // The root has depth 0, so 64 levels may lie below it. The depth limit bounds the recursion
    // and with it the stack.
    if (++tables_ > kMaxTables || depth > kMaxDepth) fault("it nests too deeply");
    if (t % 4 != 0 || !fits(t, 4)) fault(kOutside);
    // The table stores a signed distance to its vtable, which may lie before or after it; signed
    // 64-bit arithmetic lets a negative position be seen.
    const std::int64_t vt = static_cast<std::int64_t>(t) - get<std::int32_t>(t);
    if (vt < 0 || vt % 2 != 0 || !fits(static_cast<std::size_t>(vt), 4)) fault(kOutside);
    const auto v = static_cast<std::size_t>(vt);
    const std::uint16_t vsize = get<std::uint16_t>(v);
    const std::uint16_t inline_size = get<std::uint16_t>(v + 2);
    if (vsize < 4 || vsize % 2 != 0 || !fits(v, vsize) || inline_size < 4 || !fits(t, inline_size)) fault(kOutside);
    // The vtable starts with two 16-bit sizes, its own and the table's, and the rest are entries:
    // a size of 10 gives 3 slots.
    const std::size_t slots = (vsize - 4u) / 2u;
    auto offset_of = [&](int slot) -> std::size_t {
      return slot >= 0 && static_cast<std::size_t>(slot) < slots ? get<std::uint16_t>(v + 4 + 2 * slot) : 0;
    };
    // Fields of a newer schema are not read here, but must lie in their table.
    for (std::size_t slot = 0; slot < slots; ++slot) {
      if (get<std::uint16_t>(v + 4 + 2 * slot) >= inline_size) fault(kOutside);
    }
    const TableLayout& layout = kTables[type];
    for (std::size_t i = 0; i < layout.count; ++i) {
      const Field& f = layout.fields[i];
      const std::size_t off = offset_of(f.slot);
      if (off == 0 || f.kind == FieldKind::kNone) continue;
      const std::size_t pos = t + off;
      switch (f.kind) {
        case FieldKind::kScalar:
          // The slot loop proved only that the first byte lies in the table; a wider value can
          // still run past its end.
          if (off + static_cast<std::size_t>(f.size) > inline_size || pos % static_cast<std::size_t>(f.size) != 0) {
            fault(kOutside);
          }
          break;
        case FieldKind::kString:
          verify_string(follow(pos));
          break;
        case FieldKind::kScalarVector:
          verify_vector(follow(pos), static_cast<std::size_t>(f.size));
          break;
        case FieldKind::kStringVector: {
          const std::size_t vec = follow(pos);
          const std::uint32_t n = verify_vector(vec, 4);
          // Each offset counts from its own element, not from the start of the vector.
          for (std::uint32_t k = 0; k < n; ++k) verify_string(follow(vec + 4 + 4 * std::size_t{k}));
          break;
        }
        case FieldKind::kTableVector: {
          const std::size_t vec = follow(pos);
          const std::uint32_t n = verify_vector(vec, 4);
          for (std::uint32_t k = 0; k < n; ++k) verify_table(follow(vec + 4 + 4 * std::size_t{k}), f.table, depth + 1);
          break;
        }
        case FieldKind::kTable:
          verify_table(follow(pos), f.table, depth + 1);
          break;
        case FieldKind::kUnion: {
          // The member's type is the one-byte field just before the union's own.
          const std::size_t type_off = offset_of(f.slot - 1);
          // The slot loop above has already proved that this byte lies in the table. A missing
          // type counts as 0, which leaves the union's offset unfollowed.
          const std::uint8_t member = type_off == 0 ? 0 : b_[t + type_off];
          // An unknown member is skipped, as the schema library's verifier does.
          if (member != 0 && member < f.member_count && f.members[member] >= 0) {
            verify_table(follow(pos), static_cast<std::size_t>(f.members[member]), depth + 1);
          }
          break;
        }
        case FieldKind::kNone:
          break;
      }
    }
  }

  // ---- reading the verified model

  struct Table {
    std::size_t t = 0;
    std::size_t v = 0;
    std::size_t slots = 0;
  };
  // The default, with size 0, stands for a missing vector: loops over it do nothing, and an index
  // checked against it fails.
  struct Vector {
    std::size_t begin = 0;  // first element
    std::uint32_t size = 0;
  };

  Table table(std::size_t t) const {
    const auto v = static_cast<std::size_t>(static_cast<std::int64_t>(t) - get<std::int32_t>(t));
    return {t, v, (get<std::uint16_t>(v) - 4u) / 2u};
  }
  std::size_t field(const Table& table, int slot) const {
    return static_cast<std::size_t>(slot) < table.slots ? get<std::uint16_t>(table.v + 4 + 2 * slot) : 0;
  }
  template <typename T>
  T scalar(const Table& table, int slot, T fallback = 0) const {
    const std::size_t off = field(table, slot);
    return off == 0 ? fallback : get<T>(table.t + off);
  }
  Vector vector(const Table& table, int slot) const {
    const std::size_t off = field(table, slot);
    if (off == 0) return {};
    const std::size_t v = table.t + off + get<std::uint32_t>(table.t + off);
    return {v + 4, get<std::uint32_t>(v)};
  }
  Table element(const Vector& vector, std::uint32_t i) const {
    const std::size_t at = vector.begin + 4 * std::size_t{i};
    return table(at + get<std::uint32_t>(at));
  }
  std::int32_t int_at(const Vector& vector, std::uint32_t i) const {
    return get<std::int32_t>(vector.begin + 4 * std::size_t{i});
  }

  // Every index of the vector in [first, count).
  void check_indexes(const Vector& indexes, std::int64_t first, std::int64_t count, const char* what) const {
    for (std::uint32_t i = 0; i < indexes.size; ++i) {
      const std::int32_t index = int_at(indexes, i);
      if (index < first || index >= count) fault(what);
    }
  }

  // The elements a shape holds; dimensions of -1 are allowed only where `signature`.
  std::uint64_t elements(const Vector& shape, bool signature) const {
    if (shape.size > LITERT_TENSOR_MAX_RANK) fault("a tensor has too many dimensions");
    std::uint64_t count = 1;
    for (std::uint32_t i = 0; i < shape.size; ++i) {
      const std::int32_t d = int_at(shape, i);
      if (d < (signature ? -1 : 0)) fault("a tensor has a negative dimension");
      // Once the count is 0 it stays 0, but the loop goes on so that later dimensions are still
      // checked: {2, 0, 3} gives 0, {2, 0, -3} a fault.
      if (d <= 0) {
        count = 0;
        continue;
      }
      // Tested before multiplying: with 65536 so far and another 65536, the limit is 32768 and the
      // shape is refused.
      if (count > kMaxElements / static_cast<std::uint64_t>(d)) fault("a tensor is too large");
      count *= static_cast<std::uint64_t>(d);
    }
    return count;
  }

  void check_graphs() const {
    const Table model = table(get<std::uint32_t>(0));
    const Vector graphs = vector(model, 2);
    const Vector buffers = vector(model, 4);
    const Vector codes = vector(model, 1);
    if (graphs.size == 0) fault("it has no graph");
    for (std::uint32_t b = 0; b < buffers.size; ++b) {
      const Table buffer = element(buffers, b);
      const auto offset = scalar<std::uint64_t>(buffer, 1);
      const auto size = scalar<std::uint64_t>(buffer, 2);
      // Data kept behind the flatbuffer, at an offset into the file.
      if (offset > 1 && (offset > b_.size() || size > b_.size() - offset)) fault("a buffer lies outside the file");
    }
    for (std::uint32_t g = 0; g < graphs.size; ++g) {
      const Table graph = element(graphs, g);
      const Vector tensors = vector(graph, 0);
      for (std::uint32_t k = 0; k < tensors.size; ++k) {
        const Table tensor = element(tensors, k);
        const auto type = scalar<std::int8_t>(tensor, 1);
        // Must come before kTypeBytes[type] below, just as the buffer index must be checked before
        // element(buffers, index).
        if (type < 0 || type > kLastTensorType) fault("a tensor has an unsupported type");
        const auto index = scalar<std::uint32_t>(tensor, 2);
        if (index >= buffers.size) fault("a tensor names a missing buffer");
        const std::uint64_t count = elements(vector(tensor, 0), false);
        // Called for its checks; the count is dropped, as a dimension of -1 leaves none to
        // compare.
        elements(vector(tensor, 7), true);
        const Vector data = vector(element(buffers, index), 0);
        const int bytes = kTypeBytes[type];
        // Type 0 has 4 bytes per element, so a shape of {2, 3} needs 24 bytes of data. Types of no
        // fixed size are not compared.
        if (data.size != 0 && bytes != 0 && data.size != count * static_cast<std::uint64_t>(bytes)) {
          fault("a tensor's data does not match its shape");
        }
      }
      const std::int64_t tensor_count = tensors.size;
      check_indexes(vector(graph, 1), 0, tensor_count, "a graph names a missing tensor");
      check_indexes(vector(graph, 2), 0, tensor_count, "a graph names a missing tensor");
      const Vector operators = vector(graph, 3);
      for (std::uint32_t o = 0; o < operators.size; ++o) {
        const Table op = element(operators, o);
        if (scalar<std::uint32_t>(op, 0) >= codes.size) fault("an operator names a missing operator code");
        // -1 marks an optional input left out.
        for (const int slot : {1, 2, 8}) {
          check_indexes(vector(op, slot), -1, tensor_count, "an operator names a missing tensor");
        }
      }
    }
    const Vector signatures = vector(model, 7);
    for (std::uint32_t s = 0; s < signatures.size; ++s) {
      const Table signature = element(signatures, s);
      const auto g = scalar<std::uint32_t>(signature, 4);
      if (g >= graphs.size) fault("a signature names a missing graph");
      const std::uint32_t tensor_count = vector(element(graphs, g), 0).size;
      for (const int slot : {0, 1}) {
        const Vector maps = vector(signature, slot);
        for (std::uint32_t m = 0; m < maps.size; ++m) {
          if (scalar<std::uint32_t>(element(maps, m), 1) >= tensor_count) fault("a signature names a missing tensor");
        }
      }
    }
  }

 private:
  std::span<const unsigned char> b_;
  std::size_t tables_ = 0;
};

}  // namespace

void check_model_bytes(std::span<const unsigned char> bytes, const std::string& name) {
  try {
    Model model(bytes);
    model.verify_root();
    model.check_graphs();
  } catch (const Fault& error) {
    throw std::runtime_error(name + " is not a usable sound-event model: " + error.what());
  }
}

}  // namespace quorin::yamnet
