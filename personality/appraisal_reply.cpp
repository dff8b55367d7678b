/*
 * Turns the raw text of a model's appraisal into an AppraisalReply, trying the strictest reading
 * first. The text loses up to two code fences and is parsed as JSON; if that works, read_json
 * picks out the members, otherwise LenientScan walks the same text token by token and keeps what
 * it collected before stopping. Both routes leave feeling names as the model wrote them, and
 * canonical_emotion_name is the separate step that maps such a name onto a known feeling.
 * Exceptions from either route end in read_appraisal_reply as a reply that is not valid.
 */
#include "personality/appraisal_reply.h"

#include "text/text_convert.h"
#include "text/text_rule.h"

#include <nlohmann/json.hpp>

#include <array>
#include <charconv>
#include <cmath>
#include <exception>
#include <limits>
#include <vector>

namespace quorin {

namespace {

// Marks a member that was present but held no usable number, so that it stays distinct from a
// member that was absent.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

struct Alias {
  std::u16string_view word;
  std::u16string_view feeling;
};

// Words a model reaches for, each mapped onto one feeling; every word is unique.
std::span<const Alias> emotion_aliases() noexcept {
  // The array size must equal the number of rows. A larger size would still compile and leave rows
  // with an empty word, which an empty name would then match.
  static constexpr std::array<Alias, 34> table{{
      {u"rage", u"irritation"},      {u"anger", u"irritation"},      {u"fury", u"irritation"},
      {u"frustration", u"irritation"}, {u"disgust", u"irritation"},  {u"disgusted", u"irritation"},
      {u"revulsion", u"irritation"}, {u"revolted", u"irritation"},   {u"repulsion", u"irritation"},
      {u"repulsed", u"irritation"},  {u"contempt", u"irritation"},
      {u"terror", u"fear"},          {u"dread", u"fear"},            {u"anxiety", u"fear"},
      {u"joy", u"playfulness"},      {u"happiness", u"playfulness"}, {u"delight", u"playfulness"},
      {u"excitement", u"playfulness"},
      {u"triumph", u"pride"},        {u"satisfaction", u"pride"},
      {u"grief", u"sadness"},        {u"sorrow", u"sadness"},        {u"loss", u"sadness"},
      {u"sad", u"sadness"},          {u"melancholy", u"sadness"},
      {u"wonder", u"awe"},           {u"reverence", u"awe"},         {u"sublime", u"awe"},
      {u"love", u"affection"},       {u"warmth", u"affection"},      {u"fondness", u"affection"},
      {u"tenderness", u"affection"}, {u"nostalgia", u"affection"},   {u"longing", u"affection"},
  }};
  return table;
}

// A leading fence (optionally marked json) or a trailing one, with the white
// space around it.
const TextRule& fence_rule() {
  // The opening alternative is tied to the start of the text and the closing one to its end, so a
  // fence in the middle of a reply stays.
  static const TextRule rule = compile_js_rule(
      u"^[\\t\\n\\x0B\\f\\r ]*```(?:json)?[\\t\\n\\x0B\\f\\r ]*|[\\t\\n\\x0B\\f\\r ]*```[\\t\\n\\x0B\\f\\r ]*$", false);
  return rule;
}

// The same six characters the fence rule accepts. Other Unicode spaces are not skipped and stop
// the lenient scan as an unexpected character.
bool is_reply_space(char16_t c) {
  return c == u' ' || c == u'\t' || c == u'\n' || c == 0x0B || c == u'\f' || c == u'\r';
}

bool is_digit(char16_t c) { return c >= u'0' && c <= u'9'; }
bool is_lower(char16_t c) { return c >= u'a' && c <= u'z'; }

// Removes one match per call, so a reply fenced at both ends needs two calls: the first takes the
// opening fence, the second the closing one.
void strip_first_fence(std::u16string& text) {
  const TextMatch match = fence_rule().match(text);
  if (match.matched) text.erase(match.start(), match.end() - match.start());
}

// A later value for a name replaces the earlier one in its place.
void set_entry(EmotionList& list, std::u16string_view name, double value) {
  for (EmotionEntry& entry : list) {
    if (entry.name == name) {
      entry.value = value;
      return;
    }
  }
  list.push_back({std::u16string(name), value});
}

// "-"? digits ("." digits)? as a double; digits beyond a double's range saturate.
double decimal_value(std::u16string_view digits) {
  // Narrowing each unit to a char loses nothing here, because number_token passes on only a minus
  // sign, digits and a point.
  std::string ascii(digits.begin(), digits.end());
  double value = 0;
  const auto [end, error] = std::from_chars(ascii.data(), ascii.data() + ascii.size(), value);
  // from_chars leaves value untouched when the number is out of range, so the result is rebuilt
  // from the digits.
  if (error == std::errc::result_out_of_range) {
    const bool negative = !ascii.empty() && ascii.front() == '-';
    const std::size_t whole_end = ascii.find('.');
    // A nonzero digit before the point means too large, otherwise too small. A 1 with 400 zeros
    // after it has its first nonzero digit at 0 and no point, giving infinity; "0." with 400 zeros
    // and a 1 has it at 402, past the point at 1, giving 0.
    const bool large = ascii.find_first_of("123456789", 0) < whole_end;
    value = large ? std::numeric_limits<double>::infinity() : 0.0;
    if (negative) value = -value;
  } else if (error != std::errc() || end != ascii.data() + ascii.size()) {
    value = kNaN;
  }
  return value;
}

// Any text that parses counts as valid, even an array, a bare number or an object without
// feelings; the result then just has no entries. LenientScan is stricter and wants an entry or a
// trust change.
AppraisalReply read_json(const nlohmann::json& top) {
  AppraisalReply reply;
  reply.valid = true;
  if (!top.is_object()) return reply;
  const nlohmann::json* feelings = &top;
  // "emotions" wins over "emotion" by being present, whatever its type: if it is null, the entries
  // stay empty and "emotion" is not consulted. With neither member, the top object itself is read
  // as the list.
  if (auto it = top.find("emotions"); it != top.end()) {
    feelings = &*it;
  } else if (auto it2 = top.find("emotion"); it2 != top.end()) {
    feelings = &*it2;
  }
  if (feelings->is_object()) {
    for (const auto& [key, value] : feelings->items()) {
      reply.entries.push_back({utf8_to_utf16(key), value.is_number() ? value.get<double>() : kNaN});
    }
  }
  // A trustDelta of another type is ignored, leaving trust_delta empty rather than 0; harm
  // likewise stays false unless it is a real boolean.
  if (auto it = top.find("trustDelta"); it != top.end() && it->is_number()) reply.trust_delta = it->get<double>();
  if (auto it = top.find("harm"); it != top.end() && it->is_boolean()) reply.harm = it->get<bool>();
  return reply;
}

// Reads what a reply that is not JSON still says: its members up to the
// point where it was cut off or stopped making sense.
class LenientScan {
 public:
  // Keeps only a view, so the text must outlive the scan. The members are not reset between runs,
  // so one object serves one run.
  explicit LenientScan(std::u16string_view text) : text_(text) {}

