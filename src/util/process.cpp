#include "util/process.hpp"

#include "util/failure.hpp"

#include "util/fd.hpp"
#include "util/unicode.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>
#include <array>
#include <cerrno>
#include <cstring>
#include <map>

extern char** environ;

namespace korvendal::util {

namespace {

// Used when neither an injected search path nor PATH is there; /sbin holds mount, parted, …
constexpr std::string_view kDefaultSearchPath =
    "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin";

struct Pipe {
  Fd read, write;
};

std::expected<Pipe, int> make_pipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return std::unexpected(errno);
  return Pipe{Fd(fds[0]), Fd(fds[1])};
}

class SpawnFileActions {
 public:
  SpawnFileActions() { ok_ = ::posix_spawn_file_actions_init(&fa_) == 0; }
  ~SpawnFileActions() {
    if (ok_) ::posix_spawn_file_actions_destroy(&fa_);
  }
  SpawnFileActions(const SpawnFileActions&) = delete;
  SpawnFileActions& operator=(const SpawnFileActions&) = delete;
  bool ok() const { return ok_; }
  posix_spawn_file_actions_t* get() { return &fa_; }

 private:
  posix_spawn_file_actions_t fa_{};
  bool ok_ = false;
};

class SpawnAttr {
 public:
  SpawnAttr() { ok_ = ::posix_spawnattr_init(&attr_) == 0; }
  ~SpawnAttr() {
    if (ok_) ::posix_spawnattr_destroy(&attr_);
  }
  SpawnAttr(const SpawnAttr&) = delete;
  SpawnAttr& operator=(const SpawnAttr&) = delete;
  bool ok() const { return ok_; }
  posix_spawnattr_t* get() { return &attr_; }

 private:
  posix_spawnattr_t attr_{};
  bool ok_ = false;
};

bool is_executable_file(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return false;
  return S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

// The child's environment: ours with the given variables set or replaced.
std::vector<std::string> child_environment(
    const std::vector<std::pair<std::string, std::string>>& overrides) {
  std::map<std::string, std::string> set;
  for (const auto& [k, v] : overrides) set[k] = v;
  std::vector<std::string> out;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    std::string_view entry(*e);
    auto eq = entry.find('=');
    std::string key(entry.substr(0, eq));
    if (set.contains(key)) continue;
    out.emplace_back(entry);
  }
  for (const auto& [k, v] : set) out.push_back(k + "=" + v);
  return out;
}

void append_limited(std::string& to, const char* data, std::size_t n, std::size_t limit) {
  if (to.size() >= limit) return;
  to.append(data, std::min(n, limit - to.size()));
}

int wait_child(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  return status;
}

// Writes to the child's stdin without letting a closed pipe raise SIGPIPE in this process.
ssize_t write_no_sigpipe(int fd, const char* data, std::size_t n) {
  sigset_t pipe_set, old_set;
  sigemptyset(&pipe_set);
  sigaddset(&pipe_set, SIGPIPE);
  sigset_t pending;
  sigemptyset(&pending);
  ::sigpending(&pending);
  const bool was_pending = sigismember(&pending, SIGPIPE) == 1;
  ::pthread_sigmask(SIG_BLOCK, &pipe_set, &old_set);
  ssize_t w = ::write(fd, data, n);
  const int saved = errno;
  if (w < 0 && saved == EPIPE && !was_pending) {
    // Swallow the SIGPIPE this write raised for our thread.
    struct timespec zero {};
    while (::sigtimedwait(&pipe_set, nullptr, &zero) < 0 && errno == EINTR) {
    }
  }
  ::pthread_sigmask(SIG_SETMASK, &old_set, nullptr);
  errno = saved;
  return w;
}

ProcessResult finish(ProcessResult&& result, int status) {
  if (WIFEXITED(status)) {
    result.exit_code = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    result.term_signal = WTERMSIG(status);
  }
  return std::move(result);
}

}  // namespace

std::string lossy_trimmed(std::string_view bytes) {
  return std::string(trim(to_utf8_lossy(bytes)));
}

std::string ProcessResult::err_text() const {
  return lossy_trimmed(err);
}
std::string ProcessResult::out_text() const {
  return lossy_trimmed(out);
}

std::string command_line(std::string_view program, const std::vector<std::string>& args) {
  std::string line(program);
  for (const auto& a : args) {
    line += ' ';
    line += a;
  }
  return line;
}

