// A config.json the service cannot read, through the service started in-process on its real
// socket: what GetConfig, Status, SetPassword and a member's SetConfig say, root's SetConfig that
// keeps the file beside it and replaces it, and the start that follows.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "config/config.hpp"
#include "daemon/config_repair.hpp"
#include "daemon/server.hpp"
#include "fake_world.hpp"
#include "fakes/socket_group.hpp"
#include "harness.hpp"
#include "ipc/client.hpp"

namespace korvendal::daemon {
namespace {

namespace fs = std::filesystem;
using testing::FakeWorld;
using testing::Harness;
using testing::TempDir;

constexpr uid_t kKioskUid = 65534;

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void put(const fs::path& p, const std::string& bytes) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary | std::ios::trunc) << bytes;
}

std::vector<std::string> log_messages(const DaemonState& s) {
  std::vector<std::string> out;
  for (const auto& e : s.log.entries()) out.push_back(e.message);
  return out;
}

// A reply as its line, so that a difference shows in the words.
std::string said(const std::expected<ipc::Response, std::string>& reply) {
  return reply ? ipc::serialize_response(*reply) : "(keine Antwort: " + reply.error() + ")";
}
std::string said(const ipc::Response& reply) {
  return ipc::serialize_response(reply);
}

bool logged(const DaemonState& s, const std::string& text) {
  const auto lines = log_messages(s);
  return std::find(lines.begin(), lines.end(), text) != lines.end();
}

// A file that cannot be read (it names no password), and the words the service says it in.
struct Unreadable {
  std::string name;
  std::string bytes;
  std::string fault;
};

std::vector<Unreadable> unreadable_files() {
  return {
      {"hour 300", "{\n  \"config_version\": 1,\n  \"update\": {\n    \"window_hour\": 300\n  }\n}",
       "Ungültiger Wert für „Update-Stunde“ (update.window_hour): 300 – erlaubt sind 0 bis 23 "
       "(Zeile 4, Spalte 22)"},
      {"port 70000", R"({"config_version":1,"https_port":70000})",
       "Ungültiger Wert für „HTTPS-Port“ (https_port): 70000 – erlaubt sind 1 bis 65535 (Zeile 1, "
       "Spalte 38)"},
      {"cut off", R"({"config_version":1,"nextcloud":{"server_url":"https://cl)",
       "Die Datei endet mitten in einem Wert (Zeile 1, Spalte 57)"},
      {"an array holding the object", R"([{"config_version":1,"https_port":9443}])",
       "Ungültiger Wert für „Konfigurationsversion“ (config_version): ein Objekt – erlaubt sind 0 "
       "bis 4294967295 (Zeile 1, Spalte 1)"},
      {"not UTF-8", "{\"config_version\":1,\"nextcloud\":{\"username\":\"J\xf6rg\"}}",
       "Die Datei ist kein UTF-8-Text (Zeile 1, Spalte 47)"},
  };
}

// What the log says of a repair.
std::string repair_line(const fs::path& file, const std::string& fault, bool locked,
                        bool gui_locked) {
  return "Konfiguration " + file.string() + " war nicht lesbar (" + fault + ") – als " +
         file.string() + ".unlesbar aufbewahrt und durch SetConfig von root ersetzt; " +
         (locked ? "ihr HTTPS-Passwort war darin nicht lesbar: die Einstellungsseite bleibt "
                   "gesperrt, bis root es mit SetPassword setzt"
                 : "die Passwort-Hashes, die sich aus ihr lesen ließen, bleiben") +
         (gui_locked ? "; ihr GUI-Passwort war darin nicht lesbar: die Einstellungen im Fenster "
                       "bleiben gesperrt, bis root es mit SetPassword setzt"
                     : "");
}

