/*
 * Sends requests straight to handle_request, without a socket, and checks the reply together with
 * what it left behind. The fixture gives it a DaemonState whose config.json lies in a temporary
 * folder, services backed by a FakeWorld, and a spawn function that runs a job at once, so its
 * effects are there when the reply returns. Tests that need a job to wait, or a module to fail,
 * put their own spawn or services into the Dispatch before asking. The state lasts for a whole
 * test, so a comparison of the log covers every line since the start, in order.
 */
#include "daemon/dispatcher.hpp"

#include <gtest/gtest.h>
#include <atomic>
#include <future>

#include <fmt/format.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <thread>

#include "cache/folder.hpp"
#include "fake_world.hpp"
#include "ipc/messages.hpp"
#include "support/temp_dir.hpp"
#include "support/wait.hpp"
#include "util/unicode.hpp"

namespace korvendal::daemon {
namespace {

namespace fs = std::filesystem;
using testing::FakeWorld;
using testing::ProgramCall;

constexpr Peer kRoot{0};
constexpr Peer kKiosk{65534};  // a member of the socket's group

// Keeps the level and the message of a log entry. With the defaulted comparison a test can compare
// a whole log as one vector, which also catches a line too many.
struct LogLine {
  LogLevel level;
  std::string message;
  bool operator==(const LogLine&) const = default;
};

// GoogleTest finds this function through the namespace of its argument, so it has to stay beside
// LogLine. Without it a failed comparison would show raw bytes and not the messages.
void PrintTo(const LogLine& l, std::ostream* os) {
  *os << static_cast<int>(l.level) << ":" << l.message;
}

class DispatcherTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The folder etc is not created here, so a test starts without a stored configuration and
    // reads the defaults. Tests that write config.json by hand have to create the folder first.
    state = make_daemon_state("0.0.40", (dir / "etc" / "config.json").string());
    world.sticks = {{"/dev/sdb1", "/run/media/korvendal/sdb1", "vfat"},
                    {"/dev/sdc1", "/run/media/korvendal/sdc1", "exfat"}};
    // Both devices are also mounted in the list above, so at the start there is none left for
    // MountUsb to take.
    world.usb_devices = {"/dev/sdb1", "/dev/sdc1"};
    rebuild();
  }

  // Copies name events below these types' folders.
  void store_event_types() {
    config::Config c;
    // The first folder is written with slashes at both ends, and the second type's name differs
    // from its folder. CopyEvent tests use this to show that slashes do not matter and that the
    // folder counts, not the name.
    c.event_types = {{"Gottesdienste", "/Gottesdienste/", "", config::ViewMode::Month},
                     {"Einzeln", "E", "", config::ViewMode::All}};
    fs::create_directories(dir / "etc");
    ASSERT_TRUE(config::save_config(c, dir / "etc" / "config.json"));
  }

  // Puts the usual services and the inline spawn back after a test has swapped them, and keeps the
  // state with its log and flags. The inline spawn runs the job on the asking thread, so the
  // dispatcher must not hold a lock the job needs while it spawns.
  void rebuild() {
    d.state = state;
    d.services = world.services();
    d.spawn = [](std::function<void()> job) { job(); };
  }

  // Asks as root unless a test names another peer, so tests about members have to pass kKiosk
  // themselves.
  ipc::Response ask(ipc::Request r, Peer peer = kRoot) {
    return handle_request(std::move(r), d, peer);
  }

  std::vector<LogLine> log() {
    std::vector<LogLine> out;
    for (const auto& e : state->log.entries()) out.push_back({e.level, e.message});
    return out;
  }

  // Makes the service look busy, or idle again, without a job behind it. Nothing but the flag
  // changes, so a test that sets it true has to reset it before it expects a copy to be taken.
  void set_active(bool active) {
    auto lock = state->copy_status->lock();
    lock->active = active;
  }

  korvendal::testing::TempDir tmp;
  // The members depend on their order: tmp comes before the path taken from it. Destruction runs
  // the other way, so the services held by d are released before the world they were built on.
  const fs::path dir = tmp.path();
  FakeWorld world;
  std::shared_ptr<DaemonState> state;
  Dispatch d;
};

ipc::Response err(std::string s) {
  return ipc::resp::Error{std::move(s)};
}

// Reads the bytes unchanged, so two calls show whether a request rewrote the file. A file that
// cannot be opened gives an empty string; a test that wants to prove that nothing changed
// therefore saves a configuration first.
std::string read_text(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}
const ipc::Response kOk = ipc::resp::Ok{};

TEST_F(DispatcherTest, ServiceArmsAnswerAlsoWhileACopyRuns) {
  set_active(true);
  EXPECT_EQ(ask(ipc::req::Ping{}), ipc::Response(ipc::resp::Pong{}));
  EXPECT_EQ(ask(ipc::req::Version{}), ipc::Response(ipc::resp::Version{"0.0.40"}));
  {
    // The braces end the lock before the Status request below reads the same cell.
    auto lock = state->copy_status->lock();
    lock->done = 2;
    lock->total = 7;
    lock->current = "Kopiere a.mp3";
    lock->last_error = "x";
  }
  EXPECT_EQ(ask(ipc::req::Status{}),
            ipc::Response(ipc::resp::Status{{true, 2, 7, "Kopiere a.mp3", "x"}}));
  EXPECT_TRUE(std::holds_alternative<ipc::resp::Config>(ask(ipc::req::GetConfig{})));
  EXPECT_EQ(ask(ipc::req::CancelCopy{false}), kOk);
  EXPECT_EQ(ask(ipc::req::Shutdown{}), kOk);
  // Of the requests above, the cancel and the shutdown each leave one line. Ping, Version, Status
  // and GetConfig leave none, which matters for clients that ask again and again.
  EXPECT_EQ(log(), (std::vector<LogLine>{{LogLevel::Info, "Kopiervorgang: Abbruch angefordert"},
                                         {LogLevel::Info, "Dienst wird beendet (Shutdown)"}}));
}

// The socket stores what the forms store: their clamps are every door's.
TEST_F(DispatcherTest, ConfigRoundTripStoresTheValuesByTheFormsRules) {
  auto got = ask(ipc::req::GetConfig{});
  ASSERT_TRUE(std::holds_alternative<ipc::resp::Config>(got));
  EXPECT_EQ(std::get<ipc::resp::Config>(got).config, config::Config{});
  EXPECT_FALSE(fs::exists(state->config_path));  // reading never writes

  config::Config c;
  c.concurrency_limit = 200;  // beyond what the window and the site allow
  c.update.window_hour = 23;
  // One byte above the upper limit. It comes back equal to the upper limit: the lower value gives
  // way, the upper one is not raised.
  c.cache.lower_limit_bytes = c.cache.upper_limit_bytes + 1;
  c.nextcloud.app_password = "geheim";
  EXPECT_EQ(ask(ipc::req::SetConfig{c}), kOk);
  // The record expected back is the sent one with the two corrected values put in: 200 becomes 16,
  // and the lower limit becomes the upper one. The hour 23 and the app password have to return as
  // sent, and the reply to SetConfig does not mention the correction.
  c.concurrency_limit = 16;
  c.cache.lower_limit_bytes = c.cache.upper_limit_bytes;
  EXPECT_EQ(ask(ipc::req::GetConfig{}), ipc::Response(ipc::resp::Config{c}));
  EXPECT_EQ(log(), (std::vector<LogLine>{{LogLevel::Info, "Konfiguration gespeichert"}}));
}

// A refused config.json is replied in German from the reader's fault: the setting, its value,
// its rule and the place.
TEST_F(DispatcherTest, AReaderFaultIsRepliedInGerman) {
  fs::create_directories(fs::path(state->config_path).parent_path());
  // The unnamed stream closes at the end of the statement, so the text is on disk before the
  // request. The place in the reply is the end of the faulty value: in this line the opening quote
  // of x is column 15 and the closing one column 17.
  std::ofstream(state->config_path) << R"({"https_port":"x"})";
  EXPECT_EQ(ask(ipc::req::GetConfig{}),
            err("Konfiguration lesen: Ungültiger Wert für „HTTPS-Port“ (https_port): „x“ – "
                "erlaubt sind 1 bis 65535 (Zeile 1, Spalte 17)"));
}

TEST_F(DispatcherTest, ConfigFailuresCarryTheirPrefix) {
  // A folder where config.json should be: neither readable nor replaceable.
  fs::create_directories(state->config_path);
  auto got = ask(ipc::req::GetConfig{});
  ASSERT_TRUE(std::holds_alternative<ipc::resp::Error>(got));
  EXPECT_TRUE(std::get<ipc::resp::Error>(got).message.starts_with("Konfiguration lesen: "));

  // Not even root's SetConfig replaces a folder: only a file's bytes can be kept beside it.
  auto saved = ask(ipc::req::SetConfig{config::Config{}});
  ASSERT_TRUE(std::holds_alternative<ipc::resp::Error>(saved));
  EXPECT_EQ(std::get<ipc::resp::Error>(saved).message,
            "Konfiguration lesen: ist ein Ordner – die Datei ließ sich nicht aufbewahren: " +
                state->config_path + " ist keine Datei; root entfernt sie von Hand.");
  // The refused replacement has to leave both names as they were: the folder in place, and no kept
  // copy beside it.
  EXPECT_TRUE(fs::is_directory(state->config_path));
  EXPECT_FALSE(fs::exists(state->config_path + ".unlesbar"));
  // The first line comes from GetConfig, which finds the file unreadable. SetConfig meets the same
  // fault and adds its own warning without repeating that line, so the fault is logged when it
  // appears and not at each request.
  EXPECT_EQ(log(), (std::vector<LogLine>{
                       {LogLevel::Error, "Konfiguration " + state->config_path +
                                             " nicht lesbar: ist ein Ordner – der Dienst nutzt die "
                                             "Standardwerte, bis root die Datei korrigiert oder "
                                             "mit SetConfig ersetzt."},
                       {LogLevel::Warn, "Konfiguration nicht gespeichert: " +
                                            std::get<ipc::resp::Error>(saved).message}}));

  auto pw = ask(ipc::req::SetPassword{true, "x"});
  ASSERT_TRUE(std::holds_alternative<ipc::resp::Error>(pw));
  EXPECT_TRUE(std::get<ipc::resp::Error>(pw).message.starts_with("Konfiguration lesen: "));

  // Saving that fails is logged and replied with its prefix; the file is gone, which is no
  // fault.
  fs::remove_all(state->config_path);
  // With the folder gone there is no file at all, which counts as readable with the defaults. The
  // request therefore gets past reading, and the failure set here is met at the save.
  world.save_error = "Platte voll";
  EXPECT_EQ(ask(ipc::req::SetConfig{config::Config{}}),
            err("Konfiguration speichern: Platte voll"));
  const auto lines = log();
  // Guards the iterator arithmetic below, which would leave the vector if there were fewer than
  // two lines. The order of the two shows that the state is readable again before the save fails.
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(std::vector<LogLine>(lines.end() - 2, lines.end()),
            (std::vector<LogLine>{{LogLevel::Info, "Konfiguration wieder lesbar"},
                                  {LogLevel::Error, "Konfiguration speichern: Platte voll"}}));
}

