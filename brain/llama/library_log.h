// What llama.cpp, ggml and mtmd write to their logs. The back end keeps their
// lines to itself, but a load that fails returns only an empty pointer: the
// reason (a truncated file, a tensor of the wrong shape, an unknown
// architecture) is in the log alone. A LoadLog keeps that reason for the
// thread that loads.
#pragma once

#include <ggml.h>

#include <string>

namespace quorin::llama {

// The libraries' log callback, installed for llama.cpp (which passes it on to
// ggml) and for mtmd: hands a line to the LoadLog of the calling thread, if
// any, and drops it otherwise. Never throws.
void library_log(ggml_log_level level, const char* text, void* data);

// While it lives, keeps the first error line the libraries write on the thread
// that made it; lines of other threads are not seen. One load per object.
class LoadLog {
 public:
  LoadLog();
  ~LoadLog();
  LoadLog(const LoadLog&) = delete;
  LoadLog& operator=(const LoadLog&) = delete;

  // `failure` followed by ": " and the first error line, without its line
  // break; `failure` alone when the libraries wrote none.
  std::string explain(const std::string& failure) const;
  // The first error line without its line break and surrounding blanks; empty when none.
  std::string first_error() const;

 private:
  friend void library_log(ggml_log_level, const char*, void*);
  LoadLog* outer_;
  std::string first_error_;
  bool in_error_ = false;  // the last line was the first error, so pieces that continue it belong to it
};

}  // namespace quorin::llama
