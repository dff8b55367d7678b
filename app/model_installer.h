// The first-run model installer: downloads one profile's files from a manifest into a staging
// folder beside the destination, keeps and reuses what is already verified, resumes partial
// files, joins files sent in parts, verifies every file by size and SHA-256, and replaces the
// destination only when everything is in place. It works on its own thread and reports
// progress and exactly one outcome on the main context (app/main_queue.h).
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace quorin::app {

struct ModelInstallProgress {
  std::uint64_t done_bytes = 0;
  std::uint64_t total_bytes = 0;
  double bytes_per_second = 0;
  std::string label;  // the file worked on, or "checking what you already have"
};

class ModelInstaller {
 public:
  using ProgressCallback = std::function<void(ModelInstallProgress)>;
  using FinishedCallback = std::function<void(bool, std::string)>;

  // Progress reports are at most this often.
  static constexpr double kReportInterval = 0.25;
  // How long a window waits after the outcome for the folders to be settled; removing an
  // earlier install of several gigabytes takes a moment.
  static constexpr double kSettleSeconds = 30;

  ModelInstaller(std::string base_url, std::string destination, int full_profile,
                 std::string reuse_folder);
  // Asks a run still in progress to stop; its outcome is still posted.
  ~ModelInstaller();
  ModelInstaller(const ModelInstaller&) = delete;
  ModelInstaller& operator=(const ModelInstaller&) = delete;

  // Once per installer. Both callbacks run on the main context. The outcome's message says
  // why on failure; on success it is empty, unless the folder replaced held someone else's
  // files (or an earlier run, stopped before its outcome, kept such a folder aside), or a
  // folder recorded as an earlier install to remove was kept, and then it says where they are
  // kept and why.
  void start(ProgressCallback on_progress, FinishedCallback on_finished);
  // Any thread, repeatable.
  void cancel();
  // True once the run has ended: its outcome posted and its folders settled after it (the
  // outcome arrives first). False when the seconds pass before that.
  bool wait_for_end(double seconds) const;

  // The points of putting a finished download in place at which a stop of the process leaves
  // its folders to the next start: staging marked as verified and the folders of someone's to
  // be kept aside recorded, nothing moved; an earlier install of ours moved aside but not yet
  // recorded; the old folder moved aside (and recorded) but staging not yet in its place; both
  // moved; the earlier install of ours partly removed; removed but its record not yet cleared.
  enum class PromoteStep {
    before_renames,
    before_recording,
    between_renames,
    after_renames,
    while_removing_earlier,
    after_removing_earlier
  };
  // Before start, for tests: stop is asked at each such point, and true abandons the run there
  // without an outcome, as a process stopped at that moment would.
  void stop_at(std::function<bool(PromoteStep)> stop);

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

// The size of the item at path in bytes; 0 when it cannot be read.
std::uint64_t file_size_at(const std::string& path);
// SHA-256 of the file as 64 lowercase hexadecimal digits; empty when it cannot be opened. When
// cancel becomes set the digest covers only what was read so far.
std::string sha256_file_hex(const std::string& path, const std::atomic<bool>& cancel);
// Writes the parts in order into target, 4 MiB at a time, removing each part once it is
// appended; false when a part cannot be read or the target cannot be written.
bool join_model_parts(const std::string& target, const std::vector<std::string>& parts);
// Each "/"-separated component of a relative path percent-encoded for a URL.
std::string url_path_escape(std::string_view relative_path);

// QUORIN_MODELS_URL when set and not empty, else the built-in download address.
std::string download_base_url(const char* environment_value);
// The other profile's models folder beside destination, where shared files may be reused.
std::string reuse_folder_for(const std::string& destination, int profile);

// Earlier installs of ours that a run moved aside beside destination and was stopped before it
// removed: the folders that the run recorded, in staging's or the destination's note, once it
// had moved them ("<destination>.previous", ".previous-2", …), while each is still the folder
// that was moved: the same folder, its mark still the one it had (each install's mark holds a
// token of its own, which a copy of another install does not carry) beside the list of the
// files the install put there, or nothing of its own left in it. Any other folder of such a
// name is someone's and is never listed, and so is one whose mark has no token or that has no
// list (an install of an older version, which nothing tells from a copy or from a folder where
// someone added files); nothing recorded gives an empty list.
std::vector<std::filesystem::path> earlier_installs_left(const std::filesystem::path& destination);
// Removes what the install in one of those put there, its mark last, then its record, so that
// a stop part-way leaves it to the next run; the folder itself goes once nothing else is in it.
// A folder that is not one of those any more is left as it is, logged, and its record
// forgotten. Throws std::filesystem::filesystem_error when something cannot be removed.
void remove_earlier_install(const std::filesystem::path& destination,
                            const std::filesystem::path& folder);
// Logs each folder recorded as an earlier install beside destination that stands and is kept,
// with why: for a removal that takes the records with the models folders.
void log_earlier_installs_kept(const std::filesystem::path& destination);
// At start-up, beside each profile's models folder in support. With no models folder: puts in
// place a download that a run verified and was stopped before it moved into place, without the
// network, once every file of the list kept beside its mark is there with its size and digest
// (read whole, only in this case; stop is asked between reads, and once it says so nothing is
// moved); otherwise puts back the whole earlier install that such a run moved aside. Once a
// whole install stands there, removes what the earlier installs of ours put beside it and
// logs each. Forgets the records of folders that are gone, and logs the folders of someone
// else's that a run stopped before its outcome kept aside, and the recorded folders it keeps.
// Returns what the person was never told and should be (empty when nothing): what the outcome
// of an install now in place would have said of the folders kept aside, each recorded folder
// kept and why, and an earlier install put back. The folders kept aside beside a download
// still in staging are named again by the install that follows.
std::string settle_interrupted_installs(const std::filesystem::path& support,
                                        const std::function<bool()>& stop = {});

}  // namespace quorin::app
