// `cmake --install` puts the program and its systemd units in place, and the units name the
// installed program.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "scratch_dir.hpp"
#include "support/temp_dir.hpp"
#include "util/process.hpp"

namespace korvendal {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;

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
  // The service says when it serves, and a start or a service that stops serving ends.
  EXPECT_THAT(daemon, HasSubstr("\nType=notify\n"));
  EXPECT_THAT(daemon, HasSubstr("\nWatchdogSec="));
  EXPECT_THAT(daemon, HasSubstr("\nTimeoutStartSec="));
  // Sticks are mounted where the system sees them.
  EXPECT_THAT(daemon, HasSubstr("\nEnvironment=KORVENDAL_MOUNT_NAMESPACE=/proc/1/ns/mnt\n"));
  // Both update units end, and carry their hardening, with the program's folder writable.
  for (const std::string* u : {&update, &unattended}) {
    EXPECT_THAT(*u, HasSubstr("\nTimeoutStartSec="));
    EXPECT_THAT(*u, HasSubstr("\nProtectSystem=full\n"));
    EXPECT_THAT(*u, HasSubstr("\nReadWritePaths=" + (prefix / "bin").string() + "\n"));
    EXPECT_THAT(*u, Not(HasSubstr("@KORVENDAL_")));
  }
  // A kiosk switched off at the window's hour runs it at the next start.
  EXPECT_THAT(timer, HasSubstr("\nPersistent=true\n"));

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

// Installed for a system below DESTDIR (a package's or an image's tree): the folders below
// /etc that the service's hardening keeps writable are made there, the configuration's root's
// alone; the groups are left to the system the tree is for.
TEST(Packaging, InstallBelowDestdirMakesTheWritableFolders) {
  const korvendal::testing::TempDir destdir;
  const fs::path& root = destdir.path();
  util::RunOptions opt;
  opt.env = {{"DESTDIR", root.string()}};
  auto r = util::run_process(
      KV_CMAKE_COMMAND, {"--install", KV_BINARY_DIR, "--prefix", "/usr/local", "--strip"}, opt);
  ASSERT_TRUE(r.has_value()) << r.error();
  ASSERT_TRUE(r->success()) << r->out << r->err;
  EXPECT_TRUE(fs::is_regular_file(root / "usr/local/lib/systemd/system/korvendal-daemon.service"));
  struct stat st {};
  ASSERT_EQ(::stat((root / "etc/korvendal").c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  EXPECT_TRUE(fs::is_directory(root / "etc/systemd/system/korvendal-update.timer.d"));
  EXPECT_FALSE(fs::exists(root / "etc/group"));
  EXPECT_THAT(r->out, Not(HasSubstr("Creating the group")));
}

}  // namespace
}  // namespace korvendal