  AppraisalReply run() {
    AppraisalReply reply;
    std::size_t at = 0;
    while (at < text_.size() && is_reply_space(text_[at])) ++at;
    if (at == text_.size()) {
      reply.reason = "empty reply";
      return reply;
    }
    // Prose before the object is refused here, while prose after it does no harm because scan
    // stops at the closing brace.
    if (text_[at] != u'{') {
      reply.reason = "no opening brace";
      return reply;
    }
    pos_ = at;
    const bool completed = scan();

    // A named list is used even when the scan broke off inside it. For
    // {"emotions":{"fear":0.5,"awe":0. the entry fear 0.5 is kept and awe is dropped, since its
    // number is not known to be whole.
    if (emotions_seen_) {
      reply.entries = std::move(emotions_);
    } else if (emotion_seen_) {
      reply.entries = std::move(emotion_);
    } else if (completed) {
      // Loose top-level numbers count only once the object has closed, because in a cut-off reply
      // an "emotions" member might still have followed.
      reply.entries = std::move(flat_);
    }
    reply.trust_delta = trust_delta_;
    reply.harm = harm_;
    // A harm flag alone does not make the reply valid.
    reply.valid = !reply.entries.empty() || reply.trust_delta.has_value();
    if (!reply.valid) {
      // A recorded failure takes precedence. Without one, scan either closed the object and found
      // nothing, or ran out of text.
      reply.reason = failure_ != nullptr ? failure_ : completed ? "no emotions read" : "reply cut off";
    }
    return reply;
  }

