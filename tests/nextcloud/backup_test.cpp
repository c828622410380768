/*
 * Exercises saving the settings to Nextcloud as a JSON file and loading them back, including the
 * German sentence each outcome ends in. The first tests run against a served WebDAV folder and
 * read the stored file from disk. The fixture tests script a fake server's replies and compare the
 * requests that arrive: MKCOL for the folder, then PUT for the file. The last tests call the
 * action functions, which take the configuration and the post or save step as callbacks. Backup
 * runs get their clock and their retry pauses from the options, so the stored bytes are
 * predictable and the pauses are not slept.
 */
#include "nextcloud/backup.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "fixture.hpp"
#include "http/failure.hpp"

namespace korvendal::nextcloud {
namespace {

using namespace std::chrono_literals;
using testing::kPassword;
using testing::kUser;

// The injected clock returns this value and the expected JSON is built with it, so the stored file
// can be compared byte for byte.
constexpr std::int64_t kSavedAt = 1'735'000'000;

// One call of the post callback. Collecting the calls lets a test check that a backup run reports
// exactly once.
struct Posted {
  std::string text;
  std::optional<std::string> link;
};

// A configuration with everything a backup must leave out filled in.
config::Config full_config(const std::string& server) {
  // The event types and holidays are what a backup carries. Server, user, app password, hashes and
  // the Home Assistant password are filled in so that their absence from the stored file proves
  // something.
  config::Config c;
  c.nextcloud = {server, kUser, kPassword};
  c.event_types = {{"Gottesdienste", "/GD/", "^20\\d\\d$", config::ViewMode::Month},
                   {"Konferenzen", "Konf", "", config::ViewMode::All}};
  c.holidays = {{"Neujahr", "2025-01-01", true}, {"Tag der Arbeit", "2025-05-01", false}};
  // The two hashes differ, so the search for leaked values can tell which of them was found.
  c.passwords = {"$argon2id$v=19$m=19456,t=2,p=1$c2FsdHNhbHQ$aGFzaA", "$argon2id$https-hash"};
  c.homeassistant.password = "ha-geheim";
  c.concurrency_limit = 2;
  return c;
}

// The sleep callback keeps the raw pointer, so the vector must outlive the run that uses these
// options. With null the pauses are dropped, and in both cases nothing waits.
BackupOptions options(std::vector<std::chrono::milliseconds>* pauses = nullptr) {
  BackupOptions o;
  o.now = [] { return kSavedAt; };
  o.client.sleep = [pauses](std::chrono::milliseconds d) {
    if (pauses) pauses->push_back(d);
  };
  return o;
}

std::vector<Posted> backup(const config::Config& c, BackupOptions o = options()) {
  std::vector<Posted> posted;
  // The app password is dereferenced here, so a configuration passed in must have one. The
  // callback writes to a local vector, which relies on the posts being made before this call
  // returns.
  nc_backup_settings(
      c, *c.nextcloud.app_password,
      [&](std::string t, std::optional<std::string> l) {
        posted.push_back({std::move(t), std::move(l)});
      },
      std::move(o));
  return posted;
}

// Binary mode keeps the bytes as stored. A file that cannot be opened gives an empty string, which
// then fails the comparison in the test.
std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST(NcBackupRclone, BackupThenRestoreRoundTripsWithoutCredentials) {
  testing::Served served;
  served.start();
  const config::Config c = full_config(served.base_url());

  for (int run = 0; run < 2; ++run) {  // the second time the folder exists already
    const auto posted = backup(c);
    // Stops the test before posted[0] would read from an empty vector.
    ASSERT_EQ(posted.size(), 1u);
    EXPECT_EQ(posted[0].text, "Einstellungen in Nextcloud gesichert.");
    EXPECT_FALSE(posted[0].link);
  }

  const std::string stored = read_file(served.root() / "Korvendal/settings-backup.json");
  EXPECT_EQ(stored,
            *config::settings_backup_to_json(config::SettingsBackup::from_config(c, kSavedAt)));
  // The comparison above would still pass if the serialiser itself wrote credentials, so each
  // secret is also searched for on its own.
  for (const std::string& secret :
       {std::string(kUser), std::string(kPassword), served.base_url(), *c.passwords.gui_hash,
        *c.passwords.https_hash, c.homeassistant.password}) {
    EXPECT_EQ(stored.find(secret), std::string::npos) << secret;
  }

  const auto restored = nc_restore_settings(served.base_url(), kUser, kPassword, 3);
  ASSERT_TRUE(restored) << restored.error();
  EXPECT_EQ(restored->version, 1u);
  EXPECT_EQ(restored->saved_at, static_cast<std::uint64_t>(kSavedAt));
  EXPECT_EQ(restored->event_types, c.event_types);
  EXPECT_EQ(restored->holidays, c.holidays);
}

TEST(NcBackupRclone, RestoreWithoutABackupFile) {
  testing::Served served;
  served.start();
  // The extra slash must not survive: the address in the expected error has a single slash between
  // host and path.
  const auto restored = nc_restore_settings(served.base_url() + "/", kUser, kPassword, 3);
  ASSERT_FALSE(restored);
  EXPECT_EQ(restored.error(),
            "Wiederherstellung fehlgeschlagen: HTTP-Fehler: Anfrage abgelehnt (Status 404: nicht "
            "gefunden) bei " +
                served.base_url() + "/remote.php/dav/files/anna/Korvendal/settings-backup.json");
}

// Scripts replies for single WebDAV paths. dav() reads encoded_user_ when it is called, so a test
// with another user must set that field before it scripts anything.
class NcBackupFake : public ::testing::Test {
 protected:
  std::string dav(std::string_view path) const {
    return "/remote.php/dav/files/" + encoded_user_ + "/" + std::string(path);
  }
  // Method and path in order of arrival, so one comparison covers the sequence and rules out extra
  // requests.
  std::vector<std::string> methods() const {
    std::vector<std::string> out;
    for (const auto& r : nc_.requests()) out.push_back(r.method + " " + r.path);
    return out;
  }

