/*
 * Runs the daemon under test as a child process and watches it from outside, along with helper
 * processes of another user. The constructor forks the namespace script and starts a thread that
 * gathers the child's stderr under a mutex, while the waiting methods poll the socket or the
 * process state. They share one flag that records whether the child has been reaped, so its pid is
 * neither signalled nor waited for afterwards.
 */
#include "process.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>

#include "ipc/client.hpp"

namespace korvendal::daemon::testing {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

bool namespaces_available() {
  if (::geteuid() != 0) return false;
  // The probe really creates the namespaces and runs `true` in them, so a missing `unshare` or a
  // refused mount or network namespace both count as unavailable.
  return std::system("unshare -m -n --propagation private -- true >/dev/null 2>&1") == 0;
}

DaemonProcess::DaemonProcess(const fs::path& dir, const std::string& socket,
                             const std::vector<std::string>& extra_env,
                             const fs::path& program_file)
    : socket_(socket) {
  int err_pipe[2];
  if (::pipe2(err_pipe, O_CLOEXEC) != 0) return;
  const std::string script = std::string(KV_SOURCE_DIR) + "/tests/daemon/ns-daemon.sh";
  const std::string program = program_file.empty()
                                  ? std::string(KV_BINARY_DIR) + "/src/app/korvendal"
                                  : program_file.string();
  // This list is the child's whole environment; nothing set for the test run itself reaches the
  // daemon unless it comes in through `extra_env`.
  std::vector<std::string> env = {"KORVENDAL_SOCKET=" + socket,
                                  "PATH=/usr/sbin:/usr/bin:/sbin:/bin",
                                  "ASAN_OPTIONS=detect_leaks=0"};
  for (const auto& e : extra_env) env.push_back(e);
  pid_ = ::fork();
  if (pid_ == 0) {
    ::dup2(err_pipe[1], 2);
    std::vector<char*> argv = {const_cast<char*>(script.c_str()),
                               const_cast<char*>(program.c_str()), const_cast<char*>(dir.c_str()),
                               const_cast<char*>("--daemon"), nullptr};
    std::vector<char*> envp;
    // The pointers refer into the strings of `env`, which must stay unchanged until `execve`.
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    ::execve(script.c_str(), argv.data(), envp.data());
    ::_exit(127);
  }
  ::close(err_pipe[1]);
  // Reading ends only when every copy of the pipe's write end is closed, which is why the parent
  // closes its own first.
  reader_ = std::thread([this, fd = err_pipe[0]] {
    char buf[4096];
    for (;;) {
      const ssize_t n = ::read(fd, buf, sizeof buf);
      if (n <= 0) break;
      std::lock_guard lock(mutex_);
      err_.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
  });
}

// Killing comes before joining, since a daemon still running would hold the pipe open and the join
// would block.
DaemonProcess::~DaemonProcess() {
  if (pid_ > 0 && !reaped_) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, &status_, 0);
  }
  if (reader_.joinable()) reader_.join();
}

bool DaemonProcess::wait_ready(std::chrono::milliseconds timeout) {
  bool ready = false;
  korvendal::testing::eventually(
      [&] {
        auto r = ipc::send_request(socket_, ipc::req::Ping{}, 2s);
        ready = r && std::holds_alternative<ipc::resp::Pong>(*r);
        // A daemon that dies while starting ends the wait early; its status stays in `status_` for
        // a later `wait_exit`.
        if (!ready && !reaped_ && ::waitpid(pid_, &status_, WNOHANG) == pid_) reaped_ = true;
        return ready || reaped_;
      },
      timeout, 20ms);
  return ready;
}

std::optional<int> DaemonProcess::wait_exit(std::chrono::milliseconds timeout) {
  korvendal::testing::eventually(
      [&] { return reaped_ = reaped_ || ::waitpid(pid_, &status_, WNOHANG) == pid_; }, timeout,
      10ms);
  if (!reaped_) return std::nullopt;
  // Once joined, the reader has stored everything up to the end of the pipe, so stderr read after
  // this is complete.
  if (reader_.joinable()) reader_.join();
  if (!WIFEXITED(status_)) return std::nullopt;
  return WEXITSTATUS(status_);
}

void DaemonProcess::signal(int signal) {
  if (pid_ > 0 && !reaped_) ::kill(pid_, signal);
}

std::optional<int> DaemonProcess::wait_signal(std::chrono::milliseconds timeout) {
  // An empty `wait_exit` means either a timeout or a death by signal; `reaped_` tells them apart.
  if (!wait_exit(timeout) && reaped_ && WIFSIGNALED(status_)) return WTERMSIG(status_);
  return std::nullopt;
}

std::string DaemonProcess::stderr_text() {
  std::lock_guard lock(mutex_);
  return err_;
}

std::vector<std::string> DaemonProcess::stderr_lines() {
  std::vector<std::string> lines;
  std::string text = stderr_text();
  std::size_t start = 0;
  // "a\nb\n" gives "a" and "b": the final newline adds no empty line, while text without one still
  // yields its last piece.
  while (start < text.size()) {
    auto nl = text.find('\n', start);
    if (nl == std::string::npos) nl = text.size();
    lines.push_back(text.substr(start, nl - start));
    start = nl + 1;
  }
  return lines;
}

namespace {

pid_t spawn_as_nobody(const std::string& shell_command) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::setpgid(0, 0);
    ::execl("/usr/bin/setpriv", "setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "--",
            "/bin/sh", "-c", shell_command.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  return pid;
}

}  // namespace

OtherUser::OtherUser(const std::string& shell_command) : pid_(spawn_as_nobody(shell_command)) {}

OtherUser::~OtherUser() {
  // After a failed fork `pid_` is -1, and `kill(-1)` would signal nearly every process on the
  // machine.
  if (pid_ <= 0) return;
  ::kill(-pid_, SIGKILL);
  ::kill(pid_, SIGKILL);
  ::waitpid(pid_, nullptr, 0);
}

int OtherUser::run(const std::string& shell_command) {
  const pid_t pid = spawn_as_nobody(shell_command);
  if (pid < 0) return -1;
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

bool is_flocked(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return false;
  // A lock gained here goes again with the close below.
  const bool held = ::flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK;
  ::close(fd);
  return held;
}

}  // namespace korvendal::daemon::testing
