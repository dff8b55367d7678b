/*
 * Lower-cases UTF-16 text through ICU, writing into a buffer that starts at the input's length and
 * is resized to the result.
 */
#include "platform/unicode_case.h"

#include <unicode/ustring.h>

#include <new>
#include <stdexcept>

namespace quorin::platform {

std::u16string lower_case(std::u16string_view text) {
  if (text.empty()) return {};
  static_assert(sizeof(UChar) == sizeof(char16_t));
  const auto* source = reinterpret_cast<const UChar*>(text.data());
  const auto length = static_cast<int32_t>(text.size());
  // Lower-casing can grow text (U+0130 becomes two units); retry once with the size ICU asks for.
  std::u16string out(text.size(), u'\0');
  // For U+0130 alone, the first pass has room for one unit and reports that two are needed; the
  // second pass then fits.
  for (int attempt = 0; attempt < 2; ++attempt) {
    UErrorCode status = U_ZERO_ERROR;
    const int32_t needed = u_strToLower(reinterpret_cast<UChar*>(out.data()), static_cast<int32_t>(out.size()),
                                        source, length, "", &status);
    if (status == U_BUFFER_OVERFLOW_ERROR) {
      out.assign(static_cast<std::size_t>(needed), u'\0');
      continue;
    }
    // Running out of memory throws; other failures give the text back unchanged.
    if (U_FAILURE(status)) {
      if (status == U_MEMORY_ALLOCATION_ERROR) throw std::bad_alloc();
      return std::u16string(text);
    }
    out.resize(static_cast<std::size_t>(needed));
    return out;
  }
  return std::u16string(text);
}

}  // namespace quorin::platform
