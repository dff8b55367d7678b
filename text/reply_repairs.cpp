/*
 * Holds two separate passes that copy reply text to a new string and change only what they
 * recognise. One walks word by word and restores starred-out letters; the other tries the
 * heading's spellings at positions where a word can begin. Neither searches its own output again.
 */
#include "text/reply_repairs.h"

#include "text/ascii.h"
#include "text/text_rule.h"

#include <array>
#include <stdexcept>

namespace quorin {
namespace {

const TextRule& censored_rule() {
  // After "bull" come either some of the next letters and a star, or at least two stars: "bull**"
  // fits, "bull*" does not.
  static const TextRule rule(u"^bull(?:s\\*+t?|sh\\*+t?|shi\\*+|\\*{2,})$", true, false);
  return rule;
}

// A word the matcher gives up on is left as it is.
bool is_censored(std::u16string_view word) {
  try {
    return censored_rule().match(word).matched;
  } catch (const std::runtime_error&) {
    return false;
  }
}

}  // namespace

const std::array<std::u16string_view, 8>& command_queuing_spellings() {
  // No spelling is the beginning of another, so at most one can fit at a given position.
  static constexpr std::array<std::u16string_view, 8> spellings = {
      u"command_queuing",  u"command_queueing", u"command\\_queuing", u"command\\_queueing",
      u"command queuing",  u"command queueing", u"command-queuing",  u"command-queueing"};
  return spellings;
}

std::u16string repair_censored_word(std::u16string_view text, bool complete_end) {
  if (text.find(u'*') == std::u16string_view::npos) return std::u16string(text);
  std::u16string out;
  out.reserve(text.size() + 8);
  std::size_t i = 0;
  while (i < text.size()) {
    const char16_t u = text[i];
    if (u < 0x80 && !is_ascii_word_unit(u)) {
      out += u;
      ++i;
      continue;
    }
    // Stars and non-ASCII units count as part of the word, so a word is judged whole and never by
    // its ASCII part alone.
    std::size_t end = i;
    while (end < text.size() && (is_ascii_word_unit(text[end]) || text[end] == u'*' || text[end] >= 0x80)) ++end;
    const std::u16string_view word = text.substr(i, end - i);
    const std::size_t star = word.find(u'*');
    // In "*bullsh*" the first star is copied as a separator, and the word after it is then kept
    // unchanged, its closing star included.
    const bool after_star = i > 0 && text[i - 1] == u'*';
    if (star == std::u16string_view::npos || after_star || !is_censored(word)) {
      out += word;
    } else if (end < text.size() || complete_end) {
      bool has_lower = false;
      for (char16_t c : word) has_lower = has_lower || (c >= u'a' && c <= u'z');
      std::u16string full = has_lower ? u"bullshit" : u"BULLSHIT";
      // The letters before the first star keep their own case: "Bullsh*t" copies "Bullsh" over
      // "bullshit" and gives "Bullshit".
      for (std::size_t k = 0; k < star && k < full.size(); ++k) full[k] = word[k];
      out += full;
    } else {
      // The word touches the end of an unfinished text and may still grow, so only the part before
      // its first star is given: "bullsh**" gives "bullsh".
      out += word.substr(0, star);
    }
    i = end;
  }
  return out;
}

std::u16string remove_command_queuing(std::u16string_view text) {
  std::u16string out;
  out.reserve(text.size());
  std::size_t j = 0;
  while (j < text.size()) {
    bool removed = false;
    // Every spelling starts with "c"; most positions are rejected by that alone.
    if (ascii_lower(text[j]) == u'c' && (j == 0 || !is_ascii_word_unit(text[j - 1]))) {
      for (auto spelling : command_queuing_spellings()) {
        if (j + spelling.size() > text.size()) continue;
        if (!equals_ascii_caseless(text.substr(j, spelling.size()), spelling)) continue;
        const std::size_t after = j + spelling.size();
        // A spelling that runs on into a longer word is not the heading and stays.
        if (after < text.size() && is_ascii_word_unit(text[after])) continue;
        // Blanks after the heading go with it, so "Command queuing  sit" gives "sit"; other
        // punctuation after it stays.
        j = after;
        while (j < text.size() && (text[j] == u' ' || text[j] == u'\t')) ++j;
        removed = true;
        break;
      }
    }
    if (!removed) out += text[j++];
  }
  return out;
}

}  // namespace quorin
