// Voice prompt loading: one signal written as WAV, FLAC, FLAC in Ogg and MP3
// by the real encoders decodes to the same 24 kHz samples; channels are mixed,
// other rates resampled, loud files scaled down; wrong or damaged files refused.
#include "tts/audio.h"

#include <FLAC/stream_encoder.h>
#include <gtest/gtest.h>
#include <sndfile.h>

#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include "speech_test_support.h"

namespace {

using quorin::pocket::load_audio;
using quorin::test::SpeechTempFolder;

// Sums a 440 Hz sine and a half as strong 660 Hz one, so the peak stays within 1.5 times
// amplitude: 0.45 at the default 0.3, far from clipping. Time is i / rate, so calls with different
// rates sample the same curve, which lets a resampled file be compared with a tone made directly
// at 24 kHz.
std::vector<float> tone(std::size_t frames, int rate, float amplitude = 0.3f) {
  std::vector<float> out(frames);
  for (std::size_t i = 0; i < frames; ++i) {
    const double t = static_cast<double>(i) / rate;
    out[i] = static_cast<float>(amplitude * (std::sin(2 * M_PI * 440 * t) + 0.5 * std::sin(2 * M_PI * 660 * t)));
  }
  return out;
}

// Writes interleaved frames with libsndfile; false when the format cannot be written here.
bool write_sndfile(const std::string& path, int format, int rate, int channels, const std::vector<float>& data) {
  SF_INFO info{};
  info.samplerate = rate;
  info.channels = channels;
  info.format = format;
  SNDFILE* file = sf_open(path.c_str(), SFM_WRITE, &info);
  if (file == nullptr) return false;
  sf_command(file, SFC_SET_CLIPPING, nullptr, SF_TRUE);
  const sf_count_t frames = static_cast<sf_count_t>(data.size() / static_cast<std::size_t>(channels));
  const bool ok = sf_writef_float(file, data.data(), frames) == frames;
  sf_close(file);
  return ok;
}

// FLAC written with libFLAC's own encoder, native or carried in Ogg.
bool write_flac(const std::string& path, int rate, const std::vector<float>& mono, bool ogg) {
  FLAC__StreamEncoder* encoder = FLAC__stream_encoder_new();
  FLAC__stream_encoder_set_channels(encoder, 1);
  FLAC__stream_encoder_set_bits_per_sample(encoder, 16);
  FLAC__stream_encoder_set_sample_rate(encoder, static_cast<unsigned>(rate));
  bool ok = (ogg ? FLAC__stream_encoder_init_ogg_file(encoder, path.c_str(), nullptr, nullptr)
                 : FLAC__stream_encoder_init_file(encoder, path.c_str(), nullptr, nullptr)) ==
            FLAC__STREAM_ENCODER_INIT_STATUS_OK;
  std::vector<FLAC__int32> pcm(mono.size());
  for (std::size_t i = 0; i < mono.size(); ++i) {
    pcm[i] = static_cast<FLAC__int32>(std::lrint(std::clamp(mono[i], -1.0f, 1.0f) * 32767.0f));
  }
  // With no samples the encoder is only started and finished, which leaves a FLAC file without
  // audio frames for the empty-file check.
  if (!pcm.empty()) {
    ok = ok && FLAC__stream_encoder_process_interleaved(encoder, pcm.data(), static_cast<unsigned>(pcm.size()));
  }
  // finish stands on the left of && so that it runs even after an earlier failure; the other way
  // round a false ok would skip it and leave the file unfinished.
  ok = FLAC__stream_encoder_finish(encoder) && ok;
  FLAC__stream_encoder_delete(encoder);
  return ok;
}

// Turns the outcome of a load into text for a single comparison. Only runtime_error and types
// derived from it are caught, so another exception type escapes and fails the test.
std::string failure(const std::string& path) {
  try {
    load_audio(path);
  } catch (const std::runtime_error& e) {
    return e.what();
  }
  return "no error";
}

// Compares the half-open range from..to, which must not be empty, since the sum is divided by to -
// from, and must lie inside both vectors.
double rms_difference(const std::vector<float>& a, const std::vector<float>& b, std::size_t from, std::size_t to) {
  double sum = 0;
  for (std::size_t i = from; i < to; ++i) sum += (a[i] - b[i]) * (a[i] - b[i]);
  return std::sqrt(sum / static_cast<double>(to - from));
}

TEST(VoicePromptAudio, EveryContainerGivesTheSameSamples) {
  SpeechTempFolder folder;
  const auto signal = tone(24000, 24000);
  const std::string wav = folder.str() + "/prompt.wav", flac = folder.str() + "/prompt.flac";
  const std::string ogg = folder.str() + "/prompt.ogg", mp3 = folder.str() + "/prompt.mp3";
  ASSERT_TRUE(write_sndfile(wav, SF_FORMAT_WAV | SF_FORMAT_PCM_16, 24000, 1, signal));
  ASSERT_TRUE(write_sndfile(flac, SF_FORMAT_FLAC | SF_FORMAT_PCM_16, 24000, 1, signal));
  ASSERT_TRUE(write_flac(ogg, 24000, signal, true));
  ASSERT_TRUE(write_sndfile(mp3, SF_FORMAT_MPEG | SF_FORMAT_MPEG_LAYER_III, 24000, 1, signal));

  const auto from_wav = load_audio(wav);
  EXPECT_EQ(from_wav.sample_rate, 24000);
  ASSERT_EQ(from_wav.samples.size(), signal.size());
  // The tolerance is one 16-bit step, 1/32768, plus a little for float arithmetic.
  for (std::size_t i = 0; i < signal.size(); i += 97) EXPECT_NEAR(from_wav.samples[i], signal[i], 1.0 / 32768 + 1e-6);

  const auto from_flac = load_audio(flac);
  const auto from_ogg = load_audio(ogg);
  ASSERT_EQ(from_flac.samples.size(), signal.size());
  ASSERT_EQ(from_ogg.samples.size(), signal.size());
  for (std::size_t i = 0; i < signal.size(); ++i) {
    ASSERT_NEAR(from_flac.samples[i], from_wav.samples[i], 1.0 / 32768 + 1e-6) << i;
    ASSERT_NEAR(from_ogg.samples[i], from_wav.samples[i], 1.0 / 32768 + 1e-6) << i;
  }

  // MP3 is lossy: the same length give or take a frame, and close in the middle.
  const auto from_mp3 = load_audio(mp3);
  ASSERT_GE(from_mp3.samples.size(), signal.size() / 2);
  const std::size_t common = std::min(from_mp3.samples.size(), signal.size());
  // Only the middle half is compared, 6000 to 18000 for 24000 samples, to stay clear of the ends.
  // The signal's own RMS is about 0.24 and a shift of two samples would already give about 0.06,
  // so the limit of 0.03 also requires the encoder's start delay to be removed.
  EXPECT_LT(rms_difference(from_mp3.samples, signal, common / 4, common * 3 / 4), 0.03);
}

TEST(VoicePromptAudio, OggVorbisAndMisnamedFilesAreRefused) {
  SpeechTempFolder folder;
  const auto signal = tone(24000, 24000);
  const std::string vorbis = folder.str() + "/prompt.ogg";
  // The .ogg name is right for FLAC in Ogg, as the test above shows, so this refusal depends on
  // the codec inside the container.
  ASSERT_TRUE(write_sndfile(vorbis, SF_FORMAT_OGG | SF_FORMAT_VORBIS, 24000, 1, signal));
  EXPECT_EQ(failure(vorbis), "Failed to load audio: " + vorbis);

  const std::string mp3_as_wav = folder.str() + "/prompt.wav";
  ASSERT_TRUE(write_sndfile(mp3_as_wav, SF_FORMAT_MPEG | SF_FORMAT_MPEG_LAYER_III, 24000, 1, signal));
  EXPECT_EQ(failure(mp3_as_wav), "Failed to load audio: " + mp3_as_wav);

  const std::string wav_as_flac = folder.str() + "/other.flac";
  ASSERT_TRUE(write_sndfile(wav_as_flac, SF_FORMAT_WAV | SF_FORMAT_PCM_16, 24000, 1, signal));
  EXPECT_EQ(failure(wav_as_flac), "Failed to load audio: " + wav_as_flac);

  const std::string missing = folder.str() + "/missing.wav";
  EXPECT_EQ(failure(missing), "Failed to load audio: " + missing);
  const std::string garbage = folder.str() + "/garbage.mp3";
  folder.write("garbage.mp3", std::string(4000, '\x11'));
  EXPECT_EQ(failure(garbage), "Failed to load audio: " + garbage);
}

TEST(VoicePromptAudio, ChoosesTheDecoderByTheLastExtension) {
  SpeechTempFolder folder;
  const auto signal = tone(2400, 24000);
  struct Row {
    const char* name;
    int format;
    bool loads;
  };
  // The name and the content vary separately. Letter case does not matter, a name without an
  // extension loads as WAV, and the dot in voices.d belongs to the folder. In prompt.flac.wav the
  // final .wav decides, so its FLAC content is refused.
  const std::vector<Row> rows = {
      {"prompt.WAV", SF_FORMAT_WAV | SF_FORMAT_PCM_16, true},
      {"prompt.Wav", SF_FORMAT_WAV | SF_FORMAT_PCM_16, true},
      {"prompt", SF_FORMAT_WAV | SF_FORMAT_PCM_16, true},
      {"voices.d/prompt", SF_FORMAT_WAV | SF_FORMAT_PCM_16, true},
      {"prompt.aiff", SF_FORMAT_AIFF | SF_FORMAT_PCM_16, true},
      {"prompt.FLAC", SF_FORMAT_FLAC | SF_FORMAT_PCM_16, true},
      {"prompt.MP3", SF_FORMAT_MPEG | SF_FORMAT_MPEG_LAYER_III, true},
      {"voices.d/prompt.flac.wav", SF_FORMAT_FLAC | SF_FORMAT_PCM_16, false},
      {"prompt.Ogg", SF_FORMAT_WAV | SF_FORMAT_PCM_16, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const std::string path = folder.str() + "/" + row.name;
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    ASSERT_TRUE(write_sndfile(path, row.format, 24000, 1, signal));
    if (row.loads) {
      EXPECT_GT(load_audio(path).samples.size(), 1000u);
    } else {
      EXPECT_EQ(failure(path), "Failed to load audio: " + path);
    }
  }
}

TEST(VoicePromptAudio, MixesResamplesAndScales) {
  SpeechTempFolder folder;
  const std::string path = folder.str() + "/p.wav";

  // Stereo whose right channel is the left one negated: silence of the same length.
  const auto left = tone(4800, 24000);
  std::vector<float> stereo;
  // Each frame holds s and -s, which cancel exactly in float, so the mixed result can be compared
  // with 0.0f without a tolerance.
  for (const float s : left) {
    stereo.push_back(s);
    stereo.push_back(-s);
  }
  ASSERT_TRUE(write_sndfile(path, SF_FORMAT_WAV | SF_FORMAT_FLOAT, 24000, 2, stereo));
  auto audio = load_audio(path);
  ASSERT_EQ(audio.samples.size(), 4800u);
  for (const float s : audio.samples) ASSERT_EQ(s, 0.0f);

  // 48 kHz gives half as many samples, 16 kHz one and a half times, truncated.
  ASSERT_TRUE(write_sndfile(path, SF_FORMAT_WAV | SF_FORMAT_FLOAT, 48000, 1, tone(4801, 48000)));
  // 4801 * 24000 / 48000 is 2400.5, cut to 2400; the odd count is what tells truncation from
  // rounding up.
  EXPECT_EQ(load_audio(path).samples.size(), 2400u);
  ASSERT_TRUE(write_sndfile(path, SF_FORMAT_WAV | SF_FORMAT_FLOAT, 16000, 1, tone(1601, 16000)));
  audio = load_audio(path);
  // 1601 * 1.5 is 2401.5, cut to 2401.
  EXPECT_EQ(audio.samples.size(), 2401u);
  // The resampled tone is still the tone.
  const auto expected = tone(2401, 24000);
  // The first 100 and last 101 samples are left out, because near the ends a resampling filter
  // lacks neighbours on one side.
  EXPECT_LT(rms_difference(audio.samples, expected, 100, 2300), 0.01);

  // A constant keeps its level through resampling, up to both ends.
  ASSERT_TRUE(write_sndfile(path, SF_FORMAT_WAV | SF_FORMAT_FLOAT, 44100, 1, std::vector<float>(4410, 0.5f)));
  audio = load_audio(path);
  ASSERT_EQ(audio.samples.size(), 2400u);
  // The ends would sag below 0.5 if the resampler took the missing neighbours as silence.
  for (const float s : audio.samples) ASSERT_NEAR(s, 0.5f, 1e-5);

  // Float files louder than full scale come back with their peak at exactly 1.
  for (const float peak : {2.0f, -2.0f}) {
    SCOPED_TRACE(peak);
    // The tone stays within 0.3, so sample 17 alone sets the peak and the whole file is divided by
    // 2. Both signs are tried because the peak is a magnitude: -2 has to scale like 2.
    std::vector<float> loud = tone(240, 24000, 0.2f);
    loud[17] = peak;
    ASSERT_TRUE(write_sndfile(path, SF_FORMAT_WAV | SF_FORMAT_FLOAT, 24000, 1, loud));
    audio = load_audio(path);
    for (std::size_t i = 0; i < loud.size(); ++i) ASSERT_FLOAT_EQ(audio.samples[i], loud[i] / 2.0f);
  }
  std::vector<float> quiet = tone(240, 24000, 0.1f);
  quiet[5] = 0.25f;
  // Float WAV at 24 kHz mono needs no rounding, mixing or resampling, so the loaded vector can be
  // compared exactly.
  ASSERT_TRUE(write_sndfile(path, SF_FORMAT_WAV | SF_FORMAT_FLOAT, 24000, 1, quiet));
  EXPECT_EQ(load_audio(path).samples, quiet) << "never amplified";

  // No frames is no error.
  ASSERT_TRUE(write_sndfile(path, SF_FORMAT_WAV | SF_FORMAT_PCM_16, 16000, 1, {}));
  EXPECT_TRUE(load_audio(path).samples.empty());
  const std::string empty_flac = folder.str() + "/empty.flac";
  ASSERT_TRUE(write_flac(empty_flac, 24000, {}, false));
  EXPECT_TRUE(load_audio(empty_flac).samples.empty());
}

// A canonical 16-bit mono WAV header with any rate.
std::string wav_with_rate(std::uint32_t rate, std::size_t frames) {
  std::string out = "RIFF";
  const auto u32 = [&](std::uint32_t v) {
    // Least significant byte first, as RIFF requires: 8000 is 0x1F40 and becomes 40 1F 00 00.
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
  };
  const auto u16 = [&](std::uint16_t v) {
    out.push_back(static_cast<char>(v & 0xFF));
    out.push_back(static_cast<char>(v >> 8));
  };
  // The RIFF size counts the bytes after this field: 36 of header plus 2 per frame, so 236 for 100
  // frames.
  u32(static_cast<std::uint32_t>(36 + frames * 2));
  out += "WAVEfmt ";
  u32(16);
  u16(1);
  u16(1);
  u32(rate);
  // Byte rate of 16-bit mono. Unsigned arithmetic wraps for the largest rate used below:
  // 4000000000 * 2 is stored as 3705032704.
  u32(rate * 2);
  u16(2);
  u16(16);
  out += "data";
  u32(static_cast<std::uint32_t>(frames * 2));
  out.append(frames * 2, '\x01');
  return out;
}

TEST(VoicePromptAudio, AbsurdRatesAreRefused) {
  SpeechTempFolder folder;
  // Only the rate and the byte rate derived from it differ from the file with 8000 that loads
  // below, so the refusals are due to the rate.
  for (const std::uint32_t rate : {0u, 1u, 999u, 768001u, 4000000000u}) {
    SCOPED_TRACE(rate);
    folder.write("rate.wav", wav_with_rate(rate, 100));
    const std::string path = folder.str() + "/rate.wav";
    EXPECT_EQ(failure(path), "Failed to load audio: " + path);
  }
  folder.write("rate.wav", wav_with_rate(8000, 100));
  // 100 frames at 8000 Hz are 100 * 3 = 300 at 24 kHz.
  EXPECT_EQ(load_audio(folder.str() + "/rate.wav").samples.size(), 300u);
}

}  // namespace
