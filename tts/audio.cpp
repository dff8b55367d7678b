/*
 * Turns an audio file into mono float samples at the voice rate. load_audio picks a decoder from
 * the extension, and both decoders return interleaved floats in a Decoded or throw Failed, which
 * load_audio turns into an error naming the path. It then checks channels and rate, averages the
 * channels, resamples if the rate differs, and scales down last. The FLAC path is driven by
 * callbacks that share one FlacState, while the libsndfile path pulls blocks in a loop.
 */
#include "tts/audio.h"

#include <FLAC/stream_decoder.h>
#include <sndfile.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <memory>
#include <stdexcept>

#include "platform/file_fault.h"
#include "tts/stage_timing.h"

namespace quorin::pocket {
namespace {

// Decoded frames: interleaved float samples with their layout.
struct Decoded {
  // Sample c of frame f is at f * channels + c.
  std::vector<float> interleaved;
  std::uint32_t channels = 0;
  std::uint32_t rate = 0;
};

struct Failed {};

// Keeps a sample count times the four bytes of a float well inside size_t.
constexpr std::size_t kMaxSamples = std::numeric_limits<std::size_t>::max() / 8;

bool wav_family(int format) {
  const int major = format & SF_FORMAT_TYPEMASK;
  return major == SF_FORMAT_WAV || major == SF_FORMAT_WAVEX || major == SF_FORMAT_RF64 || major == SF_FORMAT_W64 ||
         major == SF_FORMAT_AIFF;
}

// WAV and MP3 through libsndfile, each accepting only its own container.
Decoded decode_sndfile(const std::string& path, bool mp3) {
  SF_INFO info{};
  std::unique_ptr<SNDFILE, int (*)(SNDFILE*)> file(sf_open(path.c_str(), SFM_READ, &info), sf_close);
  if (!file) throw Failed{};
  // libsndfile recognises the container from the contents, so a file whose extension promises
  // another format is refused here.
  const bool fits = mp3 ? (info.format & SF_FORMAT_TYPEMASK) == SF_FORMAT_MPEG : wav_family(info.format);
  if (!fits || info.channels < 1 || info.samplerate < 1) throw Failed{};
  Decoded out;
  out.channels = static_cast<std::uint32_t>(info.channels);
  out.rate = static_cast<std::uint32_t>(info.samplerate);
  // Read in blocks rather than trusting the header's frame count for the allocation.
  constexpr sf_count_t kBlock = 16384;
  // Reads are counted in frames, so the block needs room for kBlock samples of every channel.
  std::vector<float> block(static_cast<std::size_t>(kBlock) * out.channels);
  for (;;) {
    const sf_count_t got = sf_readf_float(file.get(), block.data(), kBlock);
    if (got <= 0) break;
    const std::size_t n = static_cast<std::size_t>(got) * out.channels;
    // Subtracting on the limit's side keeps the comparison from overflowing, as the sum of size
    // and n could.
    if (out.interleaved.size() > kMaxSamples - n) throw Failed{};
    out.interleaved.insert(out.interleaved.end(), block.begin(), block.begin() + static_cast<std::ptrdiff_t>(n));
  }
  // A read returns zero both at the end and on an error; only the error state tells a complete
  // file from a broken one.
  if (sf_error(file.get()) != SF_ERR_NO_ERROR) throw Failed{};
  return out;
}

// Passed to the libFLAC callbacks as their client data. They cannot throw through the C library,
// so they set bad and decode_flac throws afterwards.
struct FlacState {
  Decoded out;
  std::uint32_t bits = 0;
  bool bad = false;
};

FLAC__StreamDecoderWriteStatus flac_write(const FLAC__StreamDecoder*, const FLAC__Frame* frame,
                                          const FLAC__int32* const buffer[], void* data) {
  auto* s = static_cast<FlacState*>(data);
  const std::uint32_t channels = frame->header.channels;
  const std::uint32_t bits = frame->header.bits_per_sample;
  // Fills in the layout from the first frame when no STREAMINFO supplied it; a later frame with
  // another channel count aborts the decode.
  if (s->out.channels == 0) s->out.channels = channels;
  if (s->out.rate == 0) s->out.rate = frame->header.sample_rate;
  if (channels != s->out.channels || bits < 1 || bits > 32) {
    s->bad = true;
    return FLAC__STREAM_DECODER_WRITE_STATUS_ABORT;
  }
  const std::size_t n = static_cast<std::size_t>(frame->header.blocksize) * channels;
  if (s->out.interleaved.size() > kMaxSamples - n) {
    s->bad = true;
    return FLAC__STREAM_DECODER_WRITE_STATUS_ABORT;
  }
  // Divides by 2^(bits - 1): at 16 bits, 16384 becomes 0.5 and -32768 becomes -1.0.
  const double scale = 1.0 / std::ldexp(1.0, static_cast<int>(bits) - 1);
  for (std::uint32_t i = 0; i < frame->header.blocksize; ++i) {
    for (std::uint32_t c = 0; c < channels; ++c) {
      s->out.interleaved.push_back(static_cast<float>(buffer[c][i] * scale));
    }
  }
  return FLAC__STREAM_DECODER_WRITE_STATUS_CONTINUE;
}

void flac_metadata(const FLAC__StreamDecoder*, const FLAC__StreamMetadata* metadata, void* data) {
  auto* s = static_cast<FlacState*>(data);
  if (metadata->type != FLAC__METADATA_TYPE_STREAMINFO) return;
  s->out.channels = metadata->data.stream_info.channels;
  s->out.rate = metadata->data.stream_info.sample_rate;
  s->bits = metadata->data.stream_info.bits_per_sample;
}

// libFLAC can resynchronise after an error and carry on, so the flag is what makes a damaged
// stream fail as a whole.
void flac_error(const FLAC__StreamDecoder*, FLAC__StreamDecoderErrorStatus, void* data) {
  static_cast<FlacState*>(data)->bad = true;
}

// FLAC, native or carried in Ogg; an Ogg stream of another codec is refused.
Decoded decode_flac(const std::string& path) {
  char magic[4] = {};
  {
    std::FILE* f = std::fopen(path.c_str(), "rb");
    if (f == nullptr) throw Failed{};
    const std::size_t got = std::fread(magic, 1, 4, f);
    std::fclose(f);
    if (got != 4) throw Failed{};
  }
  std::unique_ptr<FLAC__StreamDecoder, void (*)(FLAC__StreamDecoder*)> decoder(FLAC__stream_decoder_new(),
                                                                                  FLAC__stream_decoder_delete);
  if (!decoder) throw Failed{};
  FlacState state;
  const bool ogg = std::memcmp(magic, "OggS", 4) == 0;
  const FLAC__StreamDecoderInitStatus init =
      ogg ? FLAC__stream_decoder_init_ogg_file(decoder.get(), path.c_str(), flac_write, flac_metadata, flac_error,
                                               &state)
          : FLAC__stream_decoder_init_file(decoder.get(), path.c_str(), flac_write, flac_metadata, flac_error, &state);
  if (init != FLAC__STREAM_DECODER_INIT_STATUS_OK) throw Failed{};
  const bool ok = FLAC__stream_decoder_process_until_end_of_stream(decoder.get());
  // Read before finish, which resets the decoder and its state.
  const FLAC__StreamDecoderState end = FLAC__stream_decoder_get_state(decoder.get());
  FLAC__stream_decoder_finish(decoder.get());
  if (!ok || state.bad || end != FLAC__STREAM_DECODER_END_OF_STREAM || state.out.channels == 0) throw Failed{};
  return std::move(state.out);
}

float sinc(float y) {
  constexpr float kPi = 3.1415927f;
  // The limit at zero is 1; the formula itself would divide zero by zero.
  if (std::fabs(y) < 1e-6f) return 1.0f;
  return std::sin(kPi * y) / (kPi * y);
}

}  // namespace

// Each output sample is a weighted mean of up to 32 inputs around its position in the source. From
// 48,000 Hz the ratio is 0.5, so 1,000 samples become 500 and output 3 is centred on input 6. The
// rate must not be zero.
std::vector<float> resample_to_voice_rate(const std::vector<float>& in, std::uint32_t rate) {
  ScopedStage stage("resample");
  const double ratio = static_cast<double>(kVoiceSampleRate) / static_cast<double>(rate);
  const double length = ratio * static_cast<double>(in.size());
  // Written as a negated "less than" so that NaN is refused too.
  if (!(length < static_cast<double>(kMaxSamples))) throw std::length_error("Voice prompt too long to resample");
  const auto m = static_cast<std::size_t>(length);
  std::vector<float> out(m);
  const auto n = static_cast<std::int64_t>(in.size());
  for (std::size_t i = 0; i < m; ++i) {
    const double t = static_cast<double>(i) / ratio;
    const auto c = static_cast<std::int64_t>(t);
    const auto frac = static_cast<float>(t - static_cast<double>(c));
    float acc = 0.0f, wsum = 0.0f;
    for (int k = -15; k <= 16; ++k) {
      const std::int64_t j = c + k;
      // Near either end the missing taps are skipped, and dividing by wsum makes up for their
      // weight.
      if (j < 0 || j >= n) continue;
      const float x = static_cast<float>(k) - frac;
      const float w = std::fabs(x) >= 16.0f ? 0.0f : sinc(x) * sinc(x / 16.0f);
      acc += w * in[static_cast<std::size_t>(j)];
      wsum += w;
    }
    out[i] = wsum > 0.0f ? acc / wsum : 0.0f;
  }
  return out;
}

Audio load_audio(const std::string& path) {
  ScopedStage stage("load_audio");
  // A FIFO in a voice's place would hold the decoder's open until a writer came.
  if (std::string fault = platform::file_fault(path); !fault.empty()) {
    throw std::runtime_error("Failed to load audio: " + path + ": " + fault);
  }
  const std::size_t dot = path.rfind('.');
  std::string extension = dot == std::string::npos ? std::string() : path.substr(dot);
  // Lower-cases ASCII letters only, independent of the locale.
  for (char& ch : extension) {
    if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
  }
  Decoded decoded;
  try {
    if (extension == ".flac" || extension == ".ogg") {
      decoded = decode_flac(path);
    } else {
      decoded = decode_sndfile(path, extension == ".mp3");
    }
  } catch (const Failed&) {
    throw std::runtime_error("Failed to load audio: " + path);
  }
  // Runs before the divisions by channels and rate below, which rely on neither being zero.
  if (decoded.channels < 1 || decoded.rate < kMinPromptRate || decoded.rate > kMaxPromptRate) {
    throw std::runtime_error("Failed to load audio: " + path);
  }

  const std::size_t frames = decoded.interleaved.size() / decoded.channels;
  std::vector<float> mono(frames);
  if (decoded.channels == 1) {
    mono.assign(decoded.interleaved.begin(), decoded.interleaved.begin() + static_cast<std::ptrdiff_t>(frames));
  } else {
    const auto channels = static_cast<float>(decoded.channels);
    for (std::size_t f = 0; f < frames; ++f) {
      float sum = 0.0f;
      for (std::uint32_t c = 0; c < decoded.channels; ++c) sum += decoded.interleaved[f * decoded.channels + c];
      mono[f] = sum / channels;
    }
  }
  decoded.interleaved = {};

  Audio audio;
  audio.samples = decoded.rate == static_cast<std::uint32_t>(kVoiceSampleRate) ? std::move(mono)
                                                                               : resample_to_voice_rate(mono, decoded.rate);
  // Measured after resampling, because the kernel's negative lobes can push samples beyond the
  // input's peak. A peak of 1.25 turns 1.0 into 0.8; quieter audio is left as it is.
  float peak = 0.0f;
  for (const float s : audio.samples) peak = std::max(peak, std::fabs(s));
  if (peak > 1.0f) {
    for (float& s : audio.samples) s /= peak;
  }
  return audio;
}

}  // namespace quorin::pocket
