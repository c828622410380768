/*
 * Tests the run that fills the cache folder from the server: it claims the folder, lists each
 * event type, downloads newest first up to the limit, evicts, saves the index and logs the result.
 * The first group drives fill_cache through a saved config file, a real rclone server and a fake
 * df. The second hands scripted walk, download and disk_free functions to the fill, which allows
 * failures at an exact point. Most checks compare the German log lines, the index and the files on
 * disk, so a change to a message breaks tests here. The folder must have been created before a
 * fill, which refuses to make it.
 */
#include "cache/filler.hpp"

#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "cache/download.hpp"
#include "cache/folder.hpp"
#include "cache/index.hpp"
#include "config/validate.hpp"
#include "fakes/fake_nextcloud.hpp"
#include "fsops/entries.hpp"
#include "fsops/read_fault.hpp"
#include "support/cache_fill.hpp"
#include "support/temp_dir.hpp"

namespace fs = std::filesystem;
using namespace korvendal;
using cache::LogLevel;
using korvendal::testing::read_file;
using korvendal::testing::TempDir;
using korvendal::testing::write_file;
using korvendal::testing::write_script;
using ::testing::ElementsAre;
using ::testing::Pair;

namespace {

using Line = std::pair<LogLevel, std::string>;

// The sink keeps a pointer to this object, so the LogCapture must stay in place and outlive the
// fill that writes to it. The vector has no lock; concurrent fills need one capture each.
struct LogCapture {
  std::vector<Line> lines;
  cache::LogSink sink() {
    return [this](LogLevel level, std::string text) { lines.emplace_back(level, std::move(text)); };
  }
};

// Sets access and modification time alike, in whole seconds. The ASSERT leaves only this helper on
// failure; the calling test goes on with a failure recorded.
void set_mtime(const fs::path& p, std::int64_t unix_seconds) {
  struct timeval tv[2] = {{unix_seconds, 0}, {unix_seconds, 0}};
  ASSERT_EQ(::utimes(p.c_str(), tv), 0);
}

// The time has to be set after the content, since writing the file would reset it. The letter 'r'
// marks bytes that came from the server, and the tests compare local files with runs of it.
void remote_file(const fs::path& p, std::size_t size, std::int64_t mtime) {
  write_file(p, std::string(size, 'r'));
  set_mtime(p, mtime);
}

// Keeps the order in which the index stores its entries, so tests can check the order of loading
// as well as the set of files.
std::vector<std::string> keys_of(const cache::CacheIndex& index) {
  std::vector<std::string> out;
  for (const auto& e : index.entries()) out.push_back(e.key);
  return out;
}

// Holds one remote tree, one config and one set of options per test. A test changes the members
// first and then calls run(), which writes the config out and fills. Whatever affects the server's
// listing also needs start_server(), and the free space is set through df().
class FillAgainstRclone : public ::testing::Test {
 protected:
  // Ten files of 486 bytes lie under Gottesdienste and two of 43 bytes under Konferenzen: 12 files
  // and 529 bytes, the totals the messages below repeat. With the limit of 1000 everything fits
  // unless a test lowers it. Changing a size or adding a file here shifts the expected numbers in
  // many tests.
  void SetUp() override {
    const fs::path g = remote / "Gottesdienste";
    remote_file(g / "2024-03-03 Predigt/info.json", 2, 1709400000);
    remote_file(g / "2024-03-03 Predigt/01 Predigt.mp3", 300, 1709450000);
    remote_file(g / "2024-03-10 Abend/a.txt", 1, 1710000000);
    remote_file(g / "2024-03-10 Abend/x.mp3", 100, 1710050000);
    remote_file(g / "2024-02-25 Morgen/t.json", 1, 1708800000);
    remote_file(g / "2024-02-25 Morgen/y.mp3", 50, 1708850000);
    remote_file(g / "Archiv/Alt/s.txt", 1, 1600000000);
    remote_file(g / "Archiv/Alt/z.mp3", 10, 1600000100);
    remote_file(g / "Archiv/Neu/n.txt", 1, 1650000000);
    remote_file(g / "Archiv/Neu/w.mp3", 20, 1650000100);
    remote_file(remote / "Konferenzen/2023-05-01 Tagung/k.json", 3, 1682900000);
    remote_file(remote / "Konferenzen/2023-05-01 Tagung/Vortrag 1.mp3", 40, 1682950000);
    start_server();
    config.nextcloud.username = "anna";
    config.nextcloud.app_password = "geheim";
    // One path is written with slashes around it and one without. Both have to lead to the same
    // kind of key, such as "Gottesdienste/...", with no slash in front.
    config.event_types = {{"Gottesdienste", "/Gottesdienste/", "", config::ViewMode::Month},
                          {"Konferenzen", "Konferenzen", "", config::ViewMode::Month}};
    config.cache.path = (local / "cache").string();
    config.cache.upper_limit_bytes = 1000;
    config.cache.lower_limit_bytes = 500;
    fs::create_directories(local / "bin");
    // 1 GiB free is far more than the limits of this fixture, so a test sees no warning of low
    // space unless it asks for one.
    df(1u << 30);
    // The search path names the folder with the fake df and no other, so the free space comes from
    // the script and not from the machine the test runs on.
    options.search_path = (local / "bin").string();
    // The clock reads the member at the time of the call, so a test can move time forward between
    // two runs by assigning to now.
    options.clock = [this] { return now; };
  }

  // rclone keeps listings for minutes; a fresh server sees changed files at once.
  void start_server() {
    // The old server is stopped before the new one starts. The new base URL then goes into the
    // config, which run() saves again; a config file written earlier would still name the old
    // server.
    rclone.reset();
    auto server = fakes::RcloneWebdav::start(remote.path().string(), "anna", "geheim");
    ASSERT_TRUE(server) << server.error();
    rclone = std::move(*server);
    config.nextcloud.server_url = rclone->base_url() + "/";
  }

  // Writes a shell script in place of df that prints the usual header and one line, with the given
  // number in the fourth column, Available. Calling it again replaces the answer for the next run.
  void df(std::uint64_t available) {
    write_script(local / "bin/df",
                 "echo 'Filesystem 1-blocks Used Available Capacity Mounted on'\n"
                 "echo '/dev/vda 1 1 " +
                     std::to_string(available) + " 1% /'\n");
  }

  // Saves the config on each call, so changes a test makes to it between runs take effect. The
  // result of making the folder is dropped on purpose: for folders that must be refused, the fill
  // itself has to give the reason. The lines returned belong to this run alone.
  std::vector<Line> run() {
    EXPECT_TRUE(config::save_config(config, local / "config.json"));
    // What the service's start or the choice of a cache folder does before any fill.
    if (made_at_start) (void)cache::create_cache_folder(config.cache.path, options.places);
    LogCapture log;
    cache::fill_cache(local / "config.json", log.sink(), options);
    return log.lines;
  }

  // Reads the folder "cache" under local whatever config.cache.path says, so tests that point the
  // config elsewhere have to read their index themselves. value() throws if the index cannot be
  // read.
  cache::CacheIndex index() const { return cache::CacheIndex::read(local / "cache").value(); }

