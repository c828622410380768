// The run's wait for the restarted service, with what the program really asks: `systemctl
// show` of a systemctl of the test's own first on PATH, which plays the service's unit state by
// state (one a query), and `Version` on the socket of the stand-in service.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <fmt/core.h>

#include "app/service_client.hpp"
#include "fakes/scoped_env.hpp"
#include "scratch_dir.hpp"
#include "support/wait.hpp"
#include "update/run.hpp"
#include "update/systemctl.hpp"

extern char** environ;

namespace korvendal {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Kind = update::Confirmation::Kind;

void write_file(const fs::path& p, std::string_view content, fs::perms perms) {
  std::ofstream(p, std::ios::binary | std::ios::trunc) << content;
  fs::permissions(p, perms);
}

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Answers each `show` with the next line of the plan (fields split at "|"); the last one stays.
constexpr std::string_view kUnitSystemctl = R"SH(#!/bin/sh
[ "$1" = show ] || exit 0
n=$(($(cat "$KV_UNIT_DIR/shown" 2>/dev/null || echo 0) + 1))
echo "$n" > "$KV_UNIT_DIR/shown"
last=$(wc -l < "$KV_UNIT_DIR/plan")
[ "$n" -le "$last" ] || n=$last
sed -n "${n}p" "$KV_UNIT_DIR/plan" | tr '|' '\n'
)SH";

class UpdateWait : public ::testing::Test {
 protected:
  void SetUp() override { write_file(dir_ / "systemctl", kUnitSystemctl, fs::perms::owner_all); }
  void TearDown() override {
    if (service_ > 0) {
      ::kill(service_, SIGTERM);
      ::waitpid(service_, nullptr, 0);
    }
  }
  // The unit's states, one a query: ACTIVE/SUB/INVOCATION/RESULT, limits of 1 s.
  void plan(const std::vector<std::string>& states) {
    std::string text;
    for (const auto& s : states) {
      std::istringstream fields(s);
      std::string active, sub, invocation, result;
      std::getline(fields, active, '/');
      std::getline(fields, sub, '/');
      std::getline(fields, invocation, '/');
      std::getline(fields, result, '/');
      text += fmt::format(
          "ActiveState={}|SubState={}|InvocationID={}|Result={}|NRestarts=0|"
          "TimeoutStartUSec=1s|TimeoutStopUSec=500ms\n",
          active, sub, invocation, result.empty() ? "success" : result);
    }
    write_file(dir_ / "plan", text, fs::perms::owner_read | fs::perms::owner_write);
  }
  // The stand-in service answering `Version` with `version`.
  void serve(std::string_view version) {
    std::vector<std::string> args{KV_FAKE_SERVICE, socket_, std::string(version)};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    ASSERT_EQ(::posix_spawn(&service_, argv[0], nullptr, nullptr, argv.data(), environ), 0);
    korvendal::testing::eventually(
        [this] { return app::service_version(socket_, 1s).has_value(); });
  }
  int queries() { return std::stoi("0" + read_file(dir_ / "shown")); }
  update::Confirmation wait(std::string_view version) {
    update::UpdateDeps d;
    d.unit_state = [] { return update::daemon_unit_state(); };
    d.service_version = [this] { return app::service_version(socket_, 3s); };
    d.sleep = [](std::chrono::milliseconds ms) { std::this_thread::sleep_for(ms); };
    const auto before = update::daemon_unit_state();
    EXPECT_TRUE(before.has_value());
    return update::confirm_daemon_version(version, before, d);
  }

  testing::ScratchDir scratch_{"kv-wait"};
  const fs::path dir_ = scratch_.path();
  const fakes::ScopedEnv path_ = fakes::ScopedEnv::path_first(dir_);
  const fakes::ScopedEnv unit_dir_{"KV_UNIT_DIR", dir_.c_str()};
  const std::string socket_ = (dir_ / "k.sock").string();
  pid_t service_ = -1;
};

// The new build answers at once, but its start is over only once the unit is active.
TEST_F(UpdateWait, AnsweredOnceTheUnitIsActive) {
  plan({"active/running/old", "activating/start-pre/new", "activating/start/new",
        "active/running/new"});
  serve("1.0");
  const auto got = wait("1.0");
  EXPECT_EQ(got.kind, Kind::Answered);
  EXPECT_EQ(queries(), 4);  // the one before the restart, then three polls
}

TEST_F(UpdateWait, AFailedStartIsToldWithSystemdsResult) {
  plan({"active/running/old", "activating/start/new", "activating/auto-restart/new/watchdog"});
  serve("1.0");
  const auto got = wait("1.0");
  EXPECT_EQ(got.kind, Kind::Failed);
  EXPECT_EQ(got.detail, "Watchdog abgelaufen");
}

// A service that answers with another version is given up after the unit's limits (1.5 s)
// and the margin (5 s and a tenth): not before.
TEST_F(UpdateWait, AnotherVersionUntilTheLimit) {
  plan({"active/running/old", "active/running/new"});
  serve("0.9");
  const auto began = std::chrono::steady_clock::now();
  const auto got = wait("1.0");
  EXPECT_EQ(got.kind, Kind::Silent);
  EXPECT_EQ(got.waited, 6s);
  EXPECT_GE(std::chrono::steady_clock::now() - began, 6650ms);
}

// Where systemd cannot tell, the socket alone judges.
TEST_F(UpdateWait, WithoutSystemdTheSocketJudges) {
  write_file(dir_ / "systemctl", "#!/bin/sh\nexit 1\n", fs::perms::owner_all);
  serve("1.0");
  update::UpdateDeps d;
  d.unit_state = [] { return update::daemon_unit_state(); };
  d.service_version = [this] { return app::service_version(socket_, 3s); };
  d.sleep = [](std::chrono::milliseconds ms) { std::this_thread::sleep_for(ms); };
  EXPECT_EQ(update::confirm_daemon_version("1.0", update::daemon_unit_state(), d).kind,
            Kind::Answered);
}

}  // namespace
}  // namespace korvendal