std::expected<std::string, std::string> find_program(
    std::string_view program, const std::optional<std::string>& search_path) {
  if (program.empty()) return std::unexpected(os_failure_text(ENOENT));
  if (program.find('/') != std::string_view::npos) return std::string(program);
  std::string_view dirs;
  if (search_path) {
    dirs = *search_path;
  } else if (const char* p = std::getenv("PATH"); p != nullptr) {
    dirs = p;
  } else {
    dirs = kDefaultSearchPath;
  }
  // Like execvp: an empty entry means the current folder.
  while (true) {
    auto colon = dirs.find(':');
    std::string_view dir = dirs.substr(0, colon);
    std::string candidate = dir.empty() ? std::string(program) : fmt::format("{}/{}", dir, program);
    if (dir.empty()) candidate = "./" + candidate;
    if (is_executable_file(candidate)) return candidate;
    if (colon == std::string_view::npos) break;
    dirs.remove_prefix(colon + 1);
  }
  return std::unexpected(os_failure_text(ENOENT));
}

namespace {

// The pipes between this process and the child.
struct ChildPipes {
  Pipe out, err;
  std::optional<Pipe> in;
};

// Starts the program in its own process group with the pipes as its standard streams.
std::expected<pid_t, std::string> spawn_child(const std::string& path, std::string_view program,
                                              const std::vector<std::string>& args,
                                              const RunOptions& options, ChildPipes& pipes) {
  const auto& out_pipe = pipes.out;
  const auto& err_pipe = pipes.err;
  const auto& in_pipe = pipes.in;
  SpawnFileActions fa;
  SpawnAttr attr;
  if (!fa.ok() || !attr.ok()) return std::unexpected(os_failure_text(ENOMEM));
  int rc = 0;
  if (in_pipe) {
    rc |= ::posix_spawn_file_actions_adddup2(fa.get(), in_pipe->read.get(), 0);
  } else {
    rc |= ::posix_spawn_file_actions_addopen(fa.get(), 0, "/dev/null", O_RDONLY, 0);
  }
  rc |= ::posix_spawn_file_actions_adddup2(fa.get(), out_pipe.write.get(), 1);
  rc |= ::posix_spawn_file_actions_adddup2(fa.get(), err_pipe.write.get(), 2);
  // Descriptors the rest of the process opened without O_CLOEXEC stay out of the child.
  rc |= ::posix_spawn_file_actions_addclosefrom_np(fa.get(), 3);
  if (options.working_dir) {
    rc |= ::posix_spawn_file_actions_addchdir_np(fa.get(), options.working_dir->c_str());
  }
  // Own process group, so a time-out can kill what the program started; default signal
  // dispositions and an empty mask whatever this process set up for itself.
  sigset_t all, none;
  sigfillset(&all);
  sigemptyset(&none);
  rc |= ::posix_spawnattr_setflags(
      attr.get(), POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
  rc |= ::posix_spawnattr_setpgroup(attr.get(), 0);
  rc |= ::posix_spawnattr_setsigdefault(attr.get(), &all);
  rc |= ::posix_spawnattr_setsigmask(attr.get(), &none);
  if (rc != 0) return std::unexpected(os_failure_text(ENOMEM));

  std::vector<std::string> argv_store;
  argv_store.reserve(args.size() + 1);
  argv_store.emplace_back(program);
  for (const auto& a : args) argv_store.push_back(a);
  std::vector<char*> argv;
  for (auto& a : argv_store) argv.push_back(a.data());
  argv.push_back(nullptr);

  std::vector<std::string> env_store = child_environment(options.env);
  std::vector<char*> envp;
  for (auto& e : env_store) envp.push_back(e.data());
  envp.push_back(nullptr);

  pid_t pid = 0;
  int spawn_err = ::posix_spawn(&pid, path.c_str(), fa.get(), attr.get(), argv.data(), envp.data());
  if (spawn_err != 0) return std::unexpected(os_failure_text(spawn_err));
  return pid;
}

// Feeds the input and collects both outputs until they close or the deadline passes (then
// `timed_out` is set). On a failed poll the child is killed and reaped.
std::expected<void, std::string> exchange_io(
    pid_t pid, ChildPipes& pipes, const RunOptions& options,
    std::optional<std::chrono::steady_clock::time_point> deadline, ProcessResult& result) {
  auto* out_pipe = &pipes.out;
  auto* err_pipe = &pipes.err;
  auto& in_pipe = pipes.in;
  std::string_view pending_input = options.input ? std::string_view(*options.input) : "";
  if (in_pipe && pending_input.empty()) in_pipe->write.reset();
  if (in_pipe) ::fcntl(in_pipe->write.get(), F_SETFL, O_NONBLOCK);

  bool out_open = true, err_open = true;
  std::array<char, 65536> buf;
  while (out_open || err_open) {
    std::array<pollfd, 3> fds{};
    nfds_t n = 0;
    int out_i = -1, err_i = -1, in_i = -1;
    if (out_open) {
      out_i = static_cast<int>(n);
      fds[n++] = {out_pipe->read.get(), POLLIN, 0};
    }
    if (err_open) {
      err_i = static_cast<int>(n);
      fds[n++] = {err_pipe->read.get(), POLLIN, 0};
    }
    if (in_pipe && in_pipe->write.get() >= 0) {
      in_i = static_cast<int>(n);
      fds[n++] = {in_pipe->write.get(), POLLOUT, 0};
    }
    int wait_ms = -1;
    if (deadline) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          *deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) {
        result.timed_out = true;
        break;
      }
      wait_ms = static_cast<int>(std::min<long long>(left.count() + 1, 1 << 30));
    }
    int pr = ::poll(fds.data(), n, wait_ms);
    if (pr < 0) {
      if (errno == EINTR) continue;
      const int e = errno;
      ::kill(-pid, SIGKILL);
      wait_child(pid);
      return std::unexpected(os_failure_text(e));
    }
    if (pr == 0) continue;  // the deadline check above ends the loop
    auto drain = [&](int idx, Fd& fd, std::string& to, bool& open) {
      if (idx < 0 || fds[idx].revents == 0) return;
      ssize_t r = ::read(fd.get(), buf.data(), buf.size());
      if (r > 0) {
        append_limited(to, buf.data(), static_cast<std::size_t>(r), options.max_output);
      } else if (r == 0 || (errno != EINTR && errno != EAGAIN)) {
        open = false;
        fd.reset();
      }
    };
    drain(out_i, out_pipe->read, result.out, out_open);
    drain(err_i, err_pipe->read, result.err, err_open);
    if (in_i >= 0 && fds[in_i].revents != 0) {
      ssize_t w = write_no_sigpipe(in_pipe->write.get(), pending_input.data(),
                                   std::min<std::size_t>(pending_input.size(), 65536));
      if (w > 0) {
        pending_input.remove_prefix(static_cast<std::size_t>(w));
        if (pending_input.empty()) in_pipe->write.reset();
      } else if (w < 0 && errno != EINTR && errno != EAGAIN) {
        in_pipe->write.reset();  // the child stopped reading; its output still counts
      }
    }
  }
  if (in_pipe) in_pipe->write.reset();
  return {};
}

