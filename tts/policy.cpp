/*
 * Turns a reply's text into a speech record. plan() strips markdown, collapses white space and
 * builds a key; a scripted match returns at once, otherwise the style picks a column in a table of
 * voice clips that the constructor filled, with fallbacks, for three profiles. Explicit emotion,
 * intensity and seed take precedence over the style's own values and are checked after the merge.
 * plan() changes no member, so the table stays as the constructor left it.
 */
#include "tts/policy.h"

#include <cmath>
#include <stdexcept>
#include <utility>

namespace quorin::pocket {
namespace {

struct StyleRow {
  const char* name;
  const char* emotion;
  double intensity;
};

// The index is also the column of clip_table_, with neutral at 0 as the fallback, so the order of
// the rows matters; it is not range-checked.
const StyleRow& style_row(int index) {
  static const StyleRow rows[Policy::kStyles] = {
      {"neutral", "neutral", 0.0}, {"angry", "angry", 0.9},   {"annoyed", "angry", 0.5},
      {"happy", "happy", 0.9},     {"playful", "happy", 0.45}, {"quiet", "sad", 0.75},
  };
  return rows[index];
}

constexpr double kMaxIntensity = 1.2;
// Up to here a double holds each whole number exactly, so a seed keeps its value.
constexpr double kMaxSeed = 9007199254740991.0;  // 2^53 - 1

bool is_engine_emotion(std::string_view emotion) {
  return emotion == "neutral" || emotion == "angry" || emotion == "disgust" || emotion == "fear" ||
         emotion == "happy" || emotion == "sad";
}

// Length of the ECMAScript white space character at `i`, or 0.
std::size_t space_at(std::string_view s, std::size_t i) {
  const auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[i + k]); };
  const std::size_t left = s.size() - i;
  const unsigned char c = b(0);
  if (c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r' || c == ' ') return 1;
  if (c == 0xC2 && left >= 2 && b(1) == 0xA0) return 2;
  // The sequences below read two bytes past `i`, so a cut-off character at the end must leave
  // here.
  if (left < 3) return 0;
  if (c == 0xE1 && b(1) == 0x9A && b(2) == 0x80) return 3;  // U+1680
  if (c == 0xE2 && b(1) == 0x80) {
    const unsigned char d = b(2);
    if ((d >= 0x80 && d <= 0x8A) || d == 0xA8 || d == 0xA9 || d == 0xAF) return 3;  // U+2000..200A, 2028, 2029, 202F
  }
  if (c == 0xE2 && b(1) == 0x81 && b(2) == 0x9F) return 3;  // U+205F
  if (c == 0xE3 && b(1) == 0x80 && b(2) == 0x80) return 3;  // U+3000
  if (c == 0xEF && b(1) == 0xBB && b(2) == 0xBF) return 3;  // U+FEFF
  return 0;
}

// Code fences and markdown characters are not spoken.
std::string strip_markdown(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    // An unclosed fence loses only its backticks: "```a" gives "a", while "x```a```y" gives "xy".
    if (text.compare(i, 3, "```") == 0) {
      const std::size_t close = text.find("```", i + 3);
      if (close != std::string_view::npos) {
        i = close + 3;
        continue;
      }
    }
    const char c = text[i];
    if (c != '#' && c != '*' && c != '>' && c != '_' && c != '`') out.push_back(c);
    ++i;
  }
  return out;
}

int style_column(std::string_view style) {
  for (int m = 1; m < Policy::kStyles; ++m) {
    if (style == style_row(m).name) return m;
  }
  return 0;
}

}  // namespace

