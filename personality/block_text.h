// Text tests on a proposed personality block: the sentence split, how many
// sentences changed, leaked technical fields and episode narration. Pure
// functions; the fixed rules are compiled once on first use.
#pragma once

#include "personality/experience_record.h"

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace quorin {

struct BlockChanges {
  std::size_t added = 0;
  std::size_t removed = 0;
  std::u16string added_text;  // the added sentences joined by one space
};

std::vector<std::u16string> split_sentences(std::u16string_view text);
BlockChanges count_block_changes(std::u16string_view old_block, std::u16string_view new_block);
bool contains_technical_fields(std::u16string_view text);
bool contains_episode_narration(std::u16string_view added_text, const std::vector<ExperienceRecord>& evidence);

}  // namespace quorin
