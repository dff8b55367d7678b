/*
 * Loads the 4-bit token table from a model folder, then turns token ids into scaled bfloat16
 * embeddings and hidden states into soft-capped logits. Loading checks the allowed ids, then the
 * configuration, then the shard layout, and only then fills the shared tables, which the embedding
 * paths and the heads read afterwards. Embedding checks the ids and picks one of three routes: a
 * CPU loop that writes through a staging buffer, a packed gather, or plain MLX operations. The
 * heads multiply by the same table the embeddings come from, either over the whole vocabulary or
 * over the allowed rows gathered at load time.
 */
#include "brain/gemma/gemma_vocabulary.h"

#include "brain/api/mlx_support.h"
#include "platform/file_fault.h"
#include "platform/weight_file.h"

#include <mlx/compile.h>
#include <mlx/ops.h>
#include <mlx/transforms.h>

#include <bit>
#include <cmath>
#include <cstring>
#include <fstream>
#include <stdexcept>
#include <unordered_set>

namespace quorin {

namespace mx = mlx::core;

namespace {

constexpr std::uintmax_t kMetadataLimit = 8388608;
// The staging buffer is sized from this limit, so the two grow together; the error texts in embed
// spell out eight.
constexpr std::size_t kCpuEmbedLimit = 8;
constexpr int kGroup = 64;
// Changing this alone is not enough: the eight codes per 32-bit word also show up as h / 8, the
// 4-bit shift and the mask 15.
constexpr int kBits = 4;
constexpr std::uint16_t kBf16Nan = 0x7FC0;
const char* const kPrefix = "language_model.model.embed_tokens.";

// Rounds to nearest, ties to even, by adding just under half a unit plus the lowest kept bit
// before the cut. 0x3F808000 is a tie on an even value and stays 0x3F80; 0x3F818000 is a tie on an
// odd one and becomes 0x3F82. A NaN must be caught beforehand, since the addition can carry it
// into another value: 0x7F800001 would come out as 0x7F80, infinity.
std::uint16_t to_bf16(float v) {
  const std::uint32_t u = std::bit_cast<std::uint32_t>(v);
  return static_cast<std::uint16_t>((u + 0x7FFFu + ((u >> 16) & 1u)) >> 16);
}

float from_bf16(std::uint16_t b) { return std::bit_cast<float>(static_cast<std::uint32_t>(b) << 16); }

// Computes 30 * tanh(z / 30), so small logits pass almost unchanged and large ones approach 30: z
// = 30 gives about 22.8. The cap takes z's dtype so that the result is not promoted to a wider
// one. The vector signature is the one mx::compile expects.
std::vector<mx::array> soft_cap_body(const std::vector<mx::array>& in) {
  const mx::array& z = in[0];
  mx::array cap(30.0f, z.dtype());
  return {mx::multiply(mx::tanh(mx::divide(z, cap)), cap)};
}

// The same operations as MLX's fused kernel gives them, spread over the product pool.
mx::array soft_cap(const mx::array& z) { return brain::soft_cap(z, 30.0f); }

mx::array soft_cap_plain(const mx::array& z) { return soft_cap_body({z})[0]; }

// The inputs are, in order, the hidden states, weight, scales and biases; row_head must pass them
// that way.
std::vector<mx::array> fused_row_head_body(const std::vector<mx::array>& in) {
  return {soft_cap_plain(gemma_quantized_product(in[0], in[1], in[2], in[3]))};
}

// A name with a directory part fails because filename() drops that part: "a/b" gives "b". The type
// test comes first so that a non-string yields false instead of a JSON exception.
bool bare_file_name(const nlohmann::json& name) {
  if (!name.is_string()) return false;
  const std::string s = name.get<std::string>();
  return !s.empty() && std::filesystem::path(s).filename().string() == s;
}

// The rows are cast to bfloat16 before scaling, and the scale is bfloat16 as well, so the product
// stays in that type.
mx::array packed_gather(const mx::array& ids, const mx::array& w, const mx::array& scales,
                        const mx::array& biases, const GemmaDims& dims) {
  mx::array rows = mx::astype(brain::quantized_rows(ids, w, scales, biases, dims.hidden), mx::bfloat16);
  return mx::multiply(rows, mx::array(dims.embed_scale, mx::bfloat16));
}

}  // namespace

// A missing file throws a filesystem error from file_size, before the JSON parser is reached.
nlohmann::json read_metadata_json(const std::filesystem::path& path) {
  if (std::filesystem::file_size(path) > kMetadataLimit) throw std::invalid_argument("Gemma metadata exceeds limit");
  std::ifstream in(path, std::ios::binary);
  return nlohmann::json::parse(in, nullptr, true, false);
}

nlohmann::json read_vision_json(const std::filesystem::path& path) {
  // A FIFO has no size to check and would hold the open until a writer came.
  if (std::string fault = platform::file_fault(path); !fault.empty()) {
    throw std::invalid_argument("Gemma metadata cannot be read: " + path.string() + ": " + fault);
  }
  // The error_code overload keeps a missing file from throwing here. On failure the size is the
  // largest possible value, so without the test of the code a missing file would be reported as
  // exceeding the limit.
  std::error_code missing;
  const std::uintmax_t size = std::filesystem::file_size(path, missing);
  if (!missing && size > kMetadataLimit) throw std::invalid_argument("Gemma metadata exceeds limit");
  std::ifstream in(path, std::ios::binary);
  return nlohmann::json::parse(in, nullptr, true, false);
}

// The entry leaves the map before the shape and dtype are checked, so a rejected tensor is gone
// from the shard too.
mx::array take_vocabulary_tensor(std::unordered_map<std::string, mx::array>& shard, const std::string& prefix,
                                 const std::string& name, const mx::Shape& shape, mx::Dtype dtype) {
  auto it = shard.find(prefix + name);
  if (it == shard.end()) throw std::invalid_argument("Missing vocabulary tensor");
  mx::array a = std::move(it->second);
  shard.erase(it);
  if (a.shape() != shape || a.dtype() != dtype) throw std::invalid_argument("Invalid vocabulary tensor");
  return a;
}

mx::array gemma_quantized_product(const mx::array& x, const mx::array& w, const mx::array& scales,
                                  const mx::array& biases) {
  return brain::quantized_product(x, w, scales, biases);
}

mx::array quorin_gemma_embedding(const mx::array& ids, const mx::array& w, const mx::array& scales,
                                 const mx::array& biases, const GemmaDims& dims) {
  return packed_gather(ids, w, scales, biases, dims);
}

mx::array quorin_e4b_embedding(const mx::array& ids, const mx::array& w, const mx::array& scales,
                               const mx::array& biases, const GemmaDims& dims) {
  return packed_gather(ids, w, scales, biases, dims);
}

// The null dims let load choose the record from the folder's hidden size.
GemmaVocabulary::GemmaVocabulary(const std::filesystem::path& model_dir, const std::int32_t* ids, std::size_t count) {
  load(model_dir, ids, count, nullptr);
}

GemmaVocabulary::GemmaVocabulary(const std::filesystem::path& model_dir, const std::int32_t* ids, std::size_t count,
                                 const GemmaDims& dims) {
  load(model_dir, ids, count, &dims);
}

void GemmaVocabulary::load(const std::filesystem::path& model_dir, const std::int32_t* ids, std::size_t count,
                           const GemmaDims* dims) {
  if (count < 1 || count > static_cast<std::size_t>(kGemmaVocabularySize)) {
    throw std::invalid_argument("Invalid allowed vocabulary size");
  }
  {
    // Duplicates are refused because each allowed id names one output column in reply_head; a
    // repeated id would write the same column twice.
    std::unordered_set<std::int32_t> seen;
    seen.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
      if (ids[i] < 0 || ids[i] >= kGemmaVocabularySize || !seen.insert(ids[i]).second) {
        throw std::invalid_argument("Invalid/duplicate allowed token");
      }
    }
  }
  const nlohmann::json config = read_metadata_json(model_dir / "config.json");
  const nlohmann::json& text = config.at("text_config");
  const nlohmann::json& quant = config.at("quantization");
  const int width = text.at("hidden_size").get<int>();
  const char* const unsupported = "Unsupported Gemma vocabulary configuration";
  // With a given record the folder must match its width exactly; otherwise only the two widths
  // below are accepted.
  if (dims) {
    if (width != dims->hidden) throw std::invalid_argument(unsupported);
    dims_ = *dims;
  } else if (width == 3840) {
    dims_ = GemmaDims::full();
  } else if (width == 2560) {
    dims_ = GemmaDims::e4b();
  } else {
    throw std::invalid_argument(unsupported);
  }
  if (text.at("vocab_size") != kGemmaVocabularySize || text.at("final_logit_softcapping") != 30.0 ||
      !text.at("tie_word_embeddings").get<bool>() || quant.at("group_size") != kGroup || quant.at("bits") != kBits ||
      quant.at("mode") != "affine") {
    throw std::invalid_argument(unsupported);
  }
  const nlohmann::json index = read_metadata_json(model_dir / "model.safetensors.index.json");
  const nlohmann::json& map = index.at("weight_map");
  const nlohmann::json& shard_name = map.at(std::string(kPrefix) + "weight");
  // All three tensors must name the same file, because only that one shard is opened.
  if (!bare_file_name(shard_name) || map.at(std::string(kPrefix) + "scales") != shard_name ||
      map.at(std::string(kPrefix) + "biases") != shard_name) {
    throw std::invalid_argument("Unsupported Gemma vocabulary shard layout");
  }
  auto shard = platform::load_weight_file((model_dir / shard_name.get<std::string>()).string());
  const int h = width;
  // One 32-bit word holds eight codes, and 64 columns share a scale and a bias: width 3840 means
  // 480 words and 60 groups per row, width 2560 means 320 and 40.
  mx::array weight = take_vocabulary_tensor(shard, kPrefix, "weight", {kGemmaVocabularySize, h / 8}, mx::uint32);
  mx::array scales = take_vocabulary_tensor(shard, kPrefix, "scales", {kGemmaVocabularySize, h / kGroup}, mx::bfloat16);
  mx::array biases = take_vocabulary_tensor(shard, kPrefix, "biases", {kGemmaVocabularySize, h / kGroup}, mx::bfloat16);
  shard.clear();

