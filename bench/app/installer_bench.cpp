// The installer's hashing and joining of a 1 GiB file, 4 MiB at a time, against the system's
// own tools on the same file: sha256sum and openssl dgst for the digest, cat for the join. The file stays in
// the page cache, so both sides measure the work rather than the disk.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "app/model_installer.h"

namespace {

namespace fs = std::filesystem;

constexpr std::size_t kFileBytes = 1ull << 30;
constexpr int kParts = 4;

struct Files {
  fs::path folder;
  fs::path whole;
  std::vector<fs::path> parts;

  Files() {
    std::string pattern = (fs::temp_directory_path() / "quorin-app-bench-XXXXXX").string();
    folder = ::mkdtemp(pattern.data());
    whole = folder / "model.bin";
    std::mt19937_64 random(7);
    std::vector<std::uint64_t> block((4u << 20) / 8);
    std::FILE* out = std::fopen(whole.c_str(), "wb");
    std::vector<std::FILE*> part_files;
    for (int i = 0; i < kParts; ++i) {
      parts.push_back(folder / ("model.bin.part" + std::to_string(i)));
      part_files.push_back(std::fopen(parts.back().c_str(), "wb"));
    }
    const std::size_t blocks = kFileBytes / (block.size() * 8);
    for (std::size_t b = 0; b < blocks; ++b) {
      for (auto& word : block) word = random();
      std::fwrite(block.data(), 8, block.size(), out);
      std::fwrite(block.data(), 8, block.size(), part_files[b * kParts / blocks]);
    }
    std::fclose(out);
    for (auto* file : part_files) std::fclose(file);
  }
  ~Files() {
    std::error_code ignored;
    fs::remove_all(folder, ignored);
  }
};

Files& files() {
  static Files made;  // removed at exit
  return made;
}

void run_command(const std::string& command) {
  if (std::system(command.c_str()) != 0) std::abort();
}

void BM_InstallerSha256(benchmark::State& state) {
  const std::atomic<bool> running{false};
  const std::string path = files().whole.string();
  for (auto _ : state) benchmark::DoNotOptimize(quorin::app::sha256_file_hex(path, running));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kFileBytes));
}

// The bound: OpenSSL's own digest tool, the same SHA-256 code reading the same file.
void BM_OpensslDgst(benchmark::State& state) {
  const std::string command = "openssl dgst -sha256 '" + files().whole.string() + "' > /dev/null";
  for (auto _ : state) run_command(command);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kFileBytes));
}

void BM_Sha256sum(benchmark::State& state) {
  const std::string command = "sha256sum '" + files().whole.string() + "' > /dev/null";
  for (auto _ : state) run_command(command);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kFileBytes));
}

// The join consumes its parts, so each round joins fresh hard links of the same parts.
std::vector<std::string> linked_parts() {
  std::vector<std::string> links;
  for (const auto& part : files().parts) {
    const fs::path link = fs::path(part.string() + ".link");
    std::error_code ignored;
    fs::remove(link, ignored);
    fs::create_hard_link(part, link);
    links.push_back(link.string());
  }
  return links;
}

void BM_InstallerJoin(benchmark::State& state) {
  const std::string target = (files().folder / "joined.bin").string();
  for (auto _ : state) {
    state.PauseTiming();
    const auto links = linked_parts();
    state.ResumeTiming();
    if (!quorin::app::join_model_parts(target, links)) state.SkipWithError("join failed");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kFileBytes));
}

void BM_CatJoin(benchmark::State& state) {
  std::string command = "cat";
  for (const auto& part : files().parts) command += " '" + part.string() + "'";
  command += " > '" + (files().folder / "joined-by-cat.bin").string() + "'";
  for (auto _ : state) run_command(command);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kFileBytes));
}

// Wall-clock time throughout: the tools run in child processes.
BENCHMARK(BM_InstallerSha256)->Unit(benchmark::kMillisecond)->MinTime(3)->UseRealTime();
BENCHMARK(BM_Sha256sum)->Unit(benchmark::kMillisecond)->MinTime(3)->UseRealTime();
BENCHMARK(BM_OpensslDgst)->Unit(benchmark::kMillisecond)->MinTime(3)->UseRealTime();
BENCHMARK(BM_InstallerJoin)->Unit(benchmark::kMillisecond)->MinTime(3)->UseRealTime();
BENCHMARK(BM_CatJoin)->Unit(benchmark::kMillisecond)->MinTime(3)->UseRealTime();

}  // namespace
