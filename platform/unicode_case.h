// Locale-free Unicode lower-casing (root locale), standing in for the
// platform's string lower-casing.
#pragma once

#include <string>
#include <string_view>

namespace quorin::platform {

std::u16string lower_case(std::u16string_view text);

}  // namespace quorin::platform