Policy::Policy(Settings settings)
    : clip_names_(std::move(settings.clip_names)),
      default_clip_(std::move(settings.default_clip)),
      profile_name_(std::move(settings.profile_name)),
      steering_(settings.steering) {
  static const char* const prefixes[kProfiles] = {"", "x-", "d-"};
  clip_table_[0][0] = default_clip_;
  for (int row = 0; row < kProfiles; ++row) {
    for (int col = row == 0 ? 1 : 0; col < kStyles; ++col) {
      std::string name = std::string("quorin-") + prefixes[row] + style_row(col).name + ".wav";
      if (clip_names_.count(name) != 0) clip_table_[row][col] = std::move(name);
    }
  }
  // A row without its own neutral clip is replaced as a whole, even if it has other clips. Row 1
  // goes first so that row 2 can inherit row 0 through it.
  if (clip_table_[1][0].empty()) clip_table_[1] = clip_table_[0];
  if (clip_table_[2][0].empty()) clip_table_[2] = clip_table_[1];
  if (profile_name_ == "classic") {
    profile_ = 0;
  } else if (profile_name_ == "expressive") {
    profile_ = 1;
  } else {
    profile_ = 2;
  }
  // The copy above may have dropped this row's own angry clip, so its plain name is looked up
  // again before the raw one.
  if (clip_table_[2][1].empty()) {
    if (clip_names_.count("quorin-d-angry.wav") != 0) {
      clip_table_[2][1] = "quorin-d-angry.wav";
    } else if (clip_names_.count("quorin-d-angry-raw.wav") != 0) {
      clip_table_[2][1] = "quorin-d-angry-raw.wav";
    }
  }
}

std::optional<PreparedSpeech> Policy::plan(std::string_view text, const Options& options,
                                           const ClipPredicate& scripted) const {
  std::string spoken = collapse_spaces(strip_markdown(text));
  if (spoken.empty()) return std::nullopt;
  std::string key = speech_key(spoken, options.style);

  PreparedSpeech record;
  if (scripted && scripted(key)) {
    record.text = std::move(spoken);
    record.key = std::move(key);
    record.voice = "quorin:" + options.style;
    record.style = options.style;
    record.scripted = true;
    return record;
  }

  int m = style_column(options.style);
  // Voice and style fall back to neutral together, so the record names the style whose clip is
  // used.
  if (m != 0 && clip_table_[profile_][m].empty()) m = 0;
  // Without steering, style "angry" still picks its clip, but the defaults become neutral and 0.0,
  // which pass the steering check below.
  const int t = steering_ ? m : 0;
  record.text = std::move(spoken);
  record.key = std::move(key);
  record.voice = clip_table_[profile_][m];
  record.style = style_row(m).name;
  record.emotion = options.emotion ? *options.emotion : std::string(style_row(t).emotion);
  record.intensity = options.intensity ? *options.intensity : style_row(t).intensity;
  if (options.seed) {
    record.seed = *options.seed;
    record.has_seed = true;
  }

  if (!is_engine_emotion(record.emotion) || !std::isfinite(record.intensity) || record.intensity < 0.0 ||
      record.intensity > kMaxIntensity) {
    throw std::invalid_argument("Invalid Pocket emotion or intensity (expected 0 to 1.2)");
  }
  if (record.has_seed) {
    const double s = record.seed;
    if (!std::isfinite(s) || s < 0.0 || s > kMaxSeed || std::floor(s) != s) {
      throw std::invalid_argument("Invalid Pocket sampling seed");
    }
  }
  // An emotion with intensity 0 is let through, such as an explicit "angry" without an intensity,
  // which gets 0.0 when steering is off.
  if (!steering_ && record.emotion != "neutral" && record.intensity > 0.0) {
    throw std::invalid_argument("Pocket steering is disabled");
  }
  return record;
}

std::string collapse_spaces(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  bool pending_space = false;
  std::size_t i = 0;
  while (i < text.size()) {
    const std::size_t n = space_at(text, i);
    if (n != 0) {
      // A run at the start sets nothing and one at the end is never written, which trims both
      // ends.
      pending_space = !out.empty();
      i += n;
      continue;
    }
    if (pending_space) {
      out.push_back(' ');
      pending_space = false;
    }
    out.push_back(text[i]);
    ++i;
  }
  return out;
}

std::string speech_key(std::string_view text, std::string_view style) {
  std::string dotted;
  dotted.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    // Dots are taken from the left, three at a time: "...." becomes "…" and one dot.
    if (text.compare(i, 3, "...") == 0) {
      dotted += "\xE2\x80\xA6";
      i += 3;
    } else {
      dotted.push_back(text[i]);
      ++i;
    }
  }
  std::string key;
  key.reserve(style.size() + 1 + dotted.size());
  key.append(style);
  key.push_back('\n');
  // Only the words are collapsed; passing the whole key would turn the line feed after the style
  // into a space.
  key += collapse_spaces(dotted);
  return key;
}

}  // namespace quorin::pocket
