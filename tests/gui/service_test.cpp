// The window's service requests against a fake service on a real socket.
#include <sys/stat.h>
#include <QTimer>

#include "gui/controller.hpp"
#include "gui_fixture.hpp"

namespace korvendal::gui {
namespace {

using fakes::FakeService;
using fakes::ServiceStep;
using namespace std::chrono_literals;
using testing::read_file;
using testing::write_file;

class ServiceTest : public testing::GuiFixture {};

config::Config sample_config(const std::string& label) {
  config::Config c;
  c.homeassistant.button_label = label;
  c.event_types.push_back({"Gottesdienste", "/Aufnahmen/GD", "", config::ViewMode::Month});
  return c;
}

// A configuration as the service handed it out.
LoadedConfig from_service(config::Config c) {
  return LoadedConfig{std::move(c), ConfigOrigin::Service, std::nullopt, {}};
}

TEST_F(ServiceTest, AnswerRuleTexts) {
  const ServiceAnswer ok = ipc::resp::Ok{};
  const ServiceAnswer err = ipc::resp::Error{"Es läuft bereits ein Kopiervorgang."};
  const ServiceAnswer none =
      std::unexpected(ipc::TransportError{ipc::TransportFailure::Unreachable, "No such file"});
  EXPECT_TRUE(expect_answer<ipc::resp::Ok>(ok, "Fehler: {}").has_value());
  EXPECT_EQ(expect_answer<ipc::resp::Ok>(err, "Fehler: {}").error(),
            "Fehler: Es läuft bereits ein Kopiervorgang.");
  EXPECT_EQ(expect_answer<ipc::resp::Ok>(none, "Fehler: {}").error(),
            "Dienst nicht erreichbar: No such file");
  EXPECT_EQ(expect_answer<ipc::resp::Status>(ok, "Fehler: {}").error(),
            "Unerwartete Antwort des Dienstes.");
  // Connected, but no answer in time: the service is there and not answering.
  const ServiceAnswer silent = std::unexpected(ipc::TransportError{
      ipc::TransportFailure::NoAnswer, "Zeitüberschreitung beim Warten auf den Dienst"});
  EXPECT_EQ(expect_answer<ipc::resp::Ok>(silent, "Fehler: {}").error(),
            "Dienst antwortet nicht: Zeitüberschreitung beim Warten auf den Dienst");
}

// The causes the socket gives are said in German, behind the same prefix.
TEST_F(ServiceTest, TransportFailuresOfTheRealSocketAreSaidInGerman) {
  EXPECT_EQ(gui_try_list_usb().error().text,
            "Dienst nicht erreichbar: Kein Socket des Dienstes gefunden – läuft der Dienst?");
  leave_refusing_socket();
  EXPECT_EQ(gui_try_list_usb().error().text,
            "Dienst nicht erreichbar: Verbindung abgelehnt – läuft der Dienst?");
}

struct LoadCase {
  const char* name;
  // 0 none, 1 Config, 2 Error, 3 other reply, 4 never answers, 5 refuses, 6 reads and closes,
  // 7 resets
  int service;
  const char* local;  // nullptr: no file
  const char* want_label;
  ConfigOrigin origin;
  bool absent;
};

// The state each kind of service leaves a load in.
ServiceState state_of(int service) {
  switch (service) {
    case 1:
    case 2:
    case 3:
      return ServiceState::Answered;
    case 4:
    case 6:
    case 7:
      return ServiceState::NotAnswering;
    default:
      return ServiceState::Unreachable;
  }
}

TEST_F(ServiceTest, ConfigLoadTable) {
  const std::string local_json = config::config_serialize_pretty(sample_config("lokal"));
  const LoadCase cases[] = {
      {"service Config", 1, local_json.c_str(), "dienst", ConfigOrigin::Service, false},
      // A service that answered is there: its stand-in is no file, whatever it said.
      {"service Error reads no file", 2, local_json.c_str(), "\U0001F310 Browser",
       ConfigOrigin::Defaults, false},
      {"other reply reads no file", 3, local_json.c_str(), "\U0001F310 Browser",
       ConfigOrigin::Defaults, false},
      {"no service reads the file", 0, local_json.c_str(), "lokal", ConfigOrigin::LocalFile, true},
      {"no service, invalid file: defaults", 0, "{ kaputt", "\U0001F310 Browser",
       ConfigOrigin::Defaults, true},
      {"no service, no file: defaults", 0, nullptr, "\U0001F310 Browser", ConfigOrigin::Defaults,
       true},
      {"service Error, no file: defaults", 2, nullptr, "\U0001F310 Browser", ConfigOrigin::Defaults,
       false},
      // A service that took the request and went silent is there: its stand-in is no file.
      {"hung service reads no file", 4, local_json.c_str(), "\U0001F310 Browser",
       ConfigOrigin::Defaults, false},
      {"refused connection reads the file", 5, local_json.c_str(), "lokal", ConfigOrigin::LocalFile,
       true},
      // Taken and dropped after the request (a restarting service): there, and not answering.
      {"dropped request reads no file", 6, local_json.c_str(), "\U0001F310 Browser",
       ConfigOrigin::Defaults, false},
      {"reset request reads no file", 7, local_json.c_str(), "\U0001F310 Browser",
       ConfigOrigin::Defaults, false},
  };
  for (const LoadCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(config_file_);
    if (c.local) write_file(config_file_, c.local);
    service_.reset();
    if (c.service == 1)
      start_service().script("GetConfig",
                             {FakeService::reply(ipc::resp::Config{sample_config("dienst")})});
    if (c.service == 2) start_service().script("GetConfig", {FakeService::error("kaputt")});
    if (c.service == 3) start_service().script("GetConfig", {FakeService::reply(ipc::resp::Ok{})});
    if (c.service == 4) start_service().script("GetConfig", {FakeService::never_answer()});
    if (c.service == 5) leave_refusing_socket();
    if (c.service == 6) start_service().script("GetConfig", {FakeService::close_without_answer()});
    if (c.service == 7) start_service().script("GetConfig", {FakeService::reset_connection()});
    EXPECT_EQ(gui_load_config().homeassistant.button_label, c.want_label);
    const LoadedConfig loaded = gui_load_config_with_origin();
    EXPECT_EQ(loaded.config.homeassistant.button_label, c.want_label);
    EXPECT_EQ(loaded.origin, c.origin);
    EXPECT_EQ(loaded.service_absent(), c.absent);
    EXPECT_EQ(loaded.failure_text("Fehler: {}").empty(), c.service == 1);
    EXPECT_EQ(loaded.failure("Fehler: {}").state, state_of(c.service));
    if (c.service == 2) {
      EXPECT_EQ(loaded.failure_text("Fehler: {}"), "Fehler: kaputt");
    }
  }
}

// A local file that stands in and is refused says why in German, from the reader's fault.
TEST_F(ServiceTest, ARefusedLocalFileIsSaidInGerman) {
  const std::string fault =
      " – Eigene Einstellungsdatei nicht lesbar: Ungültiger Wert für „HTTPS-Port“ (https_port): "
      "„x“ – erlaubt sind 1 bis 65535 (Zeile 1, Spalte 17)";
  write_file(config_file_, R"({"https_port":"x"})");
  service_.reset();
  const LoadedConfig alone = gui_load_config_with_origin();
  EXPECT_EQ(alone.origin, ConfigOrigin::Defaults);
  EXPECT_TRUE(alone.failure_text("Fehler: {}").ends_with(fault))
      << alone.failure_text("Fehler: {}");
  // A service that answers owns the configuration: the file is not read, and not judged.
  start_service().script("GetConfig", {FakeService::error("kaputt")});
  EXPECT_EQ(gui_load_config_with_origin().failure_text("Fehler: {}"), "Fehler: kaputt");
}

// A configuration the service did not give is never sent to it; the local file is written only
// when the service could not be reached at the load and still cannot be at the store.
TEST_F(ServiceTest, StandInConfigurationsAreNeverSent) {
  struct Case {
    const char* name;
    std::optional<std::vector<ServiceStep>> get_config;  // none: no service at all
    bool local_file;
    std::optional<std::string> error;  // none: stored in the local file
  };
  const Case cases[] = {
      {"Error, file", std::vector{FakeService::error("Zugriff verweigert.")}, true,
       "Zugriff verweigert."},
      {"Error, no file", std::vector{FakeService::error("Zugriff verweigert.")}, false,
       "Zugriff verweigert."},
      {"other reply", std::vector{FakeService::reply(ipc::resp::Ok{})}, true,
       "Unerwartete Antwort des Dienstes."},
      // A service that takes the request and drops it (a restart) is there: it did not answer.
      {"closed", std::vector{FakeService::close_without_answer()}, true,
       "Dienst antwortet nicht: Verbindung ohne Antwort beendet"},
      {"reset", std::vector{FakeService::reset_connection()}, true,
       "Dienst antwortet nicht: Verbindung vom Dienst getrennt"},
      {"slow load, service back at the store",
       std::vector{FakeService::reply(ipc::resp::Config{sample_config("dienst")}, 1500ms),
                   FakeService::reply(ipc::resp::Config{sample_config("dienst")})},
       true, "Dienst antwortet nicht"},
      // A service that takes the connection and goes silent is there: no local write.
      {"hung", std::vector{FakeService::never_answer()}, true, "Dienst antwortet nicht"},
      {"no service, file", std::nullopt, true, std::nullopt},
      {"no service, no file", std::nullopt, false, std::nullopt},
  };
  const std::string local_json = config::config_serialize_pretty(sample_config("lokal"));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(config_file_);
    if (c.local_file) write_file(config_file_, local_json);
    service_.reset();
    if (c.get_config) {
      FakeService& svc = start_service();
      svc.script("GetConfig", *c.get_config);
      svc.script("SetConfig", {FakeService::reply(ipc::resp::Ok{})});
    }
    LoadedConfig loaded = gui_load_config_with_origin();
    EXPECT_NE(loaded.origin, ConfigOrigin::Service);
    // Only where no service is there at all does this machine's file stand in.
    EXPECT_EQ(loaded.origin == ConfigOrigin::LocalFile, !c.get_config && c.local_file);
    loaded.config.homeassistant.button_label = "neu";
    const auto r = gui_save_config(loaded);
    if (service_) {
      for (const std::string& name : service_->request_names()) EXPECT_EQ(name, "GetConfig");
    }
    if (c.error) {
      ASSERT_FALSE(r.has_value());
      EXPECT_TRUE(r.error().starts_with(*c.error)) << r.error();
      if (c.local_file) {
        EXPECT_EQ(read_file(config_file_), local_json);
      } else {
        EXPECT_FALSE(std::filesystem::exists(config_file_));
      }
    } else {
      ASSERT_TRUE(r.has_value()) << r.error();
      EXPECT_EQ(config::load_config(config_file_)->homeassistant.button_label, "neu");
      // What the window had read is kept apart from the one change.
      EXPECT_EQ(config::load_config(config_file_)->event_types.size(), c.local_file ? 1u : 0u);
    }
  }
}

// SetConfig's answer decides: only a service that cannot be reached at all (no socket, a
// refused connection) lets the window write its own file; one that takes the request and then
// says nothing in time, or drops it, is there, and nothing is written.
TEST_F(ServiceTest, SaveTable) {
  enum class Svc { Scripted, NoSocket, Refusing };
  struct Case {
    const char* name;
    Svc svc;
    std::optional<ServiceStep> step;
    std::optional<std::string> error;  // the start of the error text; none: stored
    std::optional<logic::StoredIn> where;
  };
  const Case cases[] = {
      {"Ok", Svc::Scripted, FakeService::reply(ipc::resp::Ok{}), std::nullopt,
       logic::StoredIn::Service},
      {"Error", Svc::Scripted, FakeService::error("Konfiguration speichern: voll"),
       "Konfiguration speichern: voll", std::nullopt},
      {"refused", Svc::Scripted, FakeService::error("Zugriff verweigert."), "Zugriff verweigert.",
       std::nullopt},
      {"other reply", Svc::Scripted, FakeService::reply(ipc::resp::Pong{}),
       "Unerwartete Antwort des Dienstes.", std::nullopt},
      // Taken and dropped (a restarting service): it did not answer, and nothing is written.
      {"closed without answer", Svc::Scripted, FakeService::close_without_answer(),
       "Dienst antwortet nicht: Verbindung ohne Antwort beendet", std::nullopt},
      {"reset", Svc::Scripted, FakeService::reset_connection(),
       "Dienst antwortet nicht: Verbindung vom Dienst getrennt", std::nullopt},
      {"hung", Svc::Scripted, FakeService::never_answer(),
       "Dienst antwortet nicht: ", std::nullopt},
      {"no socket", Svc::NoSocket, std::nullopt, std::nullopt, logic::StoredIn::ThisMachine},
      {"connection refused", Svc::Refusing, std::nullopt, std::nullopt,
       logic::StoredIn::ThisMachine},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(config_file_);
    service_.reset();
    if (c.svc == Svc::Scripted) start_service().script("SetConfig", {*c.step});
    if (c.svc == Svc::Refusing) leave_refusing_socket();
    const auto r = gui_store_config(from_service(sample_config("neu")));
    if (c.error) {
      ASSERT_FALSE(r.has_value());
      EXPECT_TRUE(r.error().starts_with(*c.error)) << r.error();
    } else {
      ASSERT_TRUE(r.has_value()) << r.error();
      EXPECT_EQ(*r, *c.where);
    }
    const bool local = c.where == logic::StoredIn::ThisMachine;
    EXPECT_EQ(std::filesystem::exists(config_file_), local);
    if (c.svc == Svc::Scripted) {
      ASSERT_EQ(service_->request_names(), std::vector<std::string>{"SetConfig"});
      EXPECT_EQ(service_->request_lines()[0],
                ipc::serialize_request(ipc::req::SetConfig{sample_config("neu")}));
    }
    if (local) {
      struct stat st {};
      ASSERT_EQ(::stat(config_file_.c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 0777, 0600u);
      EXPECT_EQ(config::load_config(config_file_)->homeassistant.button_label, "neu");
    }
  }
}

// The service shows a member only that the site's password is set: the marker is no hash and
// never lands in this machine's file, which keeps what it had.
TEST_F(ServiceTest, TheSitePasswordMarkerIsNeverWrittenHere) {
  config::Config shown = sample_config("neu");
  shown.passwords.https_hash = std::string(ipc::kHashSetMarker);
  shown.passwords.gui_hash = "$argon2id$gui";
  for (const std::optional<std::string>& before :
       {std::optional<std::string>{}, std::optional<std::string>{"$argon2id$hier"}}) {
    SCOPED_TRACE(before.value_or("no file"));
    std::filesystem::remove(config_file_);
    if (before) {
      config::Config local;
      local.passwords.https_hash = before;
      ASSERT_TRUE(config::save_config(local, config_file_).has_value());
    }
    service_.reset();  // the service went away after the page was loaded
    ASSERT_EQ(gui_store_config(from_service(shown)), logic::StoredIn::ThisMachine);
    const auto stored = config::load_config(config_file_);
    ASSERT_TRUE(stored.has_value());
    EXPECT_EQ(stored->passwords.https_hash, before);
    EXPECT_EQ(stored->passwords.gui_hash, "$argon2id$gui");
    EXPECT_EQ(stored->homeassistant.button_label, "neu");
  }
}

// A load that found no service lets this machine's file stand in; a service that is there again
// at the store keeps its own settings, which the load did not have: nothing is written or sent,
// and the page is to be opened again.
TEST_F(ServiceTest, AServiceBackAtTheStoreKeepsItsOwnSettings) {
  const std::string local_json = config::config_serialize_pretty(sample_config("lokal"));
  write_file(config_file_, local_json);
  LoadedConfig loaded = gui_load_config_with_origin();
  ASSERT_TRUE(loaded.local_stand_in());
  FakeService& svc = start_service();
  svc.script("GetConfig", {FakeService::reply(ipc::resp::Config{sample_config("dienst")})});
  loaded.config.homeassistant.button_label = "neu";
  const auto r = gui_store_config(loaded);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), kServiceBackText);
  EXPECT_EQ(read_file(config_file_), local_json);
  EXPECT_EQ(svc.request_names(), std::vector<std::string>{"GetConfig"});
}

