/*
 * Turns text and a voice embedding into audio samples for a callback, one sentence piece after
 * another. generate() drives it: split_sentences and clean_piece shape the text, and the voice
 * state comes from engine.conditioning, a cache file or a new voice pass, tried in that order.
 * Within a piece a producer thread fills a LatentQueue while the calling thread drains it through
 * the decoder, so the two share the queue under its lock and the producer is joined before the
 * piece's locals go. A short tail of samples is held back from each batch to be blended into the
 * next.
 */
#include "tts/generation_pass.h"

#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <stdexcept>
#include <system_error>
#include <thread>

#include "platform/file_fault.h"
#include "tts/flow_context.h"
#include "tts/onset_gate.h"
#include "tts/pocket_runtime.h"

namespace quorin::pocket {
namespace {

// Bounds the payload in bytes (200 MiB) and also each stored extent and element count, which keeps
// the products formed in read_conditioning_file far from 64-bit overflow.
constexpr std::uint64_t kMaxKvPayload = 209715200;
constexpr std::size_t kPieceLimit = 300;

bool ws(unsigned char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
// Bytes of 128 and up are refused before the ctype call, so no part of a multi-byte UTF-8
// character counts as space, letter or digit. Unlike ws, this also accepts vertical tab and form
// feed.
bool c_space(unsigned char c) { return c < 128 && std::isspace(c); }
bool c_alpha(unsigned char c) { return c < 128 && std::isalpha(c); }
bool c_alnum(unsigned char c) { return c < 128 && std::isalnum(c); }
bool sentence_end(unsigned char c) { return c == '.' || c == '!' || c == '?'; }

std::string trim_left(const std::string& s) {
  std::size_t i = 0;
  while (i < s.size() && ws(static_cast<unsigned char>(s[i]))) ++i;
  return s.substr(i);
}

std::string trim(const std::string& s) {
  std::size_t a = 0, b = s.size();
  while (a < b && ws(static_cast<unsigned char>(s[a]))) ++a;
  while (b > a && ws(static_cast<unsigned char>(s[b - 1]))) --b;
  return s.substr(a, b - a);
}

bool is_abbreviation(const std::string& word) {
  static const char* const words[] = {"mr",  "mrs", "ms",  "dr",  "st",  "prof", "capt", "etc", "inc", "ltd",
                                      "gen", "gov", "sgt", "cpl", "pvt", "col",  "jr",   "sr",  "vs",  "lt"};
  for (const char* w : words) {
    if (word == w) return true;
  }
  return false;
}

// The last byte that is not white space, or 0.
unsigned char last_visible(const std::string& s) {
  for (std::size_t i = s.size(); i > 0; --i) {
    if (!ws(static_cast<unsigned char>(s[i - 1]))) return static_cast<unsigned char>(s[i - 1]);
  }
  return 0;
}

// Returns 0 when stat fails, so generate() takes a cache time below 1 as no cache, and a missing
// source as older than any cache.
std::int64_t mtime(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0;
  return static_cast<std::int64_t>(st.st_mtime);
}

// Drops the folder and only the last extension: "set/anna.v2.wav" gives "anna.v2". Sources sharing
// a stem are told apart by the key in the cache name.
std::string stem_of(const std::string& source) {
  const std::size_t slash = source.find_last_of("/\\");
  std::string name = slash == std::string::npos ? source : source.substr(slash + 1);
  const std::size_t dot = name.rfind('.');
  return dot == std::string::npos ? name : name.substr(0, dot);
}

void write_err(const std::string& text) { std::fwrite(text.data(), 1, text.size(), stderr); }

// The weight w = t * t * (3 - 2t) climbs from 0 to 1 over k samples. A fade-out scales x by 1 - w
// and never reads tail, which may be null; otherwise tail, of at least k samples, gives way to x.
// With k = 5, j = 1 gives t = 0.25 and w = 0.15625, so that sample is about 84% tail. For k = 1, t
// is set to 0 to avoid dividing by zero.
void smooth(float* x, std::size_t k, bool fade_out, const float* tail) {
  for (std::size_t j = 0; j < k; ++j) {
    const float t = k == 1 ? 0.0f : static_cast<float>(j) / static_cast<float>(k - 1);
    const float w = t * t * (3.0f - 2.0f * t);
    x[j] = fade_out ? x[j] * (1.0f - w) : tail[j] * (1.0f - w) + x[j] * w;
  }
}

std::size_t element_size(std::int32_t type) {
  switch (type) {
    case 7:
      return 8;
    case 9:
      return 1;
    case 10:
      return 2;
    default:
      return 4;
  }
}

// The model a conditioning belongs to: its flow main file.
std::uint64_t flow_model_key(const Engine::Impl& engine) {
  return text_key(engine.flow_main ? engine.flow_main->label + "\n" + engine.choice.flow_main_path : "");
}

}  // namespace

// Passing an earlier result as key continues that hash: text_key(b, text_key(a)) equals the key of
// a followed by b. generate() chains the flow model and the voice path this way, so both enter the
// cache name.
std::uint64_t text_key(const std::string& text, std::uint64_t key) {
  for (const char c : text) key = (key ^ static_cast<unsigned char>(c)) * 0x100000001B3ull;
  return key;
}

std::string resolve_voice_path(const Engine::Impl& engine, const std::string& voice) {
  if (!voice.empty() && voice[0] == '/') return voice;
  return engine.options.voices_folder + "/" + voice;
}

std::string cache_file_path(const std::string& voices_folder, const std::string& source, std::uint64_t key,
                            const std::string& extension) {
  static const char digits[] = "0123456789abcdef";
  std::string hex(16, '0');
  for (int i = 15; i >= 0; --i, key >>= 4) hex[static_cast<std::size_t>(i)] = digits[key & 15];
  return voices_folder + "/.cache/" + stem_of(source) + "-" + hex + "." + extension;
}

// The first pass ends pieces at sentence marks, the second cuts those longer than kPieceLimit. The
// result is never empty: a text with nothing visible comes back whole, and generate() skips it
// once cleaning has emptied it.
std::vector<std::string> split_sentences(const std::string& text) {
  std::vector<std::string> pieces;
  std::string current;
  const std::size_t n = text.size();
  for (std::size_t i = 0; i < n; ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    current.push_back(text[i]);
    if (!sentence_end(c)) continue;
    if (c == '.' && ((i + 1 < n && text[i + 1] == '.') || (i > 0 && text[i - 1] == '.'))) continue;
    if (c == '.' && i >= 2) {
      // Walks back over the letters before the stop: in "Ask Dr. Lee" the word becomes "dr", so
      // the sentence goes on.
      std::size_t a = i;
      while (a > 0 && c_alpha(static_cast<unsigned char>(text[a - 1]))) --a;
      std::string word = text.substr(a, i - a);
      for (char& ch : word) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
      if (is_abbreviation(word)) continue;
    }
    // A mark counts only at the end of the text or before a space or quote, which keeps "3.5"
    // together. A closing quote is left to open the next piece, where clean_piece removes it.
    if (!(i + 1 == n || text[i + 1] == ' ' || text[i + 1] == '"' || text[i + 1] == '\'')) continue;
    std::string piece = trim_left(current);
    if (!piece.empty()) pieces.push_back(std::move(piece));
    current.clear();
  }
  std::string rest = trim_left(current);
  if (!rest.empty()) pieces.push_back(std::move(rest));

  std::vector<std::string> parts;
  for (const std::string& piece : pieces) {
    std::size_t at = 0;
    while (at < piece.size()) {
      while (at < piece.size() && c_space(static_cast<unsigned char>(piece[at]))) ++at;
      if (at >= piece.size()) break;
      if (piece.size() - at <= kPieceLimit) {
        std::string part = trim_left(piece.substr(at));
        if (!part.empty()) parts.push_back(std::move(part));
        break;
      }
      std::size_t cut = std::string::npos;
      // Searches back from the limit and cuts just after the mark, which stays with the left part.
      // In a 400-byte piece with commas at offsets 120 and 250, j = 251 matches first and the part
      // takes bytes 0 to 250.
      for (std::size_t j = at + kPieceLimit; j > at; --j) {
        const char ch = piece[j - 1];
        if (ch == ',' || ch == ';' || ch == ':') {
          cut = j;
          break;
        }
      }
      if (cut == std::string::npos) {
        for (std::size_t j = at + kPieceLimit; j > at; --j) {
          if (c_space(static_cast<unsigned char>(piece[j - 1]))) {
            cut = j - 1;
            break;
          }
        }
      }
      // With no mark and no space to cut at, a full kPieceLimit bytes are taken. The cut is thus
      // always beyond at, so the loop makes progress and ends.
      if (cut == std::string::npos || cut == at) cut = at + kPieceLimit;
      std::string part = trim(piece.substr(at, cut - at));
      if (!part.empty()) parts.push_back(std::move(part));
      at = cut;
      while (at < piece.size() && (c_space(static_cast<unsigned char>(piece[at])) || piece[at] == ',' ||
                                   piece[at] == ';' || piece[at] == ':')) {
        ++at;
      }
    }
  }
  if (parts.empty()) parts.push_back(text);
  return parts;
}

// Double quotes and backticks go wherever they stand, single quotes only at the ends, so the
// apostrophe in "don't" survives.
std::string clean_piece(const std::string& piece, bool commas_as_spaces) {
  std::string s;
  s.reserve(piece.size());
  for (const char c : piece) {
    if (commas_as_spaces && (c == ',' || c == ':' || c == ';')) {
      s.push_back(' ');
    } else if (c != '"' && c != '`') {
      s.push_back(c);
    }
  }
  erase_all(s, "\xE2\x80\x9C");
  erase_all(s, "\xE2\x80\x9D");
  std::size_t a = 0;
  while (a < s.size() && (s[a] == '\'' || s[a] == '`')) ++a;
  s.erase(0, a);
  while (!s.empty() && (s.back() == '\'' || s.back() == '`')) s.pop_back();
  const auto strip_front = [&](const char* mark) {
    while (s.compare(0, 3, mark) == 0) s.erase(0, 3);
  };
  const auto strip_back = [&](const char* mark) {
    while (s.size() >= 3 && s.compare(s.size() - 3, 3, mark) == 0) s.erase(s.size() - 3);
  };
  strip_front("\xE2\x80\x98");
  strip_front("\xE2\x80\x99");
  strip_back("\xE2\x80\x98");
  strip_back("\xE2\x80\x99");
  return trim(s);
}

// Hashes the dims and at most 64 values spread from first to last, so the cost stays bounded for a
// large embedding. With c = 127, index = i * 126 / 63 picks every second value, 0 to 126. A single
// value needs its own case, as s - 1 would be a zero divisor.
std::uint64_t conditioning_key(const TensorBuffer& e) {
  std::uint64_t key = 0xCBF29CE484222325ull;
  const auto add = [&](std::uint64_t word) { key = (key ^ word) * 0x100000001B3ull; };
  for (const std::int64_t d : e.dims) add(static_cast<std::uint64_t>(d));
  const std::size_t c = e.values.size();
  const std::size_t s = std::min<std::size_t>(c, 64);
  for (std::size_t i = 0; i < s; ++i) {
    const std::size_t index = s == 1 ? 0 : i * (c - 1) / (s - 1);
    std::uint32_t bits = 0;
    std::memcpy(&bits, &e.values[index], 4);
    add(bits);
  }
  return key;
}

// Layout: "KVC1", a 64-bit payload length, then parity, state count and, for each state, rank,
// dims, type, byte count and values, all in the host's byte order. The payload is gathered in
// memory first because its length precedes it.
bool write_conditioning_file(const std::string& path, const StateSnapshot& snap, const StateRunner& runner) {
  std::string payload;
  const auto put = [&](const void* p, std::size_t n) { payload.append(static_cast<const char*>(p), n); };
  const std::int32_t parity = snap.parity;
  const auto count = static_cast<std::uint32_t>(runner.state_count());
  put(&parity, 4);
  put(&count, 4);
  for (std::size_t i = 0; i < runner.state_count(); ++i) {
    const auto& dims = snap.shapes[i];
    const auto rank = static_cast<std::int32_t>(dims.size());
    put(&rank, 4);
    put(dims.data(), dims.size() * 8);
    const std::int32_t type = runner.type(i);
    put(&type, 4);
    const void* data = nullptr;
    std::int64_t bytes = 0;
    // Each type keeps the values of all its states in one array, with an offset entry for every
    // state and a closing one. For float states of 10 and 4 values with an int64 state of 1
    // between them, f32_at is 0, 10, 10, 14 and i64_at is 0, 0, 1, 1.
    switch (type) {
      case 7:
        data = snap.i64.data() + snap.i64_at[i];
        bytes = static_cast<std::int64_t>((snap.i64_at[i + 1] - snap.i64_at[i]) * 8);
        break;
      case 9:
        data = snap.b8.data() + snap.b8_at[i];
        bytes = static_cast<std::int64_t>(snap.b8_at[i + 1] - snap.b8_at[i]);
        break;
      case 10:
        data = snap.f16.data() + snap.f16_at[i];
        bytes = static_cast<std::int64_t>((snap.f16_at[i + 1] - snap.f16_at[i]) * 2);
        break;
      default:
        data = snap.f32.data() + snap.f32_at[i];
        bytes = static_cast<std::int64_t>((snap.f32_at[i + 1] - snap.f32_at[i]) * 4);
        break;
    }
    put(&bytes, 8);
    if (bytes > 0) put(data, static_cast<std::size_t>(bytes));
  }
  const std::size_t slash = path.rfind('/');
  if (slash != std::string::npos) make_directories(path.substr(0, slash));
  // What is not a plain file (a FIFO that an open would wait on, a folder) is left as it is.
  if (!platform::file_fault(path).empty()) return false;
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (!out) return false;
  const std::uint64_t length = payload.size();
  out.write("KVC1", 4);
  out.write(reinterpret_cast<const char*>(&length), 8);
  out.write(payload.data(), static_cast<std::streamsize>(payload.size()));
  return static_cast<bool>(out);
}

// The snapshot is built in a local and moved to out at the very end, so a refusal at any step
// leaves out as it was.
bool read_conditioning_file(const std::string& path, const StateRunner& runner, StateSnapshot& out) {
  // Only a plain file is a cache: a FIFO in its place would hold the open.
  if (!platform::file_fault(path).empty()) return false;
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  in.seekg(0, std::ios::end);
  const std::streamoff size = in.tellg();
  in.seekg(0, std::ios::beg);
  char magic[4] = {};
  std::uint64_t length = 0;
  if (size < 12 || !in.read(magic, 4) || std::memcmp(magic, "KVC1", 4) != 0 ||
      !in.read(reinterpret_cast<char*>(&length), 8)) {
    return false;
  }
  if (length < 1 || length > kMaxKvPayload || length > static_cast<std::uint64_t>(size - 12)) return false;
  std::string payload(static_cast<std::size_t>(length), '\0');
  if (!in.read(payload.data(), static_cast<std::streamsize>(length))) return false;

  std::size_t at = 0;
  const auto take = [&](void* p, std::size_t n) {
    // Comparing with what remains avoids the overflow that at + n could have; at never passes
    // payload.size().
    if (payload.size() - at < n) return false;
    std::memcpy(p, payload.data() + at, n);
    at += n;
    return true;
  };
  StateSnapshot snap;
  std::uint32_t count = 0;
  if (!take(&snap.parity, 4) || !take(&count, 4)) return false;
  if ((snap.parity != 0 && snap.parity != 1) || count != runner.state_count()) return false;
  for (std::uint32_t i = 0; i < count; ++i) {
    // All four tables get an entry for each state, whatever its type and before its values are
    // added, so one index serves them all.
    snap.f32_at.push_back(snap.f32.size());
    snap.i64_at.push_back(snap.i64.size());
    snap.b8_at.push_back(snap.b8.size());
    snap.f16_at.push_back(snap.f16.size());
    std::int32_t rank = 0;
    if (!take(&rank, 4) || rank < 0 || static_cast<std::size_t>(rank) != runner.full_shape(i).size()) return false;
    std::vector<std::int64_t> dims(static_cast<std::size_t>(rank));
    if (rank > 0 && !take(dims.data(), dims.size() * 8)) return false;
    // Starting from 1 makes a state of rank 0 hold one value, while a zero extent makes it hold
    // none.
    std::uint64_t elements = 1;
    for (std::size_t a = 0; a < dims.size(); ++a) {
      const std::int64_t full = runner.full_shape(i)[a];
      // A stored extent never exceeds a fixed full one.
      if (dims[a] < 0 || (full >= 1 && dims[a] > full) || dims[a] > static_cast<std::int64_t>(kMaxKvPayload)) {
        return false;
      }
      elements *= static_cast<std::uint64_t>(dims[a]);
      if (elements > kMaxKvPayload) return false;
    }
    std::int32_t type = 0;
    std::int64_t bytes = 0;
    if (!take(&type, 4) || type != runner.type(i) || !take(&bytes, 8)) return false;
    // The stated byte count must follow from dims and type: extents 1, 8, 64 of 4-byte elements
    // need exactly 2048.
    if (bytes < 0 || static_cast<std::uint64_t>(bytes) != elements * element_size(type) ||
        static_cast<std::uint64_t>(bytes) > payload.size() - at) {
      return false;
    }
    const char* values = payload.data() + at;
    at += static_cast<std::size_t>(bytes);
    const auto n = static_cast<std::size_t>(elements);
    switch (type) {
      case 7:
        snap.i64.resize(snap.i64.size() + n);
        std::memcpy(snap.i64.data() + snap.i64.size() - n, values, n * 8);
        break;
      case 9:
        snap.b8.insert(snap.b8.end(), values, values + n);
        break;
      case 10:
        snap.f16.resize(snap.f16.size() + n);
        std::memcpy(snap.f16.data() + snap.f16.size() - n, values, n * 2);
        break;
      default:
        snap.f32.resize(snap.f32.size() + n);
        std::memcpy(snap.f32.data() + snap.f32.size() - n, values, n * 4);
        break;
    }
    snap.shapes.push_back(std::move(dims));
  }
  snap.f32_at.push_back(snap.f32.size());
  snap.i64_at.push_back(snap.i64.size());
  snap.b8_at.push_back(snap.b8.size());
  snap.f16_at.push_back(snap.f16.size());
  out = std::move(snap);
  return true;
}

// Returns early without an error when the gate or the callback refuses samples; failures in
// tokenizing, generation or decoding are thrown. It changes the engine's runners and stored
// conditioning, so passes on one engine must not overlap.
void generate(Engine::Impl& engine, const std::string& text, const TensorBuffer& voice, const FloatCallback& callback,
              std::int32_t max_frames) {
  const Engine::Options& o = engine.options;
  FirstChunkStages stages;
  bool printed = false;
  stages.mark("stream_start");
  OnsetGate::Options gate_options{o.gate_min_voiced, o.gate_skip,   o.gate_preroll, o.gate_min_windows,
                                  o.gate_max_gap,    o.quick_start, o.short_fade,   o.trim_silence};
  OnsetGate gate(gate_options, callback, &stages, &printed);
  gate.start();

  const std::vector<std::string> pieces = split_sentences(text);
  stages.mark("sentences_split");
  std::vector<float> tail;
  const std::vector<float> silence(6360, 0.0f);
  const std::uint64_t key = conditioning_key(voice);

  for (std::size_t p = 0; p < pieces.size(); ++p) {
    const std::string& raw = pieces[p];
    const bool last = p + 1 == pieces.size();
    std::string piece = clean_piece(raw, o.commas_as_spaces);
    if (piece.empty()) continue;

    for (char& c : piece) {
      if (c == '\r' || c == '\n') c = ' ';
    }
    std::size_t words = 0;
    for (std::size_t i = 0; i < piece.size();) {
      while (i < piece.size() && c_space(static_cast<unsigned char>(piece[i]))) ++i;
      if (i < piece.size()) ++words;
      while (i < piece.size() && !c_space(static_cast<unsigned char>(piece[i]))) ++i;
    }
    // A negative eos_frames means the count is chosen by length: 5 for fewer than five words,
    // otherwise 3.
    const std::int32_t eos_count = o.eos_frames >= 0 ? o.eos_frames : (words < 5 ? 5 : 3);
    // Taken from the raw piece, since cleaning may have turned a final comma into a space and
    // trimmed it. An inner piece without a sentence mark, such as one cut at a comma, gets a count
    // of 1.
    const unsigned char end = last_visible(raw);
    const std::int32_t after_eos =
        last ? (end == ',' ? 0 : eos_count) : (sentence_end(end) ? eos_count : 1);
    gate.reset();

    TokenTensor tokens;
    {
      ScopedStage stage("tokenize");
      std::string prepared = trim(piece);
      // "hello there" is encoded as "Hello there."; only an ASCII first letter is raised.
      if (!prepared.empty() && c_alnum(static_cast<unsigned char>(prepared.back()))) prepared.push_back('.');
      if (!prepared.empty() && prepared[0] >= 'a' && prepared[0] <= 'z') prepared[0] = static_cast<char>(prepared[0] - 32);
      std::vector<int> ids;
      const auto status = engine.tokenizer.Encode(prepared, &ids);
      // A failed encoding must not become an empty sentence.
      if (!status.ok()) throw std::runtime_error("Failed to tokenize sentence: " + status.ToString());
      if (o.verbose) {
        write_err("  Tokens: " + std::to_string(ids.size()) + " from " + std::to_string(prepared.size()) + " chars\n");
      }
      tokens.ids.assign(ids.begin(), ids.end());
      tokens.dims = {1, static_cast<std::int64_t>(ids.size())};
    }
    stages.mark("tokenized");

    std::unique_ptr<FlowContext> context;
    const std::string kv_path = cache_file_path(o.voices_folder, engine.current_voice,
                                                text_key(resolve_voice_path(engine, engine.current_voice),
                                                         flow_model_key(engine)),
                                                "kv");
    // Later pieces normally come this way: the voice state is already held for this embedding and
    // only the tokens differ.
    if (engine.conditioning && engine.conditioning_key == key) {
      context = FlowContext::from_snapshot(engine, *engine.conditioning, tokens, max_frames, after_eos);
    } else {
      bool loaded = false;
      // A fresh embedding bypasses the stored file, but the save further down does not test that
      // flag, so the old file gets replaced.
      if (o.disk_cache && !engine.current_voice.empty() && !engine.fresh_embedding) {
        const std::string audio_path = resolve_voice_path(engine, engine.current_voice);
        const std::string emb_path = cache_file_path(
            o.voices_folder, engine.current_voice,
            text_key(audio_path, text_key(o.models_folder + "/mimi_encoder.onnx")), "emb");
        const std::int64_t kv_time = mtime(kv_path);
        StateSnapshot file;
        // The cache must exist and be no older than the voice file and its embedding file; either
        // of those, if missing, has time 0 and does not stand in the way.
        if (kv_time >= 1 && kv_time >= mtime(audio_path) && kv_time >= mtime(emb_path) &&
            read_conditioning_file(kv_path, *engine.flow_runner, file)) {
          try {
            // If the runner throws here, loaded stays false and the voice pass below runs after
            // rebuild().
            engine.flow_runner->restore(file);
            if (o.verbose) write_err("  Loaded KV cache: " + kv_path + "\n");
            engine.conditioning = engine.flow_runner->capture();
            engine.conditioning_key = key;
            loaded = true;
          } catch (const std::runtime_error&) {
            // A file that does not fit this runner is rebuilt below.
          }
        }
      }
      if (loaded) {
        context = FlowContext::from_snapshot(engine, *engine.conditioning, tokens, max_frames, after_eos);
      } else {
        engine.flow_runner->rebuild();
        context = std::make_unique<FlowContext>(engine, tokens, max_frames, after_eos);
        {
          ScopedStage stage("voice_conditioning_pass");
          context->prefill(voice.values.data(), voice.values.size(), voice.dims);
        }
        // Captured after the voice but before the text, so the stored state holds no words of this
        // piece and can serve any other.
        engine.conditioning = engine.flow_runner->capture();
        engine.conditioning_key = key;
        if (!o.text_with_first_frame) {
          ScopedStage stage("text_conditioning_pass");
          context->prefill_text();
        }
        if (o.disk_cache && !engine.current_voice.empty() &&
            write_conditioning_file(kv_path, *engine.conditioning, *engine.flow_runner) && o.verbose) {
          write_err("  Saved KV cache: " + kv_path + "\n");
        }
      }
    }
    stages.mark("latent_gen_ready");
    engine.decoder_runner->reset();
    stages.mark("decoder_state_reset");

    LatentQueue queue;
    std::thread producer;
    try {
      producer = std::thread([&context, &queue, &stages] { generate_latents(*context, queue, &stages); });
    } catch (const std::system_error& e) {
      throw std::system_error(e.code(), "thread constructor failed");
    }
    // The producer uses context, queue and stages by reference, and destroying a joinable
    // std::thread terminates the program, so both the normal and the throwing way out of the
    // decode loop join here first.
    const auto stop_producer = [&] {
      {
        std::lock_guard lock(queue.lock);
        queue.stop = true;
      }
      if (producer.joinable()) producer.join();
    };

    bool refused = false;
    try {
      // Batches ask for first_decode_frames until the gate has emitted something, then for
      // decode_frames; each piece starts over.
      bool early = true, first_run = true;
      std::vector<float> batch;
      batch.reserve(static_cast<std::size_t>(std::max({o.first_decode_frames, o.decode_frames, 1})) * kLatentWidth);
      const auto memory = pocket_api().cpu_memory();
      for (;;) {
        const std::size_t want = static_cast<std::size_t>(early ? o.first_decode_frames : o.decode_frames);
        std::size_t n = 0;
        bool last_batch = false;
        {
          // Held only while latents are copied out, so the producer can keep queueing during the
          // decoder step. The wait's predicate also stores the batch it found, which therefore
          // still matches the queue when it is drained.
          std::unique_lock lock(queue.lock);
          std::optional<LatentBatch> ready;
          queue.ready.wait(lock, [&] { return (ready = queue.batch(want)).has_value(); });
          n = ready->count;
          batch.clear();
          for (std::size_t i = 0; i < n; ++i) {
            batch.insert(batch.end(), queue.latents.front().begin(), queue.latents.front().end());
            queue.latents.pop_front();
          }
          last_batch = ready->last;
          if (n == 0 && queue.done) break;
        }
        if (n == 0) continue;
        const std::vector<std::int64_t> dims = {1, static_cast<std::int64_t>(n), static_cast<std::int64_t>(kLatentWidth)};
        platform::ort::Value input = pocket_api().float_tensor(memory, batch.data(), batch.size(), dims);
        const OrtValue* in[1] = {input.get()};
        if (first_run) stages.mark("first_decoder_start");
        const auto outputs = engine.decoder_runner->step(in);
        if (first_run) stages.mark("first_decoder_done");
        first_run = false;
        const FloatView pcm = float_view(outputs.at(0));
        std::vector<float> audio(pcm.data, pcm.data + pcm.count);
        const std::size_t m = audio.size();
        // The held tail is blended over the first k samples, so a 120-sample seam shortens the
        // output by 120.
        const std::size_t k = std::min(m, tail.size());
        smooth(audio.data(), k, false, tail.data());
        bool ok = gate.push(audio.data(), k);
        // Holds back 120 samples for the next seam, or 1440 on the last batch, where the final 480
        // are dropped and the rest await the fade-out. With m = 1920 and k = 120, an inner batch
        // pushes samples 0 to 1799 and holds 1800 to 1919; a last one pushes 0 to 479 and holds
        // 480 to 1439.
        const std::size_t h = std::min<std::size_t>(m, last_batch ? 1440 : 120);
        const std::size_t body_end = m - h;
        if (ok && body_end > k) ok = gate.push(audio.data() + k, body_end - k);
        const std::size_t d = last_batch ? std::min<std::size_t>(h, 480) : 0;
        // In a short batch the blended samples can reach past body_end; starting at k keeps
        // samples already pushed out of the tail, and the min below keeps the range valid when
        // nothing is left.
        const std::size_t tail_begin = std::max(k, body_end);
        tail.assign(audio.begin() + static_cast<std::ptrdiff_t>(std::min(tail_begin, m - d)),
                    audio.begin() + static_cast<std::ptrdiff_t>(m - d));
        if (!ok) {
          refused = true;
          break;
        }
        if (gate.emitted()) early = false;
      }
    } catch (...) {
      stop_producer();
      throw;
    }
    stop_producer();
    // Looked at after the join, when the producer can no longer write it, and before the refusal,
    // which would otherwise hide the error.
    if (queue.error) std::rethrow_exception(queue.error);
    if (refused) return;
    if (!gate.flush()) return;
    // The tail is faded and cleared, so the next piece starts without a blend. The pause goes
    // directly to the callback, not through the gate: 6360 samples after a sentence mark, 3600
    // after any other end.
    if (!last) {
      smooth(tail.data(), tail.size(), true, nullptr);
      const bool ok = gate.push(tail.data(), tail.size());
      tail.clear();
      if (!ok) return;
      if (!callback(silence.data(), sentence_end(end) ? 6360 : 3600)) return;
      gate.restart_fade();
    }
  }
  // Inner pieces clear their tail, so one remains only from the piece at the end of the list.
  // Nothing follows it, hence the unused result.
  if (!tail.empty()) {
    smooth(tail.data(), tail.size(), true, nullptr);
    gate.push(tail.data(), tail.size());
  }
}

}  // namespace quorin::pocket
