// One file of the model download over libcurl: keep a complete file, resume a short one with a
// range request, start over when the server ignores the range, retry failed attempts, and
// keep the byte counters and progress reports current while bytes arrive.
#include <curl/curl.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <string_view>
#include <system_error>
#include <thread>

#include "app/model_installer_impl.h"

namespace quorin::app {
namespace {

constexpr int kAttempts = 3;
constexpr double kRetryPause = 1.5;
constexpr long kTransferStallSeconds = 60;
constexpr long kManifestStallSeconds = 30;
constexpr long kManifestLimitMs = 45'000;
constexpr std::size_t kManifestMaxBytes = 16u << 20;

void ensure_curl() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct Easy {
  CURL* handle = nullptr;
  Easy() : handle(curl_easy_init()) {}
  ~Easy() {
    if (handle != nullptr) curl_easy_cleanup(handle);
  }
  Easy(const Easy&) = delete;
  Easy& operator=(const Easy&) = delete;
};

void common_options(CURL* easy, const std::string& url, long connect_seconds, long stall_seconds) {
  curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
  curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(easy, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy, CURLOPT_USERAGENT, "QuorinNativePreview");
  curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT, connect_seconds);
  // An idle limit in place of a whole-transfer time-out: multi-gigabyte files take long.
  curl_easy_setopt(easy, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(easy, CURLOPT_LOW_SPEED_TIME, stall_seconds);
}

// Runs one transfer to its end, waking at least every report interval to post progress under
// label (when not empty). Returns the transfer's result; CURLE_ABORTED_BY_CALLBACK on cancel.
CURLcode run_transfer(CURL* easy, ModelInstaller::Impl& impl, const std::string& label) {
  CURLM* multi = curl_multi_init();
  if (multi == nullptr) return CURLE_OUT_OF_MEMORY;
  curl_multi_add_handle(multi, easy);
  CURLcode result = CURLE_OK;
  double last_tick = steady_seconds();
  for (;;) {
    int running = 0;
    if (curl_multi_perform(multi, &running) != CURLM_OK) {
      result = CURLE_FAILED_INIT;
      break;
    }
    int queued = 0;
    bool done = false;
    while (CURLMsg* message = curl_multi_info_read(multi, &queued)) {
      if (message->msg == CURLMSG_DONE) {
        result = message->data.result;
        done = true;
      }
    }
    if (done) break;
    if (impl.cancel_requested.load()) {
      result = CURLE_ABORTED_BY_CALLBACK;
      break;
    }
    curl_multi_poll(multi, nullptr, 0, static_cast<int>(ModelInstaller::kReportInterval * 1000),
                    nullptr);
    const double now = steady_seconds();
    if (!label.empty() && now - last_tick >= ModelInstaller::kReportInterval) {
      last_tick = now;
      impl.report_progress(label);
    }
  }
  curl_multi_remove_handle(multi, easy);
  curl_multi_cleanup(multi);
  return result;
}

bool starts_with_no_case(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    char c = text[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != prefix[i]) return false;
  }
  return true;
}

// What one attempt saw; written by curl's callbacks on the installer's thread.
struct Sink {
  ModelInstaller::Impl* impl = nullptr;
  CURL* easy = nullptr;
  std::FILE* file = nullptr;
  std::uint64_t offset = 0;    // bytes already in the file when the attempt began
  std::uint64_t expected = 0;  // the file's full size
  std::uint64_t written = 0;
  bool resuming = false;
  bool range_seen = false;
  std::uint64_t range_start = 0;
  bool server_ignored_range = false;
  bool refused = false;  // wrong status, wrong range or more bytes than the file holds
  bool write_failed = false;
};

std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto& sink = *static_cast<Sink*>(user);
  const std::string_view line(data, size * count);
  if (starts_with_no_case(line, "http/")) {
    sink.range_seen = false;  // a new response (after a redirect or an interim answer)
  } else if (starts_with_no_case(line, "content-range:")) {
    std::string_view value = line.substr(14);
    while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
    if (starts_with_no_case(value, "bytes ")) {
      value.remove_prefix(6);
      std::uint64_t start = 0;
      const auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), start);
      if (error == std::errc() && end != value.data() && end < value.data() + value.size() &&
          *end == '-') {
        sink.range_seen = true;
        sink.range_start = start;
      }
    }
  }
  return size * count;
}