// The Nextcloud actions load and store through two functions: the store goes by the last load.
TEST_F(ServiceTest, ConfigEditStoresOnlyWhatTheServiceGave) {
  FakeService& svc = start_service();
  svc.script("GetConfig", {FakeService::error("Dienst startet."),
                           FakeService::reply(ipc::resp::Config{sample_config("dienst")})});
  svc.script("SetConfig", {FakeService::reply(ipc::resp::Ok{})});
  ConfigEdit edit(config_file_);
  const auto unloaded = edit.store(sample_config("neu"));
  ASSERT_FALSE(unloaded.has_value());
  config::Config c = edit.load();
  EXPECT_EQ(c, config::Config::defaults());
  c.homeassistant.button_label = "neu";
  const auto refused = edit.store(c);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), "Dienst startet.");
  c = edit.load();
  EXPECT_EQ(c.homeassistant.button_label, "dienst");
  c.homeassistant.button_label = "neu";
  ASSERT_TRUE(edit.store(c).has_value());
  EXPECT_EQ(svc.request_names(), (std::vector<std::string>{"GetConfig", "GetConfig", "SetConfig"}));
  EXPECT_EQ(svc.request_lines().back(), ipc::serialize_request(ipc::req::SetConfig{c}));
  EXPECT_FALSE(std::filesystem::exists(config_file_));
}