  fakes::FakeNextcloud nc_;
  std::string encoded_user_ = "anna";
};

// WebDAV answers MKCOL with 405 when the collection exists already, so this status counts as
// success and the PUT must follow.
TEST_F(NcBackupFake, ExistingFolderAnswered405StillUploads) {
  nc_.script("MKCOL", dav("Korvendal"), {fakes::FakeResponse::with_status(405)});
  nc_.script("PUT", dav("Korvendal/settings-backup.json"), {fakes::FakeResponse::with_status(204)});
  const auto c = full_config(nc_.base_url());
  const auto posted = backup(c);
  ASSERT_EQ(posted.size(), 1u);
  EXPECT_EQ(posted[0].text, "Einstellungen in Nextcloud gesichert.");
  const auto requests = nc_.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].body, "");
  EXPECT_EQ(requests[1].body,
            *config::settings_backup_to_json(config::SettingsBackup::from_config(c, kSavedAt)));
  // The upload declares no content type. The value is optional, so false means that the header is
  // absent.
  EXPECT_FALSE(requests[1].header("content-type"));
  EXPECT_EQ(requests[1].basic_auth(), (std::pair<std::string, std::string>{kUser, kPassword}));
}

// Without the folder the upload has no place to go: the run ends after one MKCOL, and the message
// names the folder's address, not the file's.
TEST_F(NcBackupFake, FailedFolderSendsNoPut) {
  for (const int status : {409, 403, 401}) {
    // Each status needs an empty request log, because methods() is compared as a whole below.
    nc_.clear();
    nc_.script("MKCOL", dav("Korvendal"), {fakes::FakeResponse::with_status(status)});
    const auto posted = backup(full_config(nc_.base_url()));
    ASSERT_EQ(posted.size(), 1u);
    EXPECT_EQ(posted[0].text,
              "Sicherung fehlgeschlagen: HTTP-Fehler: " + http::http_status_text(status) + " bei " +
                  nc_.base_url() + dav("Korvendal"));
    EXPECT_EQ(methods(), (std::vector<std::string>{"MKCOL " + dav("Korvendal")}));
  }
}

TEST_F(NcBackupFake, FolderRetriedThenUploaded) {
  nc_.script("MKCOL", dav("Korvendal"),
             {fakes::FakeResponse::with_status(503), fakes::FakeResponse::with_status(503),
              fakes::FakeResponse::with_status(405)});
  nc_.script("PUT", dav("Korvendal/settings-backup.json"),
             {fakes::FakeResponse::with_status(502), fakes::FakeResponse::with_status(201)});
  std::vector<std::chrono::milliseconds> pauses;
  const auto posted = backup(full_config(nc_.base_url()), options(&pauses));
  EXPECT_EQ(posted[0].text, "Einstellungen in Nextcloud gesichert.");
  // MKCOL waits 500 ms and 1000 ms after its two 503s, and its 405 counts as done. The PUT starts
  // a fresh back-off, so its 502 costs 500 ms again.
  EXPECT_EQ(pauses, (std::vector<std::chrono::milliseconds>{500ms, 1000ms, 500ms}));
  const auto requests = nc_.requests();
  ASSERT_EQ(requests.size(), 5u);
  // Three MKCOLs come first, so indexes 3 and 4 are the two PUTs.
  EXPECT_EQ(requests[3].body, requests[4].body);  // every try sends the same bytes
}

