// The plainest praise of the companion in the human's words, which the
// feedback classifier and the conversation both test for.
#pragma once

#include <string_view>

namespace quorin {

// The human praises the companion as a good dog (‘You're a really good boy, Quorin!’).
// Throws only the error of a failing rule match.
bool is_praise(std::u16string_view text);

}  // namespace quorin
