/*
 * Maps a verdict to a hold in milliseconds. Most verdicts take one setting clamped to the curve's
 * limits, while the two certain ones slide from the pending hold down to their own as the measured
 * speech gets longer.
 */
#include "voice/detect/endpoint_hold.h"

#include <algorithm>

namespace quorin {

const char* endpoint_verdict_name(std::uint32_t verdict) {
  static constexpr const char* kNames[] = {"open_text", "pending",        "certain",  "near_certain",
                                           "confident", "low_confidence", "uncertain"};
  return verdict < 7 ? kNames[verdict] : "";
}

namespace {
double smoothstep(double x) {
  x = std::clamp(x, 0.0, 1.0);
  return x * x * (3.0 - 2.0 * x);
}

// Eases from u at p to v at q and rounds halves up. From 320 at 500 to 160 at 650, t = 575 is
// halfway and gives 240. An empty or NaN interval yields v.
double blend(double u, double v, double p, double q, double t) {
  if (!(q - p > 0)) return v;
  const double value = u + (v - u) * smoothstep((t - p) / (q - p));
  const double whole = std::floor(value);
  return value - whole >= 0.5 ? whole + 1 : whole;
}
}  // namespace

double endpoint_hold(std::uint32_t verdict, const HoldCurve& c) {
  const double lo = c.min_ms;
  const double hi = std::max(c.min_ms, c.max_ms);
  const auto clamp_hold = [&](double v) { return std::clamp(v, lo, hi); };
  double hold = lo;
  switch (verdict) {
    case 0:
      hold = clamp_hold(c.open_text_ms);
      break;
    case 1:
    case 6:
      hold = clamp_hold(c.pending_ms);
      break;
    case 5:
      hold = clamp_hold(c.low_confidence_ms);
      break;
    case 2:
    case 3: {
      const double own = verdict == 2 ? c.certain_ms : c.near_certain_ms;
      const double t = c.speech_ms;
      if (std::isnan(t)) {
        hold = own;
      } else if (t <= c.blend_start) {
        hold = c.pending_ms;
      } else if (t < c.blend_middle) {
        hold = blend(c.pending_ms, c.middle_hold_ms, c.blend_start, c.blend_middle, t);
      } else if (t < c.blend_near) {
        hold = blend(c.middle_hold_ms, c.near_certain_ms, c.blend_middle, c.blend_near, t);
      } else if (verdict == 2 && t < c.blend_end) {
        // Only `certain` has this last stretch; `near_certain` already rests at its own hold from
        // blend_near on.
        hold = blend(c.near_certain_ms, c.certain_ms, c.blend_near, c.blend_end, t);
      } else {
        hold = own;
      }
      break;
    }
    // Verdict 4 and unknown numbers wait the minimum.
    default:
      hold = lo;
      break;
  }
  if (!std::isfinite(hold)) hold = lo;
  // The floor of 80 comes last and so wins over the upper limit. min_ms does not bind the certain
  // verdicts: by default `certain` reaches 80 although min_ms is 140.
  return std::max(std::min(hi, hold), 80.0);
}

}  // namespace quorin
