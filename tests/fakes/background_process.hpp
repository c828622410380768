#pragma once
// A program started in the background for a test (Xvfb, a service) and stopped with SIGTERM when
// its owner goes. Its output goes nowhere: a process holding the test's output open after a
// crashed test would keep the test runner waiting.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <expected>
#include <memory>
#include <string>
#include <vector>

extern char** environ;

namespace korvendal::fakes {

class BackgroundProcess {
 public:
  // `fd3`, when given, is the child's descriptor 3 (a pipe end it reports on).
  explicit BackgroundProcess(const std::vector<std::string>& args, int fd3 = -1) {
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
    if (fd3 >= 0) posix_spawn_file_actions_adddup2(&fa, fd3, 3);
    if (::posix_spawnp(&pid_, argv[0], &fa, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
  }
  ~BackgroundProcess() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  BackgroundProcess(const BackgroundProcess&) = delete;
  BackgroundProcess& operator=(const BackgroundProcess&) = delete;

  // Whether it still runs (reaps it when it ended).
  bool running() {
    if (pid_ <= 0) return false;
    if (::waitpid(pid_, nullptr, WNOHANG) == 0) return true;
    pid_ = -1;
    return false;
  }

 private:
  pid_t pid_ = -1;
};

struct Xvfb {
  std::unique_ptr<BackgroundProcess> process;
  std::string display;  // ":N"
};

// Starts Xvfb with one screen of `geometry` ("1280x800x24") on a display number it picks itself
// and reports once it accepts clients, so tests running side by side never share a display.
inline std::expected<Xvfb, std::string> start_xvfb(const std::string& geometry) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return std::unexpected("pipe");
  // Descriptor 3 in the child must come from a different number, or dup2 would keep CLOEXEC.
  const int write_end = ::fcntl(fds[1], F_DUPFD_CLOEXEC, 10);
  ::close(fds[1]);
  Xvfb x;
  x.process = std::make_unique<BackgroundProcess>(
      std::vector<std::string>{"Xvfb", "-displayfd", "3", "-screen", "0", geometry, "-nolisten",
                               "tcp"},
      write_end);
  ::close(write_end);
  std::string number;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (number.find('\n') == std::string::npos) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                          deadline - std::chrono::steady_clock::now())
                          .count();
    pollfd p{fds[0], POLLIN, 0};
    if (left <= 0 || ::poll(&p, 1, static_cast<int>(left)) <= 0) break;
    char buf[16];
    const ssize_t n = ::read(fds[0], buf, sizeof buf);
    if (n <= 0) break;
    number.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fds[0]);
  if (number.find('\n') == std::string::npos) return std::unexpected("Xvfb did not come up");
  x.display = ":" + number.substr(0, number.find('\n'));
  return x;
}

}  // namespace korvendal::fakes
