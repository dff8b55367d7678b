#include "text/text_rule.h"

#include "text/text_convert.h"

#define PCRE2_CODE_UNIT_WIDTH 16
#include <pcre2.h>

#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <stdexcept>
#include <string>

namespace quorin {

namespace {

constexpr std::uint32_t kMatchPairs = 8;

// Matching keeps its scratch state per thread so that one rule serves many threads.
struct ThreadMatchState {
  pcre2_match_data_16* data = nullptr;
  std::u16string scratch;

  ThreadMatchState() = default;
  ThreadMatchState(const ThreadMatchState&) = delete;
  ThreadMatchState& operator=(const ThreadMatchState&) = delete;
  ~ThreadMatchState() {
    if (data) pcre2_match_data_free_16(data);
  }
};

ThreadMatchState& thread_match_state() {
  thread_local ThreadMatchState state;
  return state;
}

bool is_high(char16_t unit) { return unit >= 0xD800 && unit <= 0xDBFF; }
bool is_low(char16_t unit) { return unit >= 0xDC00 && unit <= 0xDFFF; }

// Index of the first lone surrogate, or size when every surrogate is paired.
std::size_t first_lone_surrogate(const char16_t* text, std::size_t size) {
  for (std::size_t i = 0; i < size; ++i) {
    const char16_t unit = text[i];
    if (is_high(unit)) {
      if (i + 1 < size && is_low(text[i + 1])) {
        ++i;
        continue;
      }
      return i;
    }
    if (is_low(unit)) return i;
  }
  return size;
}

void repair_lone_surrogates(std::u16string& text, std::size_t from) {
  for (std::size_t i = from; i < text.size(); ++i) {
    if (is_high(text[i])) {
      if (i + 1 < text.size() && is_low(text[i + 1])) {
        ++i;
      } else {
        text[i] = u'\uFFFD';
      }
    } else if (is_low(text[i])) {
      text[i] = u'\uFFFD';
    }
  }
}

// The ECMAScript white-space set (line terminators included, U+0085 not) as
// PCRE2 escapes, and as the literal units of the game runtimes' cached rules.
// U+000B is written by its number: PCRE2 reads "\v" as its vertical-space
// class, which would admit U+0085.
constexpr std::u16string_view kSpaceEscapes =
    u"\\t\\n\\x{0b}\\f\\r \\x{a0}\\x{1680}\\x{2000}-\\x{200a}\\x{2028}\\x{2029}\\x{202f}\\x{205f}\\x{3000}\\x{feff}";
constexpr char16_t kSpaceUnitsArray[] = {0x0009, 0x000A, 0x000B, 0x000C, 0x000D, 0x0020, 0x00A0, 0x1680, 0x2000,
                                         u'-',   0x200A, 0x2028, 0x2029, 0x202F, 0x205F, 0x3000, 0xFEFF};
constexpr std::u16string_view kSpaceUnits(kSpaceUnitsArray, 17);
// What "." leaves out in ECMAScript: the four line terminators.
constexpr std::u16string_view kTerminatorEscapes = u"\\n\\r\\x{2028}\\x{2029}";
constexpr char16_t kTerminatorUnitsArray[] = {0x000A, 0x000D, 0x2028, 0x2029};
constexpr std::u16string_view kTerminatorUnits(kTerminatorUnitsArray, 4);

struct Dialect {
  std::u16string_view space;       // class body of \s
  std::u16string_view terminators;  // class body of what "." does not match
};

// A bracket class from just after its "[": ECMAScript's "]" right after "[" or
// "[^" closes it (so "[]" matches nothing and "[^]" any unit), "[" inside is a
// literal (PCRE2 would read "[:x:]" as a POSIX class), and \S inside it, which a
// PCRE2 class cannot hold beside other items, makes it an alternation.
std::size_t translate_class(const char16_t* pattern, std::size_t size, std::size_t i, const Dialect& dialect,
                            std::u16string& out) {
  const bool negated = i < size && pattern[i] == u'^';
  if (negated) ++i;
  if (i < size && pattern[i] == u']') {
    out += negated ? u"(?s:.)" : u"(?!)";
    return i + 1;
  }
  std::u16string items;
  bool non_space = false;
  while (i < size && pattern[i] != u']') {
    const char16_t unit = pattern[i];
    if (unit == u'\\' && i + 1 < size) {
      const char16_t next = pattern[i + 1];
      if (next == u's') {
        items += dialect.space;
      } else if (next == u'S') {
        non_space = true;
      } else {
        items.push_back(unit);
        items.push_back(next);
      }
      i += 2;
      continue;
    }
    if (unit == u'[') items.push_back(u'\\');
    items.push_back(unit);
    ++i;
  }
  if (i >= size) {
    // No closing bracket: left for the compiler to refuse.
    out += negated ? u"[^" : u"[";
    out += items;
    return i;
  }
  const auto plain = [&](bool negate, std::u16string_view body) {
    out += negate ? u"[^" : u"[";
    out += body;
    out += u']';
  };
  if (!non_space) {
    plain(negated, items);
  } else if (!negated) {
    if (!items.empty()) {
      out += u"(?:";
      plain(false, items);
      out += u'|';
    }
    plain(true, dialect.space);
    if (!items.empty()) out += u')';
  } else {
    // Neither an item nor a non-space: a space that is not an item, grouped so
    // that a quantifier after the class takes both.
    if (!items.empty()) {
      out += u"(?:(?!";
      plain(false, items);
      out += u')';
    }
    plain(false, dialect.space);
    if (!items.empty()) out += u')';
  }
  return i + 1;
}

std::u16string translate(const char16_t* pattern, std::size_t size, const Dialect& dialect) {
  std::u16string out;
  out.reserve(size + 32);
  for (std::size_t i = 0; i < size;) {
    const char16_t unit = pattern[i];
    if (unit == u'\\' && i + 1 < size) {
      const char16_t next = pattern[i + 1];
      if (next == u's' || next == u'S') {
        out += next == u's' ? u"[" : u"[^";
        out += dialect.space;
        out.push_back(u']');
      } else {
        out.push_back(unit);
        out.push_back(next);
      }
      i += 2;
    } else if (unit == u'[') {
      i = translate_class(pattern, size, i + 1, dialect, out);
    } else if (unit == u'$') {
      out += u"\\z";
      ++i;
    } else if (unit == u'.') {
      out += u"[^";
      out += dialect.terminators;
      out.push_back(u']');
      ++i;
    } else {
      out.push_back(unit);
      ++i;
    }
  }
  return out;
}

[[noreturn]] void throw_match_error(int code) {
  throw std::runtime_error("Native JS rule match failed: " + std::to_string(code));
}

}  // namespace

TextRule::TextRule(const char16_t* pattern, std::size_t size, bool caseless, bool utf) : utf_(utf) {
  std::uint32_t options = 0;
  if (caseless) options |= PCRE2_CASELESS;
  if (utf) options |= PCRE2_UTF | PCRE2_UCP;
  int error = 0;
  PCRE2_SIZE offset = 0;
  static const char16_t empty[1] = {0};
  auto* code = pcre2_compile_16(reinterpret_cast<PCRE2_SPTR16>(size ? pattern : empty), size, options, &error,
                                &offset, nullptr);
  if (!code) throw std::runtime_error("Native JS rule compilation failed");
  code_ = code;
  jit_ = pcre2_jit_compile_16(code, PCRE2_JIT_COMPLETE) == 0;
}

TextRule::TextRule(TextRule&& other) noexcept : code_(other.code_), utf_(other.utf_), jit_(other.jit_) {
  other.code_ = nullptr;
  other.jit_ = false;
}

TextRule& TextRule::operator=(TextRule&& other) noexcept {
  if (this != &other) {
    if (code_) pcre2_code_free_16(static_cast<pcre2_code_16*>(code_));
    code_ = other.code_;
    utf_ = other.utf_;
    jit_ = other.jit_;
    other.code_ = nullptr;
    other.jit_ = false;
  }
  return *this;
}

TextRule::~TextRule() {
  if (code_) pcre2_code_free_16(static_cast<pcre2_code_16*>(code_));
}

TextMatch TextRule::match(const char16_t* subject, std::size_t size, std::size_t start) const {
  auto& state = thread_match_state();
  if (!state.data) {
    state.data = pcre2_match_data_create_16(kMatchPairs, nullptr);
    if (!state.data) throw std::bad_alloc();
  }

  const char16_t* text = subject;
  if (utf_ && size) {
    const std::size_t lone = first_lone_surrogate(subject, size);
    if (lone < size) {
      state.scratch.assign(subject, size);
      repair_lone_surrogates(state.scratch, lone);
      text = state.scratch.data();
    }
  }
  static const char16_t empty[1] = {0};
  if (size == 0) text = empty;

  // The JIT matcher skips the interpreter's offset checks; refuse the same offsets
  // the interpreter refuses rather than let it read past the subject.
  if (start > size) throw_match_error(PCRE2_ERROR_BADOFFSET);
  if (utf_ && start > 0 && start < size && is_low(text[start]) && is_high(text[start - 1]))
    throw_match_error(PCRE2_ERROR_BADUTFOFFSET);

  const auto* code = static_cast<const pcre2_code_16*>(code_);
  const auto* units = reinterpret_cast<PCRE2_SPTR16>(text);
  int rc;
  if (jit_) {
    rc = pcre2_jit_match_16(code, units, size, start, 0, state.data, nullptr);
    // pcre2_match would take the JIT path again on JIT-compiled code; the retry
    // must ask for the interpreter, whose backtracking lives on the heap.
    if (rc == PCRE2_ERROR_JIT_BADOPTION || rc == PCRE2_ERROR_JIT_STACKLIMIT)
      rc = pcre2_match_16(code, units, size, start, PCRE2_NO_JIT, state.data, nullptr);
  } else {
    rc = pcre2_match_16(code, units, size, start, 0, state.data, nullptr);
  }

  TextMatch result;
  if (rc == PCRE2_ERROR_NOMATCH) return result;
  if (rc <= 0) throw_match_error(rc);
  result.matched = true;
  for (auto& group : result.groups) group = {static_cast<std::size_t>(-1), static_cast<std::size_t>(-1)};
  const PCRE2_SIZE* pairs = pcre2_get_ovector_pointer_16(state.data);
  for (int g = 0; g < rc; ++g) result.groups[g] = {pairs[2 * g], pairs[2 * g + 1]};
  return result;
}

std::u16string translate_js_pattern(const char16_t* pattern, std::size_t size) {
  return translate(pattern, size, Dialect{kSpaceEscapes, kTerminatorEscapes});
}

TextRule compile_js_rule(std::u16string_view pattern, bool caseless) {
  return TextRule(translate_js_pattern(pattern), caseless, false);
}

bool js_rule_search(const char* pattern, const char16_t* subject, std::size_t size) {
  // Entries are never removed, so a rule found under the lock stays valid after it;
  // matching itself needs no lock. The lock lets any thread use the cache.
  static std::mutex mutex;
  static std::map<std::string, std::unique_ptr<TextRule>, std::less<>> cache;
  const TextRule* rule = nullptr;
  {
    std::lock_guard<std::mutex> lock(mutex);
    auto& slot = cache[std::string(pattern)];
    if (!slot) {
      const std::u16string wide = utf8_to_utf16(pattern, std::char_traits<char>::length(pattern));
      const std::u16string translated = translate(wide.data(), wide.size(), Dialect{kSpaceUnits, kTerminatorUnits});
      slot = std::make_unique<TextRule>(translated, true, false);
    }
    rule = slot.get();
  }
  return rule->match(subject, size, 0).matched;
}

void build_named_rules(std::string_view table, const std::vector<NamedRule>& rules) {
  for (const NamedRule& rule : rules) {
    try {
      (void)rule.build();
    } catch (const std::exception& failure) {
      throw std::runtime_error(std::string(table) + " rule " + std::string(rule.name) + " does not compile: " +
                               failure.what());
    }
  }
}

std::vector<std::u16string> split_by_rule(std::u16string_view subject, const TextRule& rule) {
  std::vector<std::u16string> pieces;
  const std::size_t length = subject.size();
  if (length == 0) {
    pieces.emplace_back();
    return pieces;
  }
  std::size_t i = 0;
  std::size_t s = 0;
  while (s < length) {
    const TextMatch found = rule.match(subject, s);
    if (!found.matched) break;
    const std::size_t a = found.start();
    const std::size_t b = found.end();
    if (b > a) {
      pieces.emplace_back(subject.substr(i, a - i));
      i = s = b;
      continue;
    }
    const std::size_t p = a;
    if (p >= length) break;
    if (p != i) {
      pieces.emplace_back(subject.substr(i, p - i));
      i = p;
    }
    // A UTF rule cannot resume inside a surrogate pair; step over the whole character.
    s = p + ((rule.utf() && p + 1 < length && is_high(subject[p]) && is_low(subject[p + 1])) ? 2 : 1);
  }
  pieces.emplace_back(subject.substr(i));
  return pieces;
}

void expand_captures(std::u16string& output, std::u16string_view pattern, const TextMatch& match,
                     std::u16string_view subject) {
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    const char16_t unit = pattern[i];
    if (unit == u'$' && i + 1 < pattern.size() && pattern[i + 1] >= u'1' && pattern[i + 1] <= u'8') {
      const std::size_t group = static_cast<std::size_t>(pattern[++i] - u'0');
      if (group < match.groups.size() && match.has(group)) {
        const std::size_t start = match.start(group);
        const std::size_t end = match.end(group);
        if (start > subject.size()) throw std::out_of_range("string_view::substr");
        output += subject.substr(start, end > start ? end - start : 0);
      }
      continue;
    }
    output.push_back(unit);
  }
}

}  // namespace quorin