class ConfigRepair : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "a member of the socket's group needs a second uid";
  }
  Options options() {
    Options o;
    o.services = world.services();
    o.start_watcher = false;
    o.start_scheduler = false;
    o.socket_group = [gid = gid] { return std::optional<gid_t>(gid); };
    return o;
  }
  std::expected<ipc::Response, std::string> as_member(const Harness& h, const ipc::Request& r) {
    return testing::request_as(kKioskUid, gid, h.socket_path, r);
  }
  static std::optional<std::string> unreadable_in_status(const Harness& h) {
    auto reply = ipc::send_request(h.socket_path, ipc::req::Status{});
    EXPECT_TRUE(reply.has_value());
    const auto* status = reply ? std::get_if<ipc::resp::Status>(&*reply) : nullptr;
    EXPECT_NE(status, nullptr);
    return status ? status->status.config_unreadable : std::nullopt;
  }

  gid_t gid = fakes::socket_group_id();
  FakeWorld world;
};

TEST_F(ConfigRepair, OnlyRootReplacesAFileThatCannotBeReadAndTheServiceKeepsItBeside) {
  for (const Unreadable& u : unreadable_files()) {
    SCOPED_TRACE(u.name);
    TempDir tmp;
    const fs::path file = tmp.path() / "etc" / "config.json";
    const fs::path kept = tmp.path() / "etc" / "config.json.unlesbar";
    put(file, u.bytes);
    auto h = std::make_unique<Harness>(tmp.path());
    ASSERT_EQ(h->start(options()), std::nullopt);

    // Said in German, by field, value, rule and place; Status says the service runs on the
    // defaults, and so does the log, once.
    const ipc::Response read_error = ipc::resp::Error{"Konfiguration lesen: " + u.fault};
    EXPECT_EQ(said(ipc::send_request(h->socket_path, ipc::req::GetConfig{})), said(read_error));
    EXPECT_EQ(said(as_member(*h, ipc::req::GetConfig{})), said(read_error));
    const std::string on_defaults = "Konfiguration " + file.string() + " nicht lesbar: " + u.fault +
                                    " – der Dienst nutzt die Standardwerte, bis root die Datei "
                                    "korrigiert oder mit SetConfig ersetzt.";
    EXPECT_EQ(unreadable_in_status(*h), on_defaults);
    const auto lines = log_messages(*h->state);
    EXPECT_EQ(std::count(lines.begin(), lines.end(), on_defaults), 1)
        << ::testing::PrintToString(lines);

    // A member cannot replace it, and no password is written over it, not even root's.
    config::Config repaired;
    repaired.https_port = 9443;
    repaired.event_types = {{"Gottesdienste", "/GD", "", config::ViewMode::Year}};
    repaired.passwords.https_hash = "$argon2id$gesendet";  // SetConfig never sets a hash
    EXPECT_EQ(said(as_member(*h, ipc::req::SetConfig{repaired})),
              said(ipc::Response(ipc::resp::Error{
                  "Konfiguration lesen: " + u.fault +
                  " – nur root kann die Datei mit SetConfig ersetzen; sie bleibt, wie sie ist."})));
    EXPECT_EQ(said(ipc::send_request(h->socket_path, ipc::req::SetPassword{false, "neu"})),
              said(ipc::Response(ipc::resp::Error{
                  "Konfiguration lesen: " + u.fault +
                  " – ein Passwort wird erst gesetzt, wenn die Datei lesbar ist (root korrigiert "
                  "sie oder ersetzt sie mit SetConfig); sie bleibt, wie sie ist."})));
    EXPECT_EQ(slurp(file), u.bytes);
    EXPECT_FALSE(fs::exists(kept));

    // Root's SetConfig keeps the file beside it (root's, 0600) and stores what it sent.
    EXPECT_EQ(ipc::send_request(h->socket_path, ipc::req::SetConfig{repaired}),
              ipc::Response(ipc::resp::Ok{}));
    EXPECT_EQ(slurp(kept), u.bytes);
    struct stat st {};
    ASSERT_EQ(::stat(kept.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(st.st_uid, ::geteuid());
    // Without passwords to keep the site and the window's settings are locked, not new.
    config::Config expected = repaired;
    expected.passwords.https_hash = std::string(config::kHttpsLockedAfterRepair);
    expected.passwords.gui_hash = std::string(config::kGuiLockedAfterRepair);
    EXPECT_EQ(config::load_config(file), expected);
    EXPECT_EQ(unreadable_in_status(*h), std::nullopt);
    EXPECT_TRUE(logged(*h->state, repair_line(file, u.fault, true, true)))
        << ::testing::PrintToString(log_messages(*h->state));
    EXPECT_TRUE(logged(*h->state, "Konfiguration wieder lesbar"));
    EXPECT_TRUE(logged(*h->state, "Konfiguration gespeichert"));
    // Now the passwords can be set again.
    EXPECT_EQ(ipc::send_request(h->socket_path, ipc::req::SetPassword{false, "neu"}),
              ipc::Response(ipc::resp::Ok{}));

    // The next start reads the repaired file; the kept one stays for root.
    EXPECT_EQ(h->stop(), "Dienst angehalten");
    h = std::make_unique<Harness>(tmp.path());
    ASSERT_EQ(h->start(options()), std::nullopt);
    expected.passwords.https_hash = "$argon2id$fake$neu";
    EXPECT_EQ(ipc::send_request(h->socket_path, ipc::req::GetConfig{}),
              ipc::Response(ipc::resp::Config{expected}));
    EXPECT_EQ(unreadable_in_status(*h), std::nullopt);
    EXPECT_EQ(slurp(kept), u.bytes);
    EXPECT_EQ(h->stop(), "Dienst angehalten");
  }
}

// A repair keeps the hashes the unreadable file still holds: up to its first fault, where the
// text names each once and as a hash. Without a web password read from it (also where the file
// named none) the site is locked, not new: the first-run page is never offered after a repair.
// The window's page is open after a repair only where the file said it had no password.
TEST(PasswordsKeptByRepair, WhatTheUnreadableFileStillHolds) {
  const std::string gui = "$argon2id$v=19$m=19456,t=2,p=1$Z3Vp$aGFzaA";
  const std::string web = "$argon2id$v=19$m=19456,t=2,p=1$d2Vi$aGFzaA";
  const std::string locked(config::kHttpsLockedAfterRepair);
  const std::string gui_locked(config::kGuiLockedAfterRepair);
  const std::string both =
      R"("passwords":{"gui_hash":")" + gui + R"(","https_hash":")" + web + R"("})";
  struct Case {
    std::string name, text;
    std::optional<std::string> gui, https;
  };
  const std::vector<Case> cases = {
      {"a value out of range elsewhere", R"({"update":{"window_hour":300},)" + both + "}", gui,
       web},
      {"a syntax error after the section", "{" + both + R"(,"https_port":})", gui, web},
      {"cut off after the section", "{" + both + R"(,"nextcloud":{"server_u)", gui, web},
      {"cut off inside it, after the window's hash",
       R"({"passwords":{"gui_hash":")" + gui + R"(","https_hash":"$argon)", gui, locked},
      {"cut off before it", R"({"https_port":9443,"pass)", gui_locked, locked},
      {"no passwords named, read to its end", R"({"https_port":70000})", gui_locked, locked},
      {"both named null, read to its end",
       R"({"https_port":70000,"passwords":{"gui_hash":null,"https_hash":null}})", std::nullopt,
       locked},
      {"no hash but text", R"({"passwords":{"gui_hash":"geheim","https_hash":"geheim"}})",
       gui_locked, locked},
      {"named twice with other hashes",
       "{" + both + R"(,"passwords":{"gui_hash":")" + web + R"(","https_hash":")" + gui + R"("}})",
       gui_locked, locked},
      {"named twice alike", "{" + both + "," + both + "}", gui, web},
      {"locked by an earlier repair",
       R"({"passwords":{"gui_hash":")" + gui_locked + R"(","https_hash":")" + locked +
           R"("}, "x":})",
       gui_locked, locked},
      {"not an object", R"([{"passwords":{}}])", gui_locked, locked},
      {"empty", "", gui_locked, locked},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const config::Passwords kept = passwords_kept_by_repair(std::string_view(c.text));
    EXPECT_EQ(kept.gui_hash, c.gui);
    EXPECT_EQ(kept.https_hash, c.https);
  }
  // A file that cannot be read at all holds nothing readable.
  TempDir tmp;
  EXPECT_EQ(passwords_kept_by_repair(tmp.path()).https_hash, locked);
  EXPECT_EQ(passwords_kept_by_repair(tmp.path() / "missing").https_hash, locked);
  EXPECT_EQ(passwords_kept_by_repair(tmp.path() / "missing").gui_hash, gui_locked);
}

