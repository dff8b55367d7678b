/*
 * Measures and deletes the downloaded model folders, and tells whether another process has the app
 * open. The action keeps a fixed order: probe for another copy, measure, ask, probe again, stop
 * the companion, then hand the deletion to a background thread that reports back on the main
 * context. Measuring and deleting start from the same folder names and the same recorded earlier
 * installs. The probe relies on a read lock that each running copy holds on a shared file through
 * its InstanceLock.
 */
#include "app/model_removal.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <charconv>
#include <stdexcept>
#include <system_error>
#include <thread>

#include "app/main_queue.h"
#include "app/model_installer.h"
#include "app/shell_windows.h"

namespace quorin::app {
namespace fs = std::filesystem;
namespace {

constexpr const char* kNotAFolder =
    "The Quorin support folder is not a regular directory. No downloads were removed.";

// Throws when the support folder exists but is not a folder; false when nothing is there.
bool support_exists(const fs::path& support) {
  // The status is of the item itself, so a support folder that is a symbolic link is refused
  // rather than followed into another place.
  const fs::file_status status = fs::symlink_status(support);
  if (!fs::exists(status)) return false;
  if (!fs::is_directory(status)) throw std::runtime_error(kNotAFolder);
  return true;
}

// to_chars ignores the locale, so the decimal sign is a point everywhere. It writes no terminating
// zero; the end comes from result.ptr.
std::string fixed(double value, int decimals) {
  char buffer[64];
  const auto result =
      std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed, decimals);
  return std::string(buffer, result.ptr);
}

// The earlier installs of ours that an install stopped part-way left beside a models folder
// (a staging folder has none), each with the models folder whose note records it.
std::vector<std::pair<fs::path, fs::path>> earlier_installs(const fs::path& support) {
  std::vector<std::pair<fs::path, fs::path>> found;
  for (std::string_view name : model_folder_names()) {
    // earlier_installs_left expects a destination, and looks up that destination's staging note
    // itself.
    if (name.ends_with(".partial")) continue;
    for (fs::path& folder : earlier_installs_left(support / name))
      found.emplace_back(support / name, std::move(folder));
  }
  return found;
}

}  // namespace

// Holds both profiles' folders and their staging folders, so a removal also clears the profile
// this machine does not use. A name added here is both measured and deleted.
const std::vector<std::string_view>& model_folder_names() {
#if defined(__APPLE__)
  static const std::vector<std::string_view> names{
      "models",     "models.partial",         "models-e4b",
      "models-e4b.partial", "models-e4b-mlx", "models-e4b-mlx.partial"};
#else
  // Here the E4B profile's folder holds its GGUF form (see profile_layout).
  static const std::vector<std::string_view> names{
      "models",          "models.partial",         "models-e4b-gguf",
      "models-e4b-gguf.partial", "models-e4b-mlx", "models-e4b-mlx.partial"};
#endif
  return names;
}

// Returns the bytes and the number of items found. The count is separate because an empty folder
// has 0 bytes yet is still something to remove.
std::pair<std::uint64_t, std::size_t> measure_downloaded_models(const fs::path& support) {
  if (!support_exists(support)) return {0, 0};
  std::uint64_t bytes = 0;
  std::size_t present = 0;
  std::vector<fs::path> paths;
  for (std::string_view name : model_folder_names()) paths.push_back(support / name);
  for (auto& [destination, folder] : earlier_installs(support)) paths.push_back(std::move(folder));
  for (const fs::path& path : paths) {
    // A link standing in for a models folder counts as present but adds no bytes, as it is neither
    // a regular file nor a folder by its own status.
    const fs::file_status status = fs::symlink_status(path);
    if (!fs::exists(status)) continue;
    ++present;
    if (fs::is_regular_file(status)) {
      bytes += fs::file_size(path);
    } else if (fs::is_directory(status)) {
      // The iterator does not enter linked folders; errors (an unreadable folder) throw.
      for (const fs::directory_entry& entry : fs::recursive_directory_iterator(path)) {
        // is_regular_file follows links, so the second test is needed to keep a linked file's size
        // out of the total.
        if (entry.is_regular_file() && !entry.is_symlink()) bytes += entry.file_size();
      }
    }
  }
  return {bytes, present};
}

void remove_downloaded_models(const fs::path& support) {
  if (!support_exists(support)) return;
  // The records of those are in the models folders and their staging folders: the earlier
  // installs go first, so that a removal that stops part-way leaves none unrecorded.
  for (const auto& [destination, folder] : earlier_installs(support))
    remove_earlier_install(destination, folder);
  // The records of the others go with the models folders; the log says what stays.
  for (std::string_view name : model_folder_names())
    if (!name.ends_with(".partial")) log_earlier_installs_kept(support / name);
  // remove_all accepts a name that is not there and deletes a link without touching its target. It
  // throws on failure, leaving the later names in place; running the removal again picks up what
  // remains.
  for (std::string_view name : model_folder_names()) fs::remove_all(support / name);
}

// Any failure returns before fd_ is set, so the object then holds no lock and its probe answers
// false.
InstanceLock::InstanceLock(const fs::path& file) {
  std::error_code ignored;
  fs::create_directories(file.parent_path(), ignored);
  const int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return;
  // A POSIX read lock: every copy can hold one at once, and F_GETLK reports only the locks of
  // other processes.
  struct flock lock {};
  // Start and length stay zero, which covers the whole file however long it is, even an empty one.
  lock.l_type = F_RDLCK;
  lock.l_whence = SEEK_SET;
  if (::fcntl(fd, F_SETLK, &lock) != 0) {
    ::close(fd);
    return;
  }
  fd_ = fd;
}

