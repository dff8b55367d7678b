// The handle of a saved context state, shared by the prefix cache and the
// session; whichever text model made it is the only one that can restore it.
// Handles may be dropped on any thread.
#pragma once

#include <cstdint>
#include <memory>

namespace quorin::llama {

struct Snapshot {
  class Entry {
   public:
    virtual ~Entry() = default;
    // Context tokens the snapshot covers.
    virtual std::int32_t tokens() const = 0;
    // Bytes of serialised state held outside the context.
    virtual std::uint64_t bytes() const = 0;
  };
};

using SnapshotHandle = std::shared_ptr<const Snapshot::Entry>;

}  // namespace quorin::llama