TEST_F(DispatcherTest, NamesAndPathsWithANulByteAreRefusedBeforeAnythingHappens) {
  const std::string stick = "/run/media/korvendal/sdb1";
  // The length is given because a literal turned into a string without one ends at the first NUL.
  // The seven bytes are the NUL and the six characters of "/../..", so the whole path looks like
  // the plain stick to code that stops at the NUL.
  const std::string nul = stick + std::string("\0/../..", 7);
  ASSERT_TRUE(config::save_config(config::Config{}, state->config_path));
  const std::string stored = read_text(state->config_path);
  config::Config cache_path;
  cache_path.cache.path = std::string("/var/cache/k\0/etc", 18);
  config::Config type_path;
  type_path.event_types.push_back({"A", std::string("G\0/x", 5), "", config::ViewMode::Month});
  // Pairs each request with the field its refusal has to name. For a list the name is that of the
  // list: "files" is refused as a whole although its first entry is fine.
  const std::pair<ipc::Request, const char*> cases[] = {
      {ipc::req::ListStick{nul}, "root"},
      {ipc::req::FreePlan{nul, 1, {}}, "root"},
      {ipc::req::Delete{nul, {"a"}}, "root"},
      {ipc::req::FormatUsb{"/dev/sdb", std::string("A\0B", 3)}, "label"},
      {ipc::req::Copy{"/c", stick, "A", {"ok", std::string("b\0", 2)}, false}, "files"},
      {ipc::req::CopyEvent{std::string("G/e\0x", 5), stick, "A", false}, "event_path"},
      {ipc::req::CopyEvent{"G/e", stick, std::string("A\0", 2), false}, "album"},
      {ipc::req::Eject{nul}, "mountpoint"},
      {ipc::req::SetConfig{cache_path}, "cache.path"},
      {ipc::req::SetConfig{type_path}, "event_types.nextcloud_path"},
  };
  std::vector<LogLine> refusals;
  for (const auto& [request, field] : cases) {
    const std::string text = fmt::format("ungültige Anfrage: „{}“ enthält ein NUL-Zeichen.", field);
    EXPECT_EQ(ask(request), err(text)) << field;
    refusals.push_back({LogLevel::Warn, text});
  }
  // Together these show that the check comes before any work: no program was run, nothing deleted,
  // no copy started, and the stored file has the same bytes.
  EXPECT_TRUE(world.calls.empty());
  EXPECT_TRUE(world.deleted.empty());
  EXPECT_EQ(world.copy_jobs, 0);
  EXPECT_EQ(read_text(state->config_path), stored);
  EXPECT_EQ(log(), refusals);  // each refusal once, nothing else
}

TEST_F(DispatcherTest, SetConfigNeverChangesThePasswordHashes) {
  config::Passwords stored{"gui-alt", "https-alt"};
  struct Case {
    const char* name;
    config::Passwords sent;
  };
  // The sent hashes are dropped in silence, so the reply is Ok each time. In the last case the
  // missing window hash must not clear the stored one either.
  for (const Case& c : {Case{"none sent", {}}, Case{"others sent", {"gui-neu", "https-neu"}},
                        Case{"one sent", {std::nullopt, "https-neu"}}}) {
    config::Config before;
    before.passwords = stored;
    ASSERT_TRUE(config::save_config(before, state->config_path));
    config::Config sent;
    // A change that is allowed, so the test can tell a request that was stored without its hashes
    // from one that was not stored at all.
    sent.https_port = 9443;
    sent.passwords = c.sent;
    EXPECT_EQ(ask(ipc::req::SetConfig{sent}), kOk) << c.name;
    auto after = config::load_config(state->config_path);
    ASSERT_TRUE(after);
    EXPECT_EQ(after->passwords, stored) << c.name;
    EXPECT_EQ(after->https_port, 9443) << c.name;
  }
  // Without a stored file there is no hash to keep, and none comes in through SetConfig.
  fs::remove(state->config_path);
  // With nothing stored, the kept hashes are the empty ones of a default configuration. A first
  // SetConfig thus cannot bring a password in; SetPassword is the request for that.
  config::Config sent;
  sent.passwords = {"gui-neu", "https-neu"};
  EXPECT_EQ(ask(ipc::req::SetConfig{sent}), kOk);
  EXPECT_EQ(config::load_config(state->config_path)->passwords, config::Passwords{});
}

