// The session's memory budgets: the model budget enforced by evicting cached
// prefixes (typing entries last), and the process footprint checked against
// the hard budget, whose breach the worker answers by unloading the model.
#include "brain/llama/llama_context.h"
#include "brain/llama/llama_session.h"
#include "brain/llama/llama_text_model.h"

#include <ggml-backend.h>
#include <unistd.h>

#include <charconv>
#include <fstream>
#include <string>

namespace quorin::llama {
namespace {

// Resident bytes of this process, shared pages included: the figure that
// stands for the physical footprint here.
bool resident_bytes(std::uint64_t& bytes) {
  std::ifstream statm("/proc/self/statm");
  std::string size;
  std::string resident;
  if (!(statm >> size >> resident)) return false;
  std::uint64_t pages = 0;
  const auto [end, error] = std::from_chars(resident.data(), resident.data() + resident.size(), pages);
  if (error != std::errc() || end != resident.data() + resident.size()) return false;
  const long page = sysconf(_SC_PAGESIZE);
  if (page <= 0 || pages == 0) return false;
  bytes = pages * static_cast<std::uint64_t>(page);
  return true;
}

}  // namespace

std::uint64_t Session::snapshot_bytes() {
  // Handles dropped by eviction free their host copies at the store's next
  // operation; sweep first so an eviction round shows in the figure at once.
  if (llama_model_) llama_model_->store().sweep_if_released();
  return model_.memory().snapshot_bytes;
}

std::uint64_t Session::footprint() {
  std::uint64_t bytes = 0;
  if (resident_bytes(bytes)) return bytes;
  if (llama_model_) {
    ggml_backend_dev_t device = llama_model_->owner().device();
    if (!device) device = ggml_backend_dev_by_type(GGML_BACKEND_DEVICE_TYPE_CPU);
    if (device) {
      size_t free = 0;
      size_t total = 0;
      ggml_backend_dev_memory(device, &free, &total);
      if (total > free) return total - free;
    }
  } else {
    const TextModel::Memory memory = model_.memory();
    if (memory.device_total > memory.device_free) return memory.device_total - memory.device_free;
  }
  return base_bytes_ + snapshot_bytes();
}

Session::MemoryReport Session::upkeep() {
  // Every reading counts towards the peak, so a report's peak is never below its footprint.
  std::uint64_t f = 0;
  const auto measure = [&] {
    f = footprint();
    peak_footprint_ = std::max(peak_footprint_, f);
  };
  measure();
  const TextModel::Memory memory = model_.memory();
  base_bytes_ = memory.model_bytes + memory.context_bytes + memory.compute_bytes;
  std::uint64_t s = snapshot_bytes();
  if (base_bytes_ + s > budget_) {
    // The gentle round keeps what the next chat most likely starts from.
    std::unordered_set<std::string> keep = {turn_number_key("base")};
    if (!typing_key_.empty()) keep.insert(typing_key_);
    const std::size_t gentle = cache_.retain(keep);
    if (gentle) {
      ++budget_rounds_;
      budget_evicted_ += gentle;
    }
    s = snapshot_bytes();
    if (base_bytes_ + s > budget_) {
      const std::size_t full = cache_.retain({});
      if (full) {
        typing_key_.clear();
        ++budget_rounds_;
        hard_evicted_ += full;
      }
    }
    measure();
  }
  if (f > hard_budget_) {
    const std::size_t full = cache_.retain({});
    if (full) {
      typing_key_.clear();
      hard_evicted_ += full;
    }
    measure();
  }
  s = snapshot_bytes();
  peak_bytes_ = std::max(peak_bytes_, base_bytes_ + s);
  MemoryReport report;
  report.footprint = f;
  report.footprint_peak = peak_footprint_;
  report.active = base_bytes_;
  report.cache = s;
  report.peak = peak_bytes_;
  report.snapshots = cache_.size();
  report.sheds = budget_rounds_;
  report.budget = budget_;
  report.ceiling = hard_budget_;
  report.own = base_bytes_ + s;
  report.evicted_budget = budget_evicted_;
  report.evicted_pressure = hard_evicted_;
  report.evicted_invalid = typing_replaced_;
  report.evicted_commit = typing_dropped_;
  report.over_ceiling = hard_budget_ < f;
  return report;
}

}  // namespace quorin::llama
