#include "platform/weight_file.h"

#include "platform/mlx_cpu.h"

#include <mlx/io.h>
#include <mlx/io/load.h>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <vector>

namespace quorin::platform {
namespace {

namespace mx = mlx::core;

// Smaller tensors are not worth the aligned reads; they go through the cache.
constexpr std::size_t kDirectFrom = 1 << 20;
// O_DIRECT wants offsets, lengths and memory aligned to the device's block; a
// page covers every block size in use.
constexpr std::size_t kAlign = 4096;
constexpr std::size_t kChunk = 8 << 20;

struct FreeAligned {
  void operator()(char* p) const { std::free(p); }
};

char* bounce_buffer() {
  thread_local std::unique_ptr<char, FreeAligned> buffer(static_cast<char*>(std::aligned_alloc(kAlign, kChunk)));
  return buffer.get();
}

// The reads of one file that have returned. MLX's stream waits for a tensor's read
// through a future inside the library, where ThreadSanitizer sees no hand-off; taking
// this count with an acquire orders what follows after those reads in our own code,
// so that a sanitized run does not take each use or free of loaded weights, or of
// their reader, for a race with the read. It is shared apart from the reader: the
// reader's last owner lets it go inside MLX, out of the sanitizer's sight.
struct ReadCount {
  std::atomic<std::size_t> done{0};
  void settle() const { done.load(std::memory_order_acquire); }
};

[[noreturn]] void short_read(std::size_t n, const std::string& label) {
  throw std::runtime_error("[read] Unable to read " + std::to_string(n) + " bytes from " + label + ".");
}

class WeightReader final : public mx::io::Reader {
 public:
  // Opened without waiting: a FIFO in the file's place would hold an ordinary open until a
  // writer came, so it opens at once and is refused with what else stands there.
  WeightReader(std::string path, std::shared_ptr<ReadCount> reads)
      : fd_(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC)), label_("file " + path),
        reads_(std::move(reads)) {
    if (fd_ < 0) return;
    struct stat st{};
    if (fstat(fd_, &st) != 0 || !S_ISREG(st.st_mode)) {
      fault_ = S_ISDIR(st.st_mode) ? "it is a folder" : "it is not a regular file";
      ::close(fd_);
      fd_ = -1;
      return;
    }
    direct_ = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_DIRECT);
    if (st.st_size > 0) {
      size_ = static_cast<std::size_t>(st.st_size);
      void* map = mmap(nullptr, size_, PROT_READ, MAP_SHARED, fd_, 0);
      if (map != MAP_FAILED) map_ = static_cast<char*>(map);
    }
  }
  ~WeightReader() override {
    reads_->settle();
    if (map_ != nullptr) munmap(map_, size_);
    if (direct_ >= 0) ::close(direct_);
    if (fd_ >= 0) ::close(fd_);
  }
  WeightReader(const WeightReader&) = delete;
  WeightReader& operator=(const WeightReader&) = delete;

  bool is_open() const override { return fd_ >= 0; }
  // Why a path that opened is no file to read; empty otherwise.
  const std::string& fault() const { return fault_; }
  bool good() const override { return is_open(); }
  std::size_t tell() override { return static_cast<std::size_t>(lseek(fd_, 0, SEEK_CUR)); }
  void seek(std::int64_t off, std::ios_base::seekdir way) override {
    lseek(fd_, off, way == std::ios_base::beg ? SEEK_SET : way == std::ios_base::end ? SEEK_END : SEEK_CUR);
  }
  std::string label() const override { return label_; }

