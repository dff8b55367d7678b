#include "brain/llama/library_log.h"

namespace quorin::llama {
namespace {

thread_local LoadLog* current = nullptr;

bool blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

}  // namespace

void library_log(ggml_log_level level, const char* text, void*) {
  LoadLog* log = current;
  if (!log || !text) return;
  try {
    if (level == GGML_LOG_LEVEL_CONT) {
      if (log->in_error_) log->first_error_ += text;
      return;
    }
    log->in_error_ = level == GGML_LOG_LEVEL_ERROR && log->first_error_.empty();
    // The first error is the cause; the lines after it only say the load failed.
    if (log->in_error_) log->first_error_ = text;
  } catch (...) {
    // A line that cannot be kept is dropped like any other.
  }
}

LoadLog::LoadLog() : outer_(current) { current = this; }

LoadLog::~LoadLog() { current = outer_; }

std::string LoadLog::first_error() const {
  std::size_t begin = 0;
  while (begin < first_error_.size() && blank(first_error_[begin])) ++begin;
  std::size_t end = first_error_.find('\n', begin);
  if (end == std::string::npos) end = first_error_.size();
  while (end > begin && blank(first_error_[end - 1])) --end;
  return first_error_.substr(begin, end - begin);
}

std::string LoadLog::explain(const std::string& failure) const {
  const std::string line = first_error();
  return line.empty() ? failure : failure + ": " + line;
}

}  // namespace quorin::llama