// Reaps the child; a child still running at the deadline is killed with its group.
std::expected<ProcessResult, std::string> await_exit(
    pid_t pid, std::optional<std::chrono::steady_clock::time_point> deadline,
    ProcessResult result) {
  if (result.timed_out) {
    ::kill(-pid, SIGKILL);
    ::kill(pid, SIGKILL);
  }
  // Both outputs are closed (or we gave up on them); the program may still run after closing
  // them, so the time-out still holds while we wait for it.
  if (deadline && !result.timed_out) {
    int st = 0;
    pid_t w = 0;
    auto pause = std::chrono::milliseconds(1);
    while ((w = ::waitpid(pid, &st, WNOHANG)) == 0 || (w < 0 && errno == EINTR)) {
      if (std::chrono::steady_clock::now() >= *deadline) {
        result.timed_out = true;
        ::kill(-pid, SIGKILL);
        ::kill(pid, SIGKILL);
        break;
      }
      ::usleep(static_cast<useconds_t>(pause.count() * 1000));
      pause = std::min(pause * 2, std::chrono::milliseconds(50));
    }
    if (w == pid) return finish(std::move(result), st);
  }
  const int status = wait_child(pid);
  if (status < 0) return std::unexpected(os_failure_text(errno));
  return finish(std::move(result), status);
}

}  // namespace

std::expected<ProcessResult, std::string> run_process(std::string_view program,
                                                      const std::vector<std::string>& args,
                                                      const RunOptions& options) {
  auto path = find_program(program, options.search_path);
  if (!path) return std::unexpected(path.error());

  auto out_pipe = make_pipe();
  if (!out_pipe) return std::unexpected(os_failure_text(out_pipe.error()));
  auto err_pipe = make_pipe();
  if (!err_pipe) return std::unexpected(os_failure_text(err_pipe.error()));
  ChildPipes pipes{std::move(*out_pipe), std::move(*err_pipe), std::nullopt};
  if (options.input) {
    auto p = make_pipe();
    if (!p) return std::unexpected(os_failure_text(p.error()));
    pipes.in = std::move(*p);
  }

  auto pid = spawn_child(*path, program, args, options, pipes);
  if (!pid) return std::unexpected(pid.error());
  // Only the child keeps the far ends.
  pipes.out.write.reset();
  pipes.err.write.reset();
  if (pipes.in) pipes.in->read.reset();

  std::optional<std::chrono::steady_clock::time_point> deadline;
  if (options.timeout) deadline = std::chrono::steady_clock::now() + *options.timeout;
  ProcessResult result;
  if (auto io = exchange_io(*pid, pipes, options, deadline, result); !io) {
    return std::unexpected(io.error());
  }
  return await_exit(*pid, deadline, std::move(result));
}

}  // namespace korvendal::util
