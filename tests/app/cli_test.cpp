/*
 * Runs cli_main in-process against fake modes and checks its exit code, both output streams and
 * which modes it called, in order. A World holds the failures to hand out and the log of calls;
 * its modes() wraps it in callbacks, and run() passes these to cli_main with temporary files in
 * place of the standard streams. The tests set up a World, call run(), then compare the Outcome
 * and the World's log. The last test calls cli_main directly, because it replaces two callbacks
 * with ones that throw.
 */
#include "app/cli.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <optional>
#include <string>
#include <vector>

namespace korvendal::app {
namespace {

// Reads back everything written so far: the flush pushes out buffered text, and the rewind is
// needed because the writes left the position at the end.
std::string slurp(std::FILE* f) {
  std::fflush(f);
  std::rewind(f);
  std::string s;
  char buf[4096];
  std::size_t n = 0;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) s.append(buf, n);
  return s;
}

// What the fake modes saw and what they answer.
struct World {
  // An empty optional lets the mode succeed; a text is returned as its error. The callbacks read
  // these fields when called, so they can also be set after modes().
  std::optional<std::string> gui_error;
  bool stop_env = false;
  std::optional<std::string> daemon_error;
  std::optional<std::string> format_error;
  std::vector<std::string> calls;

  // The callbacks capture this, so the World must outlive the returned Modes and stay at the same
  // address.
  Modes modes() {
    Modes m;
    m.run_gui = [this]() -> std::expected<void, std::string> {
      // Logged before the error is looked at, so a failed start still appears in calls.
      calls.push_back("gui");
      if (gui_error) return std::unexpected(*gui_error);
      return {};
    };
    // The query leaves no entry in calls; only the shutdown itself does.
    m.stop_daemon_on_exit = [this] { return stop_env; };
    m.send_shutdown = [this] { calls.push_back("shutdown"); };
    m.socket_path = [] { return std::string("/tmp/t.sock"); };
    m.run_daemon = [this](std::string_view v,
                          const std::string& s) -> std::expected<void, std::string> {
      calls.push_back("daemon " + std::string(v) + " " + s);
      if (daemon_error) return std::unexpected(*daemon_error);
      return {};
    };
    m.run_update = [this](std::string_view v, bool unattended, Io io) {
      calls.push_back("update " + std::string(v) + (unattended ? " timer" : ""));
      std::fputs("Kein neueres Update im lokalen Ordner (/x).\n", io.out);
    };
    // Keeps the first eight characters: "/dev/sdb1" gives "/dev/sdb", while "/dev/sda" is exactly
    // eight long and stays whole.
    m.parent_disk = [](std::string_view d) { return std::string(d.substr(0, 8)); };
    m.format_usb = [this](std::string_view d,
                          std::string_view label) -> std::expected<std::string, std::string> {
      calls.push_back("format " + std::string(d) + " " + std::string(label));
      if (format_error) return std::unexpected(*format_error);
      return std::string(d) + " als FAT32 formatiert (Label " + std::string(label) + ")";
    };
    return m;
  }
};

struct Outcome {
  int code;
  std::string out, err;
};

// Takes the arguments without the program name, which is put in front here; an empty list
// therefore becomes an argv of one entry.
Outcome run(World& w, std::vector<const char*> argv) {
  argv.insert(argv.begin(), "korvendal");
  std::FILE* out = std::tmpfile();
  std::FILE* err = std::tmpfile();
  const int code = cli_main(argv, "0.0.40", w.modes(), Io{out, err});
  Outcome o{code, slurp(out), slurp(err)};
  std::fclose(out);
  std::fclose(err);
  return o;
}

constexpr const char* kUsage =
    "Verwendung: korvendal [--kiosk | --daemon | --update | --format-usb <Gerät> | --version]\n";

TEST(CliMain, Table) {
  struct Row {
    std::vector<const char*> args;
    std::string out, err;
    int code;
    std::vector<std::string> calls;
  };
  // Options match by exact case: "-V" prints the version but "-v" is unknown, and "--TIMER" still
  // runs the update, only without the timer mark. An empty first argument acts like none and opens
  // the window.
  const std::vector<Row> rows = {
      {{"--version"}, "korvendal 0.0.40\n", "", 0, {}},
      {{"-V", "extra"}, "korvendal 0.0.40\n", "", 0, {}},
      {{}, "", "", 0, {"gui"}},
      {{""}, "", "", 0, {"gui"}},
      {{"--kiosk"}, "", "", 0, {"gui"}},
      {{"--KIOSK"}, "", std::string("Unbekannte Option: --KIOSK\n") + kUsage, 2, {}},
      {{"-v"}, "", std::string("Unbekannte Option: -v\n") + kUsage, 2, {}},
      {{"--help"}, "", std::string("Unbekannte Option: --help\n") + kUsage, 2, {}},
      {{"--daemon", "ignored"},
       "",
       "korvendal 0.0.40: Hintergrunddienst lauscht auf /tmp/t.sock\n",
       0,
       {"daemon 0.0.40 /tmp/t.sock"}},
      {{"--update"}, "Kein neueres Update im lokalen Ordner (/x).\n", "", 0, {"update 0.0.40"}},
      // The timer's unit marks its run; anything else after --update is a run asked for.
      {{"--update", "--timer"},
       "Kein neueres Update im lokalen Ordner (/x).\n",
       "",
       0,
       {"update 0.0.40 timer"}},
      {{"--update", "--TIMER"},
       "Kein neueres Update im lokalen Ordner (/x).\n",
       "",
       0,
       {"update 0.0.40"}},
      {{"--format-usb"},
       "",
       "Verwendung: korvendal --format-usb <Gerät, z. B. /dev/sdb1>\n",
       2,
       {}},
      {{"--format-usb", ""},
       "",
       "Verwendung: korvendal --format-usb <Gerät, z. B. /dev/sdb1>\n",
       2,
       {}},
      {{"--format-usb", "/dev/sdb1"},
       "/dev/sdb1 als FAT32 formatiert (Label USB)\n",
       "ACHTUNG: /dev/sdb wird komplett gelöscht und als FAT32 neu angelegt.\n",
       0,
       {"format /dev/sdb1 USB"}},
  };
  for (const auto& row : rows) {
    // A fresh World for each row keeps calls from carrying over.
    World w;
    const Outcome o = run(w, row.args);
    // The row without arguments has no args[0] to name it by.
    const std::string name = row.args.empty() ? "(none)" : row.args[0];
    EXPECT_EQ(o.code, row.code) << name;
    EXPECT_EQ(o.out, row.out) << name;
    EXPECT_EQ(o.err, row.err) << name;
    EXPECT_EQ(w.calls, row.calls) << name;
  }
}

TEST(CliMain, Failures) {
  World w;
  w.gui_error = "kein Bildschirm";
  Outcome o = run(w, {});
  EXPECT_EQ(o.code, 1);
  EXPECT_EQ(o.err, "GUI konnte nicht starten: kein Bildschirm\n");

  // Clears the previous error as well as the logged calls, so that only the daemon fails next.
  w = World{};
  w.daemon_error = "Socket /tmp/t.sock: Address already in use";
  o = run(w, {"--daemon"});
  EXPECT_EQ(o.code, 1);
  // The listening line comes first because it is written before the daemon runs, so it appears
  // even when the start fails.
  EXPECT_EQ(o.err,
            "korvendal 0.0.40: Hintergrunddienst lauscht auf /tmp/t.sock\n"
            "Daemon-Fehler: Socket /tmp/t.sock: Address already in use\n");

  w = World{};
  w.format_error = "Sicherheitsabbruch: /dev/sda ist kein Wechseldatenträger – nicht formatiert.";
  o = run(w, {"--format-usb", "/dev/sda"});
  EXPECT_EQ(o.code, 1);
  EXPECT_EQ(o.out, "");
  // The warning precedes the attempt, so a refused disk is still announced; standard output stays
  // empty because the success text never arrives.
  EXPECT_EQ(o.err,
            "ACHTUNG: /dev/sda wird komplett gelöscht und als FAT32 neu angelegt.\n"
            "Formatieren fehlgeschlagen: Sicherheitsabbruch: /dev/sda ist kein "
            "Wechseldatenträger – nicht formatiert.\n");
}

TEST(CliMain, ShutdownAfterNormalWindowClose) {
  World w;
  w.stop_env = true;
  EXPECT_EQ(run(w, {"--kiosk"}).code, 0);
  // The order matters: the shutdown is sent only after the window's run has returned.
  EXPECT_EQ(w.calls, (std::vector<std::string>{"gui", "shutdown"}));

  // A failed window start never sends Shutdown.
  World failed;
  failed.stop_env = true;
  failed.gui_error = "x";
  EXPECT_EQ(run(failed, {}).code, 1);
  EXPECT_EQ(failed.calls, std::vector<std::string>{"gui"});
}

TEST(CliMain, EscapingExceptionsKeepTheModesExitCodes) {
  World w;
  Modes m = w.modes();
  // run_update returns nothing, so a throw is how it fails here; the exit code is still 0, whereas
  // a throwing daemon gives 1.
  m.run_update = [](std::string_view, bool, Io) { throw std::runtime_error("kaputt"); };
  m.run_daemon = [](std::string_view, const std::string&) -> std::expected<void, std::string> {
    throw std::runtime_error("kein Speicher");
  };
  // Both calls below share these files, so the error text accumulates in call order and is
  // compared once at the end.
  std::FILE* err = std::tmpfile();
  std::FILE* out = std::tmpfile();
  const char* update[] = {"korvendal", "--update"};
  EXPECT_EQ(cli_main(update, "0.0.40", m, Io{out, err}), 0);
  const char* daemon[] = {"korvendal", "--daemon"};
  EXPECT_EQ(cli_main(daemon, "0.0.40", m, Io{out, err}), 1);
  EXPECT_EQ(slurp(err),
            "Update fehlgeschlagen: kaputt\n"
            "korvendal 0.0.40: Hintergrunddienst lauscht auf /tmp/t.sock\n"
            "Daemon-Fehler: kein Speicher\n");
  std::fclose(err);
  std::fclose(out);
}

}  // namespace
}  // namespace korvendal::app