// The socket's group is the kiosk user: what root runs as an update and where it fetches it
// to change only when root sends them. A member's request that changes either is refused
// whole, naming the field and where it can be changed, and config.json stays as it was.
TEST_F(DispatcherTest, OnlyRootChangesTheUpdateSourceAndFolder) {
  config::Config before;
  before.update.remote_url = "https://updates.example/k";
  before.update.local_dir = "/var/lib/korvendal-update";
  before.passwords.https_hash = "$argon2id$stored";
  struct Case {
    const char* name;
    Peer peer;
    std::function<void(config::Config&)> edit;
    // No value means that the change is accepted, and the test then compares the stored update
    // section with the sent one.
    std::optional<std::string> refused;  // the field a refusal names
  };
  auto source = [](config::Config& c) { c.update.remote_url = "https://attacker.example/k"; };
  auto folder = [](config::Config& c) { c.update.local_dir = "/etc/systemd/system"; };
  auto both = [&](config::Config& c) {
    source(c);
    folder(c);
  };
  // When both fields change, the refusal names one of them, the folder. The peer 4711 shows that
  // the rule asks whether the peer is root and not whether it is the kiosk user.
  const Case cases[] = {
      {"member changes the source", kKiosk, source, "update.remote_url"},
      {"member changes the folder", kKiosk, folder, "update.local_dir"},
      {"member changes both", kKiosk, both, "update.local_dir"},
      {"group changes the folder", Peer{4711}, folder, "update.local_dir"},
      {"member leaves both alone", kKiosk, [](config::Config&) {}, std::nullopt},
      {"root changes both", kRoot, both, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(config::save_config(before, state->config_path));
    const std::string stored = read_text(state->config_path);
    config::Config sent = before;
    c.edit(sent);
    // Two changes a member may make ride along in each request. In a refused request they must not
    // be stored either, which the comparison of the file's bytes below shows; in an accepted one
    // both have to arrive.
    sent.update.window_hour = 5;
    sent.https_port = 9443;
    const auto reply = ask(ipc::req::SetConfig{sent}, c.peer);
    if (c.refused) {
      EXPECT_EQ(reply, err(fmt::format("Zugriff verweigert: „{}“ ändert nur root oder die "
                                       "Einstellungsseite im Browser.",
                                       *c.refused)));
      EXPECT_EQ(read_text(state->config_path), stored);  // nothing of the request
      continue;
    }
    EXPECT_EQ(reply, kOk);
    auto after = config::load_config(state->config_path);
    ASSERT_TRUE(after);
    EXPECT_EQ(after->update, sent.update);
    EXPECT_EQ(after->https_port, 9443);
    EXPECT_EQ(after->passwords, before.passwords);
  }
}

// A member reads that the site's password is set, never its hash (an offline guess would
// skip the site's delay); root reads the hash. The window sends what it read back whole,
// marker included, and the stored hashes stay.
TEST_F(DispatcherTest, MembersReadAMarkerInPlaceOfTheSitePasswordHash) {
  config::Config stored;
  stored.passwords = {"$argon2id$gui", "$argon2id$https"};
  stored.nextcloud.app_password = "app-pw";
  ASSERT_TRUE(config::save_config(stored, state->config_path));

  // On a reply of another kind the check fails and a default configuration is returned, so the
  // test goes on and does not end in an exception from std::get.
  auto read = [&](Peer peer) {
    auto reply = ask(ipc::req::GetConfig{}, peer);
    EXPECT_TRUE(std::holds_alternative<ipc::resp::Config>(reply));
    return std::holds_alternative<ipc::resp::Config>(reply)
               ? std::get<ipc::resp::Config>(reply).config
               : config::Config{};
  };
  EXPECT_EQ(read(kRoot), stored);
  config::Config member = read(kKiosk);
  EXPECT_EQ(member.passwords.https_hash, std::string(kHashSetMarker));
  // Searches the whole serialized text, so the hash would also be found if it slipped out in
  // another field.
  EXPECT_EQ(config::config_serialize_compact(member).find("$argon2id$https"), std::string::npos);
  // What the window needs stays: its own password's hash and the Nextcloud app password.
  EXPECT_EQ(member.passwords.gui_hash, "$argon2id$gui");
  EXPECT_EQ(member.nextcloud.app_password, "app-pw");
  // After the stored hash is put back the two records have to be equal, so the marker is the one
  // thing a member reads differently.
  member.passwords.https_hash = stored.passwords.https_hash;
  EXPECT_EQ(member, stored);

  // The window's save: the whole configuration as read, as the line it sends.
  member = read(kKiosk);
  member.https_port = 9443;
  // Goes through the text of a request line and its parser, as a client's save does. The marker
  // comes back in the place of the hash; if it were stored, the site's password would be lost, and
  // the comparison of the passwords below would fail.
  const std::string line = R"({"SetConfig":)" + config::config_serialize_compact(member) + "}";
  auto request = ipc::parse_request(line);
  ASSERT_TRUE(request) << request.error();
  EXPECT_EQ(ask(std::move(*request), kKiosk), kOk);
  auto after = config::load_config(state->config_path);
  ASSERT_TRUE(after);
  EXPECT_EQ(after->passwords, stored.passwords);
  EXPECT_EQ(after->https_port, 9443);

  // Without a stored hash there is nothing to mark.
  ASSERT_TRUE(config::save_config(config::Config{}, state->config_path));
  EXPECT_EQ(read(kKiosk).passwords.https_hash, std::nullopt);
}

// The reader gives every missing key its default, so a request line that is not a whole
// configuration would reset the rest: refused before anything is read or written.
TEST_F(DispatcherTest, SetConfigOfSomethingElseThanAWholeConfigurationChangesNothing) {
  config::Config stored;
  stored.nextcloud.server_url = "https://cloud.example.org";
  stored.event_types.push_back({"Gottesdienste", "/Gottesdienste/", "", config::ViewMode::Month});
  stored.https_port = 9443;
  ASSERT_TRUE(config::save_config(stored, state->config_path));
  const std::string before = read_text(state->config_path);
  std::string whole = config::config_serialize_compact(stored);
  std::string without_holidays = whole;
  // Cuts one key out of the serialized text, from its leading comma up to the comma of the key
  // that follows, so the rest stays valid JSON. This relies on homeassistant being written
  // directly after holidays; a key added between them would be cut out as well.
  const auto at = without_holidays.find(R"(,"holidays":)");
  ASSERT_NE(at, std::string::npos);
  without_holidays.erase(at, without_holidays.find(R"(,"homeassistant":)") - at);
  const std::string no_object = "ungültige Anfrage: Die Konfiguration ist kein JSON-Objekt.";
  auto missing = [](std::string_view key) {
    return fmt::format("ungültige Anfrage: In der Konfiguration fehlt „{}“.", key);
  };
  // The refusal names one missing key, not all of them: an object with nothing but https_port is
  // told of config_version. The last case lacks holidays alone, which shows that the check goes on
  // to the later keys.
  const std::pair<std::string, std::string> cases[] = {
      {R"({"SetConfig":[]})", no_object},
      {R"({"SetConfig":[1]})", no_object},
      {R"({"SetConfig":{}})", missing("config_version")},
      {R"({"SetConfig":{"x":1}})", missing("config_version")},
      {R"({"SetConfig":{"https_port":8443}})", missing("config_version")},
      {R"({"SetConfig":)" + without_holidays + "}", missing("holidays")},
  };
  std::vector<LogLine> refusals;
  // Root gets no exception here, since an incomplete record would reset the missing parts whoever
  // sent it.
  for (const Peer peer : {kKiosk, kRoot}) {
    for (const auto& [line, text] : cases) {
      SCOPED_TRACE(line);
      // The parser accepts each of these lines; it is handle_request that refuses them. The fault
      // therefore comes back as an ordinary reply and leaves a warning in the log.
      auto request = ipc::parse_request(line);
      ASSERT_TRUE(request) << request.error();
      EXPECT_EQ(ask(std::move(*request), peer), err(text));
      EXPECT_EQ(read_text(state->config_path), before);
      refusals.push_back({LogLevel::Warn, "Konfiguration nicht gespeichert: " + text});
    }
  }
  EXPECT_EQ(log(), refusals);
  // Unknown keys beside the whole configuration are skipped, as in config.json.
  auto extra =
      ipc::parse_request(R"({"SetConfig":)" + whole.substr(0, whole.size() - 1) + R"(,"x":1}})");
  ASSERT_TRUE(extra) << extra.error();
  EXPECT_EQ(ask(std::move(*extra), kKiosk), kOk);
  EXPECT_EQ(config::load_config(state->config_path), stored);
}

TEST_F(DispatcherTest, SetConfigRefusesAForeignCacheFolder) {
  const fs::path units = dir / "units";
  fs::create_directories(units);
  // One file that does not belong to a cache is enough. The refusal names it as an example, so
  // whoever chose the folder can see why it was turned down.
  std::ofstream(units / "getty.service") << "[Unit]\n";
  config::Config before;
  before.cache.path = (dir / "cache").string();
  ASSERT_TRUE(config::save_config(before, state->config_path));
  const auto stored_bytes = [&] {
    std::ifstream in(state->config_path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  const std::string bytes = stored_bytes();

  config::Config sent = before;
  sent.cache.path = units.string();
  // An allowed change sent along with the bad folder; the unchanged bytes below show that it is
  // not stored on its own.
  sent.https_port = 9443;
  const std::string why = "Ungültiger Wert für „Cache-Pfad“ (cache.path): Cache-Ordner " +
                          units.string() +
                          " wird nicht verwendet: Er enthält fremde Dateien (z. B. "
                          "„getty.service“), keinen Cache-Index.";
  for (Peer peer : {kKiosk, kRoot}) EXPECT_EQ(ask(ipc::req::SetConfig{sent}, peer), err(why));
  EXPECT_EQ(stored_bytes(), bytes);
  EXPECT_EQ(log(),
            (std::vector<LogLine>{{LogLevel::Warn, "Konfiguration nicht gespeichert: " + why},
                                  {LogLevel::Warn, "Konfiguration nicht gespeichert: " + why}}));

  // Root fills a new or empty folder with files the Nextcloud server names: only root (and
  // the site) choose one; the group may switch to a folder that is a cache already.
  fs::create_directories(dir / "empty");
  // One folder does not exist and the other is empty, and a member gets the same words for both.
  // The loop leaves the empty folder in the record, which the next request relies on.
  for (const fs::path& fresh : {dir / "new-cache", dir / "empty"}) {
    sent.cache.path = fresh.string();
    EXPECT_EQ(ask(ipc::req::SetConfig{sent}, kKiosk),
              err("Cache-Ordner " + fresh.string() +
                  " wird nicht verwendet: Er ist noch kein Cache-Ordner; einen neuen legt die "
                  "Einstellungsseite im Browser fest."));
    EXPECT_EQ(stored_bytes(), bytes);
  }
  // Still carries the path of the empty folder from the loop's last pass. Root's two requests
  // therefore choose the empty folder first and the new one second, the order in which the
  // prepared folders are compared below.
  EXPECT_EQ(ask(ipc::req::SetConfig{sent}, kRoot), kOk);
  sent.cache.path = (dir / "new-cache").string();
  EXPECT_EQ(ask(ipc::req::SetConfig{sent}, kRoot), kOk);
  // Made when root chooses it, never by a fill or a copy.
  EXPECT_EQ(world.prepared_caches,
            (std::vector<std::string>{(dir / "empty").string(), (dir / "new-cache").string()}));
  // The group may switch only to a folder that carries the service's own mark: an index
  // alone is a file anyone may have copied there.
  fs::create_directories(dir / "other-cache");
  std::ofstream(dir / "other-cache" / "index.json") << "[]";
  sent.cache.path = (dir / "other-cache").string();
  const std::string stored_now = stored_bytes();
  EXPECT_EQ(ask(ipc::req::SetConfig{sent}, kKiosk),
            err("Cache-Ordner " + sent.cache.path +
                " wird nicht verwendet: Er trägt nicht die Markierung „.korvendal-cache“ des "
                "Dienstes; einen neuen legt die Einstellungsseite im Browser fest."));
  EXPECT_EQ(stored_bytes(), stored_now);
  // Adds the service's mark to the very folder that was refused a moment ago. The same request
  // from the same member now succeeds, so the mark made the difference and not the index.
  ASSERT_TRUE(cache::create_cache_folder(dir / "other-cache"));
  EXPECT_EQ(ask(ipc::req::SetConfig{sent}, kKiosk), kOk);
  // A stored folder that is refused does not block other changes.
  config::Config stored = sent;
  // Written straight to the file, past the judgement, as a stored value may be. The member's
  // request repeats this path and changes the port, and it is accepted because the folder is
  // judged when it changes.
  stored.cache.path = units.string();
  ASSERT_TRUE(config::save_config(stored, state->config_path));
  stored.https_port = 9444;
  EXPECT_EQ(ask(ipc::req::SetConfig{stored}, kKiosk), kOk);
}

// Members and root are judged by the same rule in the same words: a member cannot store an
// event type that leaves the account's files, nor an hour the timer cannot take.
TEST_F(DispatcherTest, SetConfigJudgesEveryValueForMembersAndRootAlike) {
  config::Config before;
  before.event_types = {{"Gottesdienste", "/GD", "", config::ViewMode::Month}};
  ASSERT_TRUE(config::save_config(before, state->config_path));
  const std::string bytes = read_text(state->config_path);
  struct Case {
    const char* name;
    std::function<void(config::Config&)> change;
    std::string text;
  };
  // Each case spoils one value of the stored record and expects the text to quote that value as it
  // was sent, line breaks included. Values like these are refused, not corrected: port 0 is an
  // error, while a concurrency limit of 200 is brought down to 16 in the round trip test.
  const Case cases[] = {
      {"a type outside the files",
       [](auto& c) {
         c.event_types.push_back({"X", "/../../", "", config::ViewMode::Month});
       },
       "Ungültiger Wert für „Nextcloud-Pfad“ (event_types.nextcloud_path): „/../../“ – "
       "Abschnitte „.“ und „..“ sind nicht erlaubt."},
      {"port 0", [](auto& c) { c.https_port = 0; },
       "Ungültiger Wert für „HTTPS-Port“ (https_port): 0 – erlaubt sind 1 bis 65535."},
      {"a type without a folder",
       [](auto& c) {
         c.event_types.push_back({"X", "", "", config::ViewMode::Month});
       },
       "Ungültiger Wert für „Nextcloud-Pfad“ (event_types.nextcloud_path): „“ – erlaubt ist ein "
       "Ordner, der nicht leer ist (/ für alle Dateien)."},
      {"a day that does not exist",
       [](auto& c) {
         c.holidays.push_back({"X", "2026-02-30", true});
       },
       "Ungültiger Wert für „Datum“ (holidays.date): „2026-02-30“ – erlaubt ist ein Tag, den es "
       "gibt, als JJJJ-MM-TT oder T.M.JJJJ mit dem Jahr 1 bis 9999."},
      {"a dashboard address with a script",
       [](auto& c) { c.homeassistant.url = "javascript:alert(1)"; },
       "Ungültiger Wert für „Home-Assistant-Start-URL“ (homeassistant.url): "
       "„javascript:alert(1)“ – erlaubt sind Adressen mit http:// oder https://."},
      // Addresses the Nextcloud client cannot send to, judged by its own parse.
      {"a Nextcloud address with CR LF",
       [](auto& c) { c.nextcloud.server_url = "https://cloud.example\r\nX: 1"; },
       "Ungültiger Wert für „Nextcloud-URL“ (nextcloud.server_url): „https://cloud.example\r\nX: "
       "1“ – Leer- und Steuerzeichen sind in einer Adresse nicht erlaubt."},
      {"a Nextcloud address with a space inside",
       [](auto& c) { c.nextcloud.server_url = "https://cloud example"; },
       "Ungültiger Wert für „Nextcloud-URL“ (nextcloud.server_url): „https://cloud example“ – "
       "Leer- und Steuerzeichen sind in einer Adresse nicht erlaubt."},
      {"a Nextcloud address with padding",
       [](auto& c) { c.nextcloud.server_url = " https://cloud.example "; },
       "Ungültiger Wert für „Nextcloud-URL“ (nextcloud.server_url): „ https://cloud.example “ – "
       "Leerzeichen am Anfang oder am Ende sind nicht erlaubt."},
      {"a Nextcloud address with a space in its IPv6 host",
       [](auto& c) { c.nextcloud.server_url = "http://[x y]:9565/"; },
       "Ungültiger Wert für „Nextcloud-URL“ (nextcloud.server_url): „http://[x y]:9565/“ – "
       "Leer- und Steuerzeichen sind in einer Adresse nicht erlaubt."},
  };
  for (const Case& c : cases) {
    for (const Peer peer : {kKiosk, kRoot}) {
      SCOPED_TRACE(std::string(c.name) + (peer.is_root() ? " (root)" : " (member)"));
      config::Config sent = before;
      c.change(sent);
      EXPECT_EQ(ask(ipc::req::SetConfig{sent}, peer), err(c.text));
      // Compared after each request, so a refusal that still wrote something is reported with the
      // case and the peer that caused it.
      EXPECT_EQ(read_text(state->config_path), bytes);
    }
  }
  // A stored value the judgement would refuse does not block other changes.
  config::Config old = before;
  // The day and the path are the kind refused above, but here they are already stored. The request
  // repeats them and changes auto_mount alone, so they are not judged again; otherwise one old
  // entry would block every later save.
  old.holidays.push_back({"Alt", "2026-02-30", true});
  old.event_types.push_back({"Alt", "/../", "", config::ViewMode::Month});
  ASSERT_TRUE(config::save_config(old, state->config_path));
  old.auto_mount = false;
  EXPECT_EQ(ask(ipc::req::SetConfig{old}, kKiosk), kOk);
}

TEST_F(DispatcherTest, SetPasswordReplacesOnlyItsOwnHash) {
  config::Config c;
  c.passwords.gui_hash = "old-gui";
  c.passwords.https_hash = "old-https";
  c.https_port = 9443;
  ASSERT_TRUE(config::save_config(c, state->config_path));

  // The flag picks the password: true is the window's, false the site's. Each call may touch its
  // own hash and nothing else, so the other hash and the port are compared after the first change.
  EXPECT_EQ(ask(ipc::req::SetPassword{true, "neu"}), kOk);
  auto after = config::load_config(state->config_path);
  ASSERT_TRUE(after);
  EXPECT_EQ(after->passwords.gui_hash, "$argon2id$fake$neu");
  EXPECT_EQ(after->passwords.https_hash, "old-https");
  EXPECT_EQ(after->https_port, 9443);

  EXPECT_EQ(ask(ipc::req::SetPassword{false, "web"}), kOk);
  after = config::load_config(state->config_path);
  EXPECT_EQ(after->passwords.gui_hash, "$argon2id$fake$neu");
  EXPECT_EQ(after->passwords.https_hash, "$argon2id$fake$web");

  // The fake cannot hash this password. The error is replied with its prefix but adds no line to
  // the log, which holds just the two successful changes.
  EXPECT_EQ(ask(ipc::req::SetPassword{true, "kaputt"}), err("Passwort-Hash: Hash geht nicht"));
  EXPECT_EQ(log(), (std::vector<LogLine>{{LogLevel::Info, "GUI-Passwort geändert"},
                                         {LogLevel::Info, "HTTPS-Passwort geändert"}}));
}

// The site's password guards the settings only root may change: the socket's group may set
// the window's password, never the site's.
TEST_F(DispatcherTest, OnlyRootSetsTheSitePassword) {
  config::Config c;
  c.passwords.https_hash = "old-https";
  ASSERT_TRUE(config::save_config(c, state->config_path));
  // Takes the combinations in turn: a member is refused the site's password, may set the window's,
  // and root may set the site's. The hash is read from the file after each request, so a refusal
  // that stored it anyway would show.
  EXPECT_EQ(ask(ipc::req::SetPassword{false, "fremd"}, kKiosk),
            err("Zugriff verweigert: Das HTTPS-Passwort setzt nur root."));
  EXPECT_EQ(config::load_config(state->config_path)->passwords.https_hash, "old-https");
  EXPECT_EQ(ask(ipc::req::SetPassword{true, "gui"}, kKiosk), kOk);
  EXPECT_EQ(config::load_config(state->config_path)->passwords.gui_hash, "$argon2id$fake$gui");
  EXPECT_EQ(ask(ipc::req::SetPassword{false, "web"}, kRoot), kOk);
  EXPECT_EQ(config::load_config(state->config_path)->passwords.https_hash, "$argon2id$fake$web");
}

TEST_F(DispatcherTest, ApplyUpdateStartsTheUnitWithoutWaiting) {
  EXPECT_EQ(ask(ipc::req::ApplyUpdate{}), kOk);
  // With --no-block systemctl returns once the start is queued, so the reply does not wait for the
  // update to run. An Ok therefore says that the start was accepted, not that the update
  // succeeded.
  EXPECT_EQ(world.calls, (std::vector<ProgramCall>{
                             {"systemctl", {"start", "--no-block", "korvendal-update.service"}}}));

  world.program_status["systemctl"] = 5;
  EXPECT_EQ(ask(ipc::req::ApplyUpdate{}), err("update.service Exit-Status 5"));
  // The exit status 5 is still set, but a program that cannot be run has no status, so the other
  // message has to win.
  world.missing_programs.insert("systemctl");
  EXPECT_EQ(ask(ipc::req::ApplyUpdate{}), err("systemctl nicht ausführbar: nicht vorhanden"));
  const std::string req = "Aktualisierung aus lokalem Ordner angefordert";
  // The request is logged before each try, also before those that fail, so the log shows who asked
  // for an update even when none starts.
  EXPECT_EQ(log(), (std::vector<LogLine>{
                       {LogLevel::Info, req},
                       {LogLevel::Info, req},
                       {LogLevel::Error, "update.service Exit-Status 5"},
                       {LogLevel::Info, req},
                       {LogLevel::Error, "systemctl nicht ausführbar: nicht vorhanden"}}));
}

TEST_F(DispatcherTest, BusyRuleRefusalsChangeNothing) {
  // The event types and the stick are valid, so the running copy is the one reason left to refuse
  // the CopyEvent below.
  store_event_types();
  set_active(true);
  EXPECT_EQ(ask(ipc::req::ApplyUpdate{}), err("Kopiervorgang läuft – Update später."));
  EXPECT_EQ(ask(ipc::req::FillCache{}), err("Kopiervorgang läuft – Cache-Füllung später."));
  EXPECT_EQ(ask(ipc::req::Eject{"/run/media/korvendal/sdb1"}),
            err("Kopiervorgang läuft – Stick nicht aushängen."));
  EXPECT_EQ(ask(ipc::req::CopyEvent{"E/2024-01-01 X", "/run/media/korvendal/sdb1", "X", false}),
            err("Es läuft bereits ein Kopiervorgang."));
  EXPECT_TRUE(world.calls.empty());
  EXPECT_EQ(world.fill_runs, 0);
  EXPECT_EQ(world.copy_jobs, 0);
  // These refusals are answered but not logged, unlike those of SetConfig.
  EXPECT_TRUE(log().empty());
}

TEST_F(DispatcherTest, CancelCopyStoresRollbackThenCancel) {
  // No copy is running, and the cancel is accepted all the same: the flags are set for whichever
  // job looks at them. That is why a new copy has to clear them, as the CopyEvent test checks.
  EXPECT_EQ(ask(ipc::req::CancelCopy{true}), kOk);
  EXPECT_TRUE(state->cancel->load());
  EXPECT_TRUE(state->rollback->load());
  // The second request replaces the first one's wish to roll back and leaves the cancel in force,
  // so the last request decides what happens to the files already copied.
  EXPECT_EQ(ask(ipc::req::CancelCopy{false}), kOk);
  EXPECT_TRUE(state->cancel->load());
  EXPECT_FALSE(state->rollback->load());
}

// Once the copy's files take their places a cancel could undo nothing: it is refused in
// German, and the flags stay as they were, so the copy ends as it says.
TEST_F(DispatcherTest, CancelCopyDuringTheFinalRenamesIsRefused) {
  // Tries the refusal with and without a rollback. Both flags are reset first, so a true value
  // afterwards can come from the refused request alone.
  for (const bool rollback : {false, true}) {
    state->cancel->store(false);
    state->rollback->store(false);
    state->finishing->store(true);
    EXPECT_EQ(ask(ipc::req::CancelCopy{rollback}),
              err("Abbruch nicht mehr möglich – der Kopiervorgang wird abgeschlossen."));
    EXPECT_FALSE(state->cancel->load());
    EXPECT_FALSE(state->rollback->load());
  }
  EXPECT_TRUE(log().empty());
}

TEST_F(DispatcherTest, CopyEventClearsFlagsAndStartsTheJob) {
  store_event_types();
  // All three flags are left set, as an earlier copy could leave them. If the dispatcher did not
  // clear them, the new copy would start as already cancelled.
  state->cancel->store(true);
  state->rollback->store(true);
  state->finishing->store(true);  // left by the copy before
  struct WatchedJob : testing::FakeModules {
    using FakeModules::FakeModules;
    void copy_job(const CopyJobArgs& args) const override {
      seen = args;
      // The flags are read inside the job, because that is the moment that counts: clearing them
      // after the start would be too late and could wipe out a cancel meant for the new copy.
      flags_clear_at_start =
          !args.cancel->load() && !args.rollback->load() && !args.finishing->load();
      // The job already finds the status active, so the dispatcher sets it before spawning, which
      // keeps a second request out. As the job runs inside the request here, the dispatcher has to
      // have released this lock by then. The job itself is the one to set the flag back.
      auto lock = args.copy_status->lock();
      EXPECT_TRUE(lock->active);
      lock->active = false;
    }
    mutable CopyJobArgs seen;
    mutable bool flags_clear_at_start = false;
  };
  auto job = std::make_shared<WatchedJob>(world);
  d.services = job;
  const CopyJobArgs& seen = job->seen;
  EXPECT_EQ(ask(ipc::req::CopyEvent{"Gottesdienste/2024-03-10 X", "/run/media/korvendal/sdb1",
                                    "X – Y", true}),
            kOk);
  EXPECT_TRUE(job->flags_clear_at_start);
  EXPECT_EQ(seen.event_path, "Gottesdienste/2024-03-10 X");
  EXPECT_EQ(seen.target_root, "/run/media/korvendal/sdb1");
  EXPECT_EQ(seen.album, "X – Y");
  EXPECT_TRUE(seen.autoradio);
  EXPECT_EQ(seen.config_path, state->config_path);
  // Compares pointers: the job has to work on the same status cell and the same finishing flag as
  // the dispatcher. With copies of them, Status and CancelCopy would not see the running job.
  EXPECT_EQ(seen.copy_status, state->copy_status);
  EXPECT_EQ(seen.finishing, state->finishing);
  EXPECT_TRUE(log().empty());  // the job logs for itself
}

TEST_F(DispatcherTest, CopyEventWithoutRuntimeOrOutsideAStickIsRefused) {
  store_event_types();
  // Without a spawn function no job can be started, so both requests that need one are refused.
  d.spawn = nullptr;
  EXPECT_EQ(ask(ipc::req::CopyEvent{"E/X", "/run/media/korvendal/sdb1", "A", false}),
            err("Keine Laufzeitumgebung."));
  // A copy that could not be started must not leave the status active, or every later copy would
  // be refused as busy.
  EXPECT_FALSE(state->copy_status->lock()->active);
  EXPECT_EQ(ask(ipc::req::FillCache{}), err("Keine Laufzeitumgebung für die Cache-Füllung."));
  rebuild();
  EXPECT_EQ(ask(ipc::req::CopyEvent{"E/X", "/etc", "A", false}),
            err("/etc liegt nicht auf einem erkannten USB-Datenträger."));
  // The path begins with a real mount but climbs out of it, so comparing the beginning of the text
  // is not enough to accept a target.
  EXPECT_EQ(ask(ipc::req::CopyEvent{"E/X", "/run/media/korvendal/sdb1/../../../etc", "A", false}),
            err("/run/media/korvendal/sdb1/../../../etc liegt nicht auf einem erkannten "
                "USB-Datenträger."));
  // The album becomes a folder on the stick, so it has to be a single name. The refusal quotes it
  // as it was sent.
  for (const char* album : {"..", ".", "a/../../x"}) {
    EXPECT_EQ(ask(ipc::req::CopyEvent{"E/X", "/run/media/korvendal/sdb1", album, false}),
              err(std::string("Ungültiger Name: ") + album));
  }
  EXPECT_EQ(world.copy_jobs, 0);
}

TEST_F(DispatcherTest, CopyEventTakesOnlyAnEventBelowAConfiguredTypesFolder) {
  store_event_types();
  struct CountedJob : testing::FakeModules {
    using FakeModules::FakeModules;
    void copy_job(const CopyJobArgs& args) const override {
      ++jobs;
      // Has to reset the flag as a real job does at its end; otherwise the next case in the loop
      // would be refused as busy and not for its path.
      auto lock = args.copy_status->lock();
      lock->active = false;
    }
    mutable int jobs = 0;
  };
  auto job = std::make_shared<CountedJob>(world);
  d.services = job;
  const std::string stick = "/run/media/korvendal/sdb1";
  struct Case {
    std::string event_path;
    bool taken;
  };
  // Empty parts are ignored, so leading, doubled and trailing slashes are accepted, and an event
  // may lie several folders deep. Parts are compared whole: "Gottesdienste2" does not count as
  // below "Gottesdienste". A path with "." or ".." is refused even where it would end up inside.
  const Case cases[] = {
      {"Gottesdienste/2024-03-10 X", true},
      {"/Gottesdienste//2024/2024-03-10 X/", true},
      {"E/Ohne Datum", true},
      {"", false},
      {"/", false},
      {"Gottesdienste", false},  // the type's folder itself, not an event in it
      {"/Gottesdienste/", false},
      {"Gottesdienste2/2024-03-10 X", false},
      {"Gottesdienste/../Privat/Steuer", false},
      {"Gottesdienste/./2024-03-10 X", false},
      {"Privat/2024-03-10 X", false},
      {"Einzeln/X", false},  // a type's name is not its folder
  };
  int taken = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.event_path);
    const ipc::Response reply = ask(ipc::req::CopyEvent{c.event_path, stick, "A", false}, kKiosk);
    if (c.taken) {
      EXPECT_EQ(reply, kOk);
      ++taken;
    } else {
      EXPECT_EQ(reply, err("„" + c.event_path +
                           "“ liegt in keinem Nextcloud-Ordner einer eingerichteten "
                           "Veranstaltungsart – nichts kopiert."));
    }
    EXPECT_FALSE(state->copy_status->lock()->active);
  }
  // Three of the paths are taken, and the job has to have run exactly that often, so a refused
  // path did not start one behind its error reply.
  EXPECT_EQ(job->jobs, taken);
}

TEST_F(DispatcherTest, CopyEventAnswersAtOnceAndItsJobWaitsForAClearUnderWay) {
  store_event_types();
  struct WatchedJob : testing::FakeModules {
    using FakeModules::FakeModules;
    void copy_job(const CopyJobArgs& args) const override {
      ran = true;
      auto lock = args.copy_status->lock();
      lock->active = false;
    }
    // Atomic because the test reads it while the job may be running on its own thread, and mutable
    // because copy_job is const.
    mutable std::atomic<bool> ran{false};
  };
  auto job = std::make_shared<WatchedJob>(world);
  d.services = job;
  std::vector<std::thread> jobs;
  // Gives each job a real thread. With the inline spawn the job would wait for the clear on the
  // asking thread, and the reply could not come before it.
  d.spawn = [&jobs](std::function<void()> f) { jobs.emplace_back(std::move(f)); };
  std::unique_lock clearing(*state->clear_lock);  // a stick's clear under way
  // Asks from another thread, so a dispatcher that waited for the clear shows up as a timeout
  // after five seconds and does not hang the test.
  auto reply = std::async(std::launch::async, [this] {
    return ask(
        ipc::req::CopyEvent{"Gottesdienste/2024-03-10 X", "/run/media/korvendal/sdb1", "A", false},
        kKiosk);
  });
  const bool answered = reply.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
  // Goes on after a failure on purpose: the lock still has to be released and the threads joined
  // below, since destroying a thread that is not joined ends the program.
  EXPECT_TRUE(answered) << "the reply waited for the clear";
  std::string current;
  // The waiting text is written by the job's thread, which may not have got that far when the
  // reply is there, so the test polls until it appears.
  korvendal::testing::eventually([&] {
    current = state->copy_status->lock()->current;
    return !current.empty();
  });
  EXPECT_EQ(current, "Warte auf das Aufräumen des USB-Sticks …");
  EXPECT_TRUE(state->copy_status->lock()->active);
  EXPECT_FALSE(job->ran);
  // Has to come before the reply is fetched and the threads are joined, because the job waits for
  // this lock and the joins would wait for the job.
  clearing.unlock();
  EXPECT_EQ(reply.get(), kOk);
  for (auto& t : jobs) t.join();
  EXPECT_TRUE(job->ran);
}

TEST_F(DispatcherTest, OfTwoSimultaneousCopyEventsExactlyOneIsTaken) {
  store_event_types();
  // Collects the jobs without running them, so the copy that was taken stays active until the next
  // round resets the flag. If the jobs ran and finished, a second request in the same round could
  // rightly be taken as well.
  std::vector<std::function<void()>> started;
  std::mutex m;
  d.spawn = [&](std::function<void()> job) {
    // The spawn function may be called from several of the asking threads at once when the rule
    // under test is broken, so the list needs its own lock.
    std::lock_guard lock(m);
    started.push_back(std::move(job));
  };
  // Twenty rounds of eight threads give a gap between checking and setting the active flag many
  // chances to show.
  for (int round = 0; round < 20; ++round) {
    set_active(false);
    std::vector<ipc::Response> replies(8);
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i) {
      threads.emplace_back([&, i] {
        // Each thread writes to its own place in the vector, which was sized beforehand, so no
        // lock is needed here.
        replies[i] = ask(ipc::req::CopyEvent{"E/X", "/run/media/korvendal/sdb1", "A", false});
      });
    }
    for (auto& t : threads) t.join();
    int ok = 0;
    for (const auto& r : replies) {
      if (r == kOk) {
        ++ok;
      } else {
        EXPECT_EQ(r, err("Es läuft bereits ein Kopiervorgang."));
      }
    }
    EXPECT_EQ(ok, 1);
  }
  // One accepted copy in each of the 20 rounds makes 20 jobs; more would mean that a refused
  // request had started one too.
  EXPECT_EQ(started.size(), 20u);
}

