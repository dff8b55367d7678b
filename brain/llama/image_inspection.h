// Looking at a picture on the GGUF back end: `Vision` turns RGB pixels into
// soft-token embeddings through the model folder's vision projector (mtmd),
// and `Session::inspect_image` (defined beside it) decodes the picture, puts
// its placeholder tokens in a one-off prompt, lets the session's text model
// answer greedily and takes the summary and description out of the JSON
// reply. The weightless test model gets a stub vision of 16 zero tokens.
#pragma once

#include "brain/llama/text_model.h"
#include "brain/llama/turn_form.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

struct mtmd_context;

namespace quorin {
class GemmaTokenizer;
}

namespace quorin::llama {

class LlamaContext;

struct EncodedImage {
  std::vector<float> embeddings;  // tokens x width, row after row
  std::int32_t tokens = 0;
  std::int32_t width = 0;
  ImageEmbeddings view() const { return {embeddings.data(), tokens, width}; }
};

class Vision {
 public:
  static constexpr std::int32_t kStubWidth = 3840;
  static constexpr std::int32_t kStubTokens = 16;
  static constexpr std::int32_t kMaxImageTokens = 280;  // asked of the projector
  static constexpr std::int32_t kMaxSoftTokens = 512;   // accepted from it

  // Opens the projector for the context's model. std::runtime_error "Gemma
  // vision projector failed to load: <path>" followed by ": " and why (a folder,
  // a model that is not a projector, the libraries' reason without the path they
  // repeat) when that is known, or "Gemma projector has no vision encoder: <path>".
  Vision(const LlamaContext& context, const std::string& projector);
  // The stub of the weightless test model: no projector.
  Vision();
  Vision(const Vision&) = delete;
  Vision& operator=(const Vision&) = delete;
  ~Vision();

  // std::invalid_argument "Invalid RGB image dimensions"; std::runtime_error
  // with mtmd's preprocessing and encoding failures.
  EncodedImage encode(const std::uint8_t* rgb, std::size_t bytes, std::int32_t width, std::int32_t height);

  std::int32_t width() const { return width_; }
  bool stub() const { return context_ == nullptr; }

 private:
  mtmd_context* context_ = nullptr;
  std::int32_t width_ = kStubWidth;
  std::int32_t stub_tokens_ = kStubTokens;
};

inline constexpr double kInspectionSeconds = 90.0;
inline constexpr std::int32_t kInspectionReplyTokens = 384;

// The user text of the image prompt: the image span with one placeholder per
// soft token, then the instruction.
std::string image_user_text(std::int32_t soft_tokens);

// The ids of the image prompt (that user text as the one user turn after "<bos>")
// as the model reads it: its turns and image markers in the model's form, and
// `soft_tokens` placeholder ids (kImagePlaceholder) between the markers.
std::vector<std::uint32_t> image_prompt_ids(const GemmaTokenizer& tokenizer, TurnForm form, std::int32_t soft_tokens);

// Summary and description from a decoded reply. std::runtime_error "Image
// inspection did not produce a description" / "Image inspection returned an
// empty description"; the JSON library's parse error for a malformed object.
struct InspectionTexts {
  std::string summary;
  std::string description;
};
InspectionTexts parse_inspection_reply(const std::string& reply);

}  // namespace quorin::llama
