#include "memory/memory_files.h"

#include "text/json_values.h"
#include "text/text_convert.h"

#include <cerrno>
#include <cstdio>
#include <stdexcept>
#include <string>
#include <system_error>

namespace quorin {

namespace {

template <typename Json>
std::int32_t read_version(const Json& value) {
  if (value.is_boolean()) return value.template get<bool>() ? 1 : 0;
  if (value.is_number_float()) {
    const double d = value.template get<double>();
    return d >= 1 && d < 2 ? 1 : (d >= 2 ? 2 : 0);  // only the truncated value 1 matters
  }
  // A version beyond 32 bits must not wrap round to 1.
  if (value.is_number_unsigned()) return value.template get<std::uint64_t>() == 1 ? 1 : 2;
  if (value.is_number_integer()) return value.template get<std::int64_t>() == 1 ? 1 : 2;
  return value.template get<std::int32_t>();  // throws type error 302 for any other type
}

// The whole file, or empty text when there is none. A file that is there but cannot
// be read throws std::system_error: read as empty, it would be replaced at the next save.
std::string read_file(const std::filesystem::path& path) {
  std::string text;
  std::FILE* file = std::fopen(path.c_str(), "rb");
  if (!file) {
    if (errno == ENOENT) return text;
    throw std::system_error(errno, std::generic_category(), "could not read " + path.string());
  }
  char buffer[65536];
  for (;;) {
    const std::size_t got = std::fread(buffer, 1, sizeof buffer, file);
    text.append(buffer, got);
    if (got < sizeof buffer) break;
  }
  const int failed = std::ferror(file) ? (errno ? errno : EIO) : 0;
  std::fclose(file);
  if (failed) throw std::system_error(failed, std::generic_category(), "could not read " + path.string());
  return text;
}

std::filesystem::path aside_path(const std::filesystem::path& path) {
  std::error_code error;
  std::filesystem::path target = path;
  target += ".unreadable";
  for (int n = 2; std::filesystem::exists(target, error) && n < 1000; ++n) {
    target = path;
    target += ".unreadable-" + std::to_string(n);
  }
  return target;
}

}  // namespace

std::vector<MemoryRecord> parse_memory_file(std::string_view text) {
  const nlohmann::json root = parse_state_json(text);
  if (!root.is_object()) {
    throw nlohmann::json::type_error::create(306, std::string("cannot use value() with ") + root.type_name(), &root);
  }
  const auto version = root.find("version");
  const std::int32_t number = version == root.end() ? 0 : read_version(*version);
  const auto list = root.find("records");
  if (number != 1 || list == root.end() || !list->is_array()) {
    throw std::invalid_argument("Unsupported memory file; refusing to replace it.");
  }
  std::vector<MemoryRecord> records;
  records.reserve(list->size());
  for (const nlohmann::json& element : *list) {
    if (!element.is_object()) continue;
    const auto key = element.find("key");
    const auto body = element.find("text");
    if (key == element.end() || body == element.end() || !key->is_string() || !body->is_string()) continue;
    records.push_back(parse_memory_record(element));
  }
  return records;
}

std::string CachedMemoryStore::to_memory_file() const {
  nlohmann::ordered_json root = nlohmann::ordered_json::object();
  root["version"] = 1;
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const MemoryRecord& record : records) list.push_back(memory_record_object(record));
  root["records"] = std::move(list);
  return root.dump();
}

std::string CachedMemoryStore::to_state_file() const {
  nlohmann::ordered_json root = nlohmann::ordered_json::object();
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const PendingTopic& p : pending) {
    nlohmann::ordered_json item = nlohmann::ordered_json::object();
    item["id"] = utf16_to_utf8(p.id);
    item["text"] = utf16_to_utf8(p.text);
    list.push_back(std::move(item));
  }
  root["pending"] = std::move(list);
  root["topic"] = utf16_to_utf8(topic);
  nlohmann::ordered_json keys = nlohmann::ordered_json::array();
  for (const MemoryRecord& record : selected) keys.push_back(utf16_to_utf8(record.key));
  root["selected"] = std::move(keys);
  return root.dump();
}

std::unique_ptr<CachedMemoryStore> load_memory_store(MemoryStore::Options options, const std::filesystem::path& folder,
                                                     const std::function<void(std::string_view)>& log) {
  if (folder.empty()) return std::make_unique<CachedMemoryStore>(std::move(options), "");  // no data folder: nothing saved
  const std::string memories = read_file(folder / kMemoryFileName);
  if (!memories.empty()) options.records = parse_memory_file(memories);
  const std::filesystem::path state_path = folder / kMemoryStateFileName;
  std::string state;
  std::string damage;
  bool unusable = false;
  try {
    state = read_file(state_path);
    parse_memory_state(state);
  } catch (const nlohmann::json::exception& damaged) {
    damage = damaged.what();
    unusable = true;
  } catch (const std::system_error& unreadable) {
    damage = unreadable.what();
    unusable = true;
  }
  if (unusable) {
    // Derived data only: losing it costs a fresh selection, never a memory.
    const std::filesystem::path target = aside_path(state_path);
    std::error_code error;
    std::filesystem::rename(state_path, target, error);
    std::string line = "Native save: could not read " + state_path.string() + " (" + damage + "); ";
    line += error ? "could not move it aside (" + error.message() + ")" : "moved it to " + target.string();
    line += "; starting with fresh memory state\n";
    if (log) log(line);
    state.clear();
  }
  return std::make_unique<CachedMemoryStore>(std::move(options), state);
}

}  // namespace quorin