TEST_F(DispatcherTest, FillCacheStartsAFill) {
  EXPECT_EQ(ask(ipc::req::FillCache{}), kOk);
  EXPECT_EQ(world.fill_runs, 1);
  EXPECT_EQ(log(), (std::vector<LogLine>{{LogLevel::Info, "Cache-Füllung gestartet"}}));
}

// A fill whose cache folder has gone is refused at once, with the reason; none starts.
TEST_F(DispatcherTest, FillCacheSaysWhyWhenTheCacheFolderHasGone) {
  world.cache_gone = "Cache-Ordner /srv/cache fehlt.";
  EXPECT_EQ(ask(ipc::req::FillCache{}), err("Cache-Ordner /srv/cache fehlt."));
  // The folder is checked before a fill is spawned, so the client learns the reason from the reply
  // and not from a job that fails later.
  EXPECT_EQ(world.fill_runs, 0);
}

TEST_F(DispatcherTest, FillRequestsDuringAFillJoinOneMoreFill) {
  std::vector<std::function<void()>> pool;  // jobs wait here until the test runs them
  d.spawn = [&pool](std::function<void()> job) { pool.push_back(std::move(job)); };
  EXPECT_EQ(ask(ipc::req::FillCache{}), kOk);
  ASSERT_EQ(pool.size(), 1u);
  // Twenty more from the socket and one from the site while the first has not ended.
  for (int i = 0; i < 20; ++i) EXPECT_EQ(ask(ipc::req::FillCache{}), kOk);
  start_cache_fill(d);
  EXPECT_EQ(pool.size(), 1u);
  EXPECT_EQ(world.fill_runs, 0);
  // The 21 requests that came after the first do not add up: they leave a note that one more fill
  // is wanted. The same job sees it when its first fill ends, so 22 requests make two fills.
  pool.front()();  // the first fill, then the one that everything else joined
  EXPECT_EQ(world.fill_runs, 2);
  // Once nothing runs, the next request starts a fill of its own again.
  EXPECT_EQ(ask(ipc::req::FillCache{}), kOk);
  // The finished job stays in the list, so the new one is the second entry. It shows that the note
  // of a running fill was cleared; if it stayed, this request would join a fill that no longer
  // exists.
  ASSERT_EQ(pool.size(), 2u);
  pool.back()();
  EXPECT_EQ(world.fill_runs, 3);
}

