#pragma once
// The real `korvendal --daemon` in a private mount namespace (see ns-daemon.sh).
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/wait.hpp"

namespace korvendal::daemon::testing {

// Whether this machine lets the tests make a private mount namespace.
bool namespaces_available();

class DaemonProcess {
 public:
  // Starts the program (the built one, or `program`) in `dir` (etc/, cache/, media/, bin/
  // below it) with the socket at `socket`.
  DaemonProcess(const std::filesystem::path& dir, const std::string& socket,
                const std::vector<std::string>& extra_env = {},
                const std::filesystem::path& program = {});
  ~DaemonProcess();

  // Waits until the socket answers a Ping, or the process ended.
  bool wait_ready(std::chrono::milliseconds timeout = korvendal::testing::kPatience);
  // The exit status once the process ended by itself within the time.
  std::optional<int> wait_exit(std::chrono::milliseconds timeout = korvendal::testing::kPatience);
  // Sends `signal` to the process.
  void signal(int signal);
  // The signal that ended the process within the time; nothing when it did not end so.
  std::optional<int> wait_signal(std::chrono::milliseconds timeout = korvendal::testing::kPatience);
  std::string stderr_text();
  std::vector<std::string> stderr_lines();

 private:
  pid_t pid_ = -1;
  int status_ = -1;
  bool reaped_ = false;
  std::string socket_;
  std::thread reader_;
  std::mutex mutex_;
  std::string err_;
};

// A shell command run as another local user (nobody, 65534, without groups), in a
// process group of its own, killed when the object goes.
class OtherUser {
 public:
  explicit OtherUser(const std::string& shell_command);
  ~OtherUser();
  OtherUser(const OtherUser&) = delete;
  OtherUser& operator=(const OtherUser&) = delete;
  // Runs `shell_command` as that user to its end; its exit status (-1 when it did not end
  // by itself).
  static int run(const std::string& shell_command);

 private:
  pid_t pid_ = -1;
};

// Whether some process holds a flock on the file at `path` (taking it briefly tells).
bool is_flocked(const std::filesystem::path& path);

}  // namespace korvendal::daemon::testing
