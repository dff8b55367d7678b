// A session's record of its background reviews: the key of the one running
// and the last 64 keys cancelled. Callable from any thread.
#pragma once

#include <cstddef>
#include <deque>
#include <mutex>
#include <string>
#include <string_view>

namespace quorin {

// Code points counted as the bytes that are not UTF-8 continuation bytes.
std::size_t count_code_points(std::string_view text);
// The longest prefix of at most `points` UTF-8 sequences.
std::string_view cut_code_points(std::string_view text, std::size_t points);

class ReviewRegister {
 public:
  static constexpr std::size_t kCancelledKeys = 64;
  static constexpr std::size_t kKeyCodePoints = 160;

  // Records the key, cut to 160 code points; true when that is the running review's key.
  bool cancel(const std::string& key);
  bool cancelled(const std::string& key) const;
  void start(const std::string& key);
  void end();
  std::string running() const;

 private:
  mutable std::mutex mutex_;
  std::deque<std::string> cancelled_;
  std::string running_;
};

}  // namespace quorin
