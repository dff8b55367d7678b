/*
 * Cuts UTF-8 text by code points and keeps, under one mutex, the running review's key and a
 * bounded list of cancelled keys, which outlast the review's end.
 */
#include "brain/api/review_register.h"

#include <algorithm>

namespace quorin {
namespace {

bool continuation(char byte) { return (static_cast<unsigned char>(byte) & 0xC0) == 0x80; }

}  // namespace

std::size_t count_code_points(std::string_view text) {
  std::size_t points = 0;
  for (const char byte : text) points += continuation(byte) ? 0 : 1;
  return points;
}

std::string_view cut_code_points(std::string_view text, std::size_t points) {
  std::size_t seen = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (continuation(text[i])) continue;
    // The cut falls where the next sequence begins, so the last one kept retains its continuation
    // bytes: C3 A9 41 cut to 1 gives C3 A9.
    if (seen == points) return text.substr(0, i);
    ++seen;
  }
  return text;
}

bool ReviewRegister::cancel(const std::string& key) {
  const std::string cut(cut_code_points(key, kKeyCodePoints));
  std::lock_guard<std::mutex> lock(mutex_);
  // A key already listed keeps its place, so repeats push no other key out of the 64.
  if (std::find(cancelled_.begin(), cancelled_.end(), cut) == cancelled_.end()) {
    cancelled_.push_back(cut);
    while (cancelled_.size() > kCancelledKeys) cancelled_.pop_front();
  }
  return cut == running_;
}

bool ReviewRegister::cancelled(const std::string& key) const {
  std::lock_guard<std::mutex> lock(mutex_);
  return std::find(cancelled_.begin(), cancelled_.end(), key) != cancelled_.end();
}

void ReviewRegister::start(const std::string& key) {
  std::lock_guard<std::mutex> lock(mutex_);
  running_ = key;
}

void ReviewRegister::end() {
  std::lock_guard<std::mutex> lock(mutex_);
  running_.clear();
}

std::string ReviewRegister::running() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return running_;
}

}  // namespace quorin