// Root's repair over a file that still holds the hashes keeps them, whatever its SetConfig
// sends; over one whose web password cannot be read it leaves the site locked, which
// SetPassword alone opens.
TEST_F(ConfigRepair, RootsRepairKeepsTheHashesOrLocksTheSite) {
  const std::string web = "$argon2id$v=19$m=19456,t=2,p=1$d2Vi$aGFzaA";
  const std::string gui = "$argon2id$v=19$m=19456,t=2,p=1$Z3Vp$aGFzaA";
  struct Case {
    std::string name, bytes;
    config::Passwords after;
  };
  const std::vector<Case> cases = {
      {"a value out of range",
       R"({"config_version":1,"update":{"window_hour":300},"passwords":{"gui_hash":")" + gui +
           R"(","https_hash":")" + web + R"("}})",
       {gui, web}},
      {"cut off before the passwords",
       R"({"config_version":1,"https_port":94)",
       {std::string(config::kGuiLockedAfterRepair), std::string(config::kHttpsLockedAfterRepair)}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    const fs::path file = tmp.path() / "etc" / "config.json";
    put(file, c.bytes);
    Harness h(tmp.path());
    ASSERT_EQ(h.start(options()), std::nullopt);
    config::Config sent;
    sent.https_port = 9443;
    sent.passwords = {"$argon2id$gesendet", std::nullopt};  // SetConfig never sets a hash
    EXPECT_EQ(ipc::send_request(h.socket_path, ipc::req::SetConfig{sent}),
              ipc::Response(ipc::resp::Ok{}));
    auto stored = config::load_config(file);
    ASSERT_TRUE(stored.has_value()) << stored.error();
    EXPECT_EQ(stored->passwords, c.after);
    EXPECT_EQ(stored->https_port, 9443);
    const bool locked = c.after.https_hash == config::kHttpsLockedAfterRepair;
    const std::string said_last =
        locked ? "ihr HTTPS-Passwort war darin nicht lesbar: die Einstellungsseite bleibt "
                 "gesperrt, bis root es mit SetPassword setzt"
               : "die Passwort-Hashes, die sich aus ihr lesen ließen, bleiben";
    const auto lines = log_messages(*h.state);
    EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [&](const std::string& l) {
      return l.find("durch SetConfig von root ersetzt; " + said_last) != std::string::npos;
    })) << ::testing::PrintToString(lines);
    // A member reads that a hash is set either way, and its SetConfig keeps what is stored.
    auto read = as_member(h, ipc::req::GetConfig{});
    ASSERT_TRUE(read && std::holds_alternative<ipc::resp::Config>(*read)) << said(read);
    config::Config member = std::get<ipc::resp::Config>(*read).config;
    EXPECT_TRUE(member.passwords.https_hash.has_value());
    EXPECT_EQ(said(as_member(h, ipc::req::SetConfig{member})),
              said(ipc::Response(ipc::resp::Ok{})));
    EXPECT_EQ(config::load_config(file).value_or(config::Config{}).passwords, c.after);
    // Root's SetPassword sets the web password, and the lock is gone.
    EXPECT_EQ(ipc::send_request(h.socket_path, ipc::req::SetPassword{false, "neu"}),
              ipc::Response(ipc::resp::Ok{}));
    EXPECT_EQ(config::load_config(file).value_or(config::Config{}).passwords.https_hash,
              std::optional<std::string>("$argon2id$fake$neu"));
    // The window's lock is said in the same line, and its SetPassword lifts it.
    const bool gui_locked = c.after.gui_hash == config::kGuiLockedAfterRepair;
    EXPECT_EQ(std::any_of(lines.begin(), lines.end(),
                          [](const std::string& l) {
                            return l.find(
                                       "; ihr GUI-Passwort war darin nicht lesbar: die "
                                       "Einstellungen im Fenster bleiben gesperrt, bis root es "
                                       "mit SetPassword setzt") != std::string::npos;
                          }),
              gui_locked);
    EXPECT_EQ(ipc::send_request(h.socket_path, ipc::req::SetPassword{true, "fenster"}),
              ipc::Response(ipc::resp::Ok{}));
    EXPECT_EQ(config::load_config(file).value_or(config::Config{}).passwords.gui_hash,
              std::optional<std::string>("$argon2id$fake$fenster"));
    EXPECT_EQ(h.stop(), "Dienst angehalten");
  }
}

