/*
 * Computes frames, sizes and label texts from plain arguments, with no toolkit calls. The one
 * piece of state is the RestoreFrame that the double-click calculation receives: shrinking fills
 * it and the next enlargement uses it up. The dot and caption functions supply the numbers the
 * views draw and lay out with.
 */
#include "app/jar_geometry.h"

#include <algorithm>
#include <cmath>

namespace quorin::app {

Frame drag_bar_double_click(const Frame& window, double min_width, double min_height,
                            const Frame& visible, RestoreFrame& memory) {
  const double cw = std::max(min_width, 460.0);
  const double ch = std::max(min_height, 520.0);
  Frame target;
  // One oversized dimension is enough. With small minimums the limits are 529 and 598 (1.15 times
  // 460 and 520), so a window at the compact size is not shrunk again.
  if (window.width > 1.15 * cw || window.height > 1.15 * ch) {
    memory = {window, true};
    // Keeps the horizontal centre and, since y grows upwards, the top edge: y 100 and height 800
    // shrunk to 520 give y 380.
    target = {window.x + window.width * 0.5 - cw * 0.5, window.y + window.height - ch, cw, ch};
  } else if (memory.held) {
    target = memory.frame;
    memory.held = false;
  } else {
    // The outermost min lets the screen win over min_width. A visible width of 1920 gives 1632,
    // capped to 1600.
    target.width =
        std::min(visible.width, std::max(min_width, std::min(visible.width * 0.85, 1600.0)));
    target.height =
        std::min(visible.height, std::max(min_height, std::min(visible.height * 0.85, 1000.0)));
    target.x = visible.x + visible.width * 0.5 - target.width * 0.5;
    target.y = visible.y + visible.height * 0.5 - target.height * 0.5;
  }
  Frame clamped;
  clamped.width = std::min(target.width, visible.width);
  clamped.height = std::min(target.height, visible.height);
  // Both edges can be satisfied because the size was cut to the visible frame first.
  clamped.x = std::max(visible.x, std::min(target.x, visible.x + visible.width - clamped.width));
  clamped.y = std::max(visible.y, std::min(target.y, visible.y + visible.height - clamped.height));
  return clamped;
}

double level_dot_alpha(double level, bool active) {
  return level * 0.55 + (active ? 0.45 : 0.18);
}

Frame level_dot_oval(const Frame& bounds, double level) {
  Frame inset{bounds.x + 2, bounds.y + 2, bounds.width - 4, bounds.height - 4};
  // The oval never shrinks to nothing: in 14 by 14 bounds it is 5.5 across at level 0 and 10 at
  // level 1.
  const double f = level * 0.45 + 0.55;
  const double dx = inset.width * (1 - f) * 0.5;
  const double dy = inset.height * (1 - f) * 0.5;
  return {inset.x + dx, inset.y + dy, inset.width - 2 * dx, inset.height - 2 * dy};
}

double hearing_caption_width(double container_width, double text_width) {
  // The 70 % limit beats the floor of 120, so a container 100 wide gives 70.
  return std::min(container_width * 0.7, std::max(text_width + 52, 120.0));
}

namespace {

bool contains(const Frame& outer, const Frame& inner) {
  return inner.x >= outer.x && inner.y >= outer.y &&
         inner.x + inner.width <= outer.x + outer.width &&
         inner.y + inner.height <= outer.y + outer.height;
}

}  // namespace

std::optional<Frame> place_window(const std::vector<Frame>& visible_frames, std::size_t main,
                                  double width, double height, double candidate_x,
                                  double candidate_y, bool reset) {
  if (visible_frames.empty()) return std::nullopt;
  if (main >= visible_frames.size()) main = 0;
  const Frame candidate{candidate_x, candidate_y, width, height};
  // The whole candidate must fit one frame; a window straddling two screens counts as off screen.
  const bool on_screen = std::any_of(visible_frames.begin(), visible_frames.end(),
                                     [&](const Frame& f) { return contains(f, candidate); });
  if (!reset && on_screen) return candidate;
  const Frame& v = visible_frames[main];
  const Frame inset{v.x + 12, v.y + 12, v.width - 24, v.height - 24};
  const double w = std::min(width, inset.width);
  const double h = std::min(height, inset.height);
  return Frame{inset.x + inset.width - w, inset.y + inset.height - h, w, h};
}

std::string binding_label_text(double elapsed_seconds) {
  // The negated comparison also sends NaN here, away from the integer conversion below.
  if (!(elapsed_seconds >= 5)) return "the beast is being bound\u2026";
  // The cap keeps the cast within long long, even for infinity; 5.9 shows as 5s.
  const double whole = std::floor(std::min(elapsed_seconds, 1e15));
  return "waking the voice and the brain\u2026 " + std::to_string(static_cast<long long>(whole)) +
         "s";
}

std::string microphone_status_text(const std::string& state) {
  if (state == "on") return "Microphone on";
  if (state == "muted") return "Microphone off \u2014 muted";
  if (state == "paused") return "Microphone paused";
  if (state == "disconnected") return "Microphone offline";
  return "Microphone off";
}

}  // namespace quorin::app