  const int n = static_cast<int>(count);
  mx::array allowed(ids, {n}, mx::int32);
  mx::array padded = allowed;
  // Rounds the row count up to a multiple of eight with token 0: 13 ids gain three zeros and
  // become 16. The remainder test keeps a count of 16 from growing to 24. The heads must cut the
  // extra rows or columns off again, using the unpadded list for the true count.
  if (dims_.e4b_width && n % 8 != 0) {
    padded = mx::concatenate({allowed, mx::zeros({8 - n % 8}, mx::int32)});
  }
  mx::array allowed_weight = mx::take(weight, padded, 0);
  mx::array allowed_scales = mx::take(scales, padded, 0);
  mx::array allowed_biases = mx::take(biases, padded, 0);
  // Evaluating here gives the tables real memory, which embed_cpu reads through raw pointers.
  mx::eval({weight, scales, biases, allowed_weight, allowed_scales, allowed_biases, allowed, padded});
  hidden_ = h;
  // The values follow the member order of Tables, in which the unpadded list precedes the padded
  // one.
  tables_ = std::make_unique<Tables>(Tables{weight, scales, biases, allowed, padded, allowed_weight, allowed_scales,
                                            allowed_biases,
                                            std::vector<std::uint16_t>(kCpuEmbedLimit * std::max(h, 3840))});
}

