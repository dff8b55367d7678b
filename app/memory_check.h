// The memory check before the companion wakes (and before the first-run download): how much
// memory is installed and how much could be had now, and the alert that follows from it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "app/shell_windows.h"

namespace quorin::app {

struct MemoryFigures {
  bool measured = false;          // false: the figures could not be read
  std::uint64_t installed = 0;    // bytes
  std::uint64_t available = 0;    // bytes: free, then file-backed, then reclaimable pages
};

// The figures from the text of /proc/meminfo and the page size; unmeasured when the page size
// or the installed memory is 0 or a needed line is missing.
MemoryFigures memory_figures_from(const std::string& meminfo, std::uint64_t page_size);
// The environment variable that names a file to read in place of /proc/meminfo, in the same
// form, for the memory figures alone: a test of the windowed program gives it the figures it
// needs, whatever memory the machine has free. A file that cannot be read is unmeasured.
inline constexpr const char* kMeminfoVariable = "QUORIN_MEMINFO";

// The figures of this machine now (or of the file QUORIN_MEMINFO names, when set and not empty).
MemoryFigures measure_memory();

// "%.2f" of bytes in GiB after cutting down to two decimals: 9.999 GiB reads "9.99".
std::string available_gib_text(std::uint64_t bytes);

// The alert the figures call for, or none when start-up may go on without asking. The alert
// for too little memory has one button and always refuses; the warning's first button goes on.
std::optional<Alert> memory_alert(const MemoryFigures& figures, int profile, bool first_run);

// Runs the check with the given figures; true when start-up may proceed.
bool confirm_memory_headroom(ShellWindows& windows, const MemoryFigures& figures, int profile,
                             bool first_run);

}  // namespace quorin::app