std::size_t on_data(char* data, std::size_t size, std::size_t count, void* user) {
  auto& sink = *static_cast<Sink*>(user);
  const std::size_t length = size * count;
  if (sink.impl->cancel_requested.load()) return 0;
  long status = 0;
  curl_easy_getinfo(sink.easy, CURLINFO_RESPONSE_CODE, &status);
  if (status == 200 && sink.resuming) {
    // The whole body would follow; stop now instead of appending it to the partial file.
    sink.server_ignored_range = true;
    return 0;
  }
  if (status != 200 && status != 206) {
    sink.refused = true;
    return 0;
  }
  // A 206 must continue exactly where the file ends, or the bytes would land out of place.
  if (status == 206 && (!sink.range_seen || sink.range_start != sink.offset)) {
    sink.refused = true;
    return 0;
  }
  if (sink.offset + sink.written + length > sink.expected) {
    sink.refused = true;
    return 0;
  }
  if (std::fwrite(data, 1, length, sink.file) != length) {
    sink.write_failed = true;
    return 0;
  }
  sink.written += length;
  sink.impl->done_bytes.fetch_add(length);
  sink.impl->fetched_bytes.fetch_add(length);
  return length;
}

std::size_t on_manifest_data(char* data, std::size_t size, std::size_t count, void* user) {
  auto& body = *static_cast<std::string*>(user);
  const std::size_t length = size * count;
  if (body.size() + length > kManifestMaxBytes) return 0;
  body.append(data, length);
  return length;
}

bool connection_lost(CURLcode code, long os_error) {
  switch (code) {
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_OPERATION_TIMEDOUT:
    case CURLE_PARTIAL_FILE:
    case CURLE_RECV_ERROR:
    case CURLE_SEND_ERROR:
    case CURLE_GOT_NOTHING:
      return true;
    case CURLE_COULDNT_CONNECT:
      return os_error == ENETUNREACH || os_error == EHOSTUNREACH || os_error == ENETDOWN;
    default:
      return false;
  }
}

std::uint64_t current_size(const std::filesystem::path& path) {
  std::error_code error;
  const auto size = std::filesystem::file_size(path, error);
  return error ? 0 : size;
}

void pause_unless_cancelled(const std::atomic<bool>& cancel, double seconds) {
  const double until = steady_seconds() + seconds;
  while (!cancel.load() && steady_seconds() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
}

}  // namespace

double steady_seconds() {
  using namespace std::chrono;
  return duration<double>(steady_clock::now().time_since_epoch()).count();
}

bool ModelInstaller::Impl::fetch_manifest(const std::string& url, std::string& body) {
  ensure_curl();
  Easy easy;
  if (easy.handle == nullptr) return false;
  common_options(easy.handle, base_url + url, kManifestStallSeconds, kManifestStallSeconds);
  curl_easy_setopt(easy.handle, CURLOPT_TIMEOUT_MS, kManifestLimitMs);
  curl_easy_setopt(easy.handle, CURLOPT_WRITEFUNCTION, on_manifest_data);
  curl_easy_setopt(easy.handle, CURLOPT_WRITEDATA, &body);
  const CURLcode result = run_transfer(easy.handle, *this, "");
  long status = 0;
  curl_easy_getinfo(easy.handle, CURLINFO_RESPONSE_CODE, &status);
  return result == CURLE_OK && status == 200;
}

