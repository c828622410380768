/*
 * Checks how systemd's text becomes values the update run can use. The parsers for time spans and
 * for Key=Value unit properties are called directly with fixed text. The query itself runs as a
 * real child process, with a shell script taking the place of systemctl, so that script must exist
 * in the fixture's folder before daemon_unit_state is called. The script notes its arguments in a
 * file beside it, which shows what was asked.
 */
#include "update/systemctl.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "fakes/scoped_env.hpp"
#include "temp_dir.hpp"

namespace korvendal::update {
namespace {

using namespace std::chrono_literals;
using test::read_file;
using test::TempDir;
using test::write_file;

TEST(Timespan, AsSystemdWritesIt) {
  struct Case {
    std::string text;
    std::optional<std::chrono::microseconds> span;
  };
  // The parts of a span add up: "1h 5min 2s" is 3600 + 300 + 2 = 3902 s. An empty optional covers
  // endless, zero and unreadable text alike, so a caller can't tell these apart.
  const std::vector<Case> cases = {
      {"3min", 180s},
      {"1min 30s", 90s},
      {"1.500000s", 1500ms},
      {"500ms", 500ms},
      {"250us", 250us},
      {"1h 5min 2s", 3902s},
      {"2d", 48h},
      {"1w", 168h},
      {"1min 30s 500ms", 90500ms},
      {"90", 90s},  // a bare number counts seconds, as in the unit files
      // No limit, or nothing the run can wait for.
      {"infinity", std::nullopt},
      {"0", std::nullopt},
      {"", std::nullopt},
      {"3 fortnights", std::nullopt},
      {"min", std::nullopt},
      {"-5s", std::nullopt},
      {"5y", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parse_timespan(c.text), c.span);
  }
}

TEST(UnitShow, ReadsTheStateOfAStart) {
  // The last two lines, an unknown key and one without an equals sign, must be skipped without
  // spoiling the rest.
  auto state = parse_unit_show(
      "ActiveState=activating\nSubState=auto-restart\nResult=exit-code\n"
      "InvocationID=5b2c9e\nNRestarts=3\nTimeoutStartUSec=3min\nTimeoutStopUSec=1min 30s\n"
      "Unknown=x\nno line\n");
  ASSERT_TRUE(state.has_value());
  EXPECT_EQ(state->active_state, "activating");
  EXPECT_EQ(state->sub_state, "auto-restart");
  EXPECT_EQ(state->result, "exit-code");
  EXPECT_EQ(state->invocation, "5b2c9e");
  EXPECT_EQ(state->restarts, 3u);
  EXPECT_EQ(state->start_limit, std::chrono::microseconds(180s));
  EXPECT_EQ(state->stop_limit, std::chrono::microseconds(90s));

  // Empty properties (an inactive unit), an endless start.
  state = parse_unit_show("ActiveState=inactive\nInvocationID=\nTimeoutStartUSec=infinity\n");
  ASSERT_TRUE(state.has_value());
  EXPECT_EQ(state->invocation, "");
  EXPECT_FALSE(state->start_limit.has_value());
  // Without a state systemd told nothing.
  EXPECT_FALSE(parse_unit_show("").has_value());
  // An empty ActiveState counts as a missing one, even when other properties are filled.
  EXPECT_FALSE(parse_unit_show("ActiveState=\nSubState=dead\n").has_value());
}

// The real query, with a systemctl of the test's own first on PATH.
class UnitQuery : public ::testing::Test {
 protected:
  // The script first appends its arguments to "calls", then runs the body, which decides the
  // output and the exit status.
  void fake_systemctl(std::string_view body) {
    write_file(
        dir_ / "systemctl",
        "#!/bin/sh\necho \"$*\" >> '" + (dir_ / "calls").string() + "'\n" + std::string(body),
        0755);
  }
  TempDir dir_;
  // Must stay declared after dir_: members are built in this order, and the path needs the folder
  // to exist.
  const fakes::ScopedEnv path_ = fakes::ScopedEnv::path_first(dir_.path());
};

TEST_F(UnitQuery, AsksForTheServicesUnit) {
  fake_systemctl(
      "printf 'ActiveState=active\\nSubState=running\\nInvocationID=ab12\\n"
      "TimeoutStartUSec=3min\\nTimeoutStopUSec=1min 30s\\nNRestarts=0\\nResult=success\\n'\n");
  auto state = daemon_unit_state();
  ASSERT_TRUE(state.has_value());
  EXPECT_EQ(state->active_state, "active");
  EXPECT_EQ(state->invocation, "ab12");
  EXPECT_EQ(state->stop_limit, std::chrono::microseconds(90s));
  // Comparing the whole file also proves there was exactly one call, since each call would append
  // a line.
  EXPECT_EQ(read_file(dir_ / "calls"),
            "show --all -p ActiveState -p SubState -p Result -p InvocationID -p NRestarts -p "
            "TimeoutStartUSec -p TimeoutStopUSec korvendal-daemon.service\n");
}

// A machine without systemd as its init: systemctl says so and fails.
TEST_F(UnitQuery, NothingWhereSystemdCannotTell) {
  fake_systemctl(
      "echo 'System has not been booted with systemd as init system (PID 1). Can'\\''t "
      "operate.' >&2\nexit 1\n");
  EXPECT_FALSE(daemon_unit_state().has_value());
  std::filesystem::remove(dir_ / "systemctl");
  // PATH now holds this folder alone, so a systemctl installed on the machine can't be found
  // either.
  const fakes::ScopedEnv only_dir("PATH", dir_.path().c_str());  // no systemctl at all
  EXPECT_FALSE(daemon_unit_state().has_value());
}

}  // namespace
}  // namespace korvendal::update