// Relies on embed for its preconditions: ids inside the table and at most eight of them, or the
// reads and the staging writes would run out of bounds. Calls on one object share the staging
// buffer and so must not overlap.
mx::array GemmaVocabulary::embed_cpu(const std::int32_t* ids, std::size_t count) {
  const Tables& t = *tables_;
  const std::uint32_t* words = t.weight.data<std::uint32_t>();
  const auto* scales = reinterpret_cast<const std::uint16_t*>(t.scales.data<mx::bfloat16_t>());
  const auto* biases = reinterpret_cast<const std::uint16_t*>(t.biases.data<mx::bfloat16_t>());
  const std::size_t h = static_cast<std::size_t>(hidden_);
  const std::size_t row_words = h / 8;
  const std::size_t row_groups = h / kGroup;
  const float scale_e = dims_.embed_scale;
  std::uint16_t* out = tables_->staging.data();
  for (std::size_t j = 0; j < count; ++j) {
    const std::size_t row = static_cast<std::size_t>(ids[j]);
    for (std::size_t c = 0; c < h; ++c) {
      // Codes are packed from the low bits up: column 10 lies in word 1 of its row, at bits 8 to
      // 11, and takes scale and bias from group 0; column 130 takes them from group 2.
      const std::uint32_t word = words[row * row_words + c / 8];
      const float code = static_cast<float>((word >> (4 * (c % 8))) & 15u);
      const float s = from_bf16(scales[row * row_groups + c / kGroup]);
      const float b = from_bf16(biases[row * row_groups + c / kGroup]);
      // The value is rounded to bfloat16 once after dequantizing and again after scaling, the same
      // order as in packed_gather. Dropping the first rounding could change the last bit.
      const float v = std::fma(code, s, b);
      // NaN is the preset result, so to_bf16 never receives one, neither from the dequantized
      // value nor from the scaled one.
      std::uint16_t bits = kBf16Nan;
      if (!std::isnan(v)) {
        const float e = from_bf16(to_bf16(v)) * scale_e;
        if (!std::isnan(e)) bits = to_bf16(e);
      }
      out[j * h + c] = bits;
    }
  }
  // The array constructor copies the values, so the next call may overwrite the staging buffer.
  return mx::array(reinterpret_cast<const mx::bfloat16_t*>(out), {static_cast<int>(count), hidden_}, mx::bfloat16);
}