TEST_F(ServiceTest, UnwritableLocalFolderGivesTheWriteError) {
  write_file(dir_ / "blocker", "x");
  set_gui_config_path(dir_ / "blocker" / "korvendal" / "config.json");
  const auto r = gui_save_config(from_service(sample_config("neu")));
  ASSERT_FALSE(r.has_value());
  EXPECT_FALSE(r.error().empty());
}

TEST_F(ServiceTest, HungServiceFailsQuickRequestsWithinTheQuickTimeOut) {
  start_service().script("Status", {FakeService::never_answer()});
  QElapsedTimer t;
  t.start();
  const ServiceAnswer a = service_request(ipc::req::Status{});
  const auto took = t.elapsed();
  ASSERT_FALSE(a.has_value());
  EXPECT_EQ(a.error().kind, ipc::TransportFailure::NoAnswer);
  EXPECT_EQ(answer_failure_text(a, "Fehler: {}"),
            "Dienst antwortet nicht: Zeitüberschreitung beim Warten auf den Dienst");
  EXPECT_GE(took, 350);
  EXPECT_LT(took, 2000);
}

TEST_F(ServiceTest, SlowFormatAnswerIsStillAwaited) {
  start_service().script("FormatUsb",
                         {FakeService::reply(ipc::resp::Formatted{"USB formatiert."}, 1200ms)});
  const ServiceAnswer a = service_request(ipc::req::FormatUsb{"/dev/sdx", "USB"});
  ASSERT_TRUE(a.has_value()) << a.error().text;
  EXPECT_EQ(std::get<ipc::resp::Formatted>(*a).text, "USB formatiert.");
}

