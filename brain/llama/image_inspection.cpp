#include "brain/llama/image_inspection.h"

#include "brain/gemma/rgb_image.h"
#include "brain/llama/library_log.h"
#include "brain/llama/llama_context.h"
#include "brain/llama/llama_session.h"
#include "platform/cpu_count.h"
#include "platform/file_fault.h"
#include "text/native_rules.h"

#include <gguf.h>
#include <llama.h>
#include <mtmd.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string_view>

namespace quorin::llama {
namespace {

constexpr const char* kMediaMarker = "<__media__>";
constexpr int kCleanRule = 13;
constexpr std::size_t kSummaryCodePoints = 120;
constexpr std::size_t kDescriptionCodePoints = 4000;
constexpr std::size_t kErrorCodePoints = 200;
constexpr std::int64_t kMaxPixels = 24000000;

bool continuation(unsigned char byte) { return (byte & 0xC0) == 0x80; }

std::string cut(std::string_view text, std::size_t points) { return std::string(cut_code_points(text, points)); }

std::string clean(const std::string& text) { return strip_native_rule(kCleanRule, text); }

// Runs of code points that the cleaning rule removes whole become one space; none at the ends.
std::string fold_separators(const std::string& text) {
  std::string out;
  bool separated = false;
  std::size_t i = 0;
  while (i < text.size()) {
    std::size_t end = i + 1;
    while (end < text.size() && continuation(static_cast<unsigned char>(text[end]))) ++end;
    const std::string point = text.substr(i, end - i);
    if (clean(point).empty()) {
      separated = true;
    } else {
      if (separated && !out.empty()) out += ' ';
      separated = false;
      out += point;
    }
    i = end;
  }
  return out;
}

// The instruction after the image span: one JSON object with the two members. The form
// comes last, laid out as a model writes JSON, with blank lines after it: a small base
// model (the starter's) then copies the form once and ends, where it otherwise answers
// with blank lines or objects of its own.
const std::string& instruction_text() {
  static const std::string text =
      "Study the picture above. The summary says in a short phrase of at most twelve words what the picture "
      "shows. The description tells in plain sentences what is visible: things, people or animals, their "
      "colours, any readable text, the setting. Answer with exactly one JSON object, in this form:\n"
      "  {\n    \"summary\": \"...\",\n    \"description\": \"...\"\n  }\n\n\n\n\n\n";
  return text;
}

struct ChunksFree {
  void operator()(mtmd_input_chunks* chunks) const { mtmd_input_chunks_free(chunks); }
};
struct BitmapFree {
  void operator()(mtmd_bitmap* bitmap) const { mtmd_bitmap_free(bitmap); }
};

// The "general.architecture" a GGUF file names; empty when it cannot be read.
std::string gguf_architecture(const std::string& path) {
  gguf_init_params params{};
  params.no_alloc = true;
  params.ctx = nullptr;
  gguf_context* file = gguf_init_from_file(path.c_str(), params);
  if (!file) return {};
  std::string architecture;
  const std::int64_t key = gguf_find_key(file, "general.architecture");
  if (key >= 0 && gguf_get_kv_type(file, key) == GGUF_TYPE_STRING) architecture = gguf_get_val_str(file, key);
  gguf_free(file);
  return architecture;
}

// Why a projector did not load, without the path the libraries repeat (so that the
// reason survives where the error is cut short): a model of another kind given as the
// projector, or what the libraries' first error line says after the path.
std::string projector_fault(const std::string& path, const LoadLog& log) {
  const std::string architecture = gguf_architecture(path);
  if (!architecture.empty() && architecture != "clip") {
    return "it is a \"" + architecture + "\" model, not a vision projector";
  }
  const std::string line = log.first_error();
  const std::size_t at = line.rfind(path);
  if (at == std::string::npos) return line;
  // The quotes and separators around the path go with it.
  std::string_view after = std::string_view(line).substr(at + path.size());
  after.remove_prefix(std::min(after.find_first_not_of("'\": "), after.size()));
  if (after.size() >= 2 && after.front() == '(' && after.back() == ')') after = after.substr(1, after.size() - 2);
  if (!after.empty()) return std::string(after);
  // The path ends the line: what comes before it is all there is.
  std::string_view before = std::string_view(line).substr(0, at);
  const std::size_t kept = before.find_last_not_of("'\" ");
  return std::string(before.substr(0, kept == std::string_view::npos ? 0 : kept + 1));
}

// A prompt longer than one decode (or the context) leaves the picture no room: say how
// many soft tokens the projector gave and how many the prompt holds.
void check_image_room(std::size_t prompt_tokens, std::int32_t soft_tokens, std::int32_t limit) {
  if (prompt_tokens <= static_cast<std::size_t>(limit)) return;
  const std::size_t text = prompt_tokens - static_cast<std::size_t>(soft_tokens);
  const std::size_t room = text < static_cast<std::size_t>(limit) ? static_cast<std::size_t>(limit) - text : 0;
  throw std::runtime_error("The vision projector gave " + std::to_string(soft_tokens) +
                           " image tokens, but the image prompt holds only " + std::to_string(room) +
                           " beside its " + std::to_string(text) + " tokens of text");
}

double ms_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

Vision::Vision(const LlamaContext& context, const std::string& projector) : width_(context.embedding_width()), stub_tokens_(0) {
  mtmd_log_set(library_log, nullptr);
  const std::string failure = "Gemma vision projector failed to load: " + projector;
  // A folder would be read as a file that is too short.
  if (std::string fault = platform::file_fault(projector); !fault.empty()) {
    throw std::runtime_error(failure + ": " + fault);
  }
  mtmd_context_params params = mtmd_context_params_default();
  params.use_gpu = context.device() != nullptr;
  params.device = context.device();
  params.print_timings = false;
  // Four, or the CPUs this process may use where they are fewer.
  params.n_threads = static_cast<int>(platform::threads_within(4, platform::usable_cpus()));
  params.image_marker = nullptr;
  params.media_marker = kMediaMarker;
  params.flash_attn_type = LLAMA_FLASH_ATTN_TYPE_AUTO;
  params.warmup = false;
  params.image_min_tokens = -1;
  params.image_max_tokens = kMaxImageTokens;
  params.cb_eval = nullptr;
  params.cb_eval_user_data = nullptr;
  const LoadLog load_log;
  context_ = mtmd_init_from_file(projector.c_str(), context.model(), params);
  if (!context_) {
    const std::string fault = projector_fault(projector, load_log);
    throw std::runtime_error(fault.empty() ? failure : failure + ": " + fault);
  }
  if (!mtmd_support_vision(context_)) {
    mtmd_free(context_);
    context_ = nullptr;
    throw std::runtime_error("Gemma projector has no vision encoder: " + projector);
  }
}

Vision::Vision() = default;

Vision::~Vision() {
  if (context_) mtmd_free(context_);
}

EncodedImage Vision::encode(const std::uint8_t* rgb, std::size_t bytes, std::int32_t width, std::int32_t height) {
  if (width < 1 || height < 1 || static_cast<std::int64_t>(width) * height > kMaxPixels ||
      bytes != 3ull * static_cast<std::uint64_t>(width) * static_cast<std::uint64_t>(height)) {
    throw std::invalid_argument("Invalid RGB image dimensions");
  }
  EncodedImage out;
  out.width = width_;
  if (!context_) {
    out.tokens = stub_tokens_;
    out.embeddings.assign(static_cast<std::size_t>(stub_tokens_) * width_, 0.0f);
    return out;
  }
  std::unique_ptr<mtmd_bitmap, BitmapFree> bitmap(
      mtmd_bitmap_init(static_cast<std::uint32_t>(width), static_cast<std::uint32_t>(height), rgb));
  if (!bitmap) throw std::runtime_error("Image preprocessing failed (-1)");
  std::unique_ptr<mtmd_input_chunks, ChunksFree> chunks(mtmd_input_chunks_init());
  mtmd_input_text text{kMediaMarker, std::strlen(kMediaMarker), false, true};
  const mtmd_bitmap* bitmaps[1] = {bitmap.get()};
  const std::int32_t status = mtmd_tokenize(context_, chunks.get(), &text, bitmaps, 1);
  if (status != 0) throw std::runtime_error("Image preprocessing failed (" + std::to_string(status) + ")");
  const mtmd_input_chunk* image = nullptr;
  for (std::size_t i = 0; i < mtmd_input_chunks_size(chunks.get()); ++i) {
    const mtmd_input_chunk* chunk = mtmd_input_chunks_get(chunks.get(), i);
    if (mtmd_input_chunk_get_type(chunk) == MTMD_INPUT_CHUNK_TYPE_IMAGE) {
      image = chunk;
      break;
    }
  }
  if (!image) throw std::runtime_error("Image preprocessing produced no image");
  const std::size_t tokens = mtmd_input_chunk_get_n_tokens(image);
  if (tokens < 1 || tokens > static_cast<std::size_t>(kMaxSoftTokens)) {
    throw std::runtime_error("Image soft-token count out of range (" + std::to_string(tokens) + ")");
  }
  if (mtmd_encode_chunk(context_, image) != 0) throw std::runtime_error("Image encoding failed");
  const float* embeddings = mtmd_get_output_embd(context_);
  if (!embeddings) throw std::runtime_error("Image encoding failed");
  out.tokens = static_cast<std::int32_t>(tokens);
  out.embeddings.assign(embeddings, embeddings + tokens * static_cast<std::size_t>(width_));
  return out;
}

std::string image_user_text(std::int32_t soft_tokens) {
  const ImageMarkers markers = image_markers(TurnForm::kTurn);
  std::string text(markers.open);
  for (std::int32_t i = 0; i < soft_tokens; ++i) text += "<|image|>";
  text += markers.close;
  text += instruction_text();
  return text;
}

// The placeholders go in by id: the older family's vocabulary has no "<|image|>" (its own
// soft token lies past the 262,144 ids), so that text would be read as plain pieces and
// the prompt would hold no image at all.
std::vector<std::uint32_t> image_prompt_ids(const GemmaTokenizer& tokenizer, TurnForm form, std::int32_t soft_tokens) {
  const ImageMarkers written = image_markers(TurnForm::kTurn);
  const ImageMarkers spoken_markers = image_markers(form);
  // The prompt with an empty image span, spoken and cut between the span's two markers.
  const std::string spoken = speak_turns(form, Session::format_turn("<bos>", image_user_text(0), false));
  const std::size_t span = spoken.find(written.open);
  std::string before = spoken.substr(0, span);
  before.append(spoken_markers.open);
  std::string after(spoken_markers.close);
  after.append(spoken, span + written.open.size() + written.close.size());
  std::vector<std::uint32_t> ids;
  for (const std::int32_t id : tokenizer.encode(before)) ids.push_back(static_cast<std::uint32_t>(id));
  ids.insert(ids.end(), static_cast<std::size_t>(std::max(soft_tokens, 0)), kImagePlaceholder);
  for (const std::int32_t id : tokenizer.encode(after)) ids.push_back(static_cast<std::uint32_t>(id));
  return ids;
}

InspectionTexts parse_inspection_reply(const std::string& reply) {
  const std::string text = clean(reply);
  const std::size_t open = text.find('{');
  const std::size_t close = text.rfind('}');
  if (open == std::string::npos || close == std::string::npos || open > close) {
    throw std::runtime_error("Image inspection did not produce a description");
  }
  const nlohmann::json value = nlohmann::json::parse(text.substr(open, close - open + 1));
  if (!value.is_object() || !value.contains("summary") || !value.contains("description") ||
      !value["summary"].is_string() || !value["description"].is_string()) {
    throw std::runtime_error("Image inspection did not produce a description");
  }
  InspectionTexts out;
  out.summary = cut(fold_separators(clean(value["summary"].get<std::string>())), kSummaryCodePoints);
  out.description = cut(clean(value["description"].get<std::string>()), kDescriptionCodePoints);
  if (out.summary.empty() || out.description.empty()) {
    throw std::runtime_error("Image inspection returned an empty description");
  }
  return out;
}

Session::Inspection Session::inspect_image(Vision& vision, const std::uint8_t* rgb, std::size_t rgb_size,
                                           std::int32_t width, std::int32_t height, const std::uint8_t* encoded,
                                           std::size_t encoded_size) {
  Inspection out;
  const std::uint64_t mark = upkeep_interrupts_.load();
  std::unique_lock<std::mutex> lock(mutex_, std::try_to_lock);
  if (!lock.owns_lock()) {
    out.busy = true;
    return out;
  }
  const auto started = std::chrono::steady_clock::now();
  const auto cancelled = [&] {
    return upkeep_interrupts_.load() != mark || ms_since(started) > kInspectionSeconds * 1000.0;
  };
  // The model is left empty whatever happens; the lock goes with `lock`.
  struct Reset {
    TextModel& model;
    ~Reset() { model.reset(); }
  } reset{model_};
  try {
    EncodedImage image;
    if (encoded || !rgb) {
      if (encoded_size < 1 || encoded_size > kMaxImageBytes) throw std::invalid_argument("Image must be at most 8 MB");
      RgbImage pixels = decode_image(encoded, encoded_size);
      if (!cancelled()) image = vision.encode(pixels.pixels.data(), pixels.pixels.size(), pixels.width, pixels.height);
    } else {
      image = vision.encode(rgb, rgb_size, width, height);
    }
    if (cancelled()) {
      out.cancelled = true;
      return out;
    }
    const std::vector<std::uint32_t> ids = image_prompt_ids(tokenizer_, cache_.form(), image.tokens);
    check_image_room(ids.size(), image.tokens, std::min(kStep, model_.capacity()));
    model_.prefill_image(ids.data(), static_cast<std::int32_t>(ids.size()), image.view());

    std::vector<std::uint32_t> reply;
    for (std::int32_t step = 0; step < kInspectionReplyTokens; ++step) {
      if (cancelled()) {
        out.cancelled = true;
        return out;
      }
      const float* row = model_.logits(-1);
      std::uint32_t best = 0;
      for (std::uint32_t id = 1; id < static_cast<std::uint32_t>(kVocabulary); ++id) {
        if (row[id] > row[best]) best = id;
      }
      if (best == 1 || best == 50 || best == 106) break;
      reply.push_back(best);
      if (step + 1 < kInspectionReplyTokens) model_.forward(&best, 1, 1);
    }
    if (cancelled()) {
      out.cancelled = true;
      return out;
    }
    InspectionTexts texts = parse_inspection_reply(tokenizer_.decode(std::span<const std::uint32_t>(reply), true));
    out.summary = std::move(texts.summary);
    out.description = std::move(texts.description);
  } catch (const std::exception& error) {
    out.summary.clear();
    out.description.clear();
    out.error = cut(error.what(), kErrorCodePoints);
  }
  return out;
}

}  // namespace quorin::llama
