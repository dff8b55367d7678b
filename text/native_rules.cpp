/*
 * Compiles the stored patterns with PCRE2 and runs them over UTF-8 bytes. The first match or strip
 * by rule number builds the whole table of compiled rules, restoring and compiling each pattern in
 * turn; later calls only index into it. Searches all end in match_with_options, which writes to
 * the calling thread's scratch block and copies the offsets out, so a result outlives the next
 * search. The compiled table is read-only once built and is shared by all threads.
 */
#include "text/native_rules.h"

#include "text/piece_store.h"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <cstdint>
#include <new>
#include <stdexcept>
#include <vector>

namespace quorin {

NativeCode& NativeCode::operator=(NativeCode&& other) noexcept {
  // The exchange empties `other` before reset frees the old code, so one object at a time owns a
  // code and it is freed once.
  if (this != &other) reset(std::exchange(other.code_, nullptr));
  return *this;
}

NativeCode::~NativeCode() { reset(nullptr); }

void NativeCode::reset(void* code) {
  // The held code is freed before the new one is stored, so the argument must not be the pointer
  // already held. Null just empties the object.
  if (code_) pcre2_code_free_8(static_cast<pcre2_code_8*>(code_));
  code_ = code;
}

bool native_rule_caseless(int rule) {
  switch (rule) {
    case 5: case 7: case 10: case 12: case 13: case 16: return false;
    default: return true;
  }
}

NativeCode compile_native_pattern(std::string_view pattern, bool caseless) {
  std::uint32_t options = PCRE2_UTF;
  if (caseless) options |= PCRE2_CASELESS;
  int error = 0;
  PCRE2_SIZE offset = 0;
  NativeCode code;
  // The length is passed, so the pattern needs no terminating zero. PCRE2 returns null for a
  // pattern it cannot compile, which leaves `code` empty for the caller to test.
  code.reset(pcre2_compile_8(reinterpret_cast<PCRE2_SPTR8>(pattern.data()), pattern.size(), options, &error, &offset,
                             nullptr));
  return code;
}

void compile_rules(NativeCode& target, int rule) {
  const std::string pattern = restore_item(native_rule_store(), static_cast<std::size_t>(rule));
  NativeCode code = compile_native_pattern(pattern, native_rule_caseless(rule));
  if (!code.get()) throw std::runtime_error("Native rule compilation failed: " + std::to_string(rule));
  // Reached only after a successful compile, so a throw leaves `target` with the code it had.
  target = std::move(code);
}

namespace {

// Compiled in order on first use; what was compiled is freed in reverse order
// when a later rule fails (the next use tries again), and at exit.
struct NativeRules {
  std::vector<NativeCode> codes;
  NativeRules() {
    codes.reserve(kNativeRuleCount);
    try {
      for (int rule = 0; rule < kNativeRuleCount; ++rule) {
        NativeCode code;
        compile_rules(code, rule);
        codes.push_back(std::move(code));
      }
    } catch (...) {
      // A destructor does not run for an object whose constructor throws, so the ordered release
      // has to be called here as well.
      release();
      throw;
    }
  }
  ~NativeRules() { release(); }
  void release() {
    while (!codes.empty()) codes.pop_back();  // in reverse order of compiling
  }
};

const NativeRules& native_rules() {
  // The language lets one thread run this initialisation while others wait. A throwing constructor
  // leaves the static unset, which is what allows the retry.
  static const NativeRules rules;
  return rules;
}

struct ThreadNativeData {
  pcre2_match_data_8* data = nullptr;
  ThreadNativeData() = default;
  ThreadNativeData(const ThreadNativeData&) = delete;
  ThreadNativeData& operator=(const ThreadNativeData&) = delete;
  ~ThreadNativeData() {
    if (data) pcre2_match_data_free_8(data);
  }
};

pcre2_match_data_8* thread_native_data() {
  thread_local ThreadNativeData holder;
  if (!holder.data) {
    // Four pairs hold the whole match and groups 1 to 3, the same number as NativeMatch::groups.
    holder.data = pcre2_match_data_create_8(4, nullptr);
    if (!holder.data) throw std::bad_alloc();
  }
  return holder.data;
}

constexpr char kEmptySubject[] = "";

}  // namespace

namespace {

NativeMatch match_with_options(const NativeCode& code, const char* text, std::size_t size, std::size_t start,
                               std::uint32_t options) {
  pcre2_match_data_8* data = thread_native_data();
  // An empty string_view may carry a null pointer, so a zero-length subject is replaced by a real
  // address.
  const char* subject = size == 0 ? kEmptySubject : text;
  const int rc = pcre2_match_8(static_cast<const pcre2_code_8*>(code.get()), reinterpret_cast<PCRE2_SPTR8>(subject),
                               size, start, options, data, nullptr);
  NativeMatch result;
  if (rc == PCRE2_ERROR_NOMATCH) return result;
  // Zero means that the four pairs were too few for the groups that matched, so a rule using a
  // group above 3 fails here instead of losing it silently.
  if (rc <= 0) throw std::runtime_error("Native rule match failed: " + std::to_string(rc));
  const PCRE2_SIZE* ovector = pcre2_get_ovector_pointer_8(data);
  // The return code is the highest group that matched plus one: if only group 1 took part, it is
  // 2, and pairs 0 and 1 are copied while the rest stay 0.
  const int pairs = rc < 4 ? rc : 4;
  for (int i = 0; i < pairs; ++i) result.groups[i] = {ovector[2 * i], ovector[2 * i + 1]};
  result.matched = true;
  return result;
}

}  // namespace

NativeMatch match_native_code(const NativeCode& code, const char* text, std::size_t size, std::size_t start) {
  return match_with_options(code, text, size, start, 0);
}

std::string strip_native_code(const NativeCode& code, const char* text, std::size_t size) {
  std::string out;
  std::size_t position = 0;
  // The engine checks the subject's UTF-8 on every search; once the first
  // search has passed it, the walk's later searches of the same text skip it,
  // or a text with many matches would be checked once per match.
  std::uint32_t options = 0;
  while (true) {
    const NativeMatch match = match_with_options(code, text, size, position, options);
    options = PCRE2_NO_UTF_CHECK;
    if (!match.matched) break;
    // A match that does not move on (empty, or reaching back with \K) would loop forever.
    if (match.start() < position || match.end() <= match.start()) throw std::logic_error("Empty replacement rule");
    // Keeps the text between matches: stripping "--" from "a--b" appends "a", moves to 3, finds
    // nothing more and leaves "b" for the final append.
    out.append(text + position, match.start() - position);
    position = match.end();
  }
  out.append(text + position, size - position);
  return out;
}

NativeMatch match_rule(int rule, const char* text, std::size_t size, std::size_t start) {
  // at() throws std::out_of_range for an unknown rule; a negative number becomes a huge index in
  // the cast and is refused too.
  return match_native_code(native_rules().codes.at(static_cast<std::size_t>(rule)), text, size, start);
}

NativeMatch match_rule_again(int rule, const char* text, std::size_t size, std::size_t start) {
  // With the check off, PCRE2's behaviour is undefined for invalid UTF-8 or for a start inside a
  // multi-byte character, so `start` should come from an earlier match's offsets.
  return match_with_options(native_rules().codes.at(static_cast<std::size_t>(rule)), text, size, start,
                            PCRE2_NO_UTF_CHECK);
}

std::string strip_native_rule(int rule, const char* text, std::size_t size) {
  return strip_native_code(native_rules().codes.at(static_cast<std::size_t>(rule)), text, size);
}

}  // namespace quorin