TEST_F(ServiceTest, EventLoopKeepsRunningWhileAQuickRequestHangs) {
  start_service().script("CancelCopy", {FakeService::never_answer()});
  // How long the event loop stands still while a handler on the UI thread waits for a
  // service that never answers.
  testing::LoopGapMeter gaps;
  std::optional<ServiceAnswer> answer;
  QTimer::singleShot(50, [&] { answer = service_request(ipc::req::CancelCopy{false}); });
  QTimer::singleShot(900, [] { QCoreApplication::quit(); });
  QCoreApplication::exec();
  ASSERT_TRUE(answer.has_value());
  EXPECT_FALSE(answer->has_value());
  const qint64 worst = gaps.worst();
  EXPECT_LE(worst, 400 + 150);
  EXPECT_GE(worst, 300);
}

// A service that gives no stick list says nothing about the sticks: the lookup gives the panel's
// words for it, never "no stick".
TEST_F(ServiceTest, StickLookupWithoutAnAnswerSaysWhyInsteadOfNoStick) {
  struct Case {
    const char* what;
    int service;  // 0: answers, 1: hung, 2: stopped, 3: answers with an Error
    std::optional<std::string> chosen;
    std::string stick;           // empty: none
    std::string failure_starts;  // empty: a lookup
  };
  const std::vector<Case> cases = {
      {"two sticks, none chosen", 0, std::nullopt, "/m/A", ""},
      {"the chosen one", 0, std::string("/m/B"), "/m/B", ""},
      {"a chosen one that is gone", 0, std::string("/m/C"), "/m/A", ""},
      {"hung", 1, std::nullopt, "", "Dienst antwortet nicht: "},
      {"stopped", 2, std::nullopt, "", "Dienst nicht erreichbar: "},
      {"Error", 3, std::nullopt, "", "Dienst meldet: Testfehler"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.service == 2) {
      leave_refusing_socket();
    } else {
      auto& svc = start_service();
      svc.script(
          "ListUsb",
          {c.service == 1   ? FakeService::never_answer()
           : c.service == 3 ? FakeService::error("Testfehler")
                            : FakeService::reply(ipc::resp::Usb{{{"/dev/sdb1", "/m/A", "vfat"},
                                                                 {"/dev/sdc1", "/m/B", "vfat"}}})});
    }
    const auto found = gui_look_up_stick(c.chosen);
    if (c.failure_starts.empty()) {
      ASSERT_TRUE(found.has_value()) << found.error().text;
      EXPECT_EQ(found->value_or(""), c.stick);
    } else {
      ASSERT_FALSE(found.has_value());
      EXPECT_TRUE(found.error().text.starts_with(c.failure_starts)) << found.error().text;
    }
    service_.reset();
  }
}

