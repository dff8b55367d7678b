// How far the brain of the starter's program has loaded, seen from outside the process: the
// conversation's build logs nothing between its first line and its last, so its step is read
// from what the program has mapped and which threads it runs; and the CPU time the program
// has used, which grows only while it works.
#pragma once

#include <dirent.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "tests/app/starter_program.h"

namespace quorin::testing {

enum class BrainStep {
  kNotYet,   // the GGUF not open: the brain's load has not begun
  kHeader,   // the GGUF open, not mapped: llama.cpp reads its header and vocabulary
  kWeights,  // the GGUF mapped, no llama.cpp threads yet: the weights load
  kContext,  // the llama.cpp context's threads run: its warm-up and the system prefix
};

inline const char* brain_step_name(BrainStep step) {
  switch (step) {
    case BrainStep::kNotYet:
      return "brain not loading yet (in the conversation's build: the speech warm-up)";
    case BrainStep::kHeader:
      return "brain: GGUF header and vocabulary";
    case BrainStep::kWeights:
      return "brain: weights";
    case BrainStep::kContext:
      return "brain: context, warm-up, system prefix";
  }
  return "";
}

inline constexpr const char* kBrainPool = "quorin-llama";  // the name the context gives its pool

class ProbedStarterPrefix : public StarterPrefix {
 public:
  BrainStep brain_step() const {
    const std::string proc = "/proc/" + std::to_string(pid_);
    if (DIR* dir = ::opendir((proc + "/task").c_str())) {
      bool threads = false;
      while (const dirent* entry = ::readdir(dir)) {
        std::string comm;
        std::getline(std::ifstream(proc + "/task/" + entry->d_name + "/comm"), comm);
        threads = threads || comm == kBrainPool;
      }
      ::closedir(dir);
      if (threads) return BrainStep::kContext;
    }
    std::stringstream maps;
    maps << std::ifstream(proc + "/maps").rdbuf();
    if (maps.str().find(".gguf") != std::string::npos) return BrainStep::kWeights;
    std::error_code error;
    for (const auto& fd : std::filesystem::directory_iterator(proc + "/fd", error)) {
      if (std::filesystem::read_symlink(fd.path(), error).extension() == ".gguf") return BrainStep::kHeader;
    }
    return BrainStep::kNotYet;
  }

  void signal(int number) const { ::kill(pid_, number); }

  // The CPU seconds all of the program's threads have run so far, also once it has ended
  // and is not yet waited for.
  double program_cpu_seconds() const { return cpu_seconds("/proc/" + std::to_string(pid_) + "/stat"); }

 private:
  // utime and stime of a stat file: its 14th and 15th fields, after a name that may hold blanks.
  static double cpu_seconds(const std::string& path) {
    std::stringstream stat;
    stat << std::ifstream(path).rdbuf();
    const std::string text = stat.str();
    const auto name_end = text.rfind(')');
    if (name_end == std::string::npos) return 0;
    std::istringstream fields(text.substr(name_end + 1));
    std::string skip;
    for (int field = 3; field < 14 && fields >> skip; ++field) {
    }
    long user = 0, system = 0;
    if (!(fields >> user >> system)) return 0;
    return static_cast<double>(user + system) / static_cast<double>(::sysconf(_SC_CLK_TCK));
  }
};

}  // namespace quorin::testing
