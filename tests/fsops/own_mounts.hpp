#pragma once
// A child process with a mount namespace of its own: what it mounts is seen by it alone, and
// is gone with it.
#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace korvendal::testing {

// What `body` returns when the child cannot make what it needs (a mount refused).
inline constexpr std::string_view kNoOwnMounts = "\x01";

// Runs `body` in such a child and gives back what it returned; none when no private mount
// namespace can be made here, or `body` returned kNoOwnMounts.
inline std::optional<std::string> in_own_mount_namespace(const std::function<std::string()>& body) {
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return std::nullopt;
  const pid_t pid = ::fork();
  if (pid == 0) {
    std::string text(kNoOwnMounts);
    if (::unshare(CLONE_NEWNS) == 0 &&
        ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0) {
      text = body();
    }
    (void)::write(out[1], text.data(), text.size());
    ::_exit(0);
  }
  ::close(out[1]);
  std::string text;
  char buf[4096];
  for (ssize_t r; (r = ::read(out[0], buf, sizeof buf)) > 0;) text.append(buf, r);
  ::close(out[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (text == kNoOwnMounts) return std::nullopt;
  return text;
}

// `body` in such a child with a tmpfs of `size` bytes at `at` (seen by the child only).
inline std::optional<std::string> with_small_fs(const std::filesystem::path& at, std::size_t size,
                                                const std::function<std::string()>& body) {
  return in_own_mount_namespace([&]() -> std::string {
    const std::string options = "size=" + std::to_string(size);
    if (::mount("tmpfs", at.c_str(), "tmpfs", 0, options.c_str()) != 0) {
      return std::string(kNoOwnMounts);
    }
    return body();
  });
}

}  // namespace korvendal::testing