mx::array GemmaVocabulary::embed(const std::int32_t* ids, std::size_t count, EmbeddingPath path) {
  if (count < 1 || count > 512) throw std::invalid_argument("Embedding token count outside 1..512");
  for (std::size_t i = 0; i < count; ++i) {
    // The unsigned comparison covers both ends: -1 turns into 4294967295 and fails the same test
    // as an id that is too large.
    if (static_cast<std::uint32_t>(ids[i]) >= static_cast<std::uint32_t>(kGemmaVocabularySize)) {
      throw std::invalid_argument("Invalid Gemma token");
    }
  }
  const bool e4b = dims_.e4b_width;
  const bool small = count <= kCpuEmbedLimit;
  const Tables& t = *tables_;
  auto ids_array = [&] { return mx::array(ids, {static_cast<int>(count)}, mx::int32); };
  auto kernel = [&] {
    return e4b ? quorin_e4b_embedding(ids_array(), t.weight, t.scales, t.biases, dims_)
               : quorin_gemma_embedding(ids_array(), t.weight, t.scales, t.biases, dims_);
  };
  // At the E4B width the result stays lazy and is computed when the caller evaluates it; otherwise
  // it is evaluated before returning.
  auto finish = [&](mx::array a) {
    if (!e4b) mx::eval(a);
    return a;
  };
  switch (path) {
    case EmbeddingPath::graph: {
      mx::array idx = ids_array();
      mx::array rows = mx::dequantize(mx::take(t.weight, idx, 0), mx::take(t.scales, idx, 0),
                                      mx::take(t.biases, idx, 0), kGroup, kBits, "affine");
      // This route has its own scale field, graph_embed_scale, converted to the dtype of the rows
      // to avoid promotion.
      return finish(mx::multiply(rows, mx::array(dims_.graph_embed_scale, rows.dtype())));
    }
    case EmbeddingPath::kernel:
      return finish(kernel());
    case EmbeddingPath::cpu:
      if (!small) {
        throw std::invalid_argument(e4b ? "CPU embedding supports at most eight tokens"
                                        : "CPU embedding candidate supports at most eight tokens");
      }
      return embed_cpu(ids, count);
    case EmbeddingPath::automatic:
      // Eight ids still take the CPU loop; nine go to the gather.
      return small ? embed_cpu(ids, count) : finish(kernel());
  }
  // Reached only by a value cast from outside the enumeration, since every case above returns or
  // throws.
  throw std::invalid_argument(e4b ? "Invalid E4B embedding path" : "Invalid embedding path");
}

