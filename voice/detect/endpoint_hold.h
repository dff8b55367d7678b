// How much more silence an endpoint verdict waits for before the turn closes.
#pragma once

#include <cmath>
#include <cstdint>

namespace quorin {

enum class EndpointVerdict : std::uint32_t {
  open_text = 0,
  pending = 1,
  certain = 2,
  near_certain = 3,
  confident = 4,
  low_confidence = 5,
  uncertain = 6,
};

const char* endpoint_verdict_name(std::uint32_t verdict);  // "" outside the table

struct HoldCurve {
  double min_ms = 140;
  double open_text_ms = 1000;
  double low_confidence_ms = 560;
  double pending_ms = 320;
  double max_ms = 1200;
  double certain_ms = 80;
  double near_certain_ms = 100;
  double speech_ms = NAN;  // voiced speech of the last scored audio; NaN when unknown
  double blend_start = 500;
  double blend_middle = 650;
  double middle_hold_ms = 160;
  double blend_near = 700;
  double blend_end = 740;
};

double endpoint_hold(std::uint32_t verdict, const HoldCurve& curve);

}  // namespace quorin