  TempDir remote;
  TempDir local;
  std::unique_ptr<fakes::RcloneWebdav> rclone;
  config::Config config;
  cache::FillOptions options;
  std::uint64_t now = 5000;
  // Set to false by tests in which the folder must not exist, or must lack its marker, when the
  // fill begins.
  bool made_at_start = true;
};

// Traced with the limit of 400: x.mp3 and a.txt make 101, the 300-byte file would make 401 and is
// skipped, info.json makes 103, the February folder 154, the four files under Archiv 186, and
// Konferenzen 229. That gives 11 files and 229 bytes. Skipping must not end the type, or the nine
// smaller files would not be complete.
TEST_F(FillAgainstRclone, NewestFirstSkipsAtTheLimitAndLogsEachType) {
  config.cache.upper_limit_bytes = 400;
  auto lines = run();
  EXPECT_THAT(lines,
              ElementsAre(Pair(LogLevel::Info, "Cache-Füllung gestartet"),
                          Pair(LogLevel::Info, "Cache „Gottesdienste“: 9 geladen, 1 übersprungen"),
                          Pair(LogLevel::Info, "Cache „Konferenzen“: 2 geladen, 0 übersprungen"),
                          Pair(LogLevel::Info,
                               "Cache-Füllung fertig: 11 Datei(en), 229 Bytes; 0 verdrängt; "
                               "11 Einträge.")));
  // The 300-byte file does not fit after the newer ones; the smaller ones after it still do.
  EXPECT_THAT(
      keys_of(index()),
      ElementsAre("Gottesdienste/2024-03-10 Abend/x.mp3", "Gottesdienste/2024-03-10 Abend/a.txt",
                  "Gottesdienste/2024-03-03 Predigt/info.json",
                  "Gottesdienste/2024-02-25 Morgen/y.mp3", "Gottesdienste/2024-02-25 Morgen/t.json",
                  "Gottesdienste/Archiv/Neu/w.mp3", "Gottesdienste/Archiv/Neu/n.txt",
                  "Gottesdienste/Archiv/Alt/z.mp3", "Gottesdienste/Archiv/Alt/s.txt",
                  "Konferenzen/2023-05-01 Tagung/Vortrag 1.mp3",
                  "Konferenzen/2023-05-01 Tagung/k.json"));
  EXPECT_EQ(read_file(local / "cache/Gottesdienste/2024-03-10 Abend/x.mp3"), std::string(100, 'r'));
  EXPECT_FALSE(fs::exists(local / "cache/Gottesdienste/2024-03-03 Predigt/01 Predigt.mp3"));
  const auto idx = index();
  // The first entry is the newest file, just loaded: one use, and the time from the injected
  // clock. Its modification time must be stored, since a later run needs it to tell whether the
  // file is still current.
  const auto& first = idx.entries().front();
  EXPECT_EQ(first.size, 100u);
  EXPECT_EQ(first.use_count, 1u);
  EXPECT_EQ(first.last_access, 5000u);
  EXPECT_TRUE(first.modified.has_value());
}

// The second run loads nothing but has to touch the 12 listed files: the use count rises to 2 and
// the last access becomes 6000. Being listed protects them, so eviction has to find its space
// among the two entries the server no longer names, even though one of those has been used seven
// times.
TEST_F(FillAgainstRclone, CurrentFilesAreTouchedProtectedAndNeverEvicted) {
  ASSERT_THAT(run().back().second, ::testing::HasSubstr("12 Datei(en), 529 Bytes; 0 verdrängt"));
  // Stale entries of files the server no longer lists, above the limit together.
  {
    // The entries claim 400 and 100 bytes while the files hold one byte each. With them the index
    // adds up to 529 + 500 = 1029 bytes. The limits are judged by the recorded sizes; the real
    // bytes on disk would stay far below 600.
    cache::CacheIndex idx = cache::CacheIndex::read(local / "cache").value();
    std::vector<records::StoredEntry> entries = idx.entries();
    entries.push_back({"Alt/weg.mp3", 400, 10, 1, std::nullopt});
    entries.push_back({"Alt/noch.mp3", 100, 20, 7, std::nullopt});
    write_file(local / "cache/Alt/weg.mp3", "w");
    write_file(local / "cache/Alt/noch.mp3", "n");
    cache::CacheIndex edited(local / "cache", entries);
    ASSERT_TRUE(edited.save());
  }
  // The 12 current files need 529 bytes, so 600 leaves them room but not the stale entries.
  // Dropping the 400 alone would still leave 629, so both have to go. The lower limit of 0 keeps
  // the minimum size from holding eviction back.
  config.cache.upper_limit_bytes = 600;
  config.cache.lower_limit_bytes = 0;
  now = 6000;
  auto lines = run();
  EXPECT_THAT(lines,
              ElementsAre(Pair(LogLevel::Info, "Cache-Füllung gestartet"),
                          Pair(LogLevel::Info, "Cache „Gottesdienste“: 0 geladen, 0 übersprungen"),
                          Pair(LogLevel::Info, "Cache „Konferenzen“: 0 geladen, 0 übersprungen"),
                          Pair(LogLevel::Info,
                               "Cache-Füllung fertig: 0 Datei(en), 0 Bytes; 2 verdrängt; "
                               "12 Einträge.")));
  auto idx = index();
  EXPECT_EQ(idx.entries().size(), 12u);
  for (const auto& e : idx.entries()) {
    EXPECT_EQ(e.use_count, 2u) << e.key;
    EXPECT_EQ(e.last_access, 6000u) << e.key;
    EXPECT_TRUE(fs::exists(idx.entry_path(e.key))) << e.key;
  }
  EXPECT_FALSE(fs::exists(local / "cache/Alt/weg.mp3"));
  EXPECT_FALSE(fs::exists(local / "cache/Alt/noch.mp3"));
}

// Both size and modification time change, from 100 to 120 bytes and to a later second. Without the
// fresh server the old listing could be served and the change missed. The use count of 2 shows
// that fetching a file again updates its entry instead of starting a new one.
TEST_F(FillAgainstRclone, ChangedRemoteFileIsFetchedAgain) {
  run();
  remote_file(remote / "Gottesdienste/2024-03-10 Abend/x.mp3", 120, 1710090000);
  start_server();
  now = 7000;
  auto lines = run();
  EXPECT_EQ(lines[1].second, "Cache „Gottesdienste“: 1 geladen, 0 übersprungen");
  auto idx = index();
  EXPECT_EQ(idx.entries().front().size, 120u);
  EXPECT_EQ(idx.entries().front().use_count, 2u);
  EXPECT_EQ(read_file(local / "cache/Gottesdienste/2024-03-10 Abend/x.mp3"), std::string(120, 'r'));
}

// With the folder left unmade, its absence afterwards proves that the run stopped before touching
// the disk. The single line also shows that the start message comes after this check.
TEST_F(FillAgainstRclone, NoAppPasswordLogsOneLineAndTouchesNothing) {
  made_at_start = false;
  config.nextcloud.app_password.reset();
  EXPECT_THAT(run(), ElementsAre(Pair(LogLevel::Warn, "Cache-Füllung: Nextcloud nicht verbunden")));
  EXPECT_FALSE(fs::exists(local / "cache"));
}

// With no types there is nothing to walk, yet the run goes through to its end and saves an index.
// The numbers are chosen so that 0 bytes cached plus 13 GiB free stay below the minimum of 15 GiB.
// The message writes units of 2^30 bytes as GB.
TEST_F(FillAgainstRclone, NoEventTypesStillEvictsSavesAndWarnsOfLowSpace) {
  config.event_types.clear();
  config.cache.lower_limit_bytes = 15ull << 30;
  config.cache.upper_limit_bytes = 20ull << 30;
  df(13ull << 30);
  EXPECT_THAT(
      run(),
      ElementsAre(Pair(LogLevel::Info, "Cache-Füllung gestartet"),
                  Pair(LogLevel::Warn,
                       "Wenig Speicher: Cache 0 B (unter Mindestgröße 15.0 GB), nur 13.0 GB "
                       "frei."),
                  Pair(LogLevel::Info,
                       "Cache-Füllung fertig: 0 Datei(en), 0 Bytes; 0 verdrängt; 0 Einträge.")));
  EXPECT_EQ(read_file(local / "cache/index.json"), "[]");
}

// Root fills only a folder that is its cache or may become one: a folder of other files (a
// systemd unit folder, say), one reached through a link, or one another user may write to gets
// nothing, and the run says why.
TEST_F(FillAgainstRclone, ForeignFolderIsRefusedAndGetsNothing) {
  const fs::path units = local / "units";
  write_file(units / "evil.service", "[Service]\nExecStart=/bin/true\n");
  const fs::path own_dir = local / "own";
  fs::create_directories(own_dir);
  // The target of the link is an ordinary empty folder of our own, so the link in the path is the
  // sole reason for the refusal. It is a parent of the cache path, not its last part, which shows
  // that the parents are checked too.
  fs::create_directory_symlink(own_dir, local / "link");
  const fs::path shared = local / "shared";
  fs::create_directories(shared);
  fs::permissions(shared, fs::perms::all);  // 0777: the kiosk user could plant links there
  fs::create_directories(local / "open/sub");
  fs::permissions(local / "open", fs::perms::all);
  // An index.json alone does not make a folder a cache: this one holds an object where an index is
  // a list, so it counts as somebody else's file.
  fs::create_directories(local / "bad-index");
  write_file(local / "bad-index/index.json", "{\"not\": \"an index\"}");

  struct Case {
    fs::path dir;
    std::string why;
  };
  const Case cases[] = {
      {units, "Er enthält fremde Dateien (z. B. „evil.service“), keinen Cache-Index."},
      {local / "link/cache", (local / "link").string() + " ist ein Verweis."},
      {shared, "Er ist für Gruppe oder andere beschreibbar."},
      {local / "open/sub/cache",
       (local / "open").string() + " ist für andere Benutzer beschreibbar."},
      {local / "bad-index", "Er enthält fremde Dateien (z. B. „index.json“), keinen Cache-Index."},
  };
  // run() also tries to create the folder first, so this covers the refusal at the start as well
  // as the one in the fill: neither may leave anything behind. ElementsAre with one line means
  // that the fill ends before it logs its start.
  for (const Case& c : cases) {
    config.cache.path = c.dir.string();
    EXPECT_THAT(run(),
                ElementsAre(Pair(LogLevel::Error, "Cache-Füllung: Cache-Ordner " + c.dir.string() +
                                                      " wird nicht verwendet: " + c.why)))
        << c.dir;
  }
  EXPECT_EQ(read_file(units / "evil.service"), "[Service]\nExecStart=/bin/true\n");
  EXPECT_EQ(fs::directory_iterator(units)->path().filename(), "evil.service");
  EXPECT_TRUE(fs::is_empty(own_dir));
  EXPECT_TRUE(fs::is_empty(shared));
  EXPECT_FALSE(fs::exists(local / "open/sub/cache"));
  EXPECT_EQ(read_file(local / "bad-index/index.json"), "{\"not\": \"an index\"}");
}

// A fill never makes its cache folder: one that has gone (its disk did not mount, it was
// removed) or was never set up, and an empty one without the marker (a bare mount point), get
// nothing and the run says why. The folder the start or the choice made (0755, no links,
// marked with an empty index) is filled.
TEST_F(FillAgainstRclone, AGoneFolderIsNotMadeAgainOnlyTheStartOrAChoiceMakesIt) {
  // The fixture would otherwise create both folders before the fill, and the missing and unmarked
  // cases could not arise.
  made_at_start = false;
  fs::create_directories(local / "empty");
  struct Case {
    fs::path dir;
    std::string why;
  };
  const Case cases[] = {
      {local / "new/deeper/cache",
       " fehlt (ist sein Datenträger nicht eingehängt?); er wird nur beim Start des Dienstes oder "
       "bei der Wahl eines neuen Cache-Ordners angelegt."},
      {local / "empty",
       " ist leer und trägt nicht die Markierung des Dienstes (ist sein Datenträger nicht "
       "eingehängt?); er wird nur beim Start des Dienstes oder bei der Wahl eines neuen "
       "Cache-Ordners eingerichtet."},
  };
  for (const Case& c : cases) {
    config.cache.path = c.dir.string();
    EXPECT_THAT(run(), ElementsAre(Pair(LogLevel::Error,
                                        "Cache-Füllung: Cache-Ordner " + c.dir.string() + c.why)));
  }
  // Checks that the refused runs did not create the first parent folder or put a marker into the
  // empty one. This has to come before the loop below, which sets up the same two folders.
  EXPECT_FALSE(fs::exists(local / "new"));
  EXPECT_TRUE(fs::is_empty(local / "empty"));

  // The same two paths are now accepted, which shows that creation made the difference and not the
  // location. The first run loads all 12 files; the second finds them current, so the folder is
  // still recognised when it is no longer empty.
  for (const Case& c : cases) {
    // The umask is fixed so that the mode checked at the end does not depend on the shell that
    // starts the tests, and is put back because it applies to the whole process.
    const mode_t old = ::umask(022);
    ASSERT_TRUE(cache::create_cache_folder(c.dir));
    ::umask(old);
    config.cache.path = c.dir.string();
    EXPECT_EQ(run().back().second,
              "Cache-Füllung fertig: 12 Datei(en), 529 Bytes; 0 verdrängt; 12 Einträge.");
    struct stat st {};
    ASSERT_EQ(::stat(c.dir.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, ::geteuid());
    // Once it holds the index it stays the cache.
    EXPECT_EQ(run().back().second,
              "Cache-Füllung fertig: 0 Datei(en), 0 Bytes; 0 verdrängt; 12 Einträge.");
  }
  struct stat st {};
  ASSERT_EQ(::stat((local / "new/deeper/cache").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u);
}

// A cache whose index was removed or cut short (a full disk, a hand edit): the marker keeps it
// the cache, the fill starts from an empty index, fetches what is listed and removes what the
// new index does not know.
TEST_F(FillAgainstRclone, ALostIndexIsRebuiltAndWhatItDoesNotKnowGoes) {
  // Far above the 529 bytes in use, so that eviction has no reason to act and a file that
  // disappears does so for lack of an index entry.
  config.cache.upper_limit_bytes = 100000;
  for (const char* damage : {"removed", "truncated"}) {
    SCOPED_TRACE(damage);
    // Each kind of damage gets a folder of its own, so the second round starts from a fresh cache
    // and not from the one the first round repaired.
    const fs::path c = local / damage;
    config.cache.path = c.string();
    ASSERT_EQ(run().back().second,
              "Cache-Füllung fertig: 12 Datei(en), 529 Bytes; 0 verdrängt; 12 Einträge.");
    // A recording of an event since deleted on the server, and a download cut off.
    write_file(c / "Gottesdienste/2023-01-01 Alt/weg.mp3", "alt");
    // Named like a part file, in a folder that stays in use. It has to go as well, but it is not
    // counted among the files without an index entry, which is why the message below says 1 and
    // not 2.
    write_file(c / "Gottesdienste/2024-03-10 Abend/.x.mp3.part-1a", "p");
    if (std::string_view(damage) == "removed") {
      fs::remove(c / "index.json");
    } else {
      // Half of the text has lost the closing bracket of the list, so it cannot be parsed. The
      // file is still there and readable, unlike in the next test, where the index cannot be read
      // at all.
      const std::string whole = read_file(c / "index.json");
      write_file(c / "index.json", whole.substr(0, whole.size() / 2));
    }
    // All 12 files are fetched again although their bytes are still on disk, because the empty
    // index cannot vouch for them. The old recording is removed together with its folder, which
    // would otherwise stay behind empty.
    auto lines = run();
    EXPECT_THAT(lines, ::testing::Contains(
                           Line(LogLevel::Info, "Cache: 1 Datei(en) ohne Index-Eintrag entfernt")));
    EXPECT_EQ(lines.back().second,
              "Cache-Füllung fertig: 12 Datei(en), 529 Bytes; 0 verdrängt; 12 Einträge.");
    EXPECT_EQ(cache::CacheIndex::read(c).value().entries().size(), 12u);
    EXPECT_FALSE(fs::exists(c / "Gottesdienste/2023-01-01 Alt"));
    EXPECT_FALSE(fs::exists(c / "Gottesdienste/2024-03-10 Abend/.x.mp3.part-1a"));
    EXPECT_EQ(read_file(c / "Gottesdienste/2024-03-03 Predigt/01 Predigt.mp3"),
              std::string(300, 'r'));
    // The next run finds everything current and removes nothing more.
    lines = run();
    // The colon and space after "Cache" matter: they match the messages about clearing, but not
    // "Cache „Gottesdienste“" or "Cache-Füllung", which belong to a normal run.
    EXPECT_THAT(lines, ::testing::Not(::testing::Contains(
                           ::testing::Pair(LogLevel::Info, ::testing::StartsWith("Cache: ")))));
    EXPECT_EQ(lines.back().second,
              "Cache-Füllung fertig: 0 Datei(en), 0 Bytes; 0 verdrängt; 12 Einträge.");
  }
}

// An index that is there but cannot be read (here a folder in its place) is not lost: the
// fill stops with the reason and every file stays, the one no index names too.
TEST_F(FillAgainstRclone, AnIndexThatCannotBeReadKeepsEveryFile) {
  config.cache.upper_limit_bytes = 100000;
  const fs::path c = local / "cache";
  ASSERT_EQ(run().back().second,
            "Cache-Füllung fertig: 12 Datei(en), 529 Bytes; 0 verdrängt; 12 Einträge.");
  write_file(c / "Gottesdienste/2023-01-01 Alt/weg.mp3", "alt");
  // A folder in the place of the index makes reading fail even for root, where taking away
  // permissions would not. The file written just before is named by no index; it would be deleted
  // if this state were treated as a lost index.
  fs::remove(c / "index.json");
  fs::create_directory(c / "index.json");
  EXPECT_THAT(run(), ElementsAre(Pair(LogLevel::Error,
                                      "Cache-Füllung: Cache-Ordner " + c.string() +
                                          " wird nicht verwendet: Cache-Index index.json kann "
                                          "nicht gelesen werden: ist ein Ordner")));
  EXPECT_EQ(read_file(c / "Gottesdienste/2023-01-01 Alt/weg.mp3"), "alt");
  EXPECT_EQ(read_file(c / "Gottesdienste/2024-03-03 Predigt/01 Predigt.mp3"),
            std::string(300, 'r'));
  EXPECT_TRUE(fs::is_directory(c / "index.json"));
}

// No fill writes onto a stick or below the stick mount roots: not into a stick that carries
// the marker (copied there; on FAT every file shows as root's), not into the bare mount point
// a pulled stick leaves on /run, where it would create the folder anew.
TEST_F(FillAgainstRclone, NothingIsWrittenOnAStickOrWhereAPulledOneWas) {
  // The mount roots and the mount table are replaced by a folder and a text file under the test's
  // own directory, so no real stick or mount is needed. The table is in the format of /proc/mounts
  // and declares local/stick to be a vfat mount.
  options.places.prefixes = {(local / "run/media").string() + "/"};
  options.places.mount_table = (local / "mounts").string();
  write_file(local / "mounts", "/dev/vda1 / ext4 rw 0 0\n/dev/sdz1 " + (local / "stick").string() +
                                   " vfat rw,nosuid,nodev 0 0\n");
  fs::create_directories(local / "run/media/korvendal/sdb1");
  // This call does not get options.places, so it knows nothing of the made-up table and creates
  // the folder with its marker. The run below does get them and has to refuse the folder in spite
  // of the marker.
  ASSERT_TRUE(cache::create_cache_folder(local / "stick/cache"));
  write_file(local / "stick/cache/Eigene Aufnahme.mp3", "vom Stick");
  fs::remove(local / "stick/cache/index.json");  // lost: today's fill would clear the stick
  struct Case {
    fs::path dir;
    std::string why;
  };
  const Case cases[] = {
      {local / "run/media/korvendal/sdb1/cache",
       "Er liegt unter " + (local / "run/media").string() +
           ", wo USB-Sticks eingebunden werden; er muss auf einem festen Datenträger liegen."},
      {local / "stick/cache",
       "Er liegt auf einem Wechseldatenträger oder einem Dateisystem ohne Eigentümer (vfat); "
       "dort scheint jede Datei root zu gehören."},
  };
  for (const Case& c : cases) {
    config.cache.path = c.dir.string();
    EXPECT_THAT(run(),
                ElementsAre(Pair(LogLevel::Error, "Cache-Füllung: Cache-Ordner " + c.dir.string() +
                                                      " wird nicht verwendet: " + c.why)));
  }
  // The bare mount point must stay empty: a folder made there would lie on the system's own disk
  // and be hidden once a stick is mounted over it.
  EXPECT_TRUE(fs::is_empty(local / "run/media/korvendal/sdb1"));
  EXPECT_EQ(read_file(local / "stick/cache/Eigene Aufnahme.mp3"), "vom Stick");
  EXPECT_FALSE(fs::exists(local / "stick/cache/Gottesdienste"));
  // The index that was removed above must not come back, which shows that neither the attempt to
  // create the folder nor the fill wrote there.
  EXPECT_FALSE(fs::exists(local / "stick/cache/index.json"));
}

// Links that appear inside the cache are replaced, never written through.
TEST_F(FillAgainstRclone, LinksInsideTheCacheAreNotFollowed) {
  const fs::path victim = local / "victim";
  write_file(victim / "x.mp3", "victim bytes");
  const fs::path cache_dir = local / "cache";
  fs::create_directories(cache_dir / "Gottesdienste");
  // An empty list is a valid index, so the folder counts as a cache although the test built it by
  // hand. Without it the subfolders would make it a folder of foreign files.
  write_file(cache_dir / "index.json", "[]");
  // A link as an intermediate folder and one as the file itself.
  fs::create_directory_symlink(victim, cache_dir / "Gottesdienste/2024-03-10 Abend");
  fs::create_directories(cache_dir / "Konferenzen/2023-05-01 Tagung");
  fs::create_symlink(victim / "x.mp3", cache_dir / "Konferenzen/2023-05-01 Tagung/Vortrag 1.mp3");
  // The order is turned round so that the K line comes second and the G line third. In K the link
  // is the file itself and is replaced by the downloaded one. In G the link is a folder on the way
  // to the newest file, so the type stops with an I/O error at its first download instead of
  // writing into victim.
  config.event_types = {{"K", "Konferenzen", "", config::ViewMode::Month},
                        {"G", "Gottesdienste", "", config::ViewMode::Month}};
  auto lines = run();
  EXPECT_EQ(lines[1], Line(LogLevel::Info, "Cache „K“: 2 geladen, 0 übersprungen"));
  EXPECT_EQ(lines[2].first, LogLevel::Warn);
  EXPECT_THAT(lines[2].second, ::testing::StartsWith("Cache „G“ Fehler: E/A-Fehler: "));
  EXPECT_EQ(read_file(victim / "x.mp3"), "victim bytes");
  // The folder behind the link still has its one file: no a.txt, no new x.mp3 and no part file was
  // created through the link.
  EXPECT_EQ(std::distance(fs::directory_iterator(victim), fs::directory_iterator()), 1);
  EXPECT_FALSE(fs::is_symlink(cache_dir / "Konferenzen/2023-05-01 Tagung/Vortrag 1.mp3"));
  EXPECT_EQ(read_file(cache_dir / "Konferenzen/2023-05-01 Tagung/Vortrag 1.mp3"),
            std::string(40, 'r'));
}

// A path of "/" alone has to reach both top folders, so this one type finds the 12 files that the
// other tests split over two.
TEST_F(FillAgainstRclone, EmptyPathWalksFromTheUsersRoot) {
  config.event_types = {{"Alles", "/", "", config::ViewMode::All}};
  auto lines = run();
  EXPECT_EQ(lines[1].second, "Cache „Alles“: 12 geladen, 0 übersprungen");
}

// The two fills share the config file, the folder and the options, but each has its own log
// because LogCapture is not locked. Which one goes first is left open. If they overlapped, both
// could find an empty index and load the same files.
TEST_F(FillAgainstRclone, TwoFillsDoNotOverlap) {
  EXPECT_TRUE(config::save_config(config, local / "config.json"));
  ASSERT_TRUE(cache::create_cache_folder(config.cache.path));
  LogCapture a, b;
  std::thread t([&] { cache::fill_cache(local / "config.json", a.sink(), options); });
  cache::fill_cache(local / "config.json", b.sink(), options);
  t.join();
  // Whichever ran second found every file current.
  std::string fa = a.lines.back().second, fb = b.lines.back().second;
  // The inequality of the two conditions is an exclusive or: exactly one run reports 12 files
  // loaded. The other reports 0 files and 12 entries, and "12 Einträge" does not match the text
  // searched for.
  EXPECT_TRUE((fa.find("12 Datei(en)") != std::string::npos) !=
              (fb.find("12 Datei(en)") != std::string::npos))
      << fa << " | " << fb;
  EXPECT_EQ(index().entries().size(), 12u);
}

// ---------------------------------------------------------------------------
// Steps with scripted peers

nextcloud::RemoteFile rf(std::string path, std::uint64_t size) {
  // Gives every file the same modification time, so the date in the folder name decides the order
  // and files in one folder keep the order of the listing. A seeded index entry has to carry this
  // same text to count as current.
  return {std::move(path), std::string("Sun, 03 Mar 2024 10:00:00 GMT"), size};
}

// Type B fails between two good types. The three files it had loaded stay on disk and in the
// index, while the final line counts A and C alone: 2 files and 10 + 20 = 30 bytes, against 1 + 3
// + 1 = 5 entries. The line for C shows that one failed type does not end the run.
TEST(FillWith, AFailedTypeKeepsItsRecordsButNotItsCountsOrProtection) {
  TempDir dir;
  config::Config cfg;
  cfg.cache.path = (dir / "cache").string();
  ASSERT_TRUE(cache::create_cache_folder(cfg.cache.path));
  cfg.cache.upper_limit_bytes = 100;
  cfg.cache.lower_limit_bytes = 0;
  cfg.event_types = {{"A", "A", "", {}}, {"B", "B", "", {}}, {"C", "C", "", {}}};
  int b_downloads = 0;
  cache::FillPeers peers;
  peers.walk = [](const std::string& root)
      -> std::expected<std::vector<nextcloud::RemoteFile>, nextcloud::NextcloudError> {
    if (root == "A") return std::vector{rf("A/2024-01-01 x/a.mp3", 10)};
    if (root == "B") {
      return std::vector{rf("B/2024-01-05 e/1.mp3", 5), rf("B/2024-01-05 e/2.mp3", 5),
                         rf("B/2024-01-05 e/3.mp3", 5), rf("B/2024-01-05 e/4.mp3", 5),
                         rf("B/2024-01-05 e/5.mp3", 5)};
    }
    return std::vector{rf("C/2024-01-02 y/c.mp3", 20)};
  };
  peers.download =
      [&](const nextcloud::RemoteFile& f,
          const fs::path& target) -> std::expected<std::uint64_t, nextcloud::NextcloudError> {
    // The counter rises for B's files alone, so the first three succeed, the fourth gets the
    // status 500, and the fifth is not asked for. Because the test keeps the counter, the next run
    // can move it past 4.
    if (f.path.starts_with("B/") && ++b_downloads == 4) {
      nextcloud::HttpError e;
      e.kind = nextcloud::HttpError::Kind::Status;
      e.status = 500;
      return std::unexpected(nextcloud::NextcloudError::from_http(e));
    }
    write_file(target, std::string(f.size, 'd'));
    return f.size;
  };
  // No value means that the free space is unknown. No warning about low space is expected then,
  // which keeps the number of log lines fixed.
  peers.disk_free = [](const fs::path&) { return std::optional<std::uint64_t>{}; };
  LogCapture log;
  korvendal::testing::fill_with(cfg, peers, log.sink(), [] { return std::uint64_t{9}; });
  ASSERT_EQ(log.lines.size(), 5u);
  EXPECT_EQ(log.lines[1], Line(LogLevel::Info, "Cache „A“: 1 geladen, 0 übersprungen"));
  EXPECT_EQ(log.lines[2].first, LogLevel::Warn);
  EXPECT_THAT(
      log.lines[2].second,
      ::testing::StartsWith("Cache „B“ Fehler: HTTP-Fehler: Fehler des Servers (Status 500"));
  EXPECT_EQ(log.lines[3], Line(LogLevel::Info, "Cache „C“: 1 geladen, 0 übersprungen"));
  EXPECT_EQ(log.lines[4],
            Line(LogLevel::Info,
                 "Cache-Füllung fertig: 2 Datei(en), 30 Bytes; 0 verdrängt; 5 Einträge."));
  auto idx = cache::CacheIndex::read(dir / "cache").value();
  EXPECT_THAT(keys_of(idx),
              ElementsAre("A/2024-01-01 x/a.mp3", "B/2024-01-05 e/1.mp3", "B/2024-01-05 e/2.mp3",
                          "B/2024-01-05 e/3.mp3", "C/2024-01-02 y/c.mp3"));

  // With a lowered limit the next run evicts B's unprotected files first.
  cfg.cache.upper_limit_bytes = 40;
  b_downloads = 10;  // B now succeeds
  // B now lists nothing, so its three files have no protection, while A and C are current and
  // protected with 30 bytes. The index holds 10 + 15 + 20 = 45 bytes against the new limit of 40.
  // Removing one 5-byte file would be enough to meet it, yet all three are expected to go.
  peers.walk = [](const std::string& root)
      -> std::expected<std::vector<nextcloud::RemoteFile>, nextcloud::NextcloudError> {
    if (root == "B") return std::vector<nextcloud::RemoteFile>{};
    if (root == "A") return std::vector{rf("A/2024-01-01 x/a.mp3", 10)};
    return std::vector{rf("C/2024-01-02 y/c.mp3", 20)};
  };
  LogCapture again;
  korvendal::testing::fill_with(cfg, peers, again.sink(), [] { return std::uint64_t{10}; });
  EXPECT_EQ(again.lines.back().second,
            "Cache-Füllung fertig: 0 Datei(en), 0 Bytes; 3 verdrängt; 2 Einträge.");
}

// A lost index is rebuilt by the fill, and what the new one does not know goes, but only
// where the fill judged: a type whose fill stopped (here at an event whose folder is damaged:
// its download fails and its folder cannot be read) keeps every file below its folder, even
// those of events the fill never reached, and a folder the clearing cannot read keeps all it
// holds. Each kept folder is named once.
TEST(FillWith, ALostIndexKeepsWhatTheFillCouldNotJudge) {
  TempDir dir;
  config::Config cfg;
  const fs::path c = dir / "cache";
  cfg.cache.path = c.string();
  ASSERT_TRUE(cache::create_cache_folder(cfg.cache.path));
  cfg.cache.upper_limit_bytes = 1000;
  cfg.cache.lower_limit_bytes = 0;
  // The path is configured as "/G/", but walk is asked for "G": the fill strips the slashes before
  // it uses the folder.
  cfg.event_types = {{"G", "/G/", "", {}}, {"K", "K", "", {}}};
  // What an earlier fill left, then the index lost.
  const std::vector<std::string> before = {"G/2024-03-10 neu/a.mp3", "G/2024-03-03 kaputt/b.mp3",
                                           "G/2024-02-25 alt/c.mp3", "G/2023-01-01 weg/d.mp3",
                                           "K/2024-01-01 k/k.mp3",   "K/2024-01-01 k/unread/u.mp3",
                                           "K/2023-01-01 weg/w.mp3"};
  for (const std::string& f : before) write_file(c / f, "alt");
  // The marker that create_cache_folder left is still there, so the folder remains the cache and
  // the run starts from an empty index.
  fs::remove(c / "index.json");
  cache::FillPeers peers;
  peers.walk = [](const std::string& root)
      -> std::expected<std::vector<nextcloud::RemoteFile>, nextcloud::NextcloudError> {
    if (root == "G") {
      return std::vector{rf("G/2024-03-10 neu/a.mp3", 3), rf("G/2024-03-03 kaputt/b.mp3", 3),
                         rf("G/2024-02-25 alt/c.mp3", 3)};
    }
    return std::vector{rf("K/2024-01-01 k/k.mp3", 3)};
  };
  peers.download =
      [&](const nextcloud::RemoteFile& f,
          const fs::path& target) -> std::expected<std::uint64_t, nextcloud::NextcloudError> {
    // The newest event is loaded, then this one fails and ends type G. The file in "2024-02-25
    // alt" is therefore listed but not reached, and "2023-01-01 weg" is not listed at all. Neither
    // may be deleted, since nothing has been decided about them.
    if (f.path.find("kaputt") != std::string::npos) {
      return std::unexpected(nextcloud::NextcloudError::from_os_error(EIO));
    }
    write_file(target, std::string(f.size, 'n'));
    return f.size;
  };
  peers.disk_free = [](const fs::path&) { return std::optional<std::uint64_t>{}; };
  LogCapture log;
  {
    // The fault objects live in a block of their own and are destroyed before the checks below
    // look at the same folders.
    const kvtest::ReadFault damaged(c / "G/2024-03-03 kaputt", EIO);
    const kvtest::ReadFault unread(c / "K/2024-01-01 k/unread", EIO, 1);
    korvendal::testing::fill_with(cfg, peers, log.sink(), [] { return std::uint64_t{9}; });
  }
  EXPECT_THAT(log.lines,
              ::testing::IsSupersetOf(
                  {Line(LogLevel::Warn,
                        "Cache: „G/2024-03-03 kaputt“ nicht lesbar "
                        "(Lese- oder Schreibfehler des Datenträgers) – nichts "
                        "darin gelöscht."),
                   Line(LogLevel::Warn,
                        "Cache: „G“: Füllung von „G“ nicht beendet – nichts darin "
                        "gelöscht."),
                   Line(LogLevel::Warn,
                        "Cache: „K/2024-01-01 k/unread“ nicht lesbar "
                        "(Lese- oder Schreibfehler des Datenträgers) – nichts "
                        "darin gelöscht."),
                   Line(LogLevel::Info, "Cache: 1 Datei(en) ohne Index-Eintrag entfernt")}));
  // The opening quote in the prefix picks out the messages that name a kept folder and leaves out
  // the count of removed files. Three of them means that G and the two unreadable folders are each
  // reported once, even though one of these lies inside G.
  EXPECT_EQ(std::count_if(log.lines.begin(), log.lines.end(),
                          [](const Line& l) { return l.second.starts_with("Cache: „"); }),
            3);
  // The only file that may go is the old one under K. That type was filled to its end, the folder
  // could be read, and the new index does not know the file. The one in "2023-01-01 weg" under G
  // looks just the same but stays, because G was not finished.
  for (const std::string& f : before) {
    EXPECT_EQ(fs::exists(c / f), f != "K/2023-01-01 weg/w.mp3") << f;
  }
  // The old text proves that this file was kept and not downloaded again; the scripted download
  // writes the letter 'n'.
  EXPECT_EQ(read_file(c / "G/2024-02-25 alt/c.mp3"), "alt");
}

// A stored folder that leaves the account's files is refused at use with the words a change
// of it gets, and never asked for; the other types are filled.
TEST(FillWith, ATypeWhoseFolderLeavesTheFilesIsRefusedAndNeverWalked) {
  TempDir dir;
  config::Config cfg;
  cfg.cache.path = (dir / "cache").string();
  ASSERT_TRUE(cache::create_cache_folder(cfg.cache.path));
  cfg.event_types = {{"Weg", "/../../", "", {}}, {"K", "K", "", {}}};
  std::vector<std::string> walked;
  cache::FillPeers peers;
  // Records each root it is asked for, so the test can show that the refused path did not reach
  // the server, not merely that its result was dropped.
  peers.walk = [&walked](const std::string& root)
      -> std::expected<std::vector<nextcloud::RemoteFile>, nextcloud::NextcloudError> {
    walked.push_back(root);
    return std::vector{rf("K/2024-01-01 x/a.mp3", 10)};
  };
  peers.download =
      [](const nextcloud::RemoteFile& f,
         const fs::path& target) -> std::expected<std::uint64_t, nextcloud::NextcloudError> {
    write_file(target, std::string(f.size, 'd'));
    return f.size;
  };
  peers.disk_free = [](const fs::path&) { return std::optional<std::uint64_t>{}; };
  LogCapture log;
  korvendal::testing::fill_with(cfg, peers, log.sink(), [] { return std::uint64_t{9}; });
  EXPECT_EQ(walked, std::vector<std::string>{"K"});
  ASSERT_GE(log.lines.size(), 3u);
  // The expected text comes from the same function that judges a changed setting, so both places
  // keep the same words without the test repeating them.
  EXPECT_EQ(log.lines[1], Line(LogLevel::Warn, "Cache „Weg“ Fehler: " +
                                                   *config::nextcloud_path_refusal("/../../")));
  EXPECT_EQ(log.lines[2], Line(LogLevel::Info, "Cache „K“: 1 geladen, 0 übersprungen"));
}

TEST(FillWith, IndexThatCannotBeSavedIsReportedAndTheRunGoesOn) {
  TempDir dir;
  config::Config cfg;
  cfg.cache.path = (dir / "cache").string();
  ASSERT_TRUE(cache::create_cache_folder(cfg.cache.path));
  cfg.event_types = {{"K", "K", "", {}}};
  cache::FillPeers peers;
  peers.walk = [](const std::string&)
      -> std::expected<std::vector<nextcloud::RemoteFile>, nextcloud::NextcloudError> {
    return std::vector{rf("K/2024-01-01 x/a.mp3", 20), rf("K/2024-01-01 x/b.mp3", 23)};
  };
  peers.download =
      [&dir](const nextcloud::RemoteFile& f,
             const fs::path& target) -> std::expected<std::uint64_t, nextcloud::NextcloudError> {
    // A folder where the index goes, made after the index was read.
    if (fs::is_regular_file(dir / "cache/index.json")) fs::remove(dir / "cache/index.json");
    // The inner folder matters: a directory that holds something can be neither replaced by a
    // rename nor removed by a simple delete, so saving has to fail. On the second download the
    // index is no longer a regular file and this call finds the folders already there.
    fs::create_directories(dir / "cache/index.json/x");
    write_file(target, std::string(f.size, 'd'));
    return f.size;
  };
  peers.disk_free = [](const fs::path&) { return std::optional<std::uint64_t>{}; };
  LogCapture log;
  korvendal::testing::fill_with(cfg, peers, log.sink(), [] { return std::uint64_t{9}; });
  ASSERT_EQ(log.lines.size(), 4u) << log.lines.back().second;
  EXPECT_EQ(log.lines[1], Line(LogLevel::Info, "Cache „K“: 2 geladen, 0 übersprungen"));
  EXPECT_EQ(log.lines[2].first, LogLevel::Error);
  EXPECT_THAT(log.lines[2].second, ::testing::StartsWith("Cache-Index speichern: "));
  // The totals come from the index in memory: 20 + 23 = 43 bytes and two entries are reported
  // although the save before this line failed.
  EXPECT_EQ(log.lines[3].second,
            "Cache-Füllung fertig: 2 Datei(en), 43 Bytes; 0 verdrängt; 2 Einträge.");
}

// A listed name with a NUL ("x%00y.mp3") would be cut to "x" here: it is left out, named in
// a German warning, and the type's other files are loaded.
TEST(FillWith, AListedNameWithANulIsLeftOut) {
  TempDir dir;
  config::Config cfg;
  cfg.cache.path = (dir / "cache").string();
  ASSERT_TRUE(cache::create_cache_folder(cfg.cache.path));
  cfg.event_types = {{"K", "K", "", {}}};
  // Joined from pieces because a string made from one literal would end at the NUL, and the test
  // would then list a harmless "x".
  const std::string nul = std::string("K/2024-01-01 x/x") + '\0' + "y.mp3";
  cache::FillPeers peers;
  peers.walk = [&](const std::string&)
      -> std::expected<std::vector<nextcloud::RemoteFile>, nextcloud::NextcloudError> {
    return std::vector{rf(nul, 7), rf("K/2024-01-01 x/b.mp3", 23)};
  };
  std::vector<std::string> downloaded;
  peers.download =
      [&](const nextcloud::RemoteFile& f,
          const fs::path& target) -> std::expected<std::uint64_t, nextcloud::NextcloudError> {
    downloaded.push_back(f.path);
    write_file(target, std::string(f.size, 'd'));
    return f.size;
  };
  peers.disk_free = [](const fs::path&) { return std::optional<std::uint64_t>{}; };
  LogCapture log;
  korvendal::testing::fill_with(cfg, peers, log.sink(), [] { return std::uint64_t{9}; });
  EXPECT_THAT(log.lines,
              ::testing::Contains(Line(LogLevel::Warn,
                                       "Cache „K“: Datei ausgelassen: „K/2024-01-01 x/x%00y.mp3“ "
                                       "hat ein Nullzeichen (%00) im Namen, das kein Dateiname "
                                       "enthalten kann.")));
  // The 7 bytes of the rejected file do not appear in the total; the 23 belong to b.mp3 alone.
  EXPECT_EQ(log.lines.back().second,
            "Cache-Füllung fertig: 1 Datei(en), 23 Bytes; 0 verdrängt; 1 Einträge.");
  EXPECT_EQ(downloaded, std::vector<std::string>{"K/2024-01-01 x/b.mp3"});
  EXPECT_FALSE(fs::exists(dir / "cache/K/2024-01-01 x/x"));
}

// The service's user cannot read the index (here: the cache is another user's, who runs the
// fill in a child, and its index is 0000; EMFILE or EIO read the same way): the index is not
// lost, so the fill stops with the reason before it downloads, saves or removes anything.
TEST(FillWith, AnIndexThatCannotBeReadStopsTheFillAndKeepsEveryFile) {
  // Changing owners and switching to another user both need root. The check has to run in a child,
  // as root itself could read the index in spite of its mode.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to hand the cache to another user";
  TempDir dir;
  // The other user has to pass through the temporary directory. Without this the child would fail
  // on the way to the cache and report a different reason.
  fs::permissions(dir.path(), fs::perms(0755));
  const fs::path cache_dir = dir / "cache";
  ASSERT_TRUE(cache::create_cache_folder(cache_dir));
  write_file(cache_dir / "K/2024-01-01 x/a.mp3", "aaaa");
  write_file(cache_dir / "index.json",
             R"([{"key":"K/2024-01-01 x/a.mp3","size":4,"last_access":1,"use_count":1,)"
             R"("modified":null}])");
  // The iterator gives what lies inside the folder but not the folder itself, which is why the
  // chown after the loop is needed. lchown changes a link itself and not its target.
  for (const auto& e : fs::recursive_directory_iterator(cache_dir)) {
    ASSERT_EQ(::lchown(e.path().c_str(), 65534, 65534), 0);
  }
  ASSERT_EQ(::chown(cache_dir.c_str(), 65534, 65534), 0);
  // With no permission bits at all even the owner is refused, so the child owns the cache and
  // still cannot open its index.
  fs::permissions(cache_dir / "index.json", fs::perms::none);
  config::Config cfg;
  cfg.cache.path = cache_dir.string();
  cfg.event_types = {{"K", "K", "", {}}};

  // The child has its own copy of memory, so its log lines can reach the parent only through this
  // pipe.
  int out[2];
  ASSERT_EQ(::pipe(out), 0);
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  // The child collects its lines, writes them in one go and leaves through _exit. A normal return
  // would run the rest of the test a second time and let the child's copy of TempDir clean up the
  // shared folder.
  if (pid == 0) {
    ::close(out[0]);
    // The group has to be changed first, since the right to do so is lost along with the user id.
    // Setting the real, effective and saved ids leaves no way back to root. Exit code 2 tells the
    // parent that the switch failed.
    if (::setresgid(65534, 65534, 65534) != 0 || ::setresuid(65534, 65534, 65534) != 0) {
      ::_exit(2);
    }
    std::string lines;
    auto sink = [&lines](LogLevel, std::string text) { lines += text + "\n"; };
    // The refusal is expected here, at the claim. The peers below would work if the claim went
    // through, so a wrongly accepted folder shows up as a downloaded b.mp3 and not as some other
    // error.
    auto claimed = cache::claim_cache_folder(cache_dir);
    if (!claimed) {
      lines += "Cache-Füllung: " + claimed.error() + "\n";
    } else {
      cache::FillPeers peers;
      peers.walk = [](const std::string&)
          -> std::expected<std::vector<nextcloud::RemoteFile>, nextcloud::NextcloudError> {
        return std::vector{rf("K/2024-01-01 x/b.mp3", 3)};
      };
      peers.download =
          [](const nextcloud::RemoteFile& f,
             const fs::path& target) -> std::expected<std::uint64_t, nextcloud::NextcloudError> {
        write_file(target, std::string(f.size, 'b'));
        return f.size;
      };
      peers.disk_free = [](const fs::path&) { return std::optional<std::uint64_t>{}; };
      cache::fill_in(*claimed, cfg, peers, sink, [] { return std::uint64_t{9}; });
    }
    (void)!::write(out[1], lines.data(), lines.size());
    ::_exit(0);
  }
  ::close(out[1]);
  std::string lines;
  char buf[1024];
  // Reads until the end of the stream, which comes because the parent closed its own write end
  // above. Reading before waitpid matters: a child blocked on a full pipe would never exit.
  for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;) {
    lines.append(buf, static_cast<std::size_t>(n));
  }
  ::close(out[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  // A child that could not change its user or was killed fails here and not in a puzzling
  // comparison of texts.
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(lines, "Cache-Füllung: Cache-Ordner " + cache_dir.string() +
                       " wird nicht verwendet: Cache-Index index.json kann nicht gelesen werden: "
                       "Zugriff verweigert\n");
  EXPECT_EQ(read_file(cache_dir / "K/2024-01-01 x/a.mp3"), "aaaa");
  EXPECT_FALSE(fs::exists(cache_dir / "K/2024-01-01 x/b.mp3"));
  fs::permissions(cache_dir / "index.json", fs::perms::owner_read);
  EXPECT_THAT(read_file(cache_dir / "index.json"), ::testing::HasSubstr("a.mp3"));
}

// The server now lists 60 bytes for a file recorded with 50. Beside the 45 bytes of the other file
// that makes 105, over the limit of 90, so it is skipped. Being skipped, it has no protection: the
// index holds 50 + 45 = 95 bytes, still too much, and the outdated copy is evicted, which leaves
// 45.
TEST(FillWith, AGrownFileThatNoLongerFitsIsSkippedAndItsOldEntryMayGo) {
  TempDir dir;
  config::Config cfg;
  cfg.cache.path = (dir / "cache").string();
  ASSERT_TRUE(cache::create_cache_folder(cfg.cache.path));
  cfg.cache.upper_limit_bytes = 90;
  cfg.cache.lower_limit_bytes = 0;
  cfg.event_types = {{"A", "A", "", {}}};
  write_file(dir / "cache/A/2024-01-01 x/grown.mp3", "g");
  write_file(dir / "cache/A/2024-01-01 x/same.mp3", "s");
  const std::string m = "Sun, 03 Mar 2024 10:00:00 GMT";
  // Both entries carry the modification time that rf() gives, and same.mp3 has the listed size
  // too, so it counts as current. The other differs in size alone, which is enough to make it
  // outdated.
  cache::CacheIndex seeded(dir / "cache", {{"A/2024-01-01 x/grown.mp3", 50, 1, 1, m},
                                           {"A/2024-01-01 x/same.mp3", 45, 1, 1, m}});
  ASSERT_TRUE(seeded.save());
  cache::FillPeers peers;
  peers.walk = [](const std::string&)
      -> std::expected<std::vector<nextcloud::RemoteFile>, nextcloud::NextcloudError> {
    return std::vector{rf("A/2024-01-01 x/grown.mp3", 60), rf("A/2024-01-01 x/same.mp3", 45)};
  };
  peers.download = [](const nextcloud::RemoteFile&,
                      const fs::path&) -> std::expected<std::uint64_t, nextcloud::NextcloudError> {
    // Reaching the download at all is the failure, because the decision has to be made from the
    // listed size before anything is transferred.
    ADD_FAILURE() << "nothing fits, nothing is downloaded";
    return 0;
  };
  peers.disk_free = [](const fs::path&) { return std::optional<std::uint64_t>{}; };
  LogCapture log;
  korvendal::testing::fill_with(cfg, peers, log.sink(), [] { return std::uint64_t{9}; });
  EXPECT_THAT(
      log.lines,
      ElementsAre(Pair(LogLevel::Info, "Cache-Füllung gestartet"),
                  Pair(LogLevel::Info, "Cache „A“: 0 geladen, 1 übersprungen"),
                  Pair(LogLevel::Info,
                       "Cache-Füllung fertig: 0 Datei(en), 0 Bytes; 1 verdrängt; 1 Einträge.")));
  EXPECT_THAT(keys_of(cache::CacheIndex::read(dir / "cache").value()),
              ElementsAre("A/2024-01-01 x/same.mp3"));
  EXPECT_FALSE(fs::exists(dir / "cache/A/2024-01-01 x/grown.mp3"));
}

TEST(FillWith, LeftoverPartialDownloadsGoBeforeTheFillAndAreNeverCounted) {
  TempDir dir;
  const fs::path cache = dir / "cache";
  config::Config cfg;
  cfg.cache.path = cache.string();
  ASSERT_TRUE(cache::create_cache_folder(cfg.cache.path));
  cfg.event_types = {{"A", "A", "", {}}};
  // What a crash in the middle of downloads leaves, beside a file with a similar name.
  const std::vector<fs::path> leftovers = {cache / ".a.mp3.part-1x2y3z",
                                           cache / "A" / "2024-01-01 x" / ".b.mp3.part-abcdef"};
  // Two leftovers of 50 bytes, one at the top of the cache and one in an event folder, so clearing
  // has to search the whole tree.
  for (const auto& p : leftovers) write_file(p, std::string(50, 'p'));
  // Neither hidden nor containing ".part-", so it is no partial download. No index entry names it
  // either, but the index is intact here, and files unknown to it are cleared only after it was
  // lost.
  write_file(cache / "A" / "part-of.mp3", "keep");
  cache::FillPeers peers;
  peers.walk = [](const std::string&)
      -> std::expected<std::vector<nextcloud::RemoteFile>, nextcloud::NextcloudError> {
    return std::vector{rf("A/2024-01-01 x/a.mp3", 10)};
  };
  peers.download =
      [](const nextcloud::RemoteFile& f,
         const fs::path& target) -> std::expected<std::uint64_t, nextcloud::NextcloudError> {
    write_file(target, std::string(f.size, 'd'));
    return f.size;
  };
  peers.disk_free = [](const fs::path&) { return std::optional<std::uint64_t>{}; };
  LogCapture log;
  korvendal::testing::fill_with(cfg, peers, log.sink(), [] { return std::uint64_t{9}; });
  for (const auto& p : leftovers) EXPECT_FALSE(fs::exists(p)) << p;
  EXPECT_TRUE(fs::exists(cache / "A" / "part-of.mp3"));
  EXPECT_EQ(log.lines.back(),
            Line(LogLevel::Info,
                 "Cache-Füllung fertig: 1 Datei(en), 10 Bytes; 0 verdrängt; 1 Einträge."));
  // Just the downloaded file is recorded; the 100 bytes of leftovers do not count towards the
  // size.
  EXPECT_EQ(cache::CacheIndex::read(cache).value().total_size(), 10u);
}

TEST(PartialDownloads, NamesAndSymbolicLinks) {
  // A partial name begins with a dot and has ".part-" somewhere after that dot. ".part-" alone
  // fails because its single dot cannot serve as both, while "..part-1" passes with nothing
  // between the two.
  for (const auto& [name, partial] :
       std::vector<std::pair<std::string, bool>>{{".a.mp3.part-x1", true},
                                                 {".part-", false},
                                                 {"a.mp3.part-x1", false},
                                                 {".a.mp3", false},
                                                 {"..part-1", true}}) {
    EXPECT_EQ(cache::is_partial_download(name), partial) << name;
  }
  // A link into another folder is not followed.
  TempDir dir;
  write_file(dir / "outside" / ".x.part-1", "x");
  fs::create_directories(dir / "cache");
  fs::create_directory_symlink(dir / "outside", dir / "cache" / "link");
  // Equal to a default Cleared, so the call reports nothing removed and nothing it had to leave.
  // The folder behind the link holds a name that would match, which shows that the link was not
  // entered.
  EXPECT_EQ(cache::remove_partial_downloads(dir / "cache"), cache::Cleared{});
  EXPECT_TRUE(fs::exists(dir / "outside" / ".x.part-1"));
}

// The date in the path comes first, so 2.mp3 leads without a modification time and "kaputt", which
// is no date, does no harm to 3.mp3. Within 2024-03-03 the file of 11:00 precedes that of 10:00.
// Files without a date in the path go by modification time, and the two with neither keep their
// input order, so the sort has to be stable.
TEST(SortNewestFirst, PathDateThenModificationTimeStable) {
  std::vector<nextcloud::RemoteFile> files = {
      {"G/2024-03-03 a/1.mp3", "Sun, 03 Mar 2024 10:00:00 GMT", 1},
      {"G/ohne/old.mp3", "Mon, 01 Jan 2024 10:00:00 GMT", 1},
      {"G/2024-03-10 b/2.mp3", std::nullopt, 1},
      {"G/ohne/new.mp3", "Tue, 02 Jan 2024 10:00:00 GMT", 1},
      {"G/2024-02-25 c/3.mp3", "kaputt", 1},
      {"G/ohne/none.mp3", std::nullopt, 1},
      {"G/2024-03-03 a/0.mp3", "Sun, 03 Mar 2024 11:00:00 GMT", 1},
      {"G/ohne/none2.mp3", std::nullopt, 1},
  };
  cache::sort_newest_first(files);
  std::vector<std::string> paths;
  for (auto& f : files) paths.push_back(f.path);
  EXPECT_THAT(paths, ElementsAre("G/2024-03-10 b/2.mp3", "G/2024-03-03 a/0.mp3",
                                 "G/2024-03-03 a/1.mp3", "G/2024-02-25 c/3.mp3", "G/ohne/new.mp3",
                                 "G/ohne/old.mp3", "G/ohne/none.mp3", "G/ohne/none2.mp3"));
}

}  // namespace