  void read(char* data, std::size_t n) override {
    for (std::size_t done = 0; done < n;) {
      const ssize_t got = ::read(fd_, data + done, n - done);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) short_read(n, label_);
      done += static_cast<std::size_t>(got);
    }
  }

  // Called for each tensor from MLX's reading threads at once, so only positioned reads.
  void read(char* data, std::size_t n, std::size_t offset) override {
    const CountDone counted{reads_->done};
    if (n >= kDirectFrom) {
      if (direct_ >= 0 && !cached(offset, n) && read_direct(data, n, offset)) return;
    }
    for (std::size_t done = 0; done < n;) {
      const ssize_t got = pread(fd_, data + done, n - done, static_cast<off_t>(offset + done));
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) short_read(n, label_);
      done += static_cast<std::size_t>(got);
    }
  }

 private:
  // Counts a read done as it returns, thrown or not, after its last touch of the
  // tensor or of this reader.
  struct CountDone {
    std::atomic<std::size_t>& done;
    ~CountDone() { done.fetch_add(1, std::memory_order_release); }
  };

  // What the cache holds already is copied from it; only the rest goes past it.
  bool cached(std::size_t offset, std::size_t n) const {
    if (map_ == nullptr || offset + n > size_) return false;
    const std::size_t begin = offset & ~(kAlign - 1);
    const std::size_t pages = (offset + n - begin + kAlign - 1) / kAlign;
    std::vector<unsigned char> resident(pages);
    if (mincore(map_ + begin, offset + n - begin, resident.data()) != 0) return false;
    return std::all_of(resident.begin(), resident.end(), [](unsigned char r) { return (r & 1) != 0; });
  }

  // False when the file system refuses direct reads; the caller then reads through the cache.
  bool read_direct(char* data, std::size_t n, std::size_t offset) {
    char* bounce = bounce_buffer();
    if (bounce == nullptr) return false;
    for (std::size_t done = 0; done < n;) {
      const std::size_t at = offset + done;
      const std::size_t start = at & ~(kAlign - 1);
      const std::size_t skip = at - start;
      const std::size_t want = std::min(kChunk, (skip + n - done + kAlign - 1) & ~(kAlign - 1));
      const ssize_t got = pread(direct_, bounce, want, static_cast<off_t>(start));
      if (got < 0 && errno == EINTR) continue;
      if (got < 0 && errno == EINVAL && done == 0) return false;
      if (got <= static_cast<ssize_t>(skip)) short_read(n, label_);
      const std::size_t take = std::min(static_cast<std::size_t>(got) - skip, n - done);
      std::memcpy(data + done, bounce + skip, take);
      done += take;
    }
    return true;
  }

  int fd_;
  int direct_ = -1;
  std::string label_;
  std::string fault_;
  char* map_ = nullptr;
  std::size_t size_ = 0;
  std::shared_ptr<ReadCount> reads_;
};

// A loaded tensor's buffer, handed on once the count of its file's reads is taken on
// the stream that waited for the read, so every user of the tensor comes after it.
class ReadSettled final : public CpuPrimitive {
 public:
  ReadSettled(mx::Stream stream, std::shared_ptr<const ReadCount> reads)
      : CpuPrimitive(stream), reads_(std::move(reads)) {}

  void eval_cpu(const std::vector<mx::array>& inputs, mx::array& out) override {
    out.copy_shared_buffer(inputs[0]);
    auto& encoder = mx::cpu::get_command_encoder(stream());
    encoder.set_input_array(inputs[0]);
    encoder.set_output_array(out);
    encoder.dispatch([reads = reads_] { reads->settle(); });
  }
  const char* name() const override { return "ReadSettled"; }

 private:
  std::shared_ptr<const ReadCount> reads_;
};

}  // namespace

std::unordered_map<std::string, mx::array> load_weight_file(const std::string& path) {
  auto reads = std::make_shared<ReadCount>();
  auto reader = std::make_shared<WeightReader>(path, reads);
  if (!reader->fault().empty()) {
    throw std::runtime_error("[load_safetensors] Failed to open " + reader->label() + ": " + reader->fault());
  }
  auto tensors = mx::load_safetensors(std::move(reader), mx::Device(mx::Device::cpu)).first;
  for (auto& [name, loaded] : tensors) {
    if (!loaded.has_primitive()) continue;
    const mx::Stream stream = loaded.primitive().stream();
    loaded = mx::array(loaded.shape(), loaded.dtype(), std::make_shared<ReadSettled>(stream, reads), {loaded});
  }
  return tensors;
}

}  // namespace quorin::platform
