// A UTF-16 text as a JSON string literal in UTF-16, for prompt sections: the short
// escapes for control characters and lone surrogates as \uXXXX, so the literal
// stays valid once turned into UTF-8. Never throws.
#pragma once

#include <string>
#include <string_view>

namespace quorin {

std::u16string json_quote_u16(std::u16string_view text);

}  // namespace quorin
