// The utterance lexicon as data: the rows that game/intent/data/make_lexicon.py
// generates from data/utterance_lexicon.json. Only the lexicon's builder reads
// them; everything else reads the built lexicon (utterance_lexicon.h).
#pragma once

#include "text/table_builders.h"
#include "text/text_rule.h"

#include <span>
#include <string_view>

namespace quorin::game {

// One numbered rule from 33 on (1 to 32 are the game label rules). A composed
// rule names its builder and has no pattern; an empty row keeps its number free.
struct LexiconRuleSource {
  int number;
  std::u16string_view pattern;
  bool caseless;
  std::u16string_view compose;
  std::u16string_view emotion;  // emotion cue rows only
  std::u16string_view cue;
  bool empty;
  // The built-in word tables' rule with the same pattern and case flag, if any.
  const TextRule* (*shared)();
  bool meant_shared;  // the data names a built-in twin (shared is null when it drifted)
};

enum class LexiconListKind { word_set, normalized_phrases, exact_phrases, piece };

struct LexiconList {
  LexiconListKind kind;
  std::u16string_view name;
  std::span<const std::u16string_view> items;
  const quorin::WordSet* (*shared)();  // the built-in word set with the same words, if any
  bool meant_shared;
};

struct LexiconText {
  std::u16string_view name;
  std::u16string_view text;
};

struct LexiconSequences {
  std::u16string_view name;
  std::span<const std::span<const std::u16string_view>> sequences;
};

std::span<const LexiconRuleSource> lexicon_rule_sources();
std::span<const LexiconList> lexicon_lists();
std::span<const LexiconText> lexicon_texts();
std::span<const LexiconSequences> lexicon_sequences();

}  // namespace quorin::game
