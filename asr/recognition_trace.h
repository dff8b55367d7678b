// The recognition engine's one trace hook: named marks of a transcription and of
// its pipelined generation, each with the steady-clock time in milliseconds.
// Nothing in the program installs it; a test does, to act at a mark (a cancel
// that lands right after the prefill is scheduled).
#pragma once

#include <functional>

namespace quorin {

using RecognitionTrace = std::function<void(const char* mark, double ms)>;

// Installs `trace` for every later mark, an empty one removing it; returns the one it replaced.
RecognitionTrace set_recognition_trace(RecognitionTrace trace);

// Hands `mark` to the installed hook on the calling thread; nothing when none is installed.
void trace_recognition(const char* mark);

}  // namespace quorin
