/*
 * Hands file texts from calling threads to one writer thread, so a save costs its caller a map
 * insert and no disk time unless it chooses to wait. The map, the flags and the write results are
 * shared under one mutex, which the writer releases while it writes. A waiter sleeps on done for
 * one path, or on idle for all of them.
 */
#include "conversation/host/persist_queue.h"

#include <unistd.h>

#include <cstdio>
#include <system_error>

namespace quorin {

std::string read_text_file(const std::filesystem::path& path) {
  try {
    return platform::read_regular_file(path);
  } catch (const platform::UnreadableStateFile&) {
    return {};
  }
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
    // Set under the lock, so the writer cannot test the flag, miss the notify and then sleep
    // forever.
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

std::error_code PersistQueue::write_through(std::string path, std::string text, std::vector<std::string> remove_after) {
  // The call below moves path away, so the wait needs its own copy.
  const std::string key = path;
  queue(std::move(path), std::move(text), std::move(remove_after));
  std::unique_lock<std::mutex> lock(mutex);
  // Once the path is neither queued nor being written, its last write took this text or a later one.
  done.wait(lock, [&] { return !queued.contains(key) && writing != key; });
  return written[key];
}

void PersistQueue::wait_idle() {
  std::unique_lock<std::mutex> lock(mutex);
  idle.wait(lock, [this] { return queued.empty() && !busy; });
}

void PersistQueue::run() {
  std::unique_lock<std::mutex> lock(mutex);
  for (;;) {
    if (queued.empty()) {
      // Tested only once the queue is empty, so entries still queued at shutdown are written
      // first.
      if (stopping) break;
      wake.wait(lock);
      continue;
    }
    auto first = queued.begin();
    const std::string path = first->first;
    // Taken out before the lock is released, so a save of the same path during the write makes a
    // fresh entry that is written later.
    const Entry entry = std::move(first->second);
    queued.erase(first);
    busy = true;
    writing = path;
    lock.unlock();
    const std::error_code failure = write_entry(path, entry);
    lock.lock();
    busy = false;
    writing.clear();
    written[path] = failure;
    done.notify_all();
    if (queued.empty()) idle.notify_all();
  }
}

// Turns standard exceptions into an error code, since one leaving the thread would end the
// process. On failure the remove_after files stay.
std::error_code PersistQueue::write_entry(const std::string& path, const Entry& entry) {
  try {
    std::error_code failure;
    if (!write_file_durably(path, entry.text, &failure)) {
      log_("Native save: could not write " + path + " (" + failure.message() + "); the previous file stays\n");
      return failure;
    }
    for (const std::string& file : entry.remove_after) ::unlink(file.c_str());
    return {};
  } catch (const std::filesystem::filesystem_error& error) {
    log_("persist " + path + ": " + error.what() + "\n");
    return error.code();
  } catch (const std::exception& error) {
    log_("persist " + path + ": " + error.what() + "\n");
    return std::make_error_code(std::errc::io_error);
  }
}

}  // namespace quorin