// The kept copy is the last file root replaced; a file that becomes unreadable while the
// service runs is noticed at its next read, and one mended by hand too.
TEST_F(ConfigRepair, TheLastReplacedFileIsKeptAndTheStateFollowsTheFile) {
  TempDir tmp;
  const fs::path file = tmp.path() / "etc" / "config.json";
  const fs::path kept = tmp.path() / "etc" / "config.json.unlesbar";
  Harness h(tmp.path());
  ASSERT_EQ(h.start(options()), std::nullopt);
  EXPECT_EQ(unreadable_in_status(h), std::nullopt);

  const std::vector<std::string> broken = {R"({"https_port":"eins"})", R"({"https_port":)"};
  for (const std::string& bytes : broken) {
    put(file, bytes);
    EXPECT_TRUE(std::holds_alternative<ipc::resp::Error>(
        *ipc::send_request(h.socket_path, ipc::req::GetConfig{})));
    ASSERT_TRUE(unreadable_in_status(h).has_value());
    EXPECT_EQ(ipc::send_request(h.socket_path, ipc::req::SetConfig{config::Config{}}),
              ipc::Response(ipc::resp::Ok{}));
    EXPECT_EQ(slurp(kept), bytes);
  }
  // Mended by hand: the next read says so.
  put(file, R"({"https_port":"drei"})");
  ipc::send_request(h.socket_path, ipc::req::GetConfig{});
  ASSERT_TRUE(unreadable_in_status(h).has_value());
  put(file, R"({"config_version":1,"https_port":9443})");
  auto reply = ipc::send_request(h.socket_path, ipc::req::GetConfig{});
  ASSERT_TRUE(reply && std::holds_alternative<ipc::resp::Config>(*reply));
  EXPECT_EQ(unreadable_in_status(h), std::nullopt);
  EXPECT_EQ(slurp(kept), broken.back());
  EXPECT_EQ(h.stop(), "Dienst angehalten");
}

