#include "conversation/host/persist_queue.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <system_error>

namespace quorin {
namespace {

bool write_all(int fd, std::string_view text) {
  const char* data = text.data();
  std::size_t left = text.size();
  while (left > 0) {
    const ssize_t n = ::write(fd, data, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data += n;
    left -= static_cast<std::size_t>(n);
  }
  return true;
}

void sync_folder(const std::filesystem::path& folder) {
  const int fd = ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

}  // namespace

void create_private_folders(const std::filesystem::path& folder) {
  if (folder.empty()) return;
  std::error_code ec;
  if (std::filesystem::is_directory(folder, ec)) return;
  create_private_folders(folder.parent_path());
  if (::mkdir(folder.c_str(), 0700) != 0) {
    const int error = errno;
    if (error == EEXIST && std::filesystem::is_directory(folder, ec)) return;
    throw std::filesystem::filesystem_error("cannot create folder", folder,
                                            std::error_code(error == EEXIST ? ENOTDIR : error, std::generic_category()));
  }
}

bool write_file_durably(const std::filesystem::path& path, std::string_view text) {
  create_private_folders(path.parent_path());
  const std::filesystem::path temporary = path.string() + ".tmp";
  const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) {
    // Whatever holds the temporary name (a stale file, a planted link) is not kept.
    ::unlink(temporary.c_str());
    return false;
  }
  bool ok = write_all(fd, text);
  ok = ok && ::fchmod(fd, 0600) == 0;
  // The data must be on disk before the rename makes it the file: otherwise a
  // power loss can leave a renamed but empty file.
  ok = ok && ::fsync(fd) == 0;
  ok = (::close(fd) == 0) && ok;
  ok = ok && ::rename(temporary.c_str(), path.c_str()) == 0;
  if (!ok) {
    ::unlink(temporary.c_str());
    return false;
  }
  sync_folder(path.parent_path());
  return true;
}

std::string read_text_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in.good()) return {};
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

PersistQueue::PersistQueue(Log log) : log_(std::move(log)) {
  if (!log_) log_ = [](std::string_view line) { std::fwrite(line.data(), 1, line.size(), stderr); };
  try {
    writer_ = std::thread([this] { run(); });
  } catch (const std::system_error& error) {
    throw std::system_error(error.code(), "thread constructor failed");
  }
}

PersistQueue::~PersistQueue() {
  {
    std::lock_guard<std::mutex> lock(mutex);
    stopping = true;
  }
  wake.notify_all();
  if (writer_.joinable()) writer_.join();
}

void PersistQueue::queue(std::string path, std::string text, std::vector<std::string> remove_after) {
  {
    std::lock_guard<std::mutex> lock(mutex);
    Entry& entry = queued[std::move(path)];
    entry.text = std::move(text);
    for (std::string& file : remove_after) entry.remove_after.push_back(std::move(file));
  }
  wake.notify_one();
}

void PersistQueue::wait_idle() {
  std::unique_lock<std::mutex> lock(mutex);
  idle.wait(lock, [this] { return queued.empty() && !busy; });
}

void PersistQueue::run() {
  std::unique_lock<std::mutex> lock(mutex);
  for (;;) {
    if (queued.empty()) {
      if (stopping) break;
      wake.wait(lock);
      continue;
    }
    auto first = queued.begin();
    const std::string path = first->first;
    const Entry entry = std::move(first->second);
    queued.erase(first);
    busy = true;
    lock.unlock();
    write_entry(path, entry);
    lock.lock();
    busy = false;
    if (queued.empty()) idle.notify_all();
  }
}

void PersistQueue::write_entry(const std::string& path, const Entry& entry) {
  try {
    if (!write_file_durably(path, entry.text)) {
      log_("Native save: could not write " + path + "; the previous file stays\n");
      return;
    }
    for (const std::string& file : entry.remove_after) ::unlink(file.c_str());
  } catch (const std::exception& error) {
    log_("persist " + path + ": " + error.what() + "\n");
  }
}

}  // namespace quorin
