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
// kStateNestingLimit and numbers beyond the double range), std::invalid_argument
// "memories.json is not a JSON object" for a root of another type, type error 302
// for a mistyped number, and std::invalid_argument
// "Unsupported memory file; refusing to replace it." for another version or no
// record list, and StateShapeError for a record that is not an object or tags that
// are not a list. Records without string "key" and "text" are dropped.
std::vector<MemoryRecord> parse_memory_file(std::string_view text);

struct LoadedMemory {
  std::unique_ptr<CachedMemoryStore> store;
  // False when the file was kept as it is (a newer version, or not a plain file): it may
  // not be written during this run. A kept record file keeps the state file too.
  bool records_writable = true;
  bool state_writable = true;
};

// Builds the store from the folder's two files. A file that cannot be used is never lost:
// a damaged one (not JSON, a mistyped member or list, no record list, a version below 1) is moved
// aside as "<name>.damaged" and the store starts without it; a record file of a newer
// version, and a path that holds no readable regular file, stay as they are and the store
// is not writable. Each case is one line through log. An empty folder reads nothing.
LoadedMemory load_memory_store(MemoryStore::Options options, const std::filesystem::path& folder,
                               const std::function<void(std::string_view)>& log);

}  // namespace quorin