// A value that loads but that the program cannot honour is handed out as the value in use, and
// the log says it once; what is stored stays until a change stores the value in use.
TEST_F(ConfigRepair, AValueTheProgramCannotHonourIsReportedAsTheOneInUse) {
  TempDir tmp;
  const fs::path file = tmp.path() / "etc" / "config.json";
  const std::string stored = R"({"config_version":1,"update":{"window_hour":30},"https_port":0})";
  put(file, stored);
  std::vector<std::uint8_t> timer;
  Options o = options();
  o.hooks.write_update_window = [&timer](std::uint8_t hour, const DaemonLog&) {
    timer.push_back(hour);
  };
  Harness h(tmp.path());
  ASSERT_EQ(h.start(std::move(o)), std::nullopt);
  for (int i = 0; i < 3; ++i) {
    auto reply = ipc::send_request(h.socket_path, ipc::req::GetConfig{});
    ASSERT_TRUE(reply && std::holds_alternative<ipc::resp::Config>(*reply));
    const config::Config& got = std::get<ipc::resp::Config>(*reply).config;
    EXPECT_EQ(got.update.window_hour, 23);
    EXPECT_EQ(got.https_port, 8443);
  }
  EXPECT_EQ(timer, std::vector<std::uint8_t>{23});
  const std::string hour_note =
      "Konfiguration: „Update-Stunde“ (update.window_hour) ist 30 – der Dienst nutzt 23 (erlaubt "
      "sind 0 bis 23).";
  const auto lines = log_messages(*h.state);
  EXPECT_EQ(std::count(lines.begin(), lines.end(), hour_note), 1)
      << ::testing::PrintToString(lines);
  EXPECT_EQ(slurp(file), stored);
  EXPECT_EQ(unreadable_in_status(h), std::nullopt);
  EXPECT_EQ(h.stop(), "Dienst angehalten");
}

}  // namespace
}  // namespace korvendal::daemon