TEST_F(DispatcherTest, ListUsbGivesTheStickMounts) {
  EXPECT_EQ(ask(ipc::req::ListUsb{}), ipc::Response(ipc::resp::Usb{world.sticks}));
  world.sticks.clear();
  EXPECT_EQ(ask(ipc::req::ListUsb{}), ipc::Response(ipc::resp::Usb{}));
}

TEST_F(DispatcherTest, StickListingAndPlanAreConfinedToStickMounts) {
  world.stick_items = {{"a", 300}, {"b", 500}, {"c", 400}};
  EXPECT_EQ(ask(ipc::req::ListStick{"/run/media/korvendal/sdb1"}),
            ipc::Response(ipc::resp::StickItems{world.stick_items}));
  // A folder on the stick is accepted as root, not just the mount itself. Of the sizes 300, 500
  // and 400 the plan takes entries until 600 bytes are reached: 300 is too little, 300 and 500
  // make 800, so the third stays.
  EXPECT_EQ(ask(ipc::req::FreePlan{"/run/media/korvendal/sdb1/Album", 600,
                                   ipc::FreeStrategy::OldestEvent}),
            ipc::Response(ipc::resp::FreePlan{{{"a", 300}, {"b", 500}}}));
  // The last three come close to a mount in their text: the folder above it, a shorter name and a
  // longer one. Only whole path parts may match, or "sdb10" would pass as lying below "sdb1".
  for (const std::string root : {"/", "/var/cache/korvendal", "/run/media/korvendal",
                                 "/run/media/korvendal/sdb", "/run/media/korvendal/sdb10"}) {
    const std::string text = root + " liegt nicht auf einem erkannten USB-Datenträger.";
    EXPECT_EQ(ask(ipc::req::ListStick{root}), err(text));
    EXPECT_EQ(ask(ipc::req::FreePlan{root, 1, ipc::FreeStrategy::EarliestCopied}), err(text));
    EXPECT_EQ(ask(ipc::req::Delete{root, {"x"}}), err(text));
  }
  EXPECT_TRUE(world.deleted.empty());
}