namespace {

bool head_input(const mx::array& x, int hidden) {
  return x.ndim() == 2 && x.shape(0) >= 1 && x.shape(0) <= 8 && x.shape(1) == hidden && x.dtype() == mx::bfloat16;
}

}  // namespace

mx::array GemmaVocabulary::row_head(const mx::array& x, bool fused) const {
  if (!head_input(x, hidden_)) throw std::invalid_argument("Invalid Gemma head input");
  const Tables& t = *tables_;
  const int count = t.allowed.shape(0);
  // Cuts off the padding rows before the product, so the logits have exactly one column per
  // allowed id, in the order the ids were given.
  auto rows = [&](const mx::array& a) { return mx::slice(a, {0, 0}, {count, a.shape(1)}); };
  mx::array logits = [&] {
    if (fused) {
      // Compiled once and shared by every object, which works because the tables are passed as
      // inputs and not captured. The false means that new input shapes are traced anew.
      static const auto compiled = mx::compile(fused_row_head_body, false);
      return compiled({x, rows(t.allowed_weight), rows(t.allowed_scales), rows(t.allowed_biases)})[0];
    }
    return soft_cap_plain(
        gemma_quantized_product(x, rows(t.allowed_weight), rows(t.allowed_scales), rows(t.allowed_biases)));
  }();
  mx::eval(logits);
  return logits;
}

mx::array GemmaVocabulary::full_head(const mx::array& x, bool evaluate) const {
  if (!head_input(x, hidden_)) throw std::invalid_argument("Invalid full Gemma head input");
  const Tables& t = *tables_;
  mx::array logits = soft_cap(gemma_quantized_product(x, t.weight, t.scales, t.biases));
  if (evaluate) mx::eval(logits);
  return logits;
}

// At the E4B width, multiplies by the allowed rows only and scatters the results to their token
// columns. With allowed ids 5 and 9 the product has eight columns, the slice keeps two, and these
// land in columns 5 and 9. The fill is 0, not minus infinity, so an allowed token with a negative
// logit ranks below the unfilled columns. This result is lazy, while the other width returns
// evaluated logits.
mx::array GemmaVocabulary::reply_head(const mx::array& x) const {
  if (!dims_.e4b_width) return full_head(x, true);
  if (!head_input(x, hidden_)) throw std::invalid_argument("Invalid reply head input");
  const Tables& t = *tables_;
  const int n = x.shape(0);
  const int count = t.allowed.shape(0);
  mx::array r = soft_cap(gemma_quantized_product(x, t.allowed_weight, t.allowed_scales, t.allowed_biases));
  // The slice must precede the scatter: it removes the padding's token 0 columns and makes the
  // shape match the column indices.
  r = mx::slice(r, {0, 0}, {n, count});
  mx::array columns = mx::broadcast_to(mx::reshape(t.allowed, {1, count}), {n, count});
  return mx::put_along_axis(mx::zeros({n, kGemmaVocabularySize}, x.dtype()), columns, r, -1);
}

}  // namespace quorin
