/*
 * Starts Xvfb as a child process and hands it out once it is usable. The child gets the write end
 * of a pipe as descriptor 3 and reports its display number there; the parent waits for that
 * number, then connects once as a client. Standard output and standard error go to a log in the
 * server's own temporary folder, which the error messages quote.
 */
#include "support/xvfb.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <chrono>
#include <vector>

#include "support/wait.hpp"

extern char** environ;

namespace korvendal::testing {

namespace {

// Reads the display number Xvfb writes to `fd` once it listens; empty when it never came.
std::string read_display_number(int fd, std::chrono::milliseconds budget) {
  std::string number;
  const auto deadline = std::chrono::steady_clock::now() + budget;
  // The number may arrive in pieces, so only the line break ends it. Each round waits just for
  // what is left of the budget.
  while (number.find('\n') == std::string::npos) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                          deadline - std::chrono::steady_clock::now())
                          .count();
    pollfd p{fd, POLLIN, 0};
    if (left <= 0 || ::poll(&p, 1, static_cast<int>(left)) <= 0) return {};
    char buf[16];
    const ssize_t n = ::read(fd, buf, sizeof buf);
    // Zero means the pipe was closed, as when Xvfb exits early. This is noticed only because the
    // parent closes its own write end after the spawn.
    if (n <= 0) return {};
    number.append(buf, static_cast<std::size_t>(n));
  }
  return number.substr(0, number.find('\n'));
}

// Whether a client gets through the connection set-up.
bool answers(const std::string& display) {
  // xcb_connect returns an object even on failure, so the error is asked for separately and the
  // connection is released either way.
  xcb_connection_t* c = xcb_connect(display.c_str(), nullptr);
  const bool ok = xcb_connection_has_error(c) == 0;
  xcb_disconnect(c);
  return ok;
}

}  // namespace

std::expected<std::unique_ptr<XServer>, std::string> XServer::start(std::string_view geometry) {
  // Owned from the start, so each early return below runs the destructor, which ends a child
  // already spawned.
  std::unique_ptr<XServer> x(new XServer);
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return std::unexpected("pipe");
  // Descriptor 3 in the child must come from a different number, or dup2 would keep CLOEXEC.
  const int write_end = ::fcntl(fds[1], F_DUPFD_CLOEXEC, 10);
  ::close(fds[1]);
  const std::string log = (x->dir_ / "xvfb.log").string();
  std::vector<std::string> args{"Xvfb",      "-displayfd", "3",
                                "-screen",   "0",          std::string(geometry),
                                "-nolisten", "tcp",        "-noreset"};
  std::vector<char*> argv;
  // The pointers lead into the strings of `args`, which must stay unchanged until the spawn.
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  // The actions run in order: standard error joins the log only because descriptor 1 was opened
  // just before.
  posix_spawn_file_actions_adddup2(&fa, 1, 2);
  posix_spawn_file_actions_adddup2(&fa, write_end, 3);
  const int spawned = ::posix_spawnp(&x->pid_, argv[0], &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  ::close(write_end);
  if (spawned != 0) {
    ::close(fds[0]);
    // Without a child there must be no process number left for the destructor to signal.
    x->pid_ = -1;
    return std::unexpected("Xvfb could not be started");
  }
  const std::string number = read_display_number(fds[0], kPatience);
  ::close(fds[0]);
  if (number.empty()) return std::unexpected("Xvfb did not come up: " + x->output());
  x->display_ = ":" + number;
  if (!answers(x->display_))
    return std::unexpected("Xvfb on " + x->display_ + " does not answer: " + x->output());
  return x;
}

XServer::~XServer() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGTERM);
  ::waitpid(pid_, nullptr, 0);
}

bool XServer::running() {
  if (pid_ <= 0) return false;
  // Zero means the child has not ended. Otherwise this call has collected it, and its number is
  // forgotten, since the system may give it to another process that the destructor would then
  // signal.
  if (::waitpid(pid_, nullptr, WNOHANG) == 0) return true;
  pid_ = -1;
  return false;
}

std::string XServer::output() const {
  return read_file(dir_ / "xvfb.log");
}

}  // namespace korvendal::testing
