// The built program itself: argv → standard output, standard error and exit code.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "util/process.hpp"

namespace korvendal {
namespace {

constexpr const char* kUsage =
    "Verwendung: korvendal [--kiosk | --daemon | --update | --format-usb <Gerät> | --version]\n";

TEST(ProgramArgv, Table) {
  struct Row {
    std::vector<std::string> args;
    std::string out, err;
    int code;
  };
  const std::string gui_failed =
      "GUI konnte nicht starten: keine Anzeige (DISPLAY ist nicht gesetzt)\n";
  const std::vector<Row> rows = {
      {{"--version"}, "korvendal 0.0.40\n", "", 0},
      {{"-V"}, "korvendal 0.0.40\n", "", 0},
      {{"-v"}, "", std::string("Unbekannte Option: -v\n") + kUsage, 2},
      {{"--KIOSK"}, "", std::string("Unbekannte Option: --KIOSK\n") + kUsage, 2},
      {{"update"}, "", std::string("Unbekannte Option: update\n") + kUsage, 2},
      {{"--format-usb"}, "", "Verwendung: korvendal --format-usb <Gerät, z. B. /dev/sdb1>\n", 2},
      {{"--format-usb", ""},
       "",
       "Verwendung: korvendal --format-usb <Gerät, z. B. /dev/sdb1>\n",
       2},
      // A device that is no removable disk is refused before anything is touched.
      {{"--format-usb", "/dev/kvnodisk1"},
       "",
       "ACHTUNG: /dev/kvnodisk wird komplett gelöscht und als FAT32 neu angelegt.\n"
       "Formatieren fehlgeschlagen: Sicherheitsabbruch: /dev/kvnodisk ist kein "
       "Wechseldatenträger – nicht formatiert.\n",
       1},
      {{}, "", gui_failed, 1},
      {{""}, "", gui_failed, 1},
      {{"--kiosk", "x"}, "", gui_failed, 1},
  };
  for (const auto& row : rows) {
    util::RunOptions opt;
    // A failed window start never sends Shutdown, even with the variable set.
    // No display: the window modes end before the toolkit starts.
    opt.env = {{"KORVENDAL_STOP_DAEMON_ON_EXIT", ""},
               {"KORVENDAL_SOCKET", "/nonexistent/kv.sock"},
               {"DISPLAY", ""},
               {"QT_QPA_PLATFORM", "xcb"}};
    opt.timeout = std::chrono::seconds(30);
    auto r = util::run_process(KV_PROGRAM, row.args, opt);
    ASSERT_TRUE(r.has_value()) << r.error();
    const std::string name = row.args.empty() ? "(none)" : row.args[0];
    EXPECT_EQ(r->exit_code, row.code) << name;
    EXPECT_EQ(r->out, row.out) << name;
    EXPECT_EQ(r->err, row.err) << name;
  }
}

}  // namespace
}  // namespace korvendal
