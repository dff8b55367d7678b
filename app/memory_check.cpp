/*
 * Turns the text of /proc/meminfo into two byte counts, installed and available, and decides from
 * them whether start-up goes on, asks first or stops. The text is parsed into a map by name, the
 * needed entries are added up in whole pages, and the result passes to the alert choice and then
 * to the window that shows it. Anything that keeps the figures from being read leaves them
 * unmeasured, which ends in a refusal, not in a guess.
 */
#include "app/memory_check.h"

#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>

namespace quorin::app {
namespace {

constexpr std::uint64_t kGiB = std::uint64_t{1} << 30;

// The kB lines of /proc/meminfo by name; lines that do not parse are left out.
std::map<std::string, std::uint64_t> meminfo_lines(const std::string& text) {
  std::map<std::string, std::uint64_t> lines;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    const auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::size_t at = line.find_first_not_of(' ', colon + 1);
    if (at == std::string::npos) continue;
    std::uint64_t value = 0;
    // from_chars does not skip leading blanks, hence the search for the first non-blank above; a
    // number too large for 64 bits is an error too and drops the line.
    const auto [end, error] = std::from_chars(line.data() + at, line.data() + line.size(), value);
    if (error != std::errc()) continue;
    const std::string unit(end, static_cast<std::size_t>(line.data() + line.size() - end));
    // Lines without the unit are plain counts and keep their value; "MemFree: 2048 kB" becomes
    // 2097152.
    if (unit.find("kB") != std::string::npos) {
      if (value > UINT64_MAX / 1024) continue;
      value *= 1024;
    }
    lines[line.substr(0, colon)] = value;
  }
  return lines;
}

// The callers pass GiB of a 64-bit byte count, at most 17179869184 and two decimals, so the buffer
// is large enough.
std::string fixed(double value, int decimals) {
  char buffer[64];
  const auto result =
      std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed, decimals);
  return std::string(buffer, result.ptr);
}

}  // namespace

MemoryFigures memory_figures_from(const std::string& meminfo, std::uint64_t page_size) {
  MemoryFigures figures;
  const auto lines = meminfo_lines(meminfo);
  auto get = [&](const char* name) -> std::optional<std::uint64_t> {
    const auto found = lines.find(name);
    if (found == lines.end()) return std::nullopt;
    return found->second;
  };
  const auto total = get("MemTotal");
  const auto free = get("MemFree");
  const auto active_file = get("Active(file)");
  const auto inactive_file = get("Inactive(file)");
  // SReclaimable is not required: without it the estimate is only lower.
  if (page_size == 0 || !total || *total == 0 || !free || !active_file || !inactive_file)
    return figures;
  const std::uint64_t total_pages = *total / page_size;
  std::uint64_t count = std::min(total_pages, *free / page_size);
  // Each addition is capped at the pages still left, so count never passes total_pages and the
  // subtraction cannot wrap: with 100 pages, 60 free and 70 file-backed, 40 are added.
  count += std::min(total_pages - count, (*active_file + *inactive_file) / page_size);
  // Reclaimable kernel caches stand in for purgeable memory.
  count += std::min(total_pages - count, get("SReclaimable").value_or(0) / page_size);
  figures.measured = true;
  figures.installed = *total;
  figures.available = count * page_size;
  return figures;
}

MemoryFigures measure_memory() {
  const char* named = std::getenv(kMeminfoVariable);
  std::ifstream in(named != nullptr && *named != '\0' ? named : "/proc/meminfo");
  std::stringstream text;
  // A file that did not open yields no text, so no line is found and the figures stay unmeasured.
  text << in.rdbuf();
  const long page = ::sysconf(_SC_PAGESIZE);
  return memory_figures_from(text.str(), page > 0 ? static_cast<std::uint64_t>(page) : 0);
}

std::string available_gib_text(std::uint64_t bytes) {
  const double value = static_cast<double>(bytes) / static_cast<double>(kGiB);
  // Rounding to nearest would show 7.999 GiB as 8.00 in the very alert that refuses for having
  // less than 8; cutting down shows 7.99.
  return fixed(std::floor(value * 100) / 100, 2);
}

std::optional<Alert> memory_alert(const MemoryFigures& figures, int profile, bool first_run) {
  if (!figures.measured)
    return Alert{Alert::Style::critical,
                 "Quorin couldn\u2019t check available memory",
                 "Quorin needs at least 8 GB of available RAM before starting. Quit and try "
                 "launching him again.",
                 {"Quit"}};
  const bool too_little = figures.available < 8 * kGiB;
  // All three must hold to start silently: 32 GiB installed with 10 available still warns, as does
  // a machine of exactly 16 GiB.
  if (!too_little && figures.available >= 12 * kGiB && figures.installed > 16 * kGiB)
    return std::nullopt;
  const std::string advice =
      too_little ? "At least 8 GB must be available before Quorin can start. Close other apps to "
                   "free memory, then launch him again."
      : profile == 1
          ? "Quorin can use around 12 GB of memory. On a 16 GB Mac, macOS and other apps may "
            "leave too little room, causing very slow replies. 24 GB or more is recommended for "
            "memory headroom; response speed also depends on the chip. Close other apps before "
            "continuing."
          : "This Mac will use the smaller E4B model. Voice, graphics and other apps still need "
            "memory. Close other apps before continuing; response speed depends on the chip and "
            "available memory.";
  const std::string suffix =
      first_run ? "\n\nThis check runs before starting or resuming the large model download. "
                  "Continuing does not guarantee responsive performance."
                : "";
  const std::string informative =
      "Installed memory: " +
      fixed(static_cast<double>(figures.installed) / static_cast<double>(kGiB), 0) +
      " GB. Estimated available RAM: " + available_gib_text(figures.available) + " GB.\n\n" +
      advice + suffix;
  if (too_little)
    return Alert{Alert::Style::critical, "Not enough memory to wake Quorin", informative, {"Quit"}};
  return Alert{Alert::Style::warning, "Quorin may run slowly", informative, {"Continue", "Quit"}};
}

bool confirm_memory_headroom(ShellWindows& windows, const MemoryFigures& figures, int profile,
                             bool first_run) {
  const std::optional<Alert> alert = memory_alert(figures, profile, first_run);
  if (!alert) return true;
  const int answer = windows.run_alert(*alert);
  // The single Quit button also has index 0, so the button count is what keeps a critical alert
  // from being taken as Continue.
  return alert->buttons.size() == 2 && answer == 0;
}

}  // namespace quorin::app