// Closing releases the lock. POSIX drops a process's locks on a file when any of its descriptors
// for that file is closed, so opening and closing the lock file elsewhere in this process would
// release it too.
InstanceLock::~InstanceLock() {
  if (fd_ >= 0) ::close(fd_);
}

// The source is left with -1, so just one of the two objects closes the descriptor.
InstanceLock::InstanceLock(InstanceLock&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

InstanceLock& InstanceLock::operator=(InstanceLock&& other) noexcept {
  // Without this test a self-move would close the descriptor and then keep its stale number.
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

// Asks whether a write lock could be placed, without placing it. A read probe would not conflict
// with the read locks of other copies and so would miss them. False also covers the cases where
// nothing could be determined: no lock held, or a failed query.
bool InstanceLock::another_copy_running() const {
  if (fd_ < 0) return false;
  struct flock probe {};
  probe.l_type = F_WRLCK;
  probe.l_whence = SEEK_SET;
  if (::fcntl(fd_, F_GETLK, &probe) != 0) return false;
  // On a conflict the kernel overwrites probe with the lock in the way and its owner's process id;
  // otherwise it sets l_type to F_UNLCK.
  return probe.l_type != F_UNLCK && probe.l_pid != ::getpid();
}

// Lies beside the models folders but is not among their names, so a removal leaves it in place.
fs::path instance_lock_file(const fs::path& support) { return support / "running.lock"; }

// Units are powers of 1000, not 1024: 1,500,000 gives "1.5 MB" and 2,340,000,000 gives "2.34 GB".
std::string byte_count_text(std::uint64_t bytes) {
  if (bytes == 0) return "Zero KB";
  if (bytes == 1) return "1 byte";
  if (bytes < 1000) return std::to_string(bytes) + " bytes";
  const double value = static_cast<double>(bytes);
  if (value < 1e6) return fixed(value / 1e3, 0) + " KB";
  if (value < 1e9) return fixed(value / 1e6, 1) + " MB";
  if (value < 1e12) return fixed(value / 1e9, 2) + " GB";
  return fixed(value / 1e12, 2) + " TB";
}

// Returns true once the cleanup has been started, not when it is done; each false return comes
// before anything is stopped or deleted.
bool remove_downloaded_models_action(ShellWindows& windows, const InstanceLock& running,
                                     const fs::path& support, ModelRemovalHooks hooks) {
  if (running.another_copy_running()) {
    show_notice(windows, "Quit the other copy of Quorin first",
                "Another Quorin app is running and may be using these models. Quit it, then try "
                "again.");
    return false;
  }
  std::pair<std::uint64_t, std::size_t> measured;
  try {
    measured = measure_downloaded_models(support);
  } catch (const std::exception&) {
    show_notice(windows, "Could not inspect downloaded models",
                "Quorin could not safely read its download folders. Nothing was removed.");
    return false;
  }
  // Tests the count rather than the bytes, so empty leftover folders can still be removed.
  if (measured.second == 0) {
    show_notice(windows, "No downloaded models to remove",
                "There are no app-managed model downloads on this Mac. Your memories and progress "
                "are unchanged.");
    return false;
  }
  const int answer = windows.run_alert(
      {Alert::Style::warning,
       "Remove downloaded models?",
       "About " + byte_count_text(measured.first) +
           " of downloaded files will be permanently deleted, including unfinished downloads and "
           "models for both Mac profiles.\n\nQuorin will stop and quit. His memories, "
           "personality, saved pictures and progress will stay. Opening Quorin again will offer "
           "to download the models. To uninstall him, move the app from Applications to the "
           "Trash after this finishes.",
       {"Cancel", "Remove Models and Quit"}});
  // Answer 1 is the second button, counting from 0; any other answer leaves everything as it was.
  if (answer != 1) return false;
  // The dialog can stay open for a long time, so the first probe may be out of date by now.
  if (running.another_copy_running()) {
    show_notice(windows, "Quit the other copy of Quorin first",
                "Another copy started while this dialog was open. Nothing was removed.");
    return false;
  }
  // The hook is called before hooks is moved away in the next statement. Without one, core is null
  // and the cleanup thread has nothing to shut down.
  std::unique_ptr<Core> core = hooks.stop_companion ? hooks.stop_companion() : nullptr;
  start_model_cleanup(windows, support, std::move(core), std::move(hooks));
  return true;
}

// Takes ownership of core and destroys it on the new thread, which keeps the shutdown and the
// deletion off the caller's thread. The thread is detached and holds windows by reference, so
// windows must outlive both the thread and the call it posts.
void start_model_cleanup(ShellWindows& windows, fs::path support, std::unique_ptr<Core> core,
                         ModelRemovalHooks hooks) {
  std::thread([&windows, support = std::move(support), core = std::move(core),
               hooks = std::move(hooks)]() mutable {
    // No engine may hold a model file open while its folder goes.
    core.reset();
    // Stays empty on success; the posted call uses that to decide whether to show a notice.
    std::string failure;
    try {
      remove_downloaded_models(support);
    } catch (const std::exception&) {
      failure =
          "Some downloaded files could not be removed. Your memories and progress were kept. "
          "Quit any other Quorin copies and try again. You can also inspect the model folders in "
          "Library/Application Support/QuorinNativePreview.";
    }
    // The hooks and the notice run on the main context in this order: removal_ended first,
    // terminate last. Terminate is called after a failed removal too, since the companion has
    // already been stopped.
    post_to_main([&windows, hooks = std::move(hooks), failure = std::move(failure)] {
      if (hooks.removal_ended) hooks.removal_ended();
      if (!failure.empty()) show_notice(windows, "Model cleanup did not finish", failure);
      if (hooks.terminate) hooks.terminate();
    });
  }).detach();
}

}  // namespace quorin::app
