/*
 * Checks a JSON file in two steps and turns the first thing wrong into a phrase for an error line.
 * A loader parses the text with one function, then passes the root it filled to the other for the
 * members it needs; an empty string means nothing is wrong. The member check walks down from the
 * root one name at a time and judges the wanted type only where the path ends.
 */
#include "text/json_file_faults.h"

#include <charconv>
#include <vector>

namespace quorin {
namespace {

using nlohmann::json;

std::string in_quotes(std::string_view name) { return "\"" + std::string(name) + "\""; }

std::string decimal(std::size_t n) {
  char digits[24];
  const auto end = std::to_chars(digits, digits + sizeof digits, n).ptr;
  return std::string(digits, end);
}

// A name from a file, cut to a length an error line can carry, on a character boundary.
std::string shown(std::string_view name) {
  constexpr std::size_t kShown = 96;
  if (name.size() <= kShown) return std::string(name);
  // Steps back over UTF-8 continuation bytes (10xxxxxx): a three-byte character at offsets 95 to
  // 97 moves the cut from 96 to 95 and is dropped whole.
  std::size_t end = kShown;
  while (end > 0 && (static_cast<unsigned char>(name[end]) & 0xC0) == 0x80) --end;
  return std::string(name.substr(0, end)) + "...";
}

// A member's place as a script would write it: text_config.hidden_size, and
// weight_map["language_model.model.norm.weight"] for a name holding a dot.
std::string place(std::span<const std::string_view> path) {
  std::string out;
  for (std::size_t k = 0; k < path.size(); ++k) {
    const std::string_view name = path[k];
    if (name.find('.') != std::string_view::npos) {
      out += "[\"" + shown(name) + "\"]";
    } else {
      out += (k ? "." : "") + std::string(name);
    }
  }
  return "\"" + out + "\"";
}

}  // namespace

std::string json_text_fault(std::string_view text, json& root) {
  if (text.empty()) return "it is empty";
  try {
    // Assigned only once the whole parse has succeeded, so on a fault root keeps its old value.
    root = json::parse(text.begin(), text.end(), nullptr, true, false);
  } catch (const json::parse_error& error) {
    // At the end of input the parser counts one past the last byte: for "{" it reports 2 against a
    // size of 1. This handler must come before the one for its base class.
    if (error.byte > text.size()) return "it ends before its JSON does";
    return "it breaks off at byte " + decimal(error.byte);
  } catch (const json::exception&) {
    return "it holds a number beyond the double range";
  }
  return {};
}

std::string json_member_fault(const json& root, std::span<const std::string_view> path, JsonNeed need) {
  const json* at = &root;
  for (std::size_t k = 0; k < path.size(); ++k) {
    // path.first(k) is the part already walked, so the phrase names the parent that cannot be
    // entered.
    if (!at->is_object()) return k ? place(path.first(k)) + " is not an object" : "its root is not an object";
    const auto member = at->find(std::string(path[k]));
    if (member == at->end()) {
      return (k ? place(path.first(k)) + " has" : std::string("it has")) + " no " + in_quotes(shown(path[k]));
    }
    at = &*member;
  }
  const std::string which = path.empty() ? "its root" : place(path);
  switch (need) {
    case JsonNeed::object:
      return at->is_object() ? "" : which + " is not an object";
    case JsonNeed::number:
      return at->is_number() ? "" : which + " is not a number";
    case JsonNeed::boolean:
      return at->is_boolean() ? "" : which + " is not true or false";
    case JsonNeed::texts:
      if (!at->is_object()) return which + " is not an object";
      for (const auto& [name, value] : at->items()) {
        // The first bad entry ends the check; an empty object passes.
        if (!value.is_string()) return which + " entry " + in_quotes(shown(name)) + " is not a text";
      }
      return {};
    // The walk has already found the member, so even a null value counts as present.
    case JsonNeed::present:
      return {};
  }
  return {};
}

}  // namespace quorin