 private:
  struct Container {
    bool object;
    std::u16string key;  // the member it is the value of; empty in an array or at the top
    // True while the next string is a key rather than a value: set on opening an object and by
    // each comma in it, cleared once a key is read.
    bool expect_key;
  };

  // True when the top container closed; false at the end of the text or on a failure.
  bool scan() {
    while (true) {
      while (pos_ < text_.size() && is_reply_space(text_[pos_])) ++pos_;
      if (pos_ >= text_.size()) return false;
      const char16_t c = text_[pos_];
      if (c == u'{' || c == u'[') {
        // The check must come before the push, because it looks at the container that holds the
        // new one and at the key still pending there.
        if (!stack_.empty() && !value_check()) return false;
        // The pending key is stored with the container before clear_key wipes it; record_number
        // later uses it to tell which list a nested number belongs to.
        stack_.push_back({c == u'{', key_, c == u'{'});
        ++pos_;
        clear_key();
      } else if (c == u'}' || c == u']') {
        if (stack_.empty() || stack_.back().object != (c == u'}')) return fail("unbalanced close");
        stack_.pop_back();
        ++pos_;
        clear_key();
        // Returning at the top container's close leaves any text behind it unread.
        if (stack_.empty()) return true;
      } else if (c == u'"') {
        if (!string_token()) return false;
      } else if (c == u':') {
        // A colon is accepted only once after a key, which is what lets value_check rely on
        // colon_.
        if (stack_.empty() || !stack_.back().object || !has_key_ || colon_) return fail("misplaced colon");
        colon_ = true;
        ++pos_;
      } else if (c == u',') {
        // Commas are taken loosely: doubled or trailing ones pass, and in an array they have no
        // effect.
        if (!stack_.empty() && stack_.back().object) stack_.back().expect_key = true;
        ++pos_;
      } else if (c == u'-' || is_digit(c)) {
        if (!number_token()) return false;
      } else if (is_lower(c)) {
        word_token();
        // word_token returns nothing, so a failed value_check inside it shows only in failure_.
        if (failure_ != nullptr) return false;
      } else {
        return fail("unexpected character");
      }
    }
  }

  bool string_token() {
    const std::size_t begin = pos_ + 1;
    std::size_t at = begin;
    while (at < text_.size() && text_[at] != u'"') at += text_[at] == u'\\' ? 2 : 1;
    // Skipping two units per backslash keeps an escaped quote from ending the string, and can
    // carry the index one past the end, hence the >= test.
    if (at >= text_.size()) return fail("unterminated string");
    // The content is the raw text between the quotes. Escapes are not decoded, so a key spelled
    // with escapes does not equal its plain form.
    const std::u16string_view content = text_.substr(begin, at - begin);
    pos_ = at + 1;
    if (!stack_.empty() && stack_.back().object && stack_.back().expect_key) {
      key_.assign(content);
      has_key_ = true;
      colon_ = false;
      stack_.back().expect_key = false;
      return true;
    }
    // A string in value position is checked and then dropped, so "fear":"high" adds no entry here,
    // whereas read_json would add one with NaN.
    if (!value_check()) return false;
    clear_key();
    return true;
  }

  bool number_token() {
    const std::size_t begin = pos_;
    std::size_t at = pos_;
    if (text_[at] == u'-') ++at;
    const std::size_t digits = at;
    while (at < text_.size() && is_digit(text_[at])) ++at;
    if (at == digits) return fail("number without digits");
    // The point belongs to the number only if a digit follows it. An exponent is not read either:
    // 0.5e1 stops at the e and fails for want of a separator.
    if (at + 1 < text_.size() && text_[at] == u'.' && is_digit(text_[at + 1])) {
      ++at;
      while (at < text_.size() && is_digit(text_[at])) ++at;
    }
    const std::u16string_view number = text_.substr(begin, at - begin);
    // A number is only known to be whole when a separator or a line break follows it.
    bool line_feed = false;
    std::size_t next = at;
    while (next < text_.size() && is_reply_space(text_[next])) {
      line_feed = line_feed || text_[next] == u'\n';
      ++next;
    }
    // At the end of the text 0.7 could be the start of 0.75, so it is refused. A line break proves
    // the number whole even without a comma; it is then recorded, though a key following without
    // that comma still ends the scan.
    if (!line_feed) {
      if (next >= text_.size()) return fail("number at the end");
      const char16_t after = text_[next];
      if (after != u',' && after != u'}' && after != u']') return fail("number without separator");
    }
    pos_ = at;
    // Must precede recording, since it confirms the key and may empty the list the number's member
    // belongs to.
    if (!value_check()) return false;
    record_number(decimal_value(number));
    clear_key();
    return true;
  }

