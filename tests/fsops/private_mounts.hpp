#pragma once
// Tests that mount file systems. The test program enters a mount namespace of its own when it
// starts (KV_PRIVATE_MOUNTS_MAIN, before any thread exists), with every mount private, so that
// what a test mounts is seen by that process alone and goes with it; the machine's mounts are
// never changed. Where no namespace can be made (not root, no namespaces), the tests that need
// one skip with the reason (KV_NEED_PRIVATE_MOUNTS).
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>

#include <cerrno>
#include <cstring>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>

namespace kvtest {

// Why this process has no mount namespace of its own; none when it has one.
inline std::optional<std::string>& private_mounts_missing() {
  static std::optional<std::string> why = "the test program did not ask for a mount namespace";
  return why;
}

inline void enter_private_mounts() {
  if (::unshare(CLONE_NEWNS) != 0) {
    private_mounts_missing() =
        std::string("no mount namespace of its own: ") + std::strerror(errno);
  } else if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    private_mounts_missing() = std::string("mounts not made private: ") + std::strerror(errno);
  } else {
    private_mounts_missing().reset();
  }
}

// A mount made by a test, taken away again (lazily) when it goes.
class Mount {
 public:
  // A tmpfs at `at` (a folder).
  static std::expected<Mount, std::string> tmpfs(const std::filesystem::path& at) {
    if (::mount("tmpfs", at.c_str(), "tmpfs", 0, "size=4m") != 0) return failed("tmpfs", at);
    return Mount(at);
  }
  // `from` (a folder or a file) seen again at `to` (one of the same kind).
  static std::expected<Mount, std::string> bind(const std::filesystem::path& from,
                                                const std::filesystem::path& to) {
    if (::mount(from.c_str(), to.c_str(), nullptr, MS_BIND, nullptr) != 0)
      return failed("bind", to);
    return Mount(to);
  }
  Mount(Mount&& other) noexcept : at_(std::exchange(other.at_, {})) {}
  Mount& operator=(Mount&&) = delete;
  ~Mount() {
    if (!at_.empty()) ::umount2(at_.c_str(), MNT_DETACH);
  }

 private:
  explicit Mount(std::filesystem::path at) : at_(std::move(at)) {}
  static std::unexpected<std::string> failed(const char* what, const std::filesystem::path& at) {
    return std::unexpected(std::string(what) + " at " + at.string() + ": " + std::strerror(errno));
  }
  std::filesystem::path at_;
};

}  // namespace kvtest

#define KV_NEED_PRIVATE_MOUNTS()                                                         \
  do {                                                                                   \
    if (const auto& why = ::kvtest::private_mounts_missing(); why) GTEST_SKIP() << *why; \
  } while (0)

#define KV_PRIVATE_MOUNTS_MAIN()            \
  int main(int argc, char** argv) {         \
    ::kvtest::enter_private_mounts();       \
    ::testing::InitGoogleTest(&argc, argv); \
    return RUN_ALL_TESTS();                 \
  }
