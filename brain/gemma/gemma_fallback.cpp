/*
 * Decodes a reply token by token with composed MLX operations over weights packed into a few
 * shared buffers. The GemmaFallback constructor packs the model's projections by kind and points
 * the model at views of them; start copies the model's caches into fixed-size stores and fills the
 * control words; next_token then runs quorin_fallback once per token and feeds the returned
 * control words and stores into the next call. quorin_fallback keeps no state of its own: what
 * carries over between steps lives in the 25-slot input list, whose order the constructor, start
 * and quorin_fallback share. start must succeed before next_token, and again after reset or a
 * failed step.
 */
#include "brain/gemma/gemma_fallback.h"

#include "brain/api/mlx_support.h"
#include "brain/gemma/gemma_vocabulary.h"

#include <mlx/ops.h>
#include <mlx/random.h>
#include <mlx/transforms.h>

#include <bit>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <unordered_set>

namespace quorin {

namespace mx = mlx::core;

namespace {

constexpr float kNormEps = 1e-6f;
// Columns that share one scale and one bias in the token table.
constexpr int kGroup = 64;
constexpr int kThreadgroups = 80;
constexpr std::int32_t kEos0 = 106;
constexpr std::int32_t kEos1 = 1;

mx::array norm(const mx::array& x, const std::optional<mx::array>& weight) {
  return brain::rms_norm(x, weight, kNormEps);
}

std::uint16_t to_bf16(float f) {
  const std::uint32_t u = std::bit_cast<std::uint32_t>(f);
  // NaN is caught first because the rounding below could carry out of the exponent: 0x7FFFFFFF
  // would become 0x8000, which is negative zero.
  if (std::isnan(f)) return 0x7FC0u;
  // Rounds to nearest with ties to even. 0x3F808000 lies halfway and its upper half is even, so it
  // stays 0x3F80; 0x3F818000 has an odd upper half and goes up to 0x3F82.
  return static_cast<std::uint16_t>((u + 0x7FFFu + ((u >> 16) & 1u)) >> 16);
}

// Widening is exact, since a bfloat16 is the upper half of a float's bits.
float from_bf16(std::uint16_t b) { return std::bit_cast<float>(static_cast<std::uint32_t>(b) << 16); }

// A missing name throws instead of giving a default, so a layout constant dropped from the
// constructor's list stops the first step that asks for it.
int arg(const FallbackTemplateArgs& args, const char* name) {
  for (const auto& [key, value] : args) {
    if (key == name) return std::get<int>(value);
  }
  throw std::logic_error("Missing fallback layout");
}

// Rows [begin, end) of a two-dimensional buffer.
mx::array rows_of(const mx::array& a, int begin, int end) { return mx::slice(a, {begin, 0}, {end, a.shape(1)}); }

// x times the projection held in rows [begin, end) of a packed weight buffer
// and its interleaved scale-bias buffer.
mx::array packed_product(const mx::array& x, const mx::array& w, const mx::array& sb, int begin, int end) {
  // Undoes scale_bias: a row s0, b0, s1, b1 is viewed as two pairs and split into scales s0, s1
  // and biases b0, b1.
  mx::array pairs = rows_of(sb, begin, end);
  const int groups = pairs.shape(1) / 2;
  pairs = mx::reshape(pairs, {end - begin, groups, 2});
  mx::array scales = mx::reshape(mx::slice(pairs, {0, 0, 0}, {end - begin, groups, 1}), {end - begin, groups});
  mx::array biases = mx::reshape(mx::slice(pairs, {0, 0, 1}, {end - begin, groups, 2}), {end - begin, groups});
  return gemma_quantized_product(x, rows_of(w, begin, end), scales, biases);
}

mx::array part(const mx::array& v, int begin, int end) {
  return mx::slice(v, {0, 0, begin}, {1, 1, end});
}

mx::array param(const mx::array& params, int offset, int length) {
  // The parameters are packed as float32 and go back to bfloat16 here, so that the norms and the
  // layer scalar do not promote the arithmetic to float32.
  return mx::astype(mx::slice(params, {offset}, {offset + length}), mx::bfloat16);
}

mx::array scale_bias(const QuantizedLinear& p) {
  const int rows = p.scales.shape(0);
  // Stacking on a new last axis puts each bias right after its scale, the order that
  // packed_product and the embedding lookup read.
  return mx::reshape(mx::stack({p.scales, p.biases}, -1), {rows, 2 * p.scales.shape(1)});
}

}  // namespace

// Lays a cache's rows out as the decoder's store, taking the last source row as position b. In a
// full store, position p sits in slot p; in a sliding one, in slot (p - 1) mod window, which is
// the slot quorin_fallback writes for it. Slots without a row stay zero.
mx::array import_fallback_cache(const mx::array& source, bool full, std::int32_t b, std::int32_t c,
                                std::int32_t window, int heads, int dim) {
  const bool ok = b >= 0 && b < c && c >= 1 && c <= kGemmaContextLimit && source.ndim() == 4 &&
                  source.shape(0) == 1 && source.shape(1) == heads && source.shape(2) >= 1 && source.shape(2) <= c &&
                  source.shape(3) == dim && source.dtype() == mx::bfloat16;
  if (!ok) throw std::invalid_argument("Invalid fallback cache import");
  const int d = source.shape(2);
  const int capacity = full ? c : window;
  const int kept = full ? d : std::min(d, window);
  // The second modulo brings a negative remainder back into range. With window 4 and b = 1, two
  // rows give (1 - 2) mod 4 = 3, so position 0 goes to slot 3 and position 1 wraps to slot 0.
  const int first_slot = full ? 0 : (((b - kept) % window) + window) % window;
  mx::array rows = mx::reshape(mx::slice(source, {0, 0, d - kept, 0}, {1, heads, d, dim}), {heads, kept, dim});
  mx::array out = mx::zeros({heads, capacity, dim}, mx::bfloat16);
  // With window 4, b = 5 and six rows, positions 2 to 5 are kept from slot 1 on: three rows fill
  // slots 1 to 3 and the fourth wraps to slot 0.
  const int before_end = std::min(kept, capacity - first_slot);
  out = mx::slice_update(out, mx::slice(rows, {0, 0, 0}, {heads, before_end, dim}),
                         mx::Shape{0, first_slot, 0}, mx::Shape{heads, first_slot + before_end, dim});
  if (kept > before_end) {
    out = mx::slice_update(out, mx::slice(rows, {0, before_end, 0}, {heads, kept, dim}),
                           mx::Shape{0, 0, 0}, mx::Shape{heads, kept - before_end, dim});
  }
  return out;
}

FallbackDispatch quorin_fallback(const std::vector<mx::array>& in, const FallbackTemplateArgs& args) {
  // The input slots are 0 for the control words, 3 to 6 the stores, 7 to 18 weights alternating
  // with their scale-bias pairs, 19 and 20 the token table, 21 the per-layer parameters, 22 the
  // final norm and 23 the candidate ids.
  const int D = arg(args, "D"), HID = arg(args, "HID"), NQ = arg(args, "NQ"), NL = arg(args, "NL");
  const int NQKV_S = arg(args, "NQKV_S"), NQKV_G = arg(args, "NQKV_G");
  const int WIN = arg(args, "WIN"), MAXC = arg(args, "MAXC"), P_LAYER = arg(args, "P_LAYER");
  const int HD_S = arg(args, "HD_S"), NKV_S = arg(args, "NKV_S"), HD_G = arg(args, "HD_G"), NKV_G = arg(args, "NKV_G");
  const int EOS0 = arg(args, "EOS0"), EOS1 = arg(args, "EOS1");
  const mx::array& ctl = in[0];
  // The control words and the token table are read directly from memory, so those inputs must be
  // evaluated before the call.
  const std::int32_t* control = ctl.data<std::int32_t>();
  const std::int32_t token = control[arg(args, "C_TOK")];
  const std::int32_t last = control[arg(args, "C_POS")];
  const std::int32_t at = last + 1;  // the position this dispatch writes
  // The position at the capacity is still decoded (its row is attended to but
  // not stored): it gives the reply's last token, after which nothing follows.
  if (token < 0 || token >= kGemmaVocabularySize || at > MAXC || last < 0) {
    // Failure is reported through the error word of a new control array, with the stores handed
    // back unchanged; next_token turns it into an exception.
    mx::array failed = mx::slice_update(ctl, mx::array({1}, mx::int32), mx::Shape{kFallbackCtlErr}, mx::Shape{kFallbackCtlErr + 1});
    return {mx::zeros({1}, mx::int32), failed, in[3], in[4], in[5], in[6]};
  }
  const float temperature = std::bit_cast<float>(control[7]);
  // Each half goes through uint32 first. A low word with its top bit set is a negative int32, and
  // widening it directly would fill the high half with ones.
  const std::uint64_t seed = static_cast<std::uint32_t>(control[8]) |
                             (static_cast<std::uint64_t>(static_cast<std::uint32_t>(control[9])) << 32);

  // The token's embedding, rounded as the model's own single-token path rounds it.
  const mx::array& headw = in[19];
  const mx::array& headsb = in[20];
  std::vector<std::uint16_t> embedded(static_cast<std::size_t>(D));
  {
    // Eight 4-bit codes share a word. Column 70 is in word 8 at shift 24, and in group 1, whose
    // scale and bias are entries 2 and 3 of the row's pairs.
    const std::uint32_t* words = headw.data<std::uint32_t>() + static_cast<std::size_t>(token) * (D / 8);
    const auto* pairs = reinterpret_cast<const std::uint16_t*>(headsb.data<mx::bfloat16_t>()) +
                        static_cast<std::size_t>(token) * (2 * (D / kGroup));
    // The factor itself is rounded to bfloat16 before use: for a width of 3840, 61.97 becomes 62.
    const float scale_e = from_bf16(to_bf16(std::sqrt(static_cast<float>(D))));
    for (int c = 0; c < D; ++c) {
      const float code = static_cast<float>((words[c / 8] >> (4 * (c % 8))) & 15u);
      const float v = std::fma(code, from_bf16(pairs[2 * (c / kGroup)]), from_bf16(pairs[2 * (c / kGroup) + 1]));
      embedded[static_cast<std::size_t>(c)] = to_bf16(from_bf16(to_bf16(v)) * scale_e);
    }
  }
  // The constructor copies the values, so the vector need not outlive this call.
  mx::array x(reinterpret_cast<const mx::bfloat16_t*>(embedded.data()), {1, 1, D}, mx::bfloat16);

  const mx::array& kcache_s = in[3];
  const mx::array& vcache_s = in[4];
  const mx::array& kcache_g = in[5];
  const mx::array& vcache_g = in[6];
  const mx::array& params = in[21];
  // Only the first HD_G / 8 pairs of a head get a finite period and the rest get infinity, which
  // means no rotation. With HD_G = 512 that is 64 finite periods and 192 infinite ones, 256 in
  // total.
  mx::array exponents = mx::divide(mx::arange(0, HD_G / 4, 2, mx::float32), mx::array(static_cast<float>(HD_G)));
  mx::array periods = mx::concatenate({mx::power(mx::array(1000000.0f), exponents),
                                       mx::full({HD_G / 2 - HD_G / 8}, std::numeric_limits<float>::infinity())});
  const brain::RopeAngles sliding_angles = brain::rope_angles(1, at, HD_S, 10000.0f);
  const brain::RopeAngles full_angles = brain::rope_angles(1, at, periods);
  // Each layer attends over its stored rows plus the new one; the stores take
  // the new rows once, after the last layer, so a step copies each store once.
  const int sliding_slot = last % WIN;
  mx::array slots = mx::arange(0, WIN, mx::int32);
  // Before the ring fills, position 0 sits in the last slot and 1..at-1 in the
  // first ones; the slot this step writes holds nothing or the evicted position.
  mx::array kept = at + 1 >= WIN ? mx::ones({WIN}, mx::bool_)
                                 : mx::logical_or(mx::less(slots, mx::array(at - 1)), mx::equal(slots, mx::array(WIN - 1)));
  // The slot about to be overwritten is masked because its position leaves the window. With WIN =
  // 4 and at = 6 that is slot 1, holding position 2; positions 3 to 5 and the new row remain, four
  // in total. The appended column of the mask stands for the new row.
  kept = mx::logical_and(kept, mx::not_equal(slots, mx::array(sliding_slot)));
  const mx::array ring_mask = mx::reshape(mx::concatenate({kept, mx::ones({1}, mx::bool_)}), {1, 1, 1, WIN + 1});
  std::vector<mx::array> new_ks, new_vs, new_kg, new_vg;
  // si and gi count the sliding and full layers passed so far. They index the buffers and stores
  // packed by kind, while i indexes the ones that hold all layers.
  int si = 0;
  int gi = 0;
  for (int i = 0; i < NL; ++i) {
    const bool full = GemmaDims::full_layer(i);
    const int hd = full ? HD_G : HD_S;
    const int kv = full ? NKV_G : NKV_S;
    // A layer's parameters are four norms of D values, the q and k norms at HD_G each, and one
    // scalar. The constructor pushes them in that order.
    const int o = i * P_LAYER;
    mx::array n = norm(x, param(params, o, D));
    mx::array q(0.0f), k(0.0f), v(0.0f);
    if (full) {
      // v takes the projection here, before k is normed and rotated; k is later rebound to a new
      // array, which leaves v as it was.
      mx::array qk = packed_product(n, in[9], in[10], gi * NQKV_G, (gi + 1) * NQKV_G);
      q = part(qk, 0, NQ * hd);
      k = part(qk, NQ * hd, (NQ + kv) * hd);
      v = k;  // the value is the raw key projection
    } else {
      mx::array qkv = packed_product(n, in[7], in[8], si * NQKV_S, (si + 1) * NQKV_S);
      q = part(qkv, 0, NQ * hd);
      k = part(qkv, NQ * hd, (NQ + kv) * hd);
      v = part(qkv, (NQ + kv) * hd, (NQ + 2 * kv) * hd);
    }
    // [1, 1, heads, hd] in, [1, heads, 1, hd] out.
    auto rotate = [&](const mx::array& a) { return brain::rope_heads(a, full ? full_angles : sliding_angles); };
    // The q and k norms have room for HD_G values in either kind of layer; a sliding layer reads
    // just its first hd, and the rest is padding.
    mx::array qn = param(params, o + 4 * D, hd);
    mx::array kn = param(params, o + 4 * D + HD_G, hd);
    q = rotate(norm(mx::reshape(q, {1, 1, NQ, hd}), qn));
    k = rotate(norm(mx::reshape(k, {1, 1, kv, hd}), kn));
    // Values get a norm without weights and no rotation, so the transpose does the axis move that
    // rotate does for q and k.
    v = mx::transpose(norm(mx::reshape(v, {1, 1, kv, hd}), std::nullopt), {0, 2, 1, 3});
    mx::array a(0.0f);
    if (full) {
      // Full stores are indexed by position, so the first `at` slots are exactly the earlier
      // positions and no mask is needed. At the capacity this reads the whole store.
      mx::array keys = mx::concatenate({mx::slice(kcache_g, {gi, 0, 0, 0}, {gi + 1, kv, at, hd}), k}, 2);
      mx::array values = mx::concatenate({mx::slice(vcache_g, {gi, 0, 0, 0}, {gi + 1, kv, at, hd}), v}, 2);
      a = brain::attention(q, keys, values, 1.0f, std::nullopt, false);
      new_kg.push_back(k);
      new_vg.push_back(v);
    } else {
      // The ring is read in slot order, not position order. That does not change the attention,
      // because the position is already in the rotated keys and the mask follows the slots.
      mx::array keys = mx::concatenate({mx::slice(kcache_s, {si, 0, 0, 0}, {si + 1, kv, WIN, hd}), k}, 2);
      mx::array values = mx::concatenate({mx::slice(vcache_s, {si, 0, 0, 0}, {si + 1, kv, WIN, hd}), v}, 2);
      a = brain::attention(q, keys, values, 1.0f, ring_mask, false);
      new_ks.push_back(k);
      new_vs.push_back(v);
    }
    a = mx::reshape(mx::transpose(a, {0, 2, 1, 3}), {1, 1, NQ * hd});
    mx::array out = full ? packed_product(a, in[13], in[14], gi * D, (gi + 1) * D)
                         : packed_product(a, in[11], in[12], si * D, (si + 1) * D);
    mx::array h = mx::add(x, norm(out, param(params, o + D, D)));
    mx::array f = norm(h, param(params, o + 2 * D, D));
    // Gate and up rows of a layer are adjacent, HID each, so one product gives both and part
    // splits them.
    mx::array gu = packed_product(f, in[15], in[16], i * 2 * HID, (i + 1) * 2 * HID);
    mx::array m = gelu_gate(part(gu, 0, HID), part(gu, HID, 2 * HID));
    mx::array d = packed_product(m, in[17], in[18], i * D, (i + 1) * D);
    x = mx::multiply(mx::add(h, norm(d, param(params, o + 3 * D, D))), param(params, o + 4 * D + 2 * HD_G, 1));
    if (full) {
      ++gi;
    } else {
      ++si;
    }
  }
  x = mx::reshape(norm(x, mx::astype(in[22], mx::bfloat16)), {1, D});

  // The head over the listed rows only, soft-capped as the model's heads are.
  const mx::array& vrows = in[23];
  // The head reuses the token table. Logit i belongs to the id vrows[i], not to id i.
  mx::array w = mx::take(headw, vrows, 0);
  mx::array pairs = mx::take(headsb, vrows, 0);
  const int nv = vrows.shape(0);
  const int groups = D / kGroup;
  pairs = mx::reshape(pairs, {nv, groups, 2});
  mx::array logits = gemma_quantized_product(
      x, w, mx::reshape(mx::slice(pairs, {0, 0, 0}, {nv, groups, 1}), {nv, groups}),
      mx::reshape(mx::slice(pairs, {0, 0, 1}, {nv, groups, 2}), {nv, groups}));
  // Capping bounds the logits to 30 either way: a raw 60 becomes 30 x tanh(2), about 29, while
  // small values hardly change.
  mx::array cap(30.0f, mx::bfloat16);
  logits = mx::reshape(mx::multiply(mx::tanh(mx::divide(logits, cap)), cap), {nv});
  mx::array index = [&] {
    // Written as a negation so that NaN, like zero and negative temperatures, selects the largest
    // logit.
    if (!(temperature > 0.0f)) return mx::astype(mx::argmax(logits, 0), mx::int32);
    // The draw of one position: a key from the seed and the position alone.
    const std::uint64_t mixed = seed ^ (static_cast<std::uint64_t>(at) * 0x9E3779B97F4A7C15ull);
    // categorical takes unnormalised log-probabilities, so no softmax is needed. At temperature
    // 0.5 a gap of 1 between two logits becomes 2.
    mx::array scaled = mx::multiply(mx::astype(logits, mx::float32), mx::array(1.0f / temperature));
    return mx::astype(mx::random::categorical(scaled, -1, mx::random::key(mixed)), mx::int32);
  }();
  // Maps the index within the candidate list back to a vocabulary id.
  mx::array next = mx::reshape(mx::take(vrows, index), {1});
  mx::array done = mx::astype(mx::logical_or(mx::equal(next, mx::array(EOS0)), mx::equal(next, mx::array(EOS1))),
                              mx::int32);
  // Replaces the first five control words: the token and position the next step starts from, the
  // done flag, a cleared error and the output token. The later words, temperature and seed among
  // them, carry over.
  mx::array head = mx::concatenate({next, mx::array({at}, mx::int32), done, mx::zeros({1}, mx::int32), next});
  mx::array new_ctl = mx::slice_update(ctl, head, mx::Shape{0}, mx::Shape{5});
  // Writes one slot for the whole kind at once. The rows were gathered in layer order, so joining
  // them on axis 0 matches the store's layer axis.
  auto store = [](const mx::array& cache, const std::vector<mx::array>& rows, int slot) {
    if (rows.empty()) return cache;
    const mx::Shape& c = cache.shape();
    return mx::slice_update(cache, mx::concatenate(rows, 0), mx::Shape{0, 0, slot, 0}, mx::Shape{c[0], c[1], slot + 1, c[3]});
  };
  // The sliding stores take their rows even at the capacity, since their slot wraps round; the
  // full stores have no slot left there.
  return {next,
          new_ctl,
          store(kcache_s, new_ks, sliding_slot),
          store(vcache_s, new_vs, sliding_slot),
          at < MAXC ? store(kcache_g, new_kg, at) : kcache_g,
          at < MAXC ? store(vcache_g, new_vg, at) : vcache_g};
}

struct GemmaFallback::Impl {
  // Not owned: the model must outlive the decoder.
  GemmaModel* model = nullptr;
  // A one-element array that fills slots without data, so that reset can let go of large buffers.
  mx::array placeholder = mx::zeros({1}, mx::int32);
  std::vector<mx::array> inputs;
  FallbackTemplateArgs template_args;
  // The last position held in the stores, kept in step with the position control word; the next
  // token is decoded one further on.
  std::int32_t position = 0;
  bool started = false;
  bool finished = false;
};

// Besides building the inputs this changes the model: its projection weights become views of the
// packed buffers. The ids in `rows` are the ones the decoder may emit and must be distinct.
GemmaFallback::GemmaFallback(GemmaModel& model, std::span<const std::int32_t> rows) : impl_(std::make_unique<Impl>()) {
  if (model.e4b()) throw std::invalid_argument("The 12B fallback kernel cannot decode E4B");
  if (rows.empty() || rows.size() > static_cast<std::size_t>(kGemmaVocabularySize)) {
    throw std::invalid_argument("Invalid fallback vocabulary");
  }
  {
    std::unordered_set<std::int32_t> seen;
    seen.reserve(rows.size());
    for (std::int32_t id : rows) {
      // insert reports an id already seen, so one pass refuses both repeated and out-of-range ids.
      if (id < 0 || id >= kGemmaVocabularySize || !seen.insert(id).second) {
        throw std::invalid_argument("Invalid fallback row");
      }
    }
  }
  Impl& s = *impl_;
  s.model = &model;
  s.inputs.assign(25, s.placeholder);
  const GemmaDims& d = model.dims();
  std::vector<GemmaBlock>& blocks = model.blocks_;

  // One weight buffer per kind; the model's projections become views of it.
  enum class Kind { sliding, global, all };
  // Joins the chosen projections of the matching blocks, block by block and, within a block, in
  // the order of `which`. The row ranges that quorin_fallback computes depend on that order, and
  // the second loop must walk it exactly as the first does.
  auto pack = [&](Kind kind, std::vector<int> which, int weight_slot, int sb_slot) {
    auto wanted = [&](const GemmaBlock& b) {
      return kind == Kind::all || (kind == Kind::global) == b.full;
    };
    std::vector<mx::array> weights;
    std::vector<mx::array> pairs;
    for (const GemmaBlock& b : blocks) {
      if (!wanted(b)) continue;
      for (int p : which) {
        weights.push_back(b.projections[static_cast<std::size_t>(p)].weight);
        pairs.push_back(scale_bias(b.projections[static_cast<std::size_t>(p)]));
      }
    }
    mx::array buffer = mx::concatenate(weights, 0);
    mx::array sb = mx::concatenate(pairs, 0);
    // Evaluated now because the check below compares data pointers, which exist only once the
    // buffers do.
    mx::eval({buffer, sb});
    const std::size_t row_words = static_cast<std::size_t>(buffer.shape(1));
    int row = 0;
    for (GemmaBlock& b : blocks) {
      if (!wanted(b)) continue;
      for (int p : which) {
        QuantizedLinear& proj = b.projections[static_cast<std::size_t>(p)];
        const int n = proj.weight.shape(0);
        mx::array view = rows_of(buffer, row, row + n);
        mx::eval(view);
        // A row slice should share the buffer's memory. A different address would mean the model
        // holds a second copy of the weights, so construction stops.
        if (view.data<std::uint32_t>() != buffer.data<std::uint32_t>() + static_cast<std::size_t>(row) * row_words) {
          throw std::logic_error("Fallback weight slice copied");
        }
        // Dropping the former handle lets its memory go once nothing else refers to it.
        proj.weight = view;
        row += n;
      }
      // A full block's value weight follows its key weight. The global pack moves only projections
      // 0 and 1, so 2 has to be redirected here.
      if (b.full) b.projections[2].weight = b.projections[1].weight;
    }
    s.inputs[static_cast<std::size_t>(weight_slot)] = buffer;
    s.inputs[static_cast<std::size_t>(sb_slot)] = sb;
  };
  // Within these lists 0, 1 and 2 are q, k and v, 3 is the attention output, 4 and 5 gate and up,
  // and 6 down. Full layers pack no v rows because the key projection serves as the value.
  pack(Kind::sliding, {0, 1, 2}, 7, 8);
  pack(Kind::global, {0, 1}, 9, 10);
  pack(Kind::sliding, {3}, 11, 12);
  pack(Kind::global, {3}, 13, 14);
  pack(Kind::all, {4, 5}, 15, 16);
  pack(Kind::all, {6}, 17, 18);

  const GemmaVocabulary::Tables& t = model.vocabulary().tables();
  s.inputs[19] = t.weight;
  s.inputs[20] = mx::reshape(mx::stack({t.scales, t.biases}, -1), {t.scales.shape(0), 2 * t.scales.shape(1)});
  std::vector<mx::array> params;
  // Pads a norm with zeros to the full layers' head width, giving each layer the same parameter
  // stride.
  auto padded = [&](const mx::array& a) {
    mx::array f = mx::astype(a, mx::float32);
    const int n = f.shape(0);
    return n < d.global_head_dim ? mx::concatenate({f, mx::zeros({d.global_head_dim - n}, mx::float32)}) : f;
  };
  for (const GemmaBlock& b : blocks) {
    for (int k = 0; k < 4; ++k) params.push_back(mx::astype(b.norms[static_cast<std::size_t>(k)], mx::float32));
    params.push_back(padded(b.norms[4]));
    params.push_back(padded(b.norms[5]));
    params.push_back(mx::astype(b.norms[6], mx::float32));
  }
  s.inputs[21] = mx::concatenate(params);
  s.inputs[22] = mx::astype(model.final_norm(), mx::float32);
  // The list is extended to a multiple of four by repeating its last id: five ids become eight
  // entries.
  std::vector<std::int32_t> listed(rows.begin(), rows.end());
  while (listed.size() % 4 != 0) listed.push_back(listed.back());
  s.inputs[23] = mx::array(listed.data(), {static_cast<int>(listed.size())}, mx::int32);
  mx::eval({s.inputs[19], s.inputs[20], s.inputs[21], s.inputs[22], s.inputs[23]});

  const int D = d.hidden, NQ = d.heads, NL = d.layers, HD_S = d.head_dim, HD_G = d.global_head_dim;
  const int NKV_S = d.kv_heads, NKV_G = d.global_kv_heads, HID = d.intermediate;
  const int FPART_SLOT = kThreadgroups * NQ * (HD_G + 2);
  const int NQKV_G = (NQ + NKV_G) * HD_G, KO_G = NQ * HD_G;
  // Each S_ offset is the one before plus the size of that region, in elements. The first region
  // has NL + 1 rows of D, so NL = 2 and D = 8 put S_QKV at 24. start sizes its scratch arrays from
  // S_TOTAL and F_TOTAL.
  const int S_QKV = (NL + 1) * D;
  const int S_ATT = S_QKV + NL * NQKV_G;
  const int S_O = S_ATT + NL * KO_G;
  const int S_ACT = S_O + NL * D;
  const int S_DN = S_ACT + NL * HID;
  const int S_TOTAL = S_DN + NL * D;
  const int F_CAND = NL * FPART_SLOT;
  // Names are matched as strings by arg, and P_LAYER must equal the length of what the loop above
  // pushes per block.
  s.template_args = {
      {"NTG", kThreadgroups}, {"D", D}, {"HID", HID}, {"NQ", NQ}, {"NL", NL},
      {"NQKV_S", (NQ + 2 * NKV_S) * HD_S}, {"NQKV_G", NQKV_G}, {"KO_S", NQ * HD_S}, {"KO_G", KO_G},
      {"WIN", d.sliding_window}, {"MAXC", model.capacity()}, {"HD_S", HD_S}, {"NKV_S", NKV_S}, {"HD_G", HD_G},
      {"NKV_G", NKV_G}, {"NV", static_cast<int>(listed.size())}, {"P_LAYER", 4 * D + 2 * HD_G + 1},
      {"FPART_SLOT", FPART_SLOT}, {"CTR_OFF", 2048}, {"C_TOK", kFallbackCtlTok}, {"C_POS", kFallbackCtlPos},
      {"C_DONE", kFallbackCtlDone}, {"C_ERR", kFallbackCtlErr}, {"C_OUT", 4}, {"SPIN_LIMIT", 524288},
      {"EOS0", kEos0}, {"EOS1", kEos1}, {"S_H", 0}, {"S_QKV", S_QKV}, {"S_ATT", S_ATT}, {"S_O", S_O},
      {"S_ACT", S_ACT}, {"S_DN", S_DN}, {"S_TOTAL", S_TOTAL}, {"F_PART", 0}, {"F_CAND", F_CAND},
      {"F_TOTAL", F_CAND + 1344},
  };
}

GemmaFallback::~GemmaFallback() = default;

// Expects the caches to hold positions 0 to `position`, with first_token not yet fed. With
// position 9 they stand at 10, and the first step places first_token at position 10.
void GemmaFallback::start(std::uint32_t first_token, std::int32_t position, std::uint64_t seed, float temperature) {
  Impl& s = *impl_;
  GemmaModel& model = *s.model;
  const std::vector<GemmaCache>& caches = model.caches();
  // A negative temperature passes this check and decodes greedily; NaN and infinity are refused.
  if (first_token >= static_cast<std::uint32_t>(kGemmaVocabularySize) || position < 0 ||
      position >= model.capacity() || caches.empty() || caches[0].position != position + 1 ||
      !std::isfinite(temperature)) {
    throw std::invalid_argument("Invalid fallback start");
  }
  for (const GemmaCache& c : caches) {
    if (c.position != caches[0].position) throw std::invalid_argument("Inconsistent fallback cache offsets");
  }
  const GemmaDims& d = model.dims();
  std::vector<mx::array> ks, vs, kg, vg;
  for (const GemmaCache& c : caches) {
    auto [k, v] = c.fallback_handoff();
    const int heads = c.full ? d.global_kv_heads : d.kv_heads;
    const int dim = c.full ? d.global_head_dim : d.head_dim;
    auto import = [&](const mx::array& a) {
      return import_fallback_cache(a, c.full, position, model.capacity(), d.sliding_window, heads, dim);
    };
    (c.full ? kg : ks).push_back(import(k));
    (c.full ? vg : vs).push_back(import(v));
  }
  // Stacking adds the layer axis, in block order within each kind, which is what si and gi count.
  mx::array kcache_s = mx::stack(ks), vcache_s = mx::stack(vs), kcache_g = mx::stack(kg), vcache_g = mx::stack(vg);
  mx::eval({kcache_s, vcache_s, kcache_g, vcache_g});
  const int s_total = arg(s.template_args, "S_TOTAL");
  const int f_total = arg(s.template_args, "F_TOTAL");
  mx::array scratch = mx::zeros({s_total}, mx::bfloat16);
  mx::array fscratch = mx::zeros({f_total}, mx::float32);
  std::vector<std::int32_t> control(kFallbackCtlWords, 0);
  control[kFallbackCtlTok] = static_cast<std::int32_t>(first_token);
  control[kFallbackCtlPos] = position;
  control[6] = d.layers;
  // The float travels as its bit pattern in an int32 word, and the seed as two 32-bit halves;
  // quorin_fallback reverses both.
  control[7] = std::bit_cast<std::int32_t>(temperature);
  control[8] = static_cast<std::int32_t>(static_cast<std::uint32_t>(seed));
  control[9] = static_cast<std::int32_t>(static_cast<std::uint32_t>(seed >> 32));
  mx::array ctl(control.data(), {kFallbackCtlWords}, mx::int32);
  mx::array dep = mx::zeros({1}, mx::int32);
  mx::eval({ctl, dep, scratch, fscratch});
  // State changes only from here on, after the evaluations, so a start that throws earlier leaves
  // the previous session as it was.
  s.inputs[0] = ctl;
  s.inputs[1] = scratch;
  s.inputs[2] = fscratch;
  s.inputs[3] = kcache_s;
  s.inputs[4] = vcache_s;
  s.inputs[5] = kcache_g;
  s.inputs[6] = vcache_g;
  s.inputs[24] = dep;
  s.position = position;
  s.started = true;
  s.finished = false;
}

std::int32_t GemmaFallback::next_token() {
  Impl& s = *impl_;
  if (!s.started) throw std::logic_error("Fallback is not loaded");
  // The end token itself has been returned by the call that produced it; later calls give -1.
  if (s.finished) return -1;
  // With capacity 8, a call at position 7 still decodes position 8 and returns a token; the call
  // after it throws here.
  if (s.position >= s.model->capacity()) throw std::invalid_argument("Fallback context capacity exhausted");
  std::int32_t token = 0;
  bool done = false;
  try {
    FallbackDispatch out = quorin_fallback(s.inputs, s.template_args);
    // Evaluating the stores together with the token keeps the graph from growing from step to
    // step, and makes the control words readable below.
    mx::eval({out.out_tok, out.ctl, out.kcache_s, out.vcache_s, out.kcache_g, out.vcache_g});
    const std::int32_t* control = out.ctl.data<std::int32_t>();
    if (control[kFallbackCtlErr] != 0) throw std::runtime_error("Fallback Metal kernel aborted");
    token = out.out_tok.item<std::int32_t>();
    if (token < 0 || token >= kGemmaVocabularySize) throw std::runtime_error("Invalid fallback kernel token");
    done = control[kFallbackCtlDone] != 0;
    // The next dispatch reads the state this one returned.
    s.inputs[0] = out.ctl;
    s.inputs[3] = out.kcache_s;
    s.inputs[4] = out.vcache_s;
    s.inputs[5] = out.kcache_g;
    s.inputs[6] = out.vcache_g;
    s.inputs[24] = out.out_tok;
  } catch (...) {
    // A failed step ends the session: the stores are released, and next_token throws until start
    // is called again.
    reset();
    throw;
  }
  // Advanced only after a successful step, in line with the position word in the returned control
  // array.
  s.position += 1;
  s.finished = done;
  return token;
}

void GemmaFallback::reset() {
  Impl& s = *impl_;
  s.started = false;
  s.finished = false;
  // Clears what belongs to one session. Slots 7 to 23 keep the packed weights and tables, so the
  // next start need not pack again.
  for (int i : {0, 1, 2, 3, 4, 5, 6, 24}) s.inputs[static_cast<std::size_t>(i)] = s.placeholder;
}

const GemmaModel& GemmaFallback::model() const { return *impl_->model; }
// A reference to the live list: next_token replaces slots in it, and reset puts placeholders
// there.
const std::vector<mx::array>& GemmaFallback::inputs() const { return impl_->inputs; }
const FallbackTemplateArgs& GemmaFallback::template_args() const { return impl_->template_args; }
std::int32_t GemmaFallback::position() const { return impl_->position; }

}  // namespace quorin
