/*
 * Reads and writes the two JSON files behind the memory store. At start the record file is parsed
 * into the options, then the state text is checked, and only then is the store built from both.
 * The parsers report unusable input by throwing from inside the callbacks handed to
 * platform::load_state_file, whose results become the writable flags. The two writers build
 * ordered objects, so members keep the order in which they are set here.
 */
#include "memory/memory_files.h"

#include "platform/state_file.h"

#include "text/json_values.h"
#include "text/state_shape.h"
#include "text/text_convert.h"

#include <stdexcept>
#include <string>
#include <system_error>

namespace quorin {

namespace {

// A record that is no object, or tags that are no list, would be dropped by the next save.
constexpr StateShape kMemoryFileShape[] = {
    {"records[]", StateHolds::object},
    {"records[].tags", StateHolds::list},
};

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

// A record file whose version is above the one this program writes.
bool newer_memory_file(std::string_view text) {
  // Runs after parse_memory_file has refused the text, because its exception does not tell a
  // higher version from a lower one or a missing list. Version 2 or 2.0 counts as newer. 1.5 does
  // not, as read_version takes it for 1.
  try {
    const nlohmann::json root = parse_state_json(text);
    const auto version = root.is_object() ? root.find("version") : root.end();
    if (!root.is_object() || version == root.end()) return false;
    if (version->is_number_unsigned()) return version->get<std::uint64_t>() > 1;
    if (version->is_number_integer()) return version->get<std::int64_t>() > 1;
    return version->is_number_float() && version->get<double>() >= 2;
  } catch (const nlohmann::json::exception&) {
    return false;
  }
}

}  // namespace

std::vector<MemoryRecord> parse_memory_file(std::string_view text) {
  const nlohmann::json root = parse_state_json(text);
  if (!root.is_object()) throw std::invalid_argument(std::string(kMemoryFileName) + " is not a JSON object");
  const auto version = root.find("version");
  // A missing version counts as 0 and is refused below.
  const std::int32_t number = version == root.end() ? 0 : read_version(*version);
  const auto list = root.find("records");
  if (number != 1 || list == root.end() || !list->is_array()) {
    throw std::invalid_argument("Unsupported memory file; refusing to replace it.");
  }
  // Must come before the loop: there a lookup in an element that is no object finds nothing, and
  // the element would be skipped without an error.
  check_state_shape(root, kMemoryFileShape);
  std::vector<MemoryRecord> records;
  records.reserve(list->size());
  for (const nlohmann::json& element : *list) {
    const auto key = element.find("key");
    const auto body = element.find("text");
    if (key == element.end() || body == element.end() || !key->is_string() || !body->is_string()) continue;
    records.push_back(parse_memory_record(element));
  }
  return records;
}

std::string CachedMemoryStore::to_memory_file() const {
  nlohmann::ordered_json root = nlohmann::ordered_json::object();
  // Must stay a value that read_version maps to 1, or the next start would refuse the file.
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
  // Saves keys alone; the texts live in the record file, so these keys mean nothing without it.
  for (const MemoryRecord& record : selected) keys.push_back(utf16_to_utf8(record.key));
  root["selected"] = std::move(keys);
  return root.dump();
}

LoadedMemory load_memory_store(MemoryStore::Options options, const std::filesystem::path& folder,
                               const std::function<void(std::string_view)>& log) {
  LoadedMemory loaded;
  // No data folder: nothing is read or saved.
  if (folder.empty()) {
    loaded.store = std::make_unique<CachedMemoryStore>(std::move(options), "");
    return loaded;
  }
  const bool records_writable =
      platform::load_state_file(folder / kMemoryFileName, log, [&](std::string_view text) {
        // Records passed in by the caller are dropped, and the list stays empty if parsing throws.
        // Empty text returns early because parse_memory_file would throw on it.
        options.records.clear();
        if (text.empty()) return;
        try {
          options.records = parse_memory_file(text);
        } catch (const std::invalid_argument& unsupported) {
          if (newer_memory_file(text)) throw platform::NewerStateFile(unsupported.what());
          throw;
        }
      });
  std::string state;
  const bool state_writable = platform::load_state_file(folder / kMemoryStateFileName, log, [&](std::string_view text) {
    // The parsed result is discarded: this call only checks the text. The copy comes after it, so
    // text that throws leaves the state empty and the constructor, which takes the raw text,
    // starts without it.
    state.clear();
    parse_memory_state(text);
    state = text;
  });
  // The state's keys name the records of the record file: kept records keep their state too.
  loaded.records_writable = records_writable;
  loaded.state_writable = records_writable && state_writable;
  loaded.store = std::make_unique<CachedMemoryStore>(std::move(options), state);
  return loaded;
}

}  // namespace quorin
