// The write-behind queue of the companion's state files: a save builds the
// whole text on the calling thread and queues it; one writer thread writes the
// latest text of each file through a temporary file that is flushed to disk,
// renamed over the old file and made durable by flushing the folder, so a
// crash or power loss leaves either the old file or the new one, never a part.
#pragma once

#include <condition_variable>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

#include "platform/state_file.h"

namespace quorin {

class PersistQueue {
 public:
  // Where the writer reports a failed entry; standard error by default.
  using Log = std::function<void(std::string_view)>;

  struct Entry {
    std::string text;
    // Files removed only once this text is on disk (picture blobs whose rows it no longer lists).
    std::vector<std::string> remove_after;
  };

  // Starts the writer; std::system_error "thread constructor failed" when it cannot.
  explicit PersistQueue(Log log = {});
  // Writes every queued entry, then stops and joins the writer.
  ~PersistQueue();
  PersistQueue(const PersistQueue&) = delete;
  PersistQueue& operator=(const PersistQueue&) = delete;

  // Replaces a text still queued for the path; removals of a replaced entry carry over.
  void queue(std::string path, std::string text, std::vector<std::string> remove_after = {});
  // Queues as `queue` does and blocks until the writer has written that text (or one queued
  // after it) for the path: no error then, else the reason that write failed. The writer takes
  // the path after at most the entry it is writing now and those of smaller paths.
  std::error_code write_through(std::string path, std::string text, std::vector<std::string> remove_after = {});
  // Blocks until nothing is queued and nothing is being written.
  void wait_idle();

  std::mutex mutex;
  std::condition_variable wake;
  std::condition_variable idle;
  std::map<std::string, Entry> queued;  // by path bytes
  bool stopping = false;
  bool busy = false;
  std::string writing;                  // the path of the entry being written
  std::map<std::string, std::error_code> written;  // by path: why its last write failed, if it did
  std::condition_variable done;         // an entry was written or failed

 private:
  void run();
  std::error_code write_entry(const std::string& path, const Entry& entry);

  Log log_;
  std::thread writer_;
};

using platform::create_private_folders;
using platform::write_file_durably;

// The whole content of a regular file, or "" when there is none or it cannot be read;
// never waits on a FIFO or a device standing in its place.
std::string read_text_file(const std::filesystem::path& path);

}  // namespace quorin