TEST_F(DispatcherTest, StickReadFailureHasItsPrefix) {
  // Fails in both modules with the bare reason. The reply carries the prefix in both cases, so it
  // is added by the dispatcher and a module should not add it itself.
  struct Unreadable : testing::FakeModules {
    using FakeModules::FakeModules;
    std::expected<std::vector<records::FreeItem>, std::string> list_stick(
        const StickFolder&) const override {
      return std::unexpected(std::string("Zugriff verweigert"));
    }
    std::expected<std::vector<records::FreeItem>, std::string> free_plan(
        const StickFolder&, std::uint64_t, ipc::FreeStrategy) const override {
      return std::unexpected(std::string("Zugriff verweigert"));
    }
  };
  d.services = std::make_shared<Unreadable>(world);
  const auto e = err("Stick lesen fehlgeschlagen: Zugriff verweigert");
  EXPECT_EQ(ask(ipc::req::ListStick{"/run/media/korvendal/sdb1"}), e);
  EXPECT_EQ(ask(ipc::req::FreePlan{"/run/media/korvendal/sdb1", 1, {}}), e);
}

TEST_F(DispatcherTest, DeleteRefusesBadNamesAndGoesOn) {
  const std::string root = "/run/media/korvendal/sdb1";
  // A name has to be one entry directly below the root. The backslash is refused as well, although
  // it is an ordinary character in Linux file names.
  EXPECT_EQ(ask(ipc::req::Delete{root, {"", ".", "..", "a/b", "a\\b"}}),
            ipc::Response(ipc::resp::Deleted{
                0,
                {"Ungültiger Name: ", "Ungültiger Name: .", "Ungültiger Name: ..",
                 "Ungültiger Name: a/b", "Ungültiger Name: a\\b"}}));
  EXPECT_EQ(ask(ipc::req::Delete{root, {}}), ipc::Response(ipc::resp::Deleted{0, {}}));
  world.failing_deletes.insert("weg");
  // A bad entry does not stop the rest: the name after the two failures is still deleted. The
  // errors keep the order of the request, and the count covers the two that went.
  EXPECT_EQ(ask(ipc::req::Delete{root, {"2024-01-01 Album", "weg", "..", "Zweites"}}),
            ipc::Response(ipc::resp::Deleted{2, {"weg: nicht vorhanden", "Ungültiger Name: .."}}));
  EXPECT_EQ(world.deleted,
            (std::vector<std::string>{root + "|2024-01-01 Album", root + "|Zweites"}));
  // One error is enough to turn the line into a warning, even when other entries were deleted. An
  // empty request counts as a success with 0 entries.
  EXPECT_EQ(log(), (std::vector<LogLine>{{LogLevel::Warn, "Stick: 0 gelöscht, 5 Fehler"},
                                         {LogLevel::Info, "Stick: 0 Eintrag/Einträge gelöscht"},
                                         {LogLevel::Warn, "Stick: 2 gelöscht, 2 Fehler"}}));
}

