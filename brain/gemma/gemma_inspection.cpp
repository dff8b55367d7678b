/*
 * Turns one picture into a summary and a description with a single run of the model. The picture
 * becomes patches, the vision encoder turns those into soft tokens, and the prompt holds one
 * placeholder per soft token for prefill_image to fill. Greedy decoding then gathers token ids
 * until an end token, the token limit or expiry, and inspection_texts takes the two texts out of
 * the decoded reply. The run uses the session's own model_ under mutex_ and resets it on the way
 * out, so a later turn can't build on the picture's context.
 */
#include "brain/gemma/gemma_inspection.h"

#include "brain/gemma/gemma_session.h"
#include "brain/gemma/gemma_vision.h"
#include "brain/gemma/image_patches.h"
#include "brain/gemma/rgb_image.h"
#include "text/native_rules.h"

#include <mlx/memory.h>
#include <mlx/ops.h>
#include <mlx/transforms.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <stdexcept>
#include <string_view>

namespace quorin {

namespace mx = mlx::core;

namespace {

constexpr int kCleanRule = 13;
constexpr const char* kNoDescription = "Image inspection did not produce a description";
constexpr const char* kEmptyDescription = "Image inspection returned an empty description";

// The question after the picture; the reply handling expects one JSON object
// with the string members "summary" and "description".
constexpr std::string_view kInstruction =
    "Look at this picture carefully. Reply with exactly one JSON object and nothing else: "
    "{\"summary\": \"...\", \"description\": \"...\"}. The summary names what the picture shows in a few "
    "words. The description tells in plain sentences what is visible: things, people or animals, colours, "
    "any readable text, and the place. Do not guess what is not visible.";

bool continuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

// Takes text[i] as the start of a code point without checking it. The result is greater than i, so
// the loops built on it end even on malformed UTF-8.
std::size_t code_point_end(const std::string& text, std::size_t i) {
  std::size_t end = i + 1;
  while (end < text.size() && continuation(text[end])) ++end;
  return end;
}

// Cuts between code points, not inside one: "añb" cut to 2 points gives "añ", which is 3 bytes. A
// text of no more than the given number of points comes back whole.
std::string first_code_points(const std::string& text, std::size_t points) {
  std::size_t seen = 0;
  for (std::size_t i = 0; i < text.size(); i = code_point_end(text, i)) {
    if (seen == points) return text.substr(0, i);
    ++seen;
  }
  return text;
}

std::string clean(std::string_view text) { return strip_native_rule(kCleanRule, text); }

// Code points the rule strips on their own leave a gap; a kept code point after
// a gap gets one space before it, except at the start.
std::string close_gaps(const std::string& text) {
  std::string out;
  bool gap = false;
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t end = code_point_end(text, i);
    const std::string_view point(text.data() + i, end - i);
    if (clean(point).empty()) {
      gap = true;
    } else {
      // If X stands for a point the rule strips, "aXXb" becomes "a b" and "Xa" becomes "a". A gap
      // at the end adds nothing, since the space waits for the next kept point.
      if (gap && !out.empty()) out += ' ';
      gap = false;
      out.append(point);
    }
    i = end;
  }
  return out;
}

bool is_end_token(std::int32_t id) { return id == 1 || id == 50 || id == 106; }

}  // namespace

std::string inspection_user_turn(std::int32_t soft_tokens) {
  std::string out = "<|image>";
  // 9 is the length of one "<|image|>" placeholder and 8 that of the closing "<image|>".
  out.reserve(out.size() + static_cast<std::size_t>(soft_tokens) * 9 + 8 + kInstruction.size());
  for (std::int32_t i = 0; i < soft_tokens; ++i) out += "<|image|>";
  out += "<image|>";
  out.append(kInstruction);
  return out;
}