  void word_token() {
    const std::size_t begin = pos_;
    while (pos_ < text_.size() && is_lower(text_[pos_])) ++pos_;
    const std::u16string_view word = text_.substr(begin, pos_ - begin);
    if (!value_check()) return;
    // Any lower-case word passes as a value, null included, but only true and false for a
    // top-level harm have an effect.
    if (stack_.size() == 1 && key_ == u"harm") {
      if (word == u"true") harm_ = true;
      if (word == u"false") harm_ = false;
    }
    clear_key();
  }

  // Runs once for each value, while its key is still pending. Besides checking key and colon, it
  // starts the matching list afresh when a top-level "emotions" or "emotion" gets its value, so a
  // repeated member replaces the earlier one entirely. Array elements need no key.
  bool value_check() {
    if (stack_.empty() || !stack_.back().object) return true;
    if (!has_key_ || !colon_) return fail("value without key");
    if (stack_.size() == 1) {
      if (key_ == u"emotions") {
        emotions_.clear();
        emotions_seen_ = true;
      } else if (key_ == u"emotion") {
        emotion_.clear();
        emotion_seen_ = true;
      }
    }
    return true;
  }

  // Uses depth to sort numbers: directly in the top object they are the trust change or a loose
  // feeling, one object deeper they belong to the named list. Numbers in arrays or deeper levels
  // are dropped.
  void record_number(double value) {
    if (stack_.size() == 1) {
      if (key_ == u"trustDelta") {
        trust_delta_ = value;
      } else if (key_ != u"emotions" && key_ != u"emotion") {
        set_entry(flat_, key_, value);
      }
    } else if (stack_.size() == 2 && stack_[1].object) {
      if (stack_[1].key == u"emotions") set_entry(emotions_, key_, value);
      if (stack_[1].key == u"emotion") set_entry(emotion_, key_, value);
    }
  }

  void clear_key() {
    key_.clear();
    has_key_ = false;
    colon_ = false;
  }

  // Returns false so that a caller can record the reason and stop in one statement.
  bool fail(const char* reason) {
    failure_ = reason;
    return false;
  }

  std::u16string_view text_;
  std::size_t pos_ = 0;
  std::vector<Container> stack_;
  std::u16string key_;
  bool has_key_ = false;
  bool colon_ = false;
  EmotionList flat_;
  EmotionList emotions_;
  EmotionList emotion_;
  bool emotions_seen_ = false;
  bool emotion_seen_ = false;
  std::optional<double> trust_delta_;
  bool harm_ = false;
  // Null until a rule is broken; running out of text between tokens leaves it null.
  const char* failure_ = nullptr;
};

AppraisalReply read_reply(std::u16string_view reply) {
  std::u16string text(reply);
  strip_first_fence(text);
  strip_first_fence(text);
  // With exceptions switched off, a syntax error gives a discarded value, which sends the text on
  // to the lenient scan.
  const nlohmann::json parsed = nlohmann::json::parse(utf16_to_utf8(text), nullptr, false);
  if (!parsed.is_discarded()) return read_json(parsed);
  return LenientScan(text).run();
}

}  // namespace

AppraisalReply read_appraisal_reply(std::u16string_view reply) {
  try {
    return read_reply(reply);
  } catch (const std::exception&) {
    // A matcher or library failure on a hostile reply reads as an unusable reply.
    AppraisalReply unreadable;
    unreadable.reason = "unreadable reply";
    return unreadable;
  }
}

std::optional<std::u16string_view> canonical_emotion_name(std::u16string_view name) {
  // The tables are compared exactly, so trimming and lower-casing here are what make " Rage " find
  // the row for rage and return irritation.
  const std::u16string word = lowercase(trim_utf16(name));
  for (const EmotionDefault& row : emotion_defaults()) {
    if (row.name == word) return row.name;
  }
  for (const Alias& alias : emotion_aliases()) {
    if (alias.word == word) return alias.feeling;
  }
  return std::nullopt;
}

}  // namespace quorin