bool ModelInstaller::Impl::download_file(const std::string& url, const std::string& name,
                                         const std::string& target_text,
                                         std::uint64_t expected, std::uint64_t base,
                                         std::string& error, bool* resumed) {
  ensure_curl();
  const std::filesystem::path target(target_text);
  std::error_code ignored;
  std::error_code folder_error;
  std::filesystem::create_directories(target.parent_path(), folder_error);
  // The path and the system's reason: where the file could not be made, and why.
  const auto cannot_write = [&] {
    const int reason = errno;
    return "cannot write " +
           (folder_error ? target.parent_path().string() + ": " + folder_error.message()
                         : target_text + ": " + std::error_code(reason, std::generic_category()).message());
  };

  for (int attempt = 1; attempt <= kAttempts; ++attempt) {
    if (cancel_requested.load()) return false;
    std::uint64_t size = current_size(target);
    if (size > expected) {
      std::filesystem::remove(target, ignored);
      done_bytes.store(base);
      if (expected == 0) return true;
      size = 0;
    } else {
      done_bytes.store(base + size);
      if (size == expected) {
        // An empty file is complete once it exists; without this it could never verify.
        if (expected == 0 && !std::filesystem::exists(target, ignored)) {
          std::FILE* empty = std::fopen(target_text.c_str(), "ab");
          if (empty == nullptr) {
            error = cannot_write();
            return false;
          }
          std::fclose(empty);
        }
        return true;
      }
    }
    const bool resuming = size > 0;
    if (resuming && resumed != nullptr) *resumed = true;

    // "ab" creates the file when it is absent and writes at its end.
    std::FILE* file = std::fopen(target_text.c_str(), "ab");
    if (file == nullptr) {
      error = cannot_write();
      return false;
    }

    Easy easy;
    Sink sink;
    sink.impl = this;
    sink.easy = easy.handle;
    sink.file = file;
    sink.offset = size;
    sink.expected = expected;
    sink.resuming = resuming;
    CURLcode result = CURLE_FAILED_INIT;
    long status = 0;
    long os_error = 0;
    if (easy.handle != nullptr) {
      common_options(easy.handle, base_url + url, kTransferStallSeconds, kTransferStallSeconds);
      curl_easy_setopt(easy.handle, CURLOPT_BUFFERSIZE, 1L << 17);
      curl_easy_setopt(easy.handle, CURLOPT_HEADERFUNCTION, on_header);
      curl_easy_setopt(easy.handle, CURLOPT_HEADERDATA, &sink);
      curl_easy_setopt(easy.handle, CURLOPT_WRITEFUNCTION, on_data);
      curl_easy_setopt(easy.handle, CURLOPT_WRITEDATA, &sink);
      std::string range;
      if (resuming) {
        range = std::to_string(size) + "-";
        curl_easy_setopt(easy.handle, CURLOPT_RANGE, range.c_str());
      }
      result = run_transfer(easy.handle, *this, name);
      curl_easy_getinfo(easy.handle, CURLINFO_RESPONSE_CODE, &status);
      curl_easy_getinfo(easy.handle, CURLINFO_OS_ERRNO, &os_error);
    }
    if (std::fclose(file) != 0) sink.write_failed = true;
    report_progress(name);

    if (cancel_requested.load()) return false;
    if (resuming && status == 200 && !sink.refused && !sink.write_failed &&
        (sink.server_ignored_range || result == CURLE_OK)) {
      // Nothing of the ignored range was written; start over from byte 0 at once.
      std::filesystem::remove(target, ignored);
      continue;
    }
    const bool clean = result == CURLE_OK && (status == 200 || status == 206) && !sink.refused &&
                       !sink.write_failed;
    if (clean) {
      if (current_size(target) == expected) return true;
      error = "short download for " + name;
      continue;
    }
    if (!sink.write_failed && !sink.refused && connection_lost(result, os_error))
      error = "Your Mac lost its connection during the download.";
    else
      error = "The download server did not answer for " + name + ".";
    std::fprintf(stderr, "[install] attempt %d failed for %s (http %lld, error %ld)\n", attempt,
                 name.c_str(), static_cast<long long>(status), static_cast<long>(result));
    if (attempt < kAttempts) pause_unless_cancelled(cancel_requested, kRetryPause);
  }
  // Three answers that ignored the range leave no text of their own.
  if (error.empty()) error = "The download server did not answer for " + name + ".";
  return false;
}

}  // namespace quorin::app
