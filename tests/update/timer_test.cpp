/*
 * Checks the timer drop-in that holds the hour of the update window, from its exact bytes to the
 * effects of writing it. The fixture swaps the systemctl runner and the log for lists, so a test
 * can write several times and count the reloads and messages. The last test leaves the runner
 * unset and puts a script on PATH instead.
 */
#include "update/timer.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>

#include "fakes/scoped_env.hpp"
#include "temp_dir.hpp"

namespace korvendal::update {
namespace {

using test::read_file;
using test::TempDir;
using test::write_file;

// Expects a two-digit hour that is already clamped. The empty OnCalendar= clears the times set by
// the timer unit itself; without it systemd would add the new time to them.
std::string expected_bytes(std::string_view hh) {
  return "# Automatisch erzeugt aus update.window_hour \xe2\x80\x93 nicht von Hand \xc3\xa4ndern.\n"
         "[Timer]\n"
         "OnCalendar=\n"
         "OnCalendar=*-*-* " +
         std::string(hh) + ":00:00\n";
}

TEST(UpdateWindowContent, HoursAreClamped) {
  const std::pair<std::uint8_t, std::string_view> cases[] = {
      {0, "00"}, {3, "03"}, {17, "17"}, {23, "23"}, {24, "23"}, {99, "23"}, {255, "23"}};
  // The cast makes a failure print the hour as a number, as a uint8_t would be streamed as a
  // character.
  for (const auto& [hour, hh] : cases) {
    EXPECT_EQ(update_window_content(hour), expected_bytes(hh)) << int(hour);
  }
}

class UpdateWindowWrite : public ::testing::Test {
 protected:
  UpdateWindowEnv env() {
    UpdateWindowEnv e;
    e.dropin_dir = dir_ / "system" / "korvendal-update.timer.d";
    e.systemctl = [this](const std::vector<std::string>& args) { calls_.push_back(args); };
    return e;
  }
  void write(std::uint8_t hour) {
    write_update_window(
        hour, [this](std::string_view m) { log_.emplace_back(m); }, env());
  }
  std::filesystem::path file() { return env().dropin_dir / "window.conf"; }
  TempDir dir_;
  std::vector<std::vector<std::string>> calls_;
  std::vector<std::string> log_;
};

TEST_F(UpdateWindowWrite, WritesReloadsAndLogsOnlyOnChange) {
  write(99);
  EXPECT_EQ(read_file(file()), expected_bytes("23"));
  EXPECT_EQ(test::mode_of(file()), 0644u);
  ASSERT_EQ(calls_.size(), 1u);
  EXPECT_EQ(calls_[0], std::vector<std::string>{"daemon-reload"});
  EXPECT_EQ(log_, std::vector<std::string>{"Update-Fenster auf 23:00 gesetzt"});

  // The file holds hour 23 from the clamped 99, and 200 clamps to 23 too, so neither write changes
  // a byte.
  write(23);  // same bytes: nothing happens
  write(200);
  EXPECT_EQ(calls_.size(), 1u);
  EXPECT_EQ(log_.size(), 1u);

  write(3);
  EXPECT_EQ(read_file(file()), expected_bytes("03"));
  EXPECT_EQ(calls_.size(), 2u);
  EXPECT_EQ(log_.back(), "Update-Fenster auf 03:00 gesetzt");
}

TEST_F(UpdateWindowWrite, HandEditedFileIsRewritten) {
  write(0);
  std::string edited = expected_bytes("00");
  // Swaps the final newline for a space, so the length stays the same and only a comparison of
  // content notices the edit.
  edited.back() = ' ';
  write_file(file(), edited);
  write(0);
  EXPECT_EQ(read_file(file()), expected_bytes("00"));
  EXPECT_EQ(calls_.size(), 2u);
  EXPECT_EQ(log_, (std::vector<std::string>{"Update-Fenster auf 00:00 gesetzt",
                                            "Update-Fenster auf 00:00 gesetzt"}));
}

TEST_F(UpdateWindowWrite, UnwritableFolderIsSilent) {
  // A plain file in place of the parent folder makes creating the drop-in folder fail, even for
  // root, whom permission bits wouldn't stop.
  write_file(dir_ / "system", "a file where the folder belongs");
  write(3);
  EXPECT_TRUE(calls_.empty());
  EXPECT_TRUE(log_.empty());
}

// Without an injected runner the real `systemctl` is found through PATH.
TEST_F(UpdateWindowWrite, RunsSystemctlFromPath) {
  const auto bin = dir_ / "bin";
  std::filesystem::create_directory(bin);
  const auto record = dir_ / "args";
  write_file(bin / "systemctl", "#!/bin/sh\necho \"$@\" >> '" + record.string() + "'\nexit 3\n",
             0755);
  {
    const auto path = fakes::ScopedEnv::path_first(bin);
    // The systemctl member stays unset here, unlike in env(), so the script on PATH is run.
    UpdateWindowEnv e;
    e.dropin_dir = dir_ / "d";
    write_update_window(
        5, [this](std::string_view m) { log_.emplace_back(m); }, e);
  }
  EXPECT_EQ(read_file(record), "daemon-reload\n");
  // A failing reload still gives the log line.
  EXPECT_EQ(log_, std::vector<std::string>{"Update-Fenster auf 05:00 gesetzt"});
}

}  // namespace
}  // namespace korvendal::update
