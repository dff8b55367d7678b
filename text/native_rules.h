// The 17 native rules: 8-bit rules over UTF-8 text whose patterns live in the
// deliverable's scrambled store. Compiled once per process, never JIT-compiled;
// matching keeps its scratch data per thread, so any thread may match.
#pragma once

#include <array>
#include <cstddef>
#include <string>
#include <string_view>
#include <utility>

namespace quorin {

inline constexpr int kNativeRuleCount = 17;

struct NativeMatch {
  // Byte offsets of groups 0..3. After a match a group that took no part
  // holds SIZE_MAX; groups beyond the match's count, and every pair after a
  // failed match, hold 0.
  std::array<std::pair<std::size_t, std::size_t>, 4> groups{};
  bool matched = false;

  std::size_t start(std::size_t group = 0) const { return groups[group].first; }
  std::size_t end(std::size_t group = 0) const { return groups[group].second; }
};

// Owns one compiled 8-bit code.
class NativeCode {
 public:
  NativeCode() = default;
  NativeCode(NativeCode&& other) noexcept : code_(std::exchange(other.code_, nullptr)) {}
  NativeCode& operator=(NativeCode&& other) noexcept;
  NativeCode(const NativeCode&) = delete;
  NativeCode& operator=(const NativeCode&) = delete;
  ~NativeCode();

  void* get() const { return code_; }  // pcre2_code_8*
  void reset(void* code);

 private:
  void* code_ = nullptr;
};

// The same compile, match and strip over any pattern; the stored rules go
// through these. compile_native_pattern returns nothing for a bad pattern.
NativeCode compile_native_pattern(std::string_view pattern, bool caseless);
NativeMatch match_native_code(const NativeCode& code, const char* text, std::size_t size, std::size_t start);
std::string strip_native_code(const NativeCode& code, const char* text, std::size_t size);

// Whether rule n is compiled caseless (all but 5, 7, 10, 12, 13 and 16).
bool native_rule_caseless(int rule);

// Restores pattern `rule` and compiles it into `target`. Throws
// std::runtime_error "Native rule compilation failed: <rule>".
void compile_rules(NativeCode& target, int rule);

// Throws std::runtime_error "Native rule match failed: <code>", std::bad_alloc.
NativeMatch match_rule(int rule, const char* text, std::size_t size, std::size_t start);
inline NativeMatch match_rule(int rule, std::string_view text, std::size_t start = 0) {
  return match_rule(rule, text.data(), text.size(), start);
}

// A later search of a subject that an earlier match_rule call on it has
// accepted: the engine's UTF-8 check of the whole text is not repeated, so a
// walk over many matches stays linear. Only for text already checked.
NativeMatch match_rule_again(int rule, const char* text, std::size_t size, std::size_t start);
inline NativeMatch match_rule_again(int rule, std::string_view text, std::size_t start) {
  return match_rule_again(rule, text.data(), text.size(), start);
}

// Every match removed; an empty match throws std::logic_error "Empty replacement rule".
std::string strip_native_rule(int rule, const char* text, std::size_t size);
inline std::string strip_native_rule(int rule, std::string_view text) {
  return strip_native_rule(rule, text.data(), text.size());
}

}  // namespace quorin
