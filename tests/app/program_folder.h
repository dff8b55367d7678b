// A prefix for the program under test, as an installed copy lays it out: the binary in
// bin/, its bundle in share/QuorinNativePreview, a web root, and the program's own home
// folders beside them. A program started from it is killed with it.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "tests/server/server_fixture.h"
#include "tests/support/child_environment.h"
#include "tests/support/pseudo_terminal.h"

namespace quorin::testing {

// Writes all of `bytes` into the named pipe a program reads (opened without blocking, to see
// when the program has it open), then closes it, which ends what the program reads.
inline void fill_pipe_and_close(int fd, std::string_view bytes) {
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  for (std::size_t done = 0; done < bytes.size();) {
    const ssize_t wrote = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (wrote <= 0) break;
    done += static_cast<std::size_t>(wrote);
  }
  ::close(fd);
}

// A loopback port that is free now and lies below the kernel's range of ephemeral
// ports: a program folder's port is its program's across restarts, and in a parallel
// test run an ephemeral port it gave up was soon another test's connection.
inline int program_port() {
  int low = 32768;
  std::ifstream("/proc/sys/net/ipv4/ip_local_port_range") >> low;
  std::random_device rd;
  const int floor = std::min(10000, low - 1);
  for (int attempt = 0; attempt < 64 && low - 1 > floor; ++attempt) {
    const int port = floor + static_cast<int>(rd() % static_cast<unsigned>(low - 1 - floor));
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    const bool bound = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(fd);
    if (bound) return port;
  }
  return free_port();
}

class ProgramFolder {
 public:
  explicit ProgramFolder(const std::filesystem::path& source) {
    std::filesystem::create_directories(dir.path() / "bin");
    std::filesystem::create_directories(bundle());
    std::filesystem::create_directories(web());
    std::error_code ec;
    std::filesystem::create_hard_link(source, program(), ec);
    if (ec) std::filesystem::copy_file(source, program());
  }
  ProgramFolder(const ProgramFolder&) = delete;
  ProgramFolder& operator=(const ProgramFolder&) = delete;
  ~ProgramFolder() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }

  std::filesystem::path program() const { return dir.path() / "bin" / "QuorinNativePreview"; }
  std::filesystem::path bundle() const { return dir.path() / "share" / "QuorinNativePreview"; }
  std::filesystem::path web() const { return dir.path() / "web"; }
  std::filesystem::path log() const { return dir.path() / "state" / "QuorinNativePreview" / "log"; }
  std::filesystem::path voice_url_file() const { return dir.path() / "voice-url"; }
  void put(const std::string& name, const std::string& bytes) const {
    std::ofstream(bundle() / name, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  }

  TempDir dir;
  int port = program_port();

 protected:
  // Starts the program with `args` and nothing in its environment but `env` and a few
  // settings of the test run, its streams on /dev/null (it logs to its file), or on
  // `terminal`, which it then has for its controlling terminal.
  void spawn(const std::vector<std::string>& args, std::vector<std::string> env,
             const PseudoTerminal* terminal = nullptr) {
    add_test_run_settings(env);
    std::vector<std::string> argv{program().string()};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<char*> argv_c, env_c;
    for (auto& a : argv) argv_c.push_back(a.data());
    argv_c.push_back(nullptr);
    for (auto& e : env) env_c.push_back(e.data());
    env_c.push_back(nullptr);
    pid_ = ::fork();
    if (pid_ == 0) {
      // A test run started under nohup still gives the program a hang-up to take.
      ::signal(SIGHUP, SIG_DFL);
      if (terminal != nullptr) {
        terminal->become_controlling_terminal();
      } else {
        const int null_fd = ::open("/dev/null", O_RDWR);
        ::dup2(null_fd, 0);
        ::dup2(null_fd, 1);
        ::dup2(null_fd, 2);
      }
      ::execve(argv_c[0], argv_c.data(), env_c.data());
      ::_exit(127);
    }
  }

  pid_t pid_ = -1;
};

}  // namespace quorin::testing
