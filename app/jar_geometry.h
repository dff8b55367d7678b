// The arithmetic of the jar window's views and placement, apart from the toolkit. Frames are
// in screen points with the origin at the bottom left of the screen area, y growing upwards.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace quorin::app {

struct Frame {
  double x = 0, y = 0, width = 0, height = 0;
  bool operator==(const Frame&) const = default;
};

// What the drag bar remembers between double clicks: at most one frame, in memory only.
struct RestoreFrame {
  Frame frame;
  bool held = false;
};

// The window's frame after a double click on the drag bar: compact when large, back to the
// remembered frame, or 85 % of the visible frame; always clamped to the visible frame.
Frame drag_bar_double_click(const Frame& window, double min_width, double min_height,
                            const Frame& visible, RestoreFrame& memory);

// The level dot's fill alpha and the oval it fills inside bounds.
double level_dot_alpha(double level, bool active);
Frame level_dot_oval(const Frame& bounds, double level);

// The hearing caption's width for a container width and the width of the label's text.
double hearing_caption_width(double container_width, double text_width);

// Where the window goes: the candidate origin with its size when it lies wholly inside some
// screen's visible frame (and reset is false), else the top-right corner of the main screen's
// visible frame inset by 12. No screens: nothing.
std::optional<Frame> place_window(const std::vector<Frame>& visible_frames, std::size_t main,
                                  double width, double height, double candidate_x,
                                  double candidate_y, bool reset);

// The start-up label after elapsed seconds.
std::string binding_label_text(double elapsed_seconds);

// The menu's and tooltip's text for the microphone state the page reported.
std::string microphone_status_text(const std::string& state);

}  // namespace quorin::app
