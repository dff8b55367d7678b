// Removal of the model downloads the application manages (both profiles, finished and
// unfinished), leaving the companion's saved state in the support folder untouched; and the
// lock by which a running copy tells another that it is there.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/core.h"

namespace quorin::app {

class ShellWindows;

// The six app-managed folder names of this platform, in the order they are handled.
const std::vector<std::string_view>& model_folder_names();

// (bytes of regular files, names present), links never followed, over the six names and the
// earlier installs of ours that a stopped install recorded and left beside a models folder
// (app/model_installer.h); another folder of such a name is someone's and is not counted.
// Throws std::runtime_error when the support folder exists but is not a folder; file-system
// errors propagate.
std::pair<std::uint64_t, std::size_t> measure_downloaded_models(const std::filesystem::path& support);
// Removes those earlier installs, then the six names recursively in order; the first error
// stops and propagates.
void remove_downloaded_models(const std::filesystem::path& support);

// A shared lock on one file held for as long as this copy runs. Other copies holding it are
// seen through the lock itself, so a copy that crashed never counts.
class InstanceLock {
 public:
  // A lock that holds nothing: no other copy is ever seen.
  InstanceLock() = default;
  // Creates the file (and its folder) when needed; holds nothing when that fails.
  explicit InstanceLock(const std::filesystem::path& file);
  ~InstanceLock();
  InstanceLock(InstanceLock&& other) noexcept;
  InstanceLock& operator=(InstanceLock&& other) noexcept;
  InstanceLock(const InstanceLock&) = delete;
  InstanceLock& operator=(const InstanceLock&) = delete;

  bool held() const { return fd_ >= 0; }
  // True when another process holds the same lock.
  bool another_copy_running() const;

 private:
  int fd_ = -1;
};

// The lock file of a support folder.
std::filesystem::path instance_lock_file(const std::filesystem::path& support);

// The byte count as the confirmation shows it ("Zero KB", "512 bytes", "3 KB", "1.5 MB",
// "12.34 GB"), in decimal units.
std::string byte_count_text(std::uint64_t bytes);

// What the menu's removal needs from the running application, all called on the main thread.
struct ModelRemovalHooks {
  // Stops the companion in the window (caption, web view, status text) and hands over the
  // core, which the cleanup destroys before any file goes.
  std::function<std::unique_ptr<Core>()> stop_companion;
  // The cleanup has ended; the removal guard may be cleared.
  std::function<void()> removal_ended;
  // Asks the application to quit.
  std::function<void()> terminate;
};

// The menu action "Remove Downloaded Models…" for a companion that has loaded and is not
// already being removed: refuses while another copy runs, measures, asks, then stops the
// companion and starts the cleanup thread. True when the cleanup started.
bool remove_downloaded_models_action(ShellWindows& windows, const InstanceLock& running,
                                     const std::filesystem::path& support,
                                     ModelRemovalHooks hooks);

// The cleanup thread: destroys the core, removes the six names, then posts to the main
// context: removal_ended, the failure notice when something stayed, and terminate.
void start_model_cleanup(ShellWindows& windows, std::filesystem::path support,
                         std::unique_ptr<Core> core, ModelRemovalHooks hooks);

}  // namespace quorin::app