InspectionTexts inspection_texts(const std::string& decoded) {
  const std::string t = clean(decoded);
  // The outermost braces are taken, so words around the object do no harm: "Sure: {...} Done"
  // parses as "{...}".
  const std::size_t open = t.find('{');
  const std::size_t close = t.rfind('}');
  if (t.empty() || open == std::string::npos || close == std::string::npos || close < open) {
    throw std::runtime_error(kNoDescription);
  }
  const nlohmann::json value = nlohmann::json::parse(t.substr(open, close - open + 1));
  if (!value.is_object()) throw std::runtime_error(kNoDescription);
  const auto summary = value.find("summary");
  const auto description = value.find("description");
  if (summary == value.end() || description == value.end() || !summary->is_string() || !description->is_string()) {
    throw std::runtime_error(kNoDescription);
  }
  InspectionTexts out;
  // Cleaning comes before the cut, so stripped points don't use up the limit. Only the summary has
  // its gaps closed.
  out.summary = first_code_points(close_gaps(clean(summary->get_ref<const std::string&>())), kInspectionSummaryPoints);
  out.description = first_code_points(clean(description->get_ref<const std::string&>()), kInspectionDescriptionPoints);
  // A member made up wholly of stripped points passes the string checks above and is caught here.
  if (out.summary.empty() || out.description.empty()) throw std::runtime_error(kEmptyDescription);
  return out;
}

// Ends in one of four ways: busy, cancelled, an error text, or the two texts. Exceptions derived
// from std::exception become the error text; others are passed on after the clean-up.
GemmaSession::Inspection GemmaSession::inspect_image(const GemmaVision& vision, const std::uint8_t* pixels,
                                                     std::size_t size, int width, int height,
                                                     std::optional<std::span<const std::uint8_t>> encoded) {
  Inspection result;
  // Read before anything else, so a change of image_epoch from here on makes expired() true.
  const std::uint64_t epoch = image_epoch.load();
  // A session already at work gives busy at once. That return comes before model_ is touched, so
  // the running work keeps its caches.
  std::unique_lock<std::mutex> lock(mutex_, std::try_to_lock);
  if (!lock.owns_lock()) {
    result.busy = true;
    return result;
  }
  const auto start = std::chrono::steady_clock::now();
  auto expired = [&] {
    return image_epoch.load() != epoch ||
           std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() > kInspectionSeconds;
  };
  // Nothing of the picture stays in the caches, whatever the outcome.
  auto clean_up = [&] {
    model_.reset();
    mx::clear_cache();
  };
  auto cancelled = [&] {
    clean_up();
    Inspection out;
    out.cancelled = true;
    return out;
  };
  try {
    ImagePatches patches;
    if (encoded) {
      const RgbImage image = decode_image(encoded->data(), encoded->size());
      if (expired()) return cancelled();
      patches = patchify_image(image.pixels.data(), image.pixels.size(), image.width, image.height);
    } else {
      patches = patchify_image(pixels, size, width, height);
    }
    // Expiry is tested between stages, not within them, so a run can outlast the time limit by the
    // stage under way.
    if (expired()) return cancelled();
    const mx::array cells(patches.pixels.data(), mx::Shape{1, kPatchBudget, static_cast<int>(kPatchFloats)},
                          mx::float32);
    const mx::array positions(patches.positions.data(), mx::Shape{1, kPatchBudget, 2}, mx::int32);
    const mx::array soft = vision.encode(cells, positions);

    // The placeholder count must equal the rows of soft, or prefill_image refuses the prompt.
    const std::string prompt = format_turn("<bos>", inspection_user_turn(patches.count), false);
    const std::vector<std::int32_t> ids = tokenizer_.encode(prompt);
    mx::array hidden = model_.prefill_image(ids.data(), ids.size(), soft);
    std::vector<std::int32_t> kept;
    for (std::int32_t n = 0; n < kInspectionTokens; ++n) {
      if (expired()) return cancelled();
      const mx::array best = mx::argmax(mx::reshape(model_.full_logits(hidden), {-1}), 0);
      mx::eval({best});
      const std::int32_t token = static_cast<std::int32_t>(best.item<std::uint32_t>());
      if (is_end_token(token)) break;
      kept.push_back(token);
      // After the last allowed token no further logits are read, so the step is skipped.
      if (n + 1 < kInspectionTokens) hidden = model_.step(&token, 1, true);
    }
    if (expired()) return cancelled();
    InspectionTexts texts = inspection_texts(tokenizer_.decode(std::span<const std::int32_t>(kept), true));
    clean_up();
    result.summary = std::move(texts.summary);
    result.description = std::move(texts.description);
    return result;
  } catch (const std::exception& e) {
    clean_up();
    Inspection failed;
    failed.error = utf8_prefix(e.what());
    return failed;
  } catch (...) {
    clean_up();
    throw;
  }
}

}  // namespace quorin
