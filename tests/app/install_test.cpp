// `cmake --install` puts the program and its systemd units in place, and the units name the
// installed program.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "scratch_dir.hpp"
#include "util/process.hpp"

namespace korvendal {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(Packaging, ProgramAndUnitsAreInstalled) {
  const testing::ScratchDir scratch("kv-install");
  const fs::path& prefix = scratch.path();
  auto r = util::run_process(KV_CMAKE_COMMAND,
                             {"--install", KV_BINARY_DIR, "--prefix", prefix.string(), "--strip"});
  ASSERT_TRUE(r.has_value()) << r.error();
  ASSERT_TRUE(r->success()) << r->out << r->err;

  const fs::path program = prefix / "bin" / "korvendal";
  const fs::path units = prefix / "lib" / "systemd" / "system";
  ASSERT_TRUE(fs::exists(program));
  EXPECT_NE(fs::status(program).permissions() & fs::perms::owner_exec, fs::perms::none);
  auto version = util::run_process(program.string(), {"--version"});
  ASSERT_TRUE(version.has_value());
  EXPECT_EQ(version->out, "korvendal 0.0.40\n");
  // Neither the program nor the window object inside it carries debug sections: an object
  // with them would name them in its section-name table.
  EXPECT_EQ(read_file(program).find(".debug_info"), std::string::npos);

  const std::string daemon = read_file(units / "korvendal-daemon.service");
  const std::string update = read_file(units / "korvendal-update.service");
  const std::string timer = read_file(units / "korvendal-update.timer");
  const std::string unattended = read_file(units / "korvendal-auto-update.service");
  EXPECT_THAT(daemon, HasSubstr("\nExecStart=" + program.string() + " --daemon\n"));
  EXPECT_THAT(update, HasSubstr("\nExecStart=" + program.string() + " --update\n"));
  EXPECT_THAT(update, HasSubstr("\nType=oneshot\n"));
  EXPECT_THAT(timer, HasSubstr("\n[Timer]\nOnCalendar=*-*-* 03:00:00\n"));
  // The timer's run is told apart from one asked for on the site or the socket.
  EXPECT_THAT(timer, HasSubstr("\nUnit=korvendal-auto-update.service\n"));
  EXPECT_THAT(unattended, HasSubstr("\nExecStart=" + program.string() + " --update --timer\n"));
  EXPECT_THAT(unattended, HasSubstr("\nType=oneshot\n"));
  EXPECT_THAT(daemon, HasSubstr("\nLimitNOFILE=8192\n"));
  EXPECT_THAT(daemon, HasSubstr("\nNoNewPrivileges=yes\n"));

  // The socket's group, created by systemd-sysusers (tried on an empty root where present).
  const fs::path sysusers = prefix / "lib" / "sysusers.d" / "korvendal.conf";
  EXPECT_THAT(read_file(sysusers), HasSubstr("\ng korvendal -\n"));
  if (util::find_program("systemd-sysusers")) {
    const fs::path root = prefix / "sysroot";
    fs::create_directories(root / "etc");
    auto made =
        util::run_process("systemd-sysusers", {"--root=" + root.string(), sysusers.string()});
    ASSERT_TRUE(made.has_value());
    EXPECT_TRUE(made->success()) << made->err;
    EXPECT_THAT(read_file(root / "etc" / "group"), HasSubstr("korvendal:x:"));
  }

  // systemd's own checker, where it is installed.
  if (util::find_program("systemd-analyze")) {
    auto check = util::run_process("systemd-analyze",
                                   {"verify", (units / "korvendal-daemon.service").string(),
                                    (units / "korvendal-update.service").string(),
                                    (units / "korvendal-auto-update.service").string(),
                                    (units / "korvendal-update.timer").string()});
    ASSERT_TRUE(check.has_value());
    EXPECT_TRUE(check->success()) << check->err;
  }
}

}  // namespace
}  // namespace korvendal
