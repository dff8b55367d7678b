// Rules written as ECMAScript patterns, compiled with PCRE2's 16-bit library and
// matched on UTF-16 text. A rule is immutable once built; matching keeps its
// scratch state per thread, so one rule may be matched from many threads.
#pragma once

#include <array>
#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quorin {

struct TextMatch {
  bool matched = false;
  // Group 0 is the whole match; unset groups hold SIZE_MAX in both offsets
  // after a match, and every offset is 0 after a failed match.
  std::array<std::pair<std::size_t, std::size_t>, 8> groups{};

  std::size_t start(std::size_t group = 0) const { return groups[group].first; }
  std::size_t end(std::size_t group = 0) const { return groups[group].second; }
  bool has(std::size_t group) const { return matched && groups[group].first != static_cast<std::size_t>(-1); }
};

class TextRule {
 public:
  // Throws std::runtime_error "Native JS rule compilation failed".
  TextRule(const char16_t* pattern, std::size_t size, bool caseless, bool utf);
  TextRule(std::u16string_view pattern, bool caseless, bool utf)
      : TextRule(pattern.data(), pattern.size(), caseless, utf) {}
  TextRule(TextRule&& other) noexcept;
  TextRule& operator=(TextRule&& other) noexcept;
  TextRule(const TextRule&) = delete;
  TextRule& operator=(const TextRule&) = delete;
  ~TextRule();

  // Throws std::runtime_error "Native JS rule match failed: <code>".
  // No default start here: match(u"literal", 3) must mean offset 3, not size 3.
  TextMatch match(const char16_t* subject, std::size_t size, std::size_t start) const;
  TextMatch match(std::u16string_view subject, std::size_t start = 0) const {
    return match(subject.data(), subject.size(), start);
  }
  bool test(std::u16string_view subject) const { return match(subject).matched; }

  bool utf() const { return utf_; }
  bool jit() const { return jit_; }

 private:
  void* code_ = nullptr;  // pcre2_code_16*
  bool utf_ = false;
  bool jit_ = false;
};

// Rewrites what PCRE2 reads otherwise than ECMAScript: \s and \S become the
// ECMAScript white-space class and its complement (U+00A0 and U+FEFF in it,
// U+0085 not), "." leaves out CR, U+2028 and U+2029 as well as LF, "$" outside a
// class is the end of the subject, "[]" matches nothing, "[^]" any unit, and "["
// inside a class is a literal. A pattern PCRE2 cannot compile (a variable-length
// look-behind) fails when its rule is built, never when it matches.
std::u16string translate_js_pattern(const char16_t* pattern, std::size_t size);
inline std::u16string translate_js_pattern(std::u16string_view pattern) {
  return translate_js_pattern(pattern.data(), pattern.size());
}

// The translated pattern compiled without UTF mode.
TextRule compile_js_rule(std::u16string_view pattern, bool caseless);

// Cached, case-insensitive one-shot search; the pattern is compiled once per process.
bool js_rule_search(const char* pattern, const char16_t* subject, std::size_t size);
inline bool js_rule_search(const char* pattern, std::u16string_view subject) {
  return js_rule_search(pattern, subject.data(), subject.size());
}

// One rule of a generated table: its name and the accessor that builds it on first call.
struct NamedRule {
  std::string_view name;
  const TextRule& (*build)();
};

// Builds every rule of a table now, so that a pattern that does not compile stops the
// caller here. Throws std::runtime_error "<table> rule <name> does not compile: <error>".
void build_named_rules(std::string_view table, const std::vector<NamedRule>& rules);

// ECMAScript-style split without captured groups in the output.
std::vector<std::u16string> split_by_rule(std::u16string_view subject, const TextRule& rule);

// Appends the template with $1..$8 replaced by the match's groups.
void expand_captures(std::u16string& output, std::u16string_view pattern, const TextMatch& match,
                     std::u16string_view subject);

}  // namespace quorin
