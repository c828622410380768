// The settings page's Nextcloud actions, the folder picker and the dashboard list against real
// peers: the fake Nextcloud (Login Flow, scripted WebDAV answers), rclone's WebDAV server, the
// fake Home Assistant, and an xdg-open stub on PATH.
#include <sys/stat.h>

#include <QTest>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "config/backup.hpp"
#include "fakes/fake_homeassistant.hpp"
#include "fakes/fake_nextcloud.hpp"
#include "fakes/scoped_env.hpp"
#include "gui/handlers.hpp"
#include "gui_fixture.hpp"

namespace korvendal::gui {
namespace {

using fakes::FakeService;
using namespace std::chrono_literals;

constexpr int kWait = 20'000;  // ms; every peer here answers within a few seconds

// The values a property took, in order (the first entry is its value when watching began).
template <typename Signal, typename Getter>
std::shared_ptr<QStringList> record(AppWindow& w, Signal signal, Getter get) {
  auto seen = std::make_shared<QStringList>(QStringList{(w.*get)()});
  QObject::connect(&w, signal, [&w, seen, get] { seen->push_back((w.*get)()); });
  return seen;
}

class NextcloudHandlersTest : public testing::GuiFixture {
 protected:
  void SetUp() override {
    GuiFixture::SetUp();
    open_ui_dispatcher();  // workers hand their results back through it
    window_ = std::make_unique<AppWindow>();
    c_.window = window_.get();
    c_.shared.handle = WindowHandle(window_.get());
    c_.shared.state = std::make_shared<GuiState>();
    c_.shared.restore = std::make_shared<RestoreSlot>();
    install_nextcloud_handlers(c_);
    install_folder_picker_handlers(c_);
    install_browser_handlers(c_);  // and with it the dashboard list
  }
  void TearDown() override {
    window_.reset();
    GuiFixture::TearDown();
  }

  // A service that hands out `cfg` and answers every SetConfig with `set_answer`.
  FakeService& serve(const config::Config& cfg,
                     fakes::ServiceStep set_answer = FakeService::reply(ipc::resp::Ok{})) {
    service_.reset();  // the old one must let go of the socket path first
    FakeService& svc = start_service();
    svc.script("GetConfig", {FakeService::reply(ipc::resp::Config{cfg})});
    svc.script("SetConfig", {std::move(set_answer)});
    return svc;
  }
  std::vector<config::Config> stored() const {
    std::vector<config::Config> out;
    if (!service_) return out;
    for (const std::string& line : service_->request_lines()) {
      auto r = ipc::parse_request(line);
      if (!r) continue;
      if (const auto* set = std::get_if<ipc::req::SetConfig>(&*r)) out.push_back(set->config);
    }
    return out;
  }
  // Runs the 400 ms restore timer's body until the slot had a result.
  void run_restore_timer() {
    const QString before = w().account_status_text();
    KV_WAIT_TRUE(
        [&] {
          gui_restore_result(c_);
          return w().account_status_text() != before;
        }(),
        kWait);
  }

  AppWindow& w() { return *window_; }
  GuiState& state() { return *c_.shared.state; }

