#include "text/table_builders.h"

#include "text/normalized_words.h"

namespace quorin {

namespace {

template <typename Text>
std::u16string join_texts(std::span<const Text> alternatives) {
  std::u16string out;
  for (std::size_t i = 0; i < alternatives.size(); ++i) {
    if (i > 0) out.push_back(u'|');
    out += alternatives[i];
  }
  return out;
}

std::u16string opening(std::u16string_view core, std::u16string_view fillers) {
  std::u16string out = u"^(?:(?:";
  out += fillers;
  out += u") )*(?:";
  out += core;
  out += u")";
  return out;
}

}  // namespace

std::u16string join_alternation(std::span<const std::u16string> alternatives) { return join_texts(alternatives); }

std::u16string join_alternation(std::span<const std::u16string_view> alternatives) {
  return join_texts(alternatives);
}

std::u16string sentence_pattern(std::u16string_view core, std::u16string_view fillers) {
  std::u16string out = opening(core, fillers);
  out += u"(?: (?:";
  out += fillers;
  out += u"))*$";
  return out;
}

std::u16string lead_pattern(std::u16string_view core, std::u16string_view fillers) {
  return opening(core, fillers) + u"\\b";
}

std::u16string lead_command_pattern(std::u16string_view core, std::u16string_view fillers) {
  return opening(core, fillers) +
         u"\\b[\\s\\w]{0,12}?\\b(?:kill|attack|fight|hunt|slay|chase|sic|fetch|bring|get|grab|take|find|track|"
         u"follow|wait|stay|come|eat|drink|quaff|consume|drop|sit|heel|guard|leave|pick|give|hand|use|activate|lead|"
         u"show|go|retrieve|catch|carry|sniff|search)\\b";
}

PhraseSet build_word_set(std::span<const std::u16string_view> phrases) {
  PhraseSet set;
  set.max_load_factor(1.0f);
  for (std::u16string_view phrase : phrases) set.insert(normalize_words(phrase).text);
  return set;
}

std::vector<std::u16string> pad_phrases(std::span<const std::u16string_view> phrases) {
  std::vector<std::u16string> out;
  out.reserve(phrases.size());
  for (std::u16string_view phrase : phrases) out.push_back(u" " + normalize_words(phrase).text + u" ");
  return out;
}

}  // namespace quorin
