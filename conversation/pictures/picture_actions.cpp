// The page's picture actions: the easel's one verb per picture, checked against
// the picture the page saw displayed.
#include <stdexcept>

#include "conversation/pictures/picture_store.h"

namespace quorin {

std::vector<std::string> picture_verbs(bool displayed) { return {displayed ? "putaway" : "display"}; }

// Every check comes before the first write to a row, and the two flag changes below leave at most
// one picture displayed.
void PictureStore::run_action(std::string_view id, std::string_view verb, const std::optional<std::string>& expected) {
  static constexpr const char* kUnavailable = "That picture action is no longer available.";
  PictureRow* row = find_row(id);
  if (row == nullptr) throw std::runtime_error(kUnavailable);
  const PictureRow* current = nullptr;
  for (const PictureRow& candidate : rows) {
    if (candidate.displayed) {
      current = &candidate;
      break;
    }
  }
  if (picture_verbs(row->displayed).front() != verb) throw std::runtime_error(kUnavailable);
  // Both must be empty or both must name one picture: with i5 displayed, an absent `expected` and
  // an `expected` of "i3" are both refused.
  if (expected.has_value() != (current != nullptr) || (current && *expected != current->id)) {
    throw std::runtime_error("The displayed picture changed during the action.");
  }
  if (verb == "putaway") {
    row->displayed = false;
  } else {
    for (PictureRow& other : rows) other.displayed = false;
    row->displayed = true;
  }
  // Logged before the sort, because sort_rows may move another picture into the slot `row` points
  // at.
  actions.push_back(PictureAction{row->seq, std::string(verb)});
  if (actions.size() > kPictureActionLimit) actions.erase(actions.begin());
  sort_rows();
}

}  // namespace quorin
