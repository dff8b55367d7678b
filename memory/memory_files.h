// memories.json (the record list) and memory-state.json (pending utterances,
// topic and saved-memory keys): the reader of the record file, and the start-up
// load of both files from the data folder.
#pragma once

#include "memory/cached_memory_store.h"

#include <filesystem>
#include <functional>
#include <memory>
#include <string_view>
#include <vector>

namespace quorin {

inline constexpr const char* kMemoryFileName = "memories.json";
inline constexpr const char* kMemoryStateFileName = "memory-state.json";

// Throws the JSON library's parse error (also for nesting deeper than
// kStateNestingLimit and numbers beyond the double range), type error 306 for a root that is not an
// object, type error 302 for a mistyped number, and std::invalid_argument
// "Unsupported memory file; refusing to replace it." for another version or no
// record list. Elements without string "key" and "text" are dropped.
std::vector<MemoryRecord> parse_memory_file(std::string_view text);

// Builds the store from the folder's two files. A memories.json that cannot be
// read throws (its parse or format error, or std::system_error when the file is
// there but cannot be read), so it is never replaced; a memory-state.json that cannot be read
// only holds derived data: it is renamed with the suffix ".unreadable" (or
// ".unreadable-2" and on when that name is taken), reported through log, and
// the store starts with fresh derived state. An empty folder reads nothing.
std::unique_ptr<CachedMemoryStore> load_memory_store(MemoryStore::Options options, const std::filesystem::path& folder,
                                                     const std::function<void(std::string_view)>& log);

}  // namespace quorin
