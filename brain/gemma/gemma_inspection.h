// Looking at one picture with the Gemma model: GemmaSession::inspect_image
// (defined in gemma_inspection.cpp) decodes the picture, encodes its cells
// with the vision encoder, prefills a one-off prompt with the image span and
// a fixed question, decodes greedily and takes a short summary and a longer
// description out of the JSON answer. The pieces below are its pure parts.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace quorin {

inline constexpr double kInspectionSeconds = 90.0;
inline constexpr std::int32_t kInspectionTokens = 384;
inline constexpr std::size_t kInspectionSummaryPoints = 120;
inline constexpr std::size_t kInspectionDescriptionPoints = 4000;

// The user turn: the image span with one placeholder per soft token, then the question.
std::string inspection_user_turn(std::int32_t soft_tokens);

struct InspectionTexts {
  std::string summary;
  std::string description;
};

// The two texts of a decoded answer, cleaned and cut. std::runtime_error
// "Image inspection did not produce a description" or "Image inspection
// returned an empty description"; a malformed object gives the JSON parser's
// own error.
InspectionTexts inspection_texts(const std::string& decoded);

}  // namespace quorin