TEST_F(ServiceTest, ListUsbAndSaveHolidays) {
  auto& svc = start_service();
  svc.script(
      "ListUsb",
      {FakeService::reply(ipc::resp::Usb{{{"/dev/sdb1", "/run/media/korvendal/A", "vfat"},
                                          {"/dev/sdc1", "/run/media/korvendal/B", "exfat"}}}),
       FakeService::error("kaputt")});
  auto first = gui_try_list_usb();
  ASSERT_TRUE(first.has_value());
  ASSERT_EQ(first->size(), 2u);
  EXPECT_EQ((*first)[1].mountpoint, "/run/media/korvendal/B");
  // The service's refusal is no list, and never an empty one: its words come back.
  auto refused = gui_try_list_usb();
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), (ServiceFailure{ServiceState::Answered, "Dienst meldet: kaputt"}));

  config::Config stored = sample_config("dienst");
  stored.holidays = {{"Alt", "2025-01-01", true}};
  svc.script("GetConfig", {FakeService::reply(ipc::resp::Config{stored})});
  svc.script("SetConfig", {FakeService::reply(ipc::resp::Ok{})});
  GuiState state;
  state.holiday_list = {};
  ASSERT_TRUE(gui_save_holidays(state).has_value());
  config::Config want = stored;
  want.holidays.clear();
  EXPECT_EQ(svc.request_lines().back(), ipc::serialize_request(ipc::req::SetConfig{want}));
}

}  // namespace
}  // namespace korvendal::gui
