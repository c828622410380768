// The service start-up hook of the update timer: drop-in written, systemd reloaded and one
// Info line in the service's log ring, once per change.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "app/daemon_mode.hpp"
#include "scratch_dir.hpp"

namespace korvendal::app {
namespace {

namespace fs = std::filesystem;

TEST(ServiceHooks, UpdateWindowGoesToTheServiceLog) {
  const korvendal::testing::ScratchDir scratch("kv-hooks");
  const fs::path& dir = scratch.path();
  std::vector<std::vector<std::string>> calls;
  update::UpdateWindowEnv env;
  env.dropin_dir = dir / "korvendal-update.timer.d";
  env.systemctl = [&](const std::vector<std::string>& args) { calls.push_back(args); };
  const daemon::Hooks hooks = service_hooks(env);
  ASSERT_TRUE(hooks.write_update_window);

  const daemon::DaemonLog log(200);
  hooks.write_update_window(99, log);
  hooks.write_update_window(23, log);

  const auto entries = log.entries();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].level, daemon::LogLevel::Info);
  EXPECT_EQ(entries[0].message, "Update-Fenster auf 23:00 gesetzt");
  EXPECT_EQ(calls, std::vector<std::vector<std::string>>{{"daemon-reload"}});
  std::ifstream in(env.dropin_dir / "window.conf");
  std::stringstream text;
  text << in.rdbuf();
  EXPECT_THAT(text.str(), ::testing::EndsWith("OnCalendar=\nOnCalendar=*-*-* 23:00:00\n"));
}

}  // namespace
}  // namespace korvendal::app