TEST_F(NcBackupFake, UserNameIsEncodedInTheUrl) {
  // Only the expected path is written in encoded form: the space becomes %20 and the at sign %40.
  // The configuration below holds the plain name.
  encoded_user_ = "anna%20m%40example.org";
  nc_.script("MKCOL", dav("Korvendal"), {fakes::FakeResponse::with_status(201)});
  nc_.script("PUT", dav("Korvendal/settings-backup.json"), {fakes::FakeResponse::with_status(201)});
  auto c = full_config(nc_.base_url());
  c.nextcloud.username = "anna m@example.org";
  EXPECT_EQ(backup(c)[0].text, "Einstellungen in Nextcloud gesichert.");
  EXPECT_EQ(methods(), (std::vector<std::string>{"MKCOL " + dav("Korvendal"),
                                                 "PUT " + dav("Korvendal/settings-backup.json")}));
}

TEST_F(NcBackupFake, RestoreOfAFileThatIsNoBackup) {
  struct Case {
    std::string body;
    std::string text;
  };
  // Both bodies arrive with status 200, so only parsing can refuse them. In the first, column 43
  // is the closing brace, where the object ends without holidays; in the second, the very first
  // character is no JSON.
  const Case cases[] = {
      {R"({"version":1,"saved_at":5,"event_types":[]})",
       "Wiederherstellung fehlgeschlagen: Parse-Fehler: missing field `holidays` at line 1 column "
       "43"},
      {"<!DOCTYPE html><html>Anmelden</html>",
       "Wiederherstellung fehlgeschlagen: Parse-Fehler: expected value at line 1 column 1"},
  };
  for (const auto& c : cases) {
    nc_.clear();
    nc_.script("GET", dav("Korvendal/settings-backup.json"),
               {fakes::FakeResponse::with_status(200, c.body)});
    const auto restored = nc_restore_settings(nc_.base_url(), kUser, kPassword, 3);
    ASSERT_FALSE(restored);
    EXPECT_EQ(restored.error(), c.text);
  }
}

// The window's worker bodies and the restore step.
TEST(NcBackupActions, NothingIsSentWithoutAnAppPassword) {
  fakes::FakeNextcloud nc;
  config::Config c = full_config(nc.base_url());
  // Server and user stay set, so the missing password alone decides the outcome.
  c.nextcloud.app_password.reset();
  std::vector<Posted> posted;
  backup_settings_action([&] { return c; },
                         [&](std::string t, std::optional<std::string> l) {
                           posted.push_back({std::move(t), std::move(l)});
                         });
  ASSERT_EQ(posted.size(), 1u);
  EXPECT_EQ(posted[0].text, "Bitte zuerst Nextcloud verbinden.");
  // Restore hands back as its error the same sentence that backup posts.
  EXPECT_EQ(restore_settings_action([&] { return c; }).error(),
            "Bitte zuerst Nextcloud verbinden.");
  EXPECT_EQ(nc.request_count(), 0u);
}

TEST(NcBackupActions, ApplyingARestoredBackup) {
  const config::Config current = full_config("https://cloud.example");
  config::SettingsBackup b;
  b.event_types = {{"Andachten", "A", "", config::ViewMode::Year}};
  b.holidays = {{"a", "2025-01-01", true}, {"b", "2025-01-02", true}, {"c", "2025-01-03", false}};
  config::Config saved;
  const auto text = apply_restored_backup(
      b, [&] { return current; },
      [&](const config::Config& c) -> std::expected<void, std::string> {
        saved = c;
        return {};
      });
  // The third holiday has its flag set to false and is still counted.
  EXPECT_EQ(text, "Wiederhergestellt: 1 Veranstaltungstyp(en), 3 Feiertag(e).");
  // The expected result is the current configuration with just the two lists exchanged, so a
  // change to any other compared field would show.
  config::Config want = current;
  want.event_types = b.event_types;
  want.holidays = b.holidays;
  EXPECT_EQ(saved, want);  // credentials, hashes and the rest stay

  // A failing save has its own wording, because the backup was loaded. The reason from the
  // callback is appended unchanged.
  EXPECT_EQ(apply_restored_backup(
                b, [&] { return current; },
                [](const config::Config&) -> std::expected<void, std::string> {
                  return std::unexpected(std::string("Dienst: schreibgeschützt"));
                }),
            "Geladen, aber Speichern fehlgeschlagen: Dienst: schreibgeschützt");
}

}  // namespace
}  // namespace korvendal::nextcloud
