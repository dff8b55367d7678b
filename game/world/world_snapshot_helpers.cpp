#include "game/world/world_snapshot_helpers.h"

#include "game/world/stable_sort.h"

#include <clocale>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <locale.h>
#include <string>

namespace quorin::game {
namespace {

bool ascii_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

// strtod in the POSIX locale, whatever the process locale is.
double posix_strtod(const std::string& text, std::size_t& used) {
  static const locale_t posix = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
  char* end = nullptr;
  const double value = strtod_l(text.c_str(), &end, posix);
  used = static_cast<std::size_t>(end - text.c_str());
  return value;
}

double string_number(const std::string& text) {
  std::size_t begin = 0, end = text.size();
  while (begin < end && ascii_space(text[begin])) ++begin;
  while (end > begin && ascii_space(text[end - 1])) --end;
  if (begin == end) return 0.0;
  const std::string trimmed = text.substr(begin, end - begin);
  if (trimmed.find('\0') != std::string::npos) return std::numeric_limits<double>::quiet_NaN();
  std::size_t used = 0;
  const double value = posix_strtod(trimmed, used);
  return used == trimmed.size() ? value : std::numeric_limits<double>::quiet_NaN();
}

}  // namespace

double json_to_number(const nlohmann::ordered_json* value) {
  constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
  // One-element arrays are looked into with a loop: one message may nest deeply.
  while (value != nullptr && value->is_array()) {
    if (value->empty()) return 0.0;
    if (value->size() != 1) return kNaN;
    value = &(*value)[0];
  }
  if (value == nullptr) return kNaN;
  switch (value->type()) {
    case nlohmann::json::value_t::null: return 0.0;
    case nlohmann::json::value_t::boolean: return value->get<bool>() ? 1.0 : 0.0;
    case nlohmann::json::value_t::number_integer:
    case nlohmann::json::value_t::number_unsigned:
    case nlohmann::json::value_t::number_float: return value->get<double>();
    case nlohmann::json::value_t::string: return string_number(value->get_ref<const std::string&>());
    default: return kNaN;
  }
}

void sort_ranked_entities(std::vector<RankedEntity>::iterator first, std::vector<RankedEntity>::iterator last) {
  stable_merge_sort(first, last, [](const RankedEntity& a, const RankedEntity& b) {
    if (a.rank != b.rank) return a.rank < b.rank;
    return a.distance < b.distance;
  });
}

}  // namespace quorin::game