// A request naming thousands of bad names gets the first errors and a count of the rest; the
// copy status every client polls carries the start of a long error.
TEST_F(DispatcherTest, ErrorListsAndTheCopyStatusStayBounded) {
  const std::string root = "/run/media/korvendal/sdb1";
  std::vector<std::string> names(100'000, "");
  names[0] = "a/" + std::string(5000, 'x');
  auto deleted = ask(ipc::req::Delete{root, names});
  ASSERT_TRUE(std::holds_alternative<ipc::resp::Deleted>(deleted));
  const auto& errors = std::get<ipc::resp::Deleted>(deleted).errors;
  // Twenty errors and one closing line: of 100000 names, 99980 are left to the count. The log line
  // below still gives the full number.
  ASSERT_EQ(errors.size(), 21u);
  // Cut to 1024 bytes with its "…" (3 bytes); the text before the name takes 20.
  EXPECT_EQ(errors[0], "Ungültiger Name: a/" + std::string(1024 - 3 - 20, 'x') + "…");
  EXPECT_EQ(errors[1], "Ungültiger Name: ");
  EXPECT_EQ(errors[20], "… und 99980 weitere");
  EXPECT_EQ(log().back(), (LogLine{LogLevel::Warn, "Stick: 0 gelöscht, 100000 Fehler"}));

  const fs::path cache = dir / "cache";
  fs::create_directories(cache / "Album");
  // The folder is not empty, so it needs the index to count as a cache and be accepted as the
  // source of a copy.
  std::ofstream(cache / "index.json") << "[]";
  config::Config c;
  c.cache.path = cache.string();
  ASSERT_TRUE(config::save_config(c, state->config_path));
  std::string umlauts;
  // Each "ä" takes two bytes, which makes 400 bytes for each name. One error stays below the limit
  // of 1024 and is not cut, while twenty of them joined come to more than 8000 bytes and go past
  // the 4096 of the status.
  for (int i = 0; i < 200; ++i) umlauts += "ä";
  std::vector<std::string> files;
  for (int i = 0; i < 30'000; ++i) files.push_back(fmt::format("bad{}-{}", i, umlauts));
  // Comes after 30000 failures, so the one copied file shows that the copy goes through the whole
  // list.
  files.push_back("gut.mp3");
  auto copied = ask(ipc::req::Copy{(cache / "Album").string(), root, "Album", files, false});
  ASSERT_TRUE(std::holds_alternative<ipc::resp::CopyResult>(copied));
  const auto& result = std::get<ipc::resp::CopyResult>(copied);
  EXPECT_EQ(result.copied, 1u);
  ASSERT_EQ(result.errors.size(), 21u);
  EXPECT_EQ(result.errors[0], files[0] + ": kaputt");
  EXPECT_EQ(result.errors[20], "… und 29980 weitere");
  EXPECT_EQ(log().back(),
            (LogLine{LogLevel::Warn, "Kopiert mit Fehlern: „Album“ – 1 Datei(en), 30000 Fehler"}));
  // The status: the joined list, itself cut short at a character boundary.
  auto status = ask(ipc::req::Status{});
  ASSERT_TRUE(std::holds_alternative<ipc::resp::Status>(status));
  const auto& last = std::get<ipc::resp::Status>(status).status.last_error;
  ASSERT_TRUE(last);
  // Gives a range and not an exact size, because a cut that would split an "ä" has to move back a
  // byte. The check for valid UTF-8 below would fail if it did not.
  EXPECT_LE(last->size(), 4096u);
  EXPECT_GT(last->size(), 4000u);
  EXPECT_TRUE(last->starts_with(files[0] + ": kaputt; " + files[1] + ": kaputt; "));
  EXPECT_TRUE(last->ends_with("…"));
  EXPECT_TRUE(util::is_valid_utf8(*last));
  // Whoever wrote it, a longer error reaches clients cut.
  {
    auto lock = state->copy_status->lock();
    // A million one-byte characters, so here the cut is exact: 4093 letters and the three bytes of
    // "…" make 4096. The long text sits in the status itself and is shortened for the reply.
    lock->last_error = std::string(1u << 20, 'e');
  }
  status = ask(ipc::req::Status{});
  EXPECT_EQ(std::get<ipc::resp::Status>(status).status.last_error,
            std::string(4096 - 3, 'e') + "…");
  // The ending's values reach clients as the job left them.
  const records::CopyOutcome outcome{
      "Album (unvollständig)", std::nullopt, 2, {{"a.mp3", "kaputt"}, {"b.mp3", "kaputt"}}};
  // The lock taken here ends with the statement, so the request on the next line can read the
  // status.
  state->copy_status->lock()->outcome = outcome;
  status = ask(ipc::req::Status{});
  EXPECT_EQ(std::get<ipc::resp::Status>(status).status.outcome, outcome);
}

TEST_F(DispatcherTest, TheStickOfARunningCopyIsNeitherFormattedNorEmptied) {
  store_event_types();
  // Throws the job away, so nothing resets the status and the copy counts as running on this stick
  // for the rest of the test.
  d.spawn = [](std::function<void()>) {};  // the job keeps running
  ASSERT_EQ(ask(ipc::req::CopyEvent{"E/X", "/run/media/korvendal/sdb1", "A", false}), kOk);
  EXPECT_EQ(ask(ipc::req::FormatUsb{"/dev/sdb", "X"}),
            err("Kopiervorgang läuft auf diesem Stick – nicht formatiert."));
  // The copy goes to /dev/sdb1, yet the whole disk and another partition of it are refused too.
  // The comparison is by disk, since formatting writes to all of it.
  EXPECT_EQ(ask(ipc::req::FormatUsb{"/dev/sdb2", "X"}),
            err("Kopiervorgang läuft auf diesem Stick – nicht formatiert."));
  EXPECT_EQ(ask(ipc::req::Delete{"/run/media/korvendal/sdb1", {"A"}}),
            err("Kopiervorgang läuft auf diesem Stick – nichts gelöscht."));
  // Another stick is fair game.
  EXPECT_EQ(ask(ipc::req::Delete{"/run/media/korvendal/sdc1", {"A"}}),
            ipc::Response(ipc::resp::Deleted{1, {}}));
  EXPECT_EQ(ask(ipc::req::FormatUsb{"/dev/sdc", "X"}),
            ipc::Response(ipc::resp::Formatted{"/dev/sdc als FAT32 formatiert (Label X)"}));
}

TEST_F(DispatcherTest, FormatLogsTheRequestFirstAndMarksTheDisk) {
  // Notes the disks marked as being formatted while the format runs.
  struct Watched : testing::FakeModules {
    Watched(FakeWorld& world, const DaemonState& state) : FakeModules(world), state(state) {}
    std::expected<std::string, std::string> format_usb(const std::string& device,
                                                       const std::string& label) const override {
      // Takes a copy of the marked disks while the format is under way; after the reply the mark
      // is gone and could not be seen. The request names /dev/sdb1 and the mark is /dev/sdb, so
      // other code has to look for the disk and not for the partition.
      during = *state.formatting->lock();
      return FakeModules::format_usb(device, label);
    }
    const DaemonState& state;
    mutable std::set<std::string> during;
  };
  auto watched = std::make_shared<Watched>(world, *state);
  d.services = watched;
  EXPECT_EQ(ask(ipc::req::FormatUsb{"/dev/sdb1", "Straße"}),
            ipc::Response(ipc::resp::Formatted{"/dev/sdb1 als FAT32 formatiert (Label Straße)"}));
  EXPECT_EQ(watched->during, (std::set<std::string>{"/dev/sdb"}));
  EXPECT_TRUE(state->formatting->lock()->empty());
  world.format_error =
      "Sicherheitsabbruch: /dev/sda ist kein Wechseldatenträger – nicht formatiert.";
  EXPECT_EQ(ask(ipc::req::FormatUsb{"/dev/sda", ""}), err(world.format_error));
  // The line about the request is written before the format begins, so a format that hangs or
  // breaks off still leaves a trace. The failure has a prefix in the log but not in the reply.
  EXPECT_EQ(log(), (std::vector<LogLine>{
                       {LogLevel::Info, "Formatieren angefordert für /dev/sdb1 …"},
                       {LogLevel::Info, "/dev/sdb1 als FAT32 formatiert (Label Straße)"},
                       {LogLevel::Info, "Formatieren angefordert für /dev/sda …"},
                       {LogLevel::Error, "Formatieren fehlgeschlagen: " + world.format_error}}));
}

TEST_F(DispatcherTest, CopyOfLocalFiles) {
  const fs::path cache = dir / "cache";
  fs::create_directories(cache / "Album");
  std::ofstream(cache / "index.json") << "[]";
  config::Config c;
  c.cache.path = cache.string();
  ASSERT_TRUE(config::save_config(c, state->config_path));
  const std::string stick = "/run/media/korvendal/sdb1";

  auto r = ask(ipc::req::Copy{
      (cache / "Album").string(), stick, "Album", {"a.mp3", "bad.mp3", "c.mp3"}, false});
  // The second file fails and the third is still copied. The two that arrive count 100 bytes each
  // in the fake, which makes 200.
  EXPECT_EQ(r, ipc::Response(ipc::resp::CopyResult{2, 200, {"bad.mp3: kaputt"}}));
  {
    auto lock = state->copy_status->lock();
    // Two of three on the stick: the status counts what was copied, not what was tried.
    EXPECT_EQ(*lock,
              (records::CopyStatus{false, 2, 3, "Kopiert mit Fehlern: Album", "bad.mp3: kaputt"}));
  }
  r = ask(ipc::req::Copy{(cache / "Album").string(), stick, "Album", {}, false});
  EXPECT_EQ(r, ipc::Response(ipc::resp::CopyResult{0, 0, {}}));
  {
    auto lock = state->copy_status->lock();
    // An empty list is a success, and the error of the copy before is gone from the status.
    // Without that reset, clients would go on showing an old failure.
    EXPECT_EQ(*lock, (records::CopyStatus{false, 0, 0, "Fertig: Album", std::nullopt}));
  }
  EXPECT_EQ(log(), (std::vector<LogLine>{
                       {LogLevel::Warn, "Kopiert mit Fehlern: „Album“ – 2 Datei(en), 1 Fehler"},
                       {LogLevel::Info, "Kopiert: „Album“ – 0 Datei(en), 0 Bytes"}}));

  // Confinement: the source inside the cache as written and reached without a link, the
  // target on a stick, one-component names. A link of a member's own that points into the
  // cache is not inside it.
  fs::create_symlink("/etc", cache / "escape");
  fs::create_directories(dir / "home");
  fs::create_directory_symlink(cache / "Album", dir / "home" / "ev");
  EXPECT_EQ(ask(ipc::req::Copy{(cache / "escape").string(), stick, "A", {"passwd"}, false}),
            err((cache / "escape").string() + " ist ein Verweis – nicht gelesen."));
  // The link is a part of the path and not its end. The refusal names the link itself, so the path
  // is checked part by part and stops there.
  EXPECT_EQ(ask(ipc::req::Copy{(cache / "escape/ssh").string(), stick, "A", {"x"}, false}),
            err((cache / "escape").string() + " ist ein Verweis – nicht gelesen."));
  EXPECT_EQ(ask(ipc::req::Copy{(dir / "home" / "ev").string(), stick, "A", {"a.mp3"}, false}),
            err((dir / "home" / "ev").string() + " liegt nicht im Cache-Ordner."));
  EXPECT_EQ(ask(ipc::req::Copy{"Album", stick, "A", {"a.mp3"}, false}),
            err("Album liegt nicht im Cache-Ordner."));
  // A folder that is missing inside the cache gets other words than one outside it, so a client
  // can tell an album that is gone from a path it may not use.
  EXPECT_EQ(ask(ipc::req::Copy{(cache / "fehlt").string(), stick, "A", {"a.mp3"}, false}),
            err((cache / "fehlt").string() + ": nicht vorhanden"));
  // Refused as outside because of the "..", before it matters whether the folder exists.
  EXPECT_EQ(ask(ipc::req::Copy{(cache / ".." / "x").string(), stick, "A", {"a"}, false}),
            err((cache / ".." / "x").string() + " liegt nicht im Cache-Ordner."));
  EXPECT_EQ(ask(ipc::req::Copy{"/etc", stick, "A", {"passwd"}, false}),
            err("/etc liegt nicht im Cache-Ordner."));
  EXPECT_EQ(ask(ipc::req::Copy{cache.string(), "/tmp", "A", {"a"}, false}),
            err("/tmp liegt nicht auf einem erkannten USB-Datenträger."));
  EXPECT_EQ(ask(ipc::req::Copy{cache.string(), stick, "A", {"../x"}, false}),
            err("Ungültiger Name: ../x"));
  EXPECT_EQ(ask(ipc::req::Copy{cache.string(), stick, "..", {"a"}, false}),
            err("Ungültiger Name: .."));
  // Comes last, because with the flag set the requests above would be refused as busy and not for
  // their paths.
  set_active(true);
  EXPECT_EQ(ask(ipc::req::Copy{cache.string(), stick, "A", {"a"}, false}),
            err("Es läuft bereits ein Kopiervorgang."));
}

// Copy reads only from the cache the service keeps: a configured folder of other files, or one
// reached through a link, is no source.
TEST_F(DispatcherTest, CopyNeverReadsFromAFolderThatIsNotTheCache) {
  const fs::path etc = dir / "etc-like";
  fs::create_directories(etc / "ssh");
  std::ofstream(etc / "shadow") << "root:$6$secret\n";
  // The link is created before the folder it points to, which is allowed for a symbolic link. That
  // folder gets an index and is a proper cache, so the link alone is the reason to refuse it.
  fs::create_directory_symlink(dir / "real-cache", dir / "cache-link");
  fs::create_directories(dir / "real-cache");
  std::ofstream(dir / "real-cache" / "index.json") << "[]";
  struct Case {
    fs::path cache;
    fs::path source;
    std::string why;
  };
  // The first reason stops before the name of the file: the folder holds two entries, and the
  // order in which a directory is read is not fixed. The second is complete, because the link is
  // known.
  const Case cases[] = {
      {etc, etc, "Er enthält fremde Dateien (z. B. „"},
      {dir / "cache-link", dir / "cache-link", (dir / "cache-link").string() + " ist ein Verweis."},
  };
  for (const Case& c : cases) {
    config::Config cfg;
    cfg.cache.path = c.cache.string();  // as root might have written it by hand
    ASSERT_TRUE(config::save_config(cfg, state->config_path));
    auto r =
        ask(ipc::req::Copy{c.source.string(), "/run/media/korvendal/sdb1", "A", {"shadow"}, false},
            kKiosk);
    ASSERT_TRUE(std::holds_alternative<ipc::resp::Error>(r)) << c.cache;
    EXPECT_TRUE(std::get<ipc::resp::Error>(r).message.starts_with(
        "Cache-Ordner " + c.cache.string() + " wird nicht verwendet: " + c.why))
        << std::get<ipc::resp::Error>(r).message;
  }
  {
    auto lock = state->copy_status->lock();  // no copy started
    // The status still equals a new one, so the folder was judged before the copy was announced. A
    // refusal after that would have shown clients a copy that never ran.
    EXPECT_EQ(*lock, records::CopyStatus{});
  }
  EXPECT_EQ(log(), std::vector<LogLine>{});
}

TEST_F(DispatcherTest, CopyFailingAsAWhole) {
  const fs::path cache = dir / "cache";
  fs::create_directories(cache);
  config::Config c;
  c.cache.path = cache.string();
  ASSERT_TRUE(config::save_config(c, state->config_path));
  // Fails the copy as a whole, unlike a single bad file, which ends up in the list of errors
  // beside a count.
  struct ReadOnly : testing::FakeModules {
    using FakeModules::FakeModules;
    std::expected<records::CopyResult, std::string> copy_listed_files(
        const std::vector<CopyPair>&, const fsops::ConfinedDir&, const StickFolder&,
        const std::shared_ptr<CopyStatusCell>&) const override {
      return std::unexpected(std::string("Datenträger ist schreibgeschützt"));
    }
  };
  d.services = std::make_shared<ReadOnly>(world);
  EXPECT_EQ(ask(ipc::req::Copy{cache.string(), "/run/media/korvendal/sdb1", "A", {"a"}, false}),
            err("Kopieren fehlgeschlagen: Datenträger ist schreibgeschützt"));
  auto lock = state->copy_status->lock();
  // The flag has to be reset on this way out too, or no further copy would be accepted. The status
  // holds the bare reason, and the reply puts its prefix before it.
  EXPECT_FALSE(lock->active);
  EXPECT_EQ(lock->last_error, "Datenträger ist schreibgeschützt");
}

TEST_F(DispatcherTest, EjectUnmountsOnlyStickMounts) {
  world.other_mounts = {"/boot"};
  // The mount point has to match exactly: the stick's own path with a slash at the end is refused,
  // as are the folder above it and a mount that is no stick.
  for (const std::string mp :
       {"/", "/boot", "/run/media/korvendal/sdb1/", "/run/media/korvendal"}) {
    EXPECT_EQ(ask(ipc::req::Eject{mp}), err(mp + " ist kein erkannter USB-Datenträger."));
  }
  EXPECT_TRUE(world.calls.empty());

  EXPECT_EQ(ask(ipc::req::Eject{"/run/media/korvendal/sdb1"}), kOk);
  // The sync comes first, so data still in memory reaches the stick before it is taken away. The
  // "--" ends the options of umount, so a path is not read as one.
  EXPECT_EQ(world.calls, (std::vector<ProgramCall>{
                             {"sync", {}}, {"umount", {"--", "/run/media/korvendal/sdb1"}}}));
  // The device is noted, not the mount point. The MountUsb test below shows how a device leaves
  // this set again.
  EXPECT_EQ(*state->ejected->lock(), (std::set<std::string>{"/dev/sdb1"}));

  world.program_status["umount"] = 32;
  // The padding and the line break of the program's output are trimmed in the reply and in the
  // log.
  world.program_err["umount"] = "  umount: target is busy.\n";
  EXPECT_EQ(ask(ipc::req::Eject{"/run/media/korvendal/sdc1"}),
            err("Aushängen fehlgeschlagen: umount: target is busy."));
  world.missing_programs.insert("umount");
  EXPECT_EQ(ask(ipc::req::Eject{"/run/media/korvendal/sdc1"}), err("Aushängen: nicht vorhanden"));
  // Neither failed try adds its device, since that stick is still mounted.
  EXPECT_EQ(*state->ejected->lock(), (std::set<std::string>{"/dev/sdb1"}));
  // The failed umount is logged as a warning, while the program that could not be run is replied
  // without a line of its own.
  EXPECT_EQ(log(),
            (std::vector<LogLine>{{LogLevel::Info, "Stick ausgehängt: /run/media/korvendal/sdb1"},
                                  {LogLevel::Warn,
                                   "Aushängen /run/media/korvendal/sdc1 fehlgeschlagen: "
                                   "umount: target is busy."}}));
}

TEST_F(DispatcherTest, MountUsbTakesTheFirstUnmountedDevice) {
  EXPECT_EQ(ask(ipc::req::MountUsb{}), err("Kein nicht eingehängter USB-Datenträger gefunden."));
  // Devices not read whole are said to be so, not taken for none.
  world.usb_unread = "USB-Geräte nicht vollständig gelesen: Ein-/Ausgabefehler";
  EXPECT_EQ(ask(ipc::req::MountUsb{}), err(*world.usb_unread));
  world.usb_unread.reset();
  // The first is still mounted, so the second is the one to take. The third is there to show that
  // a failed mount does not go on to the next device.
  world.usb_devices = {"/dev/sdb1", "/dev/sdd1", "/dev/sde1"};
  // Marked as ejected beforehand: a request to mount is an explicit wish, so it takes the device
  // all the same.
  state->ejected->lock()->insert("/dev/sdd1");
  world.failing_mounts.insert("/dev/sdd1");
  EXPECT_EQ(ask(ipc::req::MountUsb{}), err("Einbinden fehlgeschlagen: wrong fs type, bad option"));
  EXPECT_TRUE(state->ejected->lock()->empty());  // removed before mounting, whatever the outcome
  world.failing_mounts.clear();
  EXPECT_EQ(ask(ipc::req::MountUsb{}), kOk);
  // Both entries are the same device: the failed try is noted as well, and the second request
  // chooses it again.
  EXPECT_EQ(world.mounted, (std::vector<std::string>{"/dev/sdd1", "/dev/sdd1"}));
  EXPECT_EQ(log(),
            (std::vector<LogLine>{
                {LogLevel::Warn, "Einbinden /dev/sdd1 fehlgeschlagen: wrong fs type, bad option"},
                {LogLevel::Info, "USB eingebunden: /dev/sdd1 → /run/media/korvendal/sdd1"}}));
}

TEST_F(DispatcherTest, ArmsOfMissingModulesSaySo) {
  d.services = nullptr;
  EXPECT_EQ(ask(ipc::req::ListUsb{}), err("„ListUsb“ ist in diesem Build nicht verfügbar."));
  // The target is no stick and no event type is stored, yet the reply speaks of the missing
  // module, so that check comes before those of the arguments.
  EXPECT_EQ(ask(ipc::req::CopyEvent{"E/X", "/m", "A", false}),
            err("„CopyEvent“ ist in diesem Build nicht verfügbar."));
  // The refusal leaves the status idle, so clients are not shown a copy that could not start.
  EXPECT_FALSE(state->copy_status->lock()->active);
  // Answers without any services, so a client can still find out that the service is running.
  EXPECT_EQ(ask(ipc::req::Ping{}), ipc::Response(ipc::resp::Pong{}));
}

}  // namespace
}  // namespace korvendal::daemon