  std::unique_ptr<AppWindow> window_;
  Controller c_;
};

config::Config connected(const std::string& server, std::string user = "anna",
                         std::string password = "geheim") {
  config::Config cfg;
  cfg.nextcloud.server_url = server;
  cfg.nextcloud.username = std::move(user);
  cfg.nextcloud.app_password = std::move(password);
  cfg.event_types = {{"Gottesdienste", "/GD", "", config::ViewMode::Month}};
  cfg.holidays = {{"Neujahr", "2026-01-01", true}};
  return cfg;
}

// ---------------------------------------------------------------------------------------------
// Connect (Login Flow v2)

TEST_F(NextcloudHandlersTest, ConnectWithABlankAddressDoesNothing) {
  w().set_account_status_text("Verbunden als anna");
  w().set_login_flow_url("https://alt/flow");
  for (const QString& typed : {QString(), QString("  \t ")}) w().connect_nextcloud(typed);
  testing::settle();  // anything it had started would have ended
  EXPECT_EQ(w().account_status_text(), "Verbunden als anna");
  EXPECT_EQ(w().login_flow_url(), "https://alt/flow");
}

TEST_F(NextcloudHandlersTest, LoginFlowShowsTheLinkThenTheAccountAndStoresTheLogin) {
  fakes::FakeNextcloud nc;
  fakes::FakeLoginFlow flow;
  flow.confirm_on_poll = 1;
  fakes::serve_login_flow(nc, flow);
  config::Config cfg;
  cfg.nextcloud.server_url = "https://alt.example";
  serve(cfg);
  w().set_login_flow_url("https://alter-link");
  auto texts =
      record(w(), &AppWindow::account_status_text_changed, &AppWindow::account_status_text);
  auto links = record(w(), &AppWindow::login_flow_url_changed, &AppWindow::login_flow_url);

  w().connect_nextcloud(QString::fromStdString("  " + nc.base_url() + " \n"));
  EXPECT_EQ(w().account_status_text(), "Verbinde …");
  EXPECT_EQ(w().login_flow_url(), "");
  KV_WAIT_EQ(w().account_status_text(), QString("Verbunden als anna"), kWait);

  EXPECT_EQ(*texts, (QStringList{"Nicht verbunden", "Verbinde …",
                                 "Im Browser bestätigen – danach wird automatisch verbunden …",
                                 "Verbunden als anna"}));
  ASSERT_EQ(links->size(), 4);
  EXPECT_EQ((*links)[0], "https://alter-link");
  EXPECT_EQ((*links)[1], "");
  EXPECT_TRUE((*links)[2].startsWith(QString::fromStdString(nc.base_url())))
      << (*links)[2].toStdString();
  EXPECT_EQ((*links)[3], "");
  EXPECT_EQ(w().login_flow_url(), "");  // the dialog is gone again

  const auto saved = stored();
  ASSERT_EQ(saved.size(), 1u);
  EXPECT_EQ(saved[0].nextcloud.username, "anna");
  EXPECT_EQ(saved[0].nextcloud.app_password, flow.app_password);
  for (const QString& t : *texts)
    EXPECT_FALSE(t.contains(QString::fromStdString(flow.app_password)));
}

// A server without the Login Flow: the window says so in German, never in the HTTP library's
// English.
// A flow that outlives a change of the window's file (a test's teardown, another window) stores
// the login, with no service there, into the file it started with: never into whatever path
// holds when the user confirms.
TEST_F(NextcloudHandlersTest, LoginFlowStoresIntoTheFileItStartedWith) {
  fakes::FakeNextcloud nc;
  fakes::FakeLoginFlow flow;
  flow.confirm_on_poll = 2;  // the flow is still polling when the path changes
  fakes::serve_login_flow(nc, flow);
  w().connect_nextcloud(QString::fromStdString(nc.base_url()));
  KV_WAIT_TRUE(!w().login_flow_url().isEmpty(), kWait);
  const std::filesystem::path later = dir_ / "later" / "config.json";
  set_gui_config_path(later);
  KV_WAIT_EQ(w().account_status_text(), QString("Verbunden als anna"), kWait);
  const auto file = config::load_config(config_file_);
  ASSERT_TRUE(file.has_value()) << "nothing written where the flow started";
  EXPECT_EQ(file->nextcloud.username, "anna");
  EXPECT_EQ(file->nextcloud.app_password, flow.app_password);
  EXPECT_FALSE(std::filesystem::exists(later));
}

TEST_F(NextcloudHandlersTest, LoginFlowStartRefusedBySayingSoInGerman) {
  fakes::FakeNextcloud nc;  // no route for the start: 404
  serve(config::Config{});
  w().connect_nextcloud(QString::fromStdString(nc.base_url()));
  const QString said = QString::fromStdString(
      "Login-Start fehlgeschlagen: HTTP-Fehler: Anfrage abgelehnt (Status 404: nicht gefunden) "
      "bei " +
      nc.base_url() + fakes::kFakeLoginStart);
  KV_WAIT_EQ(w().account_status_text(), said, kWait);
  EXPECT_EQ(w().login_flow_url(), "");
  EXPECT_TRUE(stored().empty());
}

// A second "Verbinden" while the first flow still polls: the newer flow owns the account line,
// the dialog's link and the stored login; the older one stops polling and its results (a late
// confirmation here, a time-out alike) never reach the window or the configuration.
TEST_F(NextcloudHandlersTest, ANewerLoginFlowSupersedesTheOlderOne) {
  fakes::FakeNextcloud old_nc;
  fakes::FakeLoginFlow old_flow;
  old_flow.login_name = "alt";
  old_flow.confirm_on_poll = 2;  // confirmed before the newer flow is
  fakes::serve_login_flow(old_nc, old_flow);
  fakes::FakeNextcloud new_nc;
  fakes::FakeLoginFlow new_flow;
  new_flow.login_name = "bert";
  new_flow.token = "pollToken-neu";
  new_flow.app_password = "AppPw-neu";
  new_flow.confirm_on_poll = 2;
  fakes::serve_login_flow(new_nc, new_flow);
  serve(config::Config{});
  const auto polls = [](const fakes::FakeNextcloud& nc) {
    int n = 0;
    for (const auto& r : nc.requests()) n += r.path == fakes::kFakeLoginPoll ? 1 : 0;
    return n;
  };

  w().connect_nextcloud(QString::fromStdString(old_nc.base_url()));
  KV_WAIT_TRUE(!w().login_flow_url().isEmpty(), kWait);
  auto texts =
      record(w(), &AppWindow::account_status_text_changed, &AppWindow::account_status_text);
  auto links = record(w(), &AppWindow::login_flow_url_changed, &AppWindow::login_flow_url);
  w().connect_nextcloud(QString::fromStdString(new_nc.base_url()));
  KV_WAIT_EQ(w().account_status_text(), QString("Verbunden als bert"), kWait);
  // One more poll interval: the older flow would have polled again by now. What is tested is
  // that nothing comes, so there is no state to wait for.
  QTest::qWait(2500);

  EXPECT_EQ(*texts, (QStringList{"Im Browser bestätigen – danach wird automatisch verbunden …",
                                 "Verbinde …",
                                 "Im Browser bestätigen – danach wird automatisch verbunden …",
                                 "Verbunden als bert"}));
  ASSERT_EQ(links->size(), 4);
  EXPECT_TRUE((*links)[0].startsWith(QString::fromStdString(old_nc.base_url())));
  EXPECT_EQ((*links)[1], "");
  EXPECT_TRUE((*links)[2].startsWith(QString::fromStdString(new_nc.base_url())))
      << (*links)[2].toStdString();
  EXPECT_EQ((*links)[3], "");
  const auto saved = stored();
  ASSERT_EQ(saved.size(), 1u);
  EXPECT_EQ(saved[0].nextcloud.username, "bert");
  EXPECT_EQ(saved[0].nextcloud.app_password, new_flow.app_password);
  EXPECT_EQ(polls(old_nc), 0);  // it was replaced during its first wait
  EXPECT_EQ(polls(new_nc), 2);
}

TEST_F(NextcloudHandlersTest, LoginFlowThatCannotStartSaysSoAndKeepsNoLink) {
  fakes::FakeNextcloud nc;
  nc.script("POST", fakes::kFakeLoginStart, {fakes::FakeResponse::with_status(200, "kein JSON")});
  serve(config::Config{});
  w().connect_nextcloud(QString::fromStdString(nc.base_url()));
  KV_WAIT_TRUE(w().account_status_text().startsWith("Login-Start fehlgeschlagen: "), kWait);
  EXPECT_EQ(w().login_flow_url(), "");
}

// Only web addresses reach the desktop's opener; the link is handed over unchanged.
TEST_F(NextcloudHandlersTest, OnlyHttpLinksReachXdgOpen) {
  if (w().callbacks_without_handler().contains("open_external"))
    GTEST_SKIP() << "open_external belongs to the browser page, not installed on this branch";
  const auto bin = dir_ / "bin";
  const auto log = dir_ / "xdg-open.log";
  testing::write_file(bin / "xdg-open",
                      "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" + log.string() + "'\n");
  ::chmod((bin / "xdg-open").c_str(), 0755);
  {
    const auto path = fakes::ScopedEnv::path_first(bin);
    for (const char* link : {"file:///etc/passwd", "javascript:alert(1)", "-h",
                             "ftp://cloud.example/flow", "https://cloud.example/login/v2/flow/Zx8"})
      w().open_external(link);
    KV_WAIT_TRUE(std::filesystem::exists(log), 5000);
    // A refused link would have started its program before the last one: given the time the
    // last one took to write, it would have written too. Nothing coming is what is tested.
    QTest::qWait(300);
  }
  EXPECT_EQ(testing::read_file(log), "https://cloud.example/login/v2/flow/Zx8\n");
}

// ---------------------------------------------------------------------------------------------
// Backup and restore

TEST_F(NextcloudHandlersTest, BackupWithoutAnAppPasswordSendsNothing) {
  fakes::FakeNextcloud nc;
  config::Config cfg = connected(nc.base_url());
  cfg.nextcloud.app_password.reset();
  serve(cfg);
  auto texts =
      record(w(), &AppWindow::account_status_text_changed, &AppWindow::account_status_text);
  w().backup_settings();
  KV_WAIT_EQ(texts->size(), 3, kWait);
  EXPECT_EQ(*texts, (QStringList{"Nicht verbunden", "Sichere in Nextcloud …",
                                 "Bitte zuerst Nextcloud verbinden."}));
  EXPECT_EQ(nc.request_count(), 0u);
}

TEST_F(NextcloudHandlersTest, BackupStatusAgainstTheServersAnswers) {
  fakes::FakeNextcloud nc;
  const std::string folder = "/remote.php/dav/files/anna/Korvendal";
  serve(connected(nc.base_url()));
  struct Case {
    std::vector<fakes::FakeResponse> mkcol;
    std::string text;
  };
  const Case cases[] = {
      {{fakes::FakeResponse::with_status(405)}, "Einstellungen in Nextcloud gesichert."},
      {{fakes::FakeResponse::with_status(503), fakes::FakeResponse::with_status(201)},
       "Einstellungen in Nextcloud gesichert."},
      {{fakes::FakeResponse::with_status(409)},
       "Sicherung fehlgeschlagen: HTTP-Fehler: Anfrage abgelehnt (Status 409: Konflikt) bei " +
           nc.base_url() + folder},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    nc.clear();
    nc.script("MKCOL", folder, c.mkcol);
    nc.script("PUT", folder + "/settings-backup.json", {fakes::FakeResponse::with_status(201)});
    w().set_account_status_text("");
    w().backup_settings();
    EXPECT_EQ(w().account_status_text(), "Sichere in Nextcloud …");
    KV_WAIT_TRUE(w().account_status_text() != "Sichere in Nextcloud …", kWait);
    EXPECT_EQ(w().account_status_text().toStdString(), c.text);
    EXPECT_FALSE(w().account_status_text().contains("geheim"));
  }
}

class NextcloudRcloneTest : public NextcloudHandlersTest {
 protected:
  void SetUp() override {
    NextcloudHandlersTest::SetUp();
    root_ = dir_ / "dav";
    std::filesystem::create_directories(root_);
  }
  void start_rclone() {
    auto s = fakes::RcloneWebdav::start(root_.string(), "anna", "geheim", std::nullopt,
                                        {"--dir-cache-time", "0s"});
    ASSERT_TRUE(s) << s.error();
    dav_ = std::move(*s);
  }
  std::filesystem::path root_;
  std::unique_ptr<fakes::RcloneWebdav> dav_;
};

TEST_F(NextcloudRcloneTest, BackupThenRestoreReplacesBothListsAndStoresThem) {
  start_rclone();
  config::Config cfg = connected(dav_->base_url());
  cfg.event_types.push_back({"Konferenzen", "/KO", "^K", config::ViewMode::Year});
  cfg.holidays.push_back({"Karfreitag", "2026-04-03", false});
  serve(cfg);
  w().backup_settings();
  KV_WAIT_EQ(w().account_status_text(), QString("Einstellungen in Nextcloud gesichert."), kWait);
  ASSERT_TRUE(std::filesystem::exists(root_ / "Korvendal" / "settings-backup.json"));
  EXPECT_EQ(testing::read_file(root_ / "Korvendal" / "settings-backup.json").find("geheim"),
            std::string::npos);

  // The stored configuration has moved on meanwhile: the restore applies to what is stored now.
  config::Config now = cfg;
  now.event_types = {{"Jugend", "/JU", "", config::ViewMode::All}};
  now.holidays = {};
  now.https_port = 9443;
  serve(now);
  state().event_type_list = now.event_types;
  w().restore_settings();
  EXPECT_EQ(w().account_status_text(), "Lade Sicherung aus Nextcloud …");
  run_restore_timer();
  EXPECT_EQ(w().account_status_text(),
            "Wiederhergestellt: 2 Veranstaltungstyp(en), 2 Feiertag(e).");
  EXPECT_EQ(state().event_type_list, cfg.event_types);
  EXPECT_EQ(state().holiday_list, cfg.holidays);
  ASSERT_EQ(w().event_type_rows_list().size(), 2u);
  EXPECT_EQ(w().event_type_rows_list()[1].folder_filter, "^K");
  ASSERT_EQ(w().holiday_rows_list().size(), 2u);
  EXPECT_EQ(w().holiday_rows_list()[1].name, "Karfreitag");
  const auto saved = stored();
  ASSERT_EQ(saved.size(), 1u);
  EXPECT_EQ(saved[0].event_types, cfg.event_types);
  EXPECT_EQ(saved[0].holidays, cfg.holidays);
  EXPECT_EQ(saved[0].https_port, 9443);  // nothing else changed
}

TEST_F(NextcloudRcloneTest, RestoreThatCannotBeStoredStillShowsTheBackup) {
  config::SettingsBackup backup;
  backup.event_types = {{"Predigten", "/GD/2024", "", config::ViewMode::Month}};
  backup.holidays = {{"Ostermontag", "2026-04-06", true}};
  testing::write_file(root_ / "Korvendal" / "settings-backup.json",
                      *config::settings_backup_to_json(backup));
  start_rclone();
  serve(connected(dav_->base_url()), FakeService::error("Platte voll"));
  w().restore_settings();
  run_restore_timer();
  EXPECT_TRUE(w().account_status_text().startsWith("Geladen, aber Speichern fehlgeschlagen: "))
      << w().account_status_text().toStdString();
  EXPECT_EQ(state().event_type_list, backup.event_types);
  EXPECT_EQ(state().holiday_list, backup.holidays);
  EXPECT_EQ(w().event_type_rows_list().size(), 1u);
}

TEST_F(NextcloudRcloneTest, RestoreErrorsReachTheAccountLine) {
  start_rclone();
  // No backup on the server.
  serve(connected(dav_->base_url()));
  w().restore_settings();
  run_restore_timer();
  EXPECT_TRUE(w().account_status_text().startsWith("Wiederherstellung fehlgeschlagen: "))
      << w().account_status_text().toStdString();
  // Not connected.
  config::Config cfg = connected(dav_->base_url());
  cfg.nextcloud.app_password.reset();
  serve(cfg);
  w().restore_settings();
  run_restore_timer();
  EXPECT_EQ(w().account_status_text(), "Bitte zuerst Nextcloud verbinden.");
  EXPECT_TRUE(w().event_type_rows_list().empty());
}

TEST_F(NextcloudHandlersTest, ASecondRestoreReplacesAnUnreadOne) {
  serve(connected("http://127.0.0.1:9"));
  c_.shared.restore->put(std::unexpected(std::string("Fehler: erster")));
  c_.shared.restore->put(std::unexpected(std::string("Fehler: zweiter")));
  gui_restore_result(c_);
  EXPECT_EQ(w().account_status_text(), "Fehler: zweiter");
  w().set_account_status_text("x");
  gui_restore_result(c_);  // empty slot: nothing
  EXPECT_EQ(w().account_status_text(), "x");
}

// ---------------------------------------------------------------------------------------------
// Folder picker

TEST_F(NextcloudRcloneTest, FolderPickerWalksEntersAndGoesUp) {
  for (const char* d : {"Gottesdienste/2024", "Gottesdienste/2025", "Gottesdienste/Gottesdienste",
                        "Konferenzen", "Korvendal"})
    std::filesystem::create_directories(root_ / d);
  testing::write_file(root_ / "Gottesdienste" / "notiz.txt", "x");
  start_rclone();
  serve(connected(dav_->base_url()));

  w().set_folder_picker_type_name("alt");
  w().set_folder_picker_status_text("alt");
  w().open_folder_picker();
  EXPECT_TRUE(w().folder_picker_open());
  EXPECT_EQ(w().folder_picker_path(), "");
  EXPECT_EQ(w().folder_picker_type_name(), "");
  EXPECT_EQ(w().folder_picker_status_text(), "Lade …");
  KV_WAIT_EQ(w().folder_picker_status_text(), QString(), kWait);
  EXPECT_EQ(w().folder_rows_list(), (std::vector<FolderRow>{{"Gottesdienste", "Gottesdienste"},
                                                            {"Konferenzen", "Konferenzen"},
                                                            {"Korvendal", "Korvendal"}}));

  struct Step {
    const char* what;
    std::function<void()> act;
    QString path, name;
    std::vector<FolderRow> rows;
  };
  const std::vector<FolderRow> gd{{"2024", "Gottesdienste/2024"}, {"2025", "Gottesdienste/2025"}};
  const Step steps[] = {
      {"enter", [&] { w().folder_picker_enter("Gottesdienste"); }, "Gottesdienste", "Gottesdienste",
       gd},
      {"enter deeper",
       [&] { w().folder_picker_enter("Gottesdienste/2024"); },
       "Gottesdienste/2024",
       "2024",
       {}},
      {"up", [&] { w().folder_picker_up(); }, "Gottesdienste", "Gottesdienste", gd},
      {"up to the root", [&] { w().folder_picker_up(); }, "", "", w().folder_rows_list()},
      {"up at the root", [&] { w().folder_picker_up(); }, "", "", w().folder_rows_list()},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.what);
    s.act();
    EXPECT_EQ(w().folder_picker_path(), s.path);
    EXPECT_EQ(w().folder_picker_type_name(), s.name);
    EXPECT_EQ(w().folder_picker_status_text(), "Lade …");
    // The level left goes at once: no row on screen belongs to another path than the one shown.
    EXPECT_TRUE(w().folder_rows_list().empty());
    KV_WAIT_EQ(w().folder_picker_status_text(), QString(), kWait);
    EXPECT_EQ(w().folder_rows_list(), s.rows);
  }
}

TEST_F(NextcloudRcloneTest, TakeAddsTheTypeStoresItAndCloses) {
  std::filesystem::create_directories(root_ / "Gottesdienste" / "2024");
  start_rclone();
  config::Config cfg = connected(dav_->base_url());
  serve(cfg);
  state().event_type_list = cfg.event_types;
  w().open_folder_picker();
  // At the root, or with a blank name: nothing.
  w().folder_picker_take("Predigten");
  testing::settle();
  w().folder_picker_enter("Gottesdienste/2024");
  w().folder_picker_take(" \t ");
  testing::settle();
  EXPECT_TRUE(w().folder_picker_open());
  EXPECT_EQ(state().event_type_list.size(), 1u);
  EXPECT_TRUE(stored().empty());

  w().folder_picker_take("  Predigten 2024 ");
  testing::settle();
  EXPECT_FALSE(w().folder_picker_open());
  const config::EventType want{"Predigten 2024", "/Gottesdienste/2024", "",
                               config::ViewMode::Month};
  ASSERT_EQ(state().event_type_list.size(), 2u);
  EXPECT_EQ(state().event_type_list[1], want);
  ASSERT_EQ(w().event_type_rows_list().size(), 2u);
  EXPECT_EQ(w().event_type_rows_list()[1].nextcloud_path, "/Gottesdienste/2024");
  const auto saved = stored();
  ASSERT_EQ(saved.size(), 1u);
  EXPECT_EQ(saved[0].event_types.back(), want);
}

TEST_F(NextcloudHandlersTest, ListingErrorsLeaveAnEmptyListAndUpStillWorks) {
  struct Case {
    const char* what;
    config::Config cfg;
    QString text;
  };
  config::Config no_password = connected("http://127.0.0.1:9");
  no_password.nextcloud.app_password.reset();
  config::Config no_server = connected("  ");
  fakes::FakeNextcloud nc;
  nc.on("PROPFIND", "*",
        [](const fakes::FakeRequest&) { return fakes::FakeResponse::with_status(403); });
  const Case cases[] = {
      {"not connected", no_password, "Fehler: Nicht verbunden"},
      {"no server", no_server, "Fehler: Keine Server-URL"},
      {"refused", connected(nc.base_url()),
       QString::fromStdString(
           "Fehler: HTTP-Fehler: Anfrage abgelehnt (Status 403: Zugriff verweigert) bei " +
           nc.base_url() + "/remote.php/dav/files/anna/A")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    serve(c.cfg);
    w().set_folder_rows({{"x", "x"}});
    w().set_folder_picker_path("");
    w().folder_picker_enter("A");
    KV_WAIT_TRUE(w().folder_picker_status_text().startsWith("Fehler: "), kWait);
    EXPECT_EQ(w().folder_picker_status_text(), c.text);
    EXPECT_TRUE(w().folder_rows_list().empty());
    w().folder_picker_up();
    EXPECT_EQ(w().folder_picker_path(), "");
    EXPECT_EQ(w().folder_picker_status_text(), "Lade …");
    KV_WAIT_TRUE(w().folder_picker_status_text() != "Lade …", kWait);
  }
}

// An answer that keeps the request in flight for 1.5 s.
fakes::FakeResponse late_answer(int status, std::string body) {
  fakes::FakeResponse r = fakes::FakeResponse::with_status(status, std::move(body));
  r.delay = 1500ms;
  return r;
}

fakes::FakeDavEntry dav_folder(std::string href) {
  fakes::FakeDavEntry e;
  e.href = std::move(href);
  e.is_collection = true;
  return e;
}

TEST_F(NextcloudHandlersTest, ALateListingForAPathLeftBehindIsDropped) {
  fakes::FakeNextcloud nc;
  const std::string base = "/remote.php/dav/files/anna/";
  nc.script("PROPFIND", base + "Langsam",
            {late_answer(207, fakes::fake_multistatus({dav_folder(base + "Langsam/"),
                                                       dav_folder(base + "Langsam/Alt/")}))});
  nc.script("PROPFIND", base + "Schnell",
            {fakes::FakeResponse::with_status(
                207, fakes::fake_multistatus(
                         {dav_folder(base + "Schnell/"), dav_folder(base + "Schnell/Neu/")}))});
  serve(connected(nc.base_url()));
  w().folder_picker_enter("Langsam");
  w().folder_picker_enter("Schnell");
  KV_WAIT_EQ(w().folder_picker_status_text(), QString(), kWait);
  const std::vector<FolderRow> fresh{{"Neu", "Schnell/Neu"}};
  EXPECT_EQ(w().folder_rows_list(), fresh);
  // The slow answer arrives now and must not replace the rows.
  KV_WAIT_TRUE(nc.in_flight() == 0 && nc.request_count() == 2u, kWait);
  testing::settle();  // and handed back to the window
  EXPECT_EQ(w().folder_rows_list(), fresh);
  EXPECT_EQ(w().folder_picker_path(), "Schnell");
}

TEST_F(NextcloudHandlersTest, CloseKeepsEverythingAndReopeningResets) {
  serve(config::Config{});
  w().set_folder_picker_open(true);
  w().set_folder_picker_path("A/B");
  w().set_folder_picker_type_name("B");
  w().set_folder_rows({{"C", "A/B/C"}});
  w().close_folder_picker();
  EXPECT_FALSE(w().folder_picker_open());
  EXPECT_EQ(w().folder_picker_path(), "A/B");
  EXPECT_EQ(w().folder_rows_list().size(), 1u);
  w().open_folder_picker();
  EXPECT_TRUE(w().folder_picker_open());
  EXPECT_EQ(w().folder_picker_path(), "");
  EXPECT_EQ(w().folder_picker_type_name(), "");
  EXPECT_TRUE(w().folder_rows_list().empty());
  KV_WAIT_EQ(w().folder_picker_status_text(), QString("Fehler: Nicht verbunden"), kWait);
}

// ---------------------------------------------------------------------------------------------
// Dashboards

class DashboardsTest : public NextcloudHandlersTest {
 protected:
  // Stored values pointing at `ha`; the page's fields stay empty unless a test types into them.
  void store_ha(const fakes::FakeHomeAssistant& ha, const std::string& password = "geheim") {
    config::Config cfg;
    cfg.homeassistant.url = ha.url();
    cfg.homeassistant.username = "kiosk";
    cfg.homeassistant.password = password;
    serve(cfg);
  }
  QString load() {
    auto texts = record(w(), &AppWindow::ha_dashboards_status_text_changed,
                        &AppWindow::ha_dashboards_status_text);
    w().load_ha_dashboards();
    EXPECT_EQ(w().ha_dashboards_status_text(), "Lade Dashboards …");
    testing::wait_until([this] { return w().ha_dashboards_status_text() != "Lade Dashboards …"; },
                        kWait);
    all_texts_ += *texts;
    return w().ha_dashboards_status_text();
  }
  std::vector<DashboardRow> rows() { return w().dashboard_rows_list(); }
  QStringList all_texts_;
};

TEST_F(DashboardsTest, StoredValuesListTheServersDashboardsInOrder) {
  fakes::HaBehaviour b;
  b.dashboards =
      R"([{"url_path":"zeta","title":"Zeta"},{"url_path":"ohne-titel"},{"url_path":"alpha","title":"Alpha"}])";
  fakes::FakeHomeAssistant ha(b);
  store_ha(ha);
  EXPECT_EQ(load(), "3 Dashboard(s) gefunden.");
  EXPECT_EQ(rows(), (std::vector<DashboardRow>{{"Zeta  (zeta)", "zeta"},
                                               {"ohne-titel", "ohne-titel"},
                                               {"Alpha  (alpha)", "alpha"}}));
}

TEST_F(DashboardsTest, TypedValuesWinTheUrlAndUserTrimmedThePasswordAsTyped) {
  fakes::HaBehaviour b;
  b.password = " mit Rand ";
  fakes::FakeHomeAssistant ha(b);
  config::Config cfg;
  cfg.homeassistant.url = "http://127.0.0.1:9";
  cfg.homeassistant.username = "falsch";
  cfg.homeassistant.password = "falsch";
  serve(cfg);
  w().set_settings_ha_url(QString::fromStdString("  " + ha.url() + "/ "));
  w().set_settings_ha_username(" kiosk\t");
  w().set_settings_ha_password(" mit Rand ");
  EXPECT_EQ(load(), "1 Dashboard(s) gefunden.");
  EXPECT_EQ(rows(), (std::vector<DashboardRow>{{"Kiosk  (dashboard-kiosk)", "dashboard-kiosk"}}));
}

TEST_F(DashboardsTest, NoneFoundEmptiesTheListAFailureKeepsIt) {
  fakes::FakeHomeAssistant ha;
  store_ha(ha);
  ASSERT_EQ(load(), "1 Dashboard(s) gefunden.");
  const auto before = rows();

  store_ha(ha, "falsches-passwort");
  const QString refused = load();
  EXPECT_TRUE(refused.startsWith("Fehler: ")) << refused.toStdString();
  EXPECT_EQ(rows(), before);

  fakes::HaBehaviour none;
  none.dashboards = "[]";
  ha.set_behaviour(none);
  store_ha(ha);
  EXPECT_EQ(load(), "Keine Dashboards gefunden.");
  EXPECT_TRUE(rows().empty());
  for (const QString& t : all_texts_) {
    for (const char* secret : {"geheim", "falsches-passwort", "token-a91e", "code-7c2f"})
      EXPECT_FALSE(t.contains(secret)) << t.toStdString();
  }
}

TEST_F(DashboardsTest, OnlyTheLatestRequestIsShown) {
  // A server that answers the first request late and with an error.
  fakes::FakeNextcloud slow;
  slow.script("POST", "/auth/login_flow", {late_answer(500, "kaputt")});
  fakes::FakeHomeAssistant ha;
  store_ha(ha);
  w().set_settings_ha_url(QString::fromStdString(slow.base_url()));
  w().load_ha_dashboards();
  w().set_settings_ha_url(QString());  // the stored, working server
  EXPECT_EQ(load(), "1 Dashboard(s) gefunden.");
  KV_WAIT_TRUE(slow.request_count() == 1u && slow.in_flight() == 0, kWait);
  testing::settle();  // and handed back to the window
  EXPECT_EQ(w().ha_dashboards_status_text(), "1 Dashboard(s) gefunden.");
  EXPECT_EQ(rows().size(), 1u);
}

TEST_F(DashboardsTest, ASelfSignedServerIsRefused) {
  const auto cert = fakes::make_self_signed_cert("localhost");
  fakes::FakeHomeAssistant ha({}, {cert.cert_pem, cert.key_pem});
  store_ha(ha);
  w().set_settings_ha_url(QString::fromStdString(ha.url("localhost")));
  const QString text = load();
  EXPECT_TRUE(text.startsWith("Fehler: ")) << text.toStdString();
  EXPECT_TRUE(rows().empty());
  EXPECT_GE(ha.tls_failures(), 1);
  EXPECT_TRUE(ha.ws_frames().empty());
}

// The browser page and the dashboard list take the configuration the window already has: a
// service that hangs afterwards never holds the tap, and the page is laid out as configured
// (kiosk off: the address row), never as the defaults would have it.
class HungServiceTest : public NextcloudHandlersTest {
 protected:
  // The window had the service's configuration once; the service then hangs.
  void snapshot_then_hang(const config::Config& cfg) {
    serve(cfg);
    gui_refresh_config_snapshot(c_.shared);
    testing::settle();
    ASSERT_TRUE(c_.shared.state->config_snapshot.has_value());
    service_timeouts().quick = 10s;
    service_.reset();
    start_service().script("GetConfig", {FakeService::never_answer()});
  }
  // How long the UI thread spends in `tap`.
  template <typename Tap>
  qint64 time_of(Tap tap) {
    QElapsedTimer t;
    t.start();
    tap();
    return t.elapsed();
  }
};

TEST_F(HungServiceTest, TheBrowserOpensAtOnceAsConfigured) {
  config::Config cfg;
  cfg.homeassistant.url = "http://127.0.0.1:9";
  cfg.homeassistant.dashboard = "lovelace-gemeinde";
  cfg.homeassistant.kiosk = false;
  snapshot_then_hang(cfg);
  // Far below the service's 10 s time-out, with room for a slow machine.
  EXPECT_LT(time_of([&] { w().open_browser(); }), 2000);
  EXPECT_TRUE(w().browser_open());
  EXPECT_TRUE(w().browser_navigation_enabled());
  EXPECT_EQ(w().browser_url(), "http://127.0.0.1:9/lovelace-gemeinde");
  // An address typed on the page is taken at once too.
  EXPECT_LT(time_of([&] { w().open_url("127.0.0.1:9/anders"); }), 2000);
  EXPECT_EQ(w().browser_url(), "http://127.0.0.1:9/anders");
}

TEST_F(HungServiceTest, AnAddressTypedBeforeAnyConfigurationIsTakenAtOnce) {
  service_timeouts().quick = 10s;
  start_service().script("GetConfig", {FakeService::never_answer()});
  EXPECT_LT(time_of([&] { w().open_url("127.0.0.1:9/seite"); }), 2000);
  EXPECT_EQ(w().browser_url(), "http://127.0.0.1:9/seite");
}

TEST_F(HungServiceTest, TheDashboardsAreListedWithTheConfigurationTheWindowHas) {
  fakes::FakeHomeAssistant ha;
  config::Config cfg;
  cfg.homeassistant.url = ha.url();
  cfg.homeassistant.username = "kiosk";
  cfg.homeassistant.password = "geheim";
  snapshot_then_hang(cfg);
  EXPECT_LT(time_of([&] { w().load_ha_dashboards(); }), 2000);
  EXPECT_EQ(w().ha_dashboards_status_text(), "Lade Dashboards …");
  KV_WAIT_EQ(w().ha_dashboards_status_text(), QString("1 Dashboard(s) gefunden."), kWait);
}

// The browser page opened while the service could not read its configuration (and the window
// never had it) says why, with no layout and no start page of the defaults; once the service
// gives its configuration the page opens as configured.
TEST_F(NextcloudHandlersTest, TheBrowserWithoutAReadableConfigurationSaysWhyThenOpens) {
  c_.shared.event_load = std::make_shared<EventLoadChannel>();
  c_.shared.stick_names = std::make_shared<StickNamesSlot>();
  c_.shared.state->start_config_pending = true;
  start_service().script("GetConfig", {FakeService::error("Konfiguration lesen: kaputt")});
  w().open_browser();
  KV_WAIT_TRUE(w().browser_open(), kWait);
  const QString why = QString::fromUtf8("Konfiguration nicht lesbar: Konfiguration lesen: kaputt");
  EXPECT_EQ(w().browser_status_text(), why);
  EXPECT_EQ(w().config_status_text(), why);
  EXPECT_FALSE(w().browser_navigation_enabled());
  EXPECT_TRUE(w().browser_url().isEmpty());
  // The service's words change while the page stands open (the file is mended in steps): the
  // page says the latest, as the main page does.
  service_->script("GetConfig", {FakeService::error("Konfiguration lesen: Zeile 5")});
  gui_refresh_config_snapshot(c_.shared);
  const QString later =
      QString::fromUtf8("Konfiguration nicht lesbar: Konfiguration lesen: Zeile 5");
  KV_WAIT_EQ(w().config_status_text(), later, kWait);
  EXPECT_EQ(w().browser_status_text(), later);
  config::Config cfg;
  cfg.homeassistant.url = "http://127.0.0.1:9";
  cfg.homeassistant.dashboard = "lovelace-gemeinde";
  cfg.homeassistant.kiosk = false;
  serve(cfg);
  gui_refresh_config_snapshot(c_.shared);
  KV_WAIT_EQ(w().browser_url(), QString("http://127.0.0.1:9/lovelace-gemeinde"), kWait);
  EXPECT_TRUE(w().browser_navigation_enabled());
  EXPECT_NE(w().browser_status_text(), why);  // the page loads ("Lade Seite …")
  EXPECT_EQ(w().config_status_text(), QString());
  testing::settle();
}

// The folder picker never takes a silent service for a missing account.
TEST_F(HungServiceTest, TheFolderPickerSaysWhyWithoutTheService) {
  service_timeouts().quick = 1s;
  start_service().script("GetConfig", {FakeService::never_answer()});
  w().open_folder_picker();
  KV_WAIT_TRUE(w().folder_picker_status_text() != QString::fromUtf8("Lade …"), kWait);
  EXPECT_TRUE(w().folder_picker_status_text().startsWith("Dienst antwortet nicht: "))
      << w().folder_picker_status_text().toStdString();
  // Stopped: without a service this machine's file would stand in, but there is none, so
  // nothing holds an account; the picker says that the service is away, not "Nicht verbunden".
  service_.reset();
  leave_refusing_socket();
  w().open_folder_picker();
  KV_WAIT_TRUE(w().folder_picker_status_text() != QString::fromUtf8("Lade …"), kWait);
  EXPECT_TRUE(w().folder_picker_status_text().startsWith("Dienst nicht erreichbar: "))
      << w().folder_picker_status_text().toStdString();
  EXPECT_TRUE(w().folder_rows_list().empty());
}

}  // namespace
}  // namespace korvendal::gui
