/*
 * Checks the event listing against two servers: a real rclone tree for what is found, filtered and
 * cached, and a scripted fake for failures in the middle of a walk. The direct sub-folders of a
 * type folder are the branches; each is walked for folders holding a trigger file, and the result
 * is kept in an EventCache under the branch's path. The fixtures own that cache, so successive
 * listings in one test share it unless the test resets it. Time comes from an injected clock fixed
 * at kNow, which makes cache ages exact to the second.
 */
#include "nextcloud/listing.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "config/holidays.hpp"
#include "fixture.hpp"

namespace korvendal::nextcloud {
namespace {

using config::EventCache;
using config::EventType;
using event::EventFolder;
using testing::kPassword;
using testing::kUser;
using testing::write_file;

// 2025-06-01 00:00:00 UTC.
const std::int64_t kNow = config::days_from_civil(2025, 6, 1) * 86400;

// The client's sleep hook is replaced by one that returns at once, so repeated requests after a
// failure cost no real time.
ClientOptions no_pauses() {
  ClientOptions o;
  o.sleep = [](std::chrono::milliseconds) {};
  return o;
}

// Sorting makes the comparison independent of the order in which branches were walked. Expected
// lists must therefore be written in byte order, with digits before capitals: "2025/…" comes
// before "Archiv 2024/…".
std::vector<std::string> paths(const std::vector<EventFolder>& events) {
  std::vector<std::string> out;
  for (const auto& e : events) out.push_back(e.path);
  std::ranges::sort(out);
  return out;
}

// With the default empty filter every branch of the type folder is listed.
EventType type(std::string name, std::string path, std::string filter = {}) {
  EventType t;
  t.name = std::move(name);
  t.nextcloud_path = std::move(path);
  t.folder_filter = std::move(filter);
  return t;
}

TEST(NcYearInName, Cases) {
  struct Case {
    std::string_view path;
    std::optional<std::int32_t> year;
  };
  // The cases fix the range at 1900 to 2099 and require a run of exactly four digits. In "x12345
  // 2010" the run 12345 is passed over as a whole, so neither 1234 nor 2345 is tried, and the
  // search goes on to 2010.
  const Case cases[] = {
      {"2023", 2023},
      {"Gottesdienste/2023", 2023},
      {"2023/Gottesdienste", std::nullopt},  // only the last segment counts
      {"Archiv 2024", 2024},
      {"2019-05-04 Tagung", 2019},
      {"20231", std::nullopt},  // five digits are no year
      {"1899 und 2001", 2001},  // out of range runs are passed over
      {"x12345 2010", 2010},
      {"Jahr2099", 2099},
      {"2100", std::nullopt},
      {"199", std::nullopt},
      {"", std::nullopt},
      {"Konferenzen", std::nullopt},
      {"a/1900", 1900},
  };
  for (const auto& c : cases) EXPECT_EQ(year_in_name(c.path), c.year) << c.path;
}

TEST(NcCollectFolderEntries, FileNamesOfAudioFilesInOrder) {
  std::vector<RemoteFile> files = {{"E/Teil 2/01.mp3", {}, 0},
                                   {"E/cover.jpg", {}, 0},
                                   {"E/01.MP3", {}, 0},
                                   {"lose.ogg", {}, 0},
                                   {"E/E.json", {}, 0}};
  // The result keeps the input order and only the last path segment. Nothing is sorted or merged
  // here: "01.mp3" and "01.MP3" both stay, in the order given. The extension is matched without
  // regard to case.
  EXPECT_EQ(collect_folder_entries(std::move(files)),
            (std::vector<std::string>{"01.mp3", "01.MP3", "lose.ogg"}));
}

// rclone without its directory cache, for tests that change the tree while it is served.
struct Fresh {
  // Declared before the server so that it is destroyed after it; the folder outlives the process
  // that serves it.
  testing::TempDir dir;
  // Null until start() has run, so base_url() may only be called afterwards.
  std::unique_ptr<fakes::RcloneWebdav> server;
  std::filesystem::path root() const { return dir.path(); }
  std::string base_url() const { return server->base_url(); }
  void start() {
    // With rclone's default cache a folder deleted between two listings could still be reported,
    // and the expiry test could not tell rclone's memory from the EventCache.
    auto s = fakes::RcloneWebdav::start(dir.path().string(), kUser, kPassword, std::nullopt,
                                        {"--dir-cache-time", "0s", "--poll-interval", "0"});
    ASSERT_TRUE(s) << s.error();
    server = std::move(*s);
  }
};

// The event tree served by rclone for one test (each test changes it).
class NcListingRclone : public ::testing::Test {
 protected:
  // Each folder below "Gottesdienste" covers one rule of the walk. The event folders show that a
  // .json or a .txt file marks an event and that its name need not match the folder's.
  void SetUp() override {
    const auto g = served_.root() / "Gottesdienste";
    write_file(g / "2023/2023-05-07 Gottesdienst/Gottesdienst.json");
    write_file(g / "2023/2023-05-07 Gottesdienst/01.mp3", "abc");
    write_file(g / "2024/2024-03-10 Abend/Abendmahl.txt");
    // The event lies two levels below its branch, so a walk that looked only at the branch's
    // direct children would miss it.
    write_file(g / "2025/Januar/2025-01-05 A/Morgen.json");
    write_file(g / "Archiv 2024/2024-01-01 Neujahr/Neujahr.json");
    write_file(g / "Konferenzen/Tag 1/Tag.json");
    write_file(g / "Gottesdienste/2020-01-01 X/X.json");  // named like the type folder
    // The type folder does not become an event through this file when it is listed as a type.
    // Listed from the root it is a branch, and then the same file makes it one.
    write_file(g / "Direkt.json");                        // a trigger in the type folder
    write_file(g / "2022", "a file, not a branch");
    served_.start();
    client_ = std::move(*client_new(served_.base_url(), 3, no_pauses()));
  }

  // Builds fresh results on each call but passes the fixture's cache_, so a second call with a
  // later `now` sees what the first one stored. The current year stays 2025, matching kNow.
  std::vector<std::vector<EventFolder>> list(const std::vector<EventType>& types,
                                             const std::vector<std::string>& requested,
                                             std::int64_t now = kNow) {
    // The listing fills positions and does not grow the vector, so it needs one slot per requested
    // name beforehand.
    std::vector<std::vector<EventFolder>> results(requested.size());
    nc_list_event_folders(*client_, kUser, kPassword, types, requested, 2025, cache_, results,
                          [now] { return now; });
    return results;
  }

  Fresh served_;
  std::unique_ptr<NcClient> client_;
  EventCache cache_;
};

TEST_F(NcListingRclone, FolderFilterSelectsBranches) {
  struct Case {
    std::string filter;
    std::vector<std::string> events;
  };
  const std::vector<std::string> all = {
      "Gottesdienste/2023/2023-05-07 Gottesdienst", "Gottesdienste/2024/2024-03-10 Abend",
      "Gottesdienste/2025/Januar/2025-01-05 A", "Gottesdienste/Archiv 2024/2024-01-01 Neujahr",
      "Gottesdienste/Konferenzen/Tag 1"};
  // The filter is a regular expression searched for anywhere in the branch name, not in the whole
  // path. "2024" therefore also finds "Archiv 2024", while "^2024" does not. "^\\d{4}$" would
  // match "2022" too, but that is a file and yields no branch.
  const Case cases[] = {
      {"^2024", {"Gottesdienste/2024/2024-03-10 Abend"}},
      {"2024",
       {"Gottesdienste/2024/2024-03-10 Abend", "Gottesdienste/Archiv 2024/2024-01-01 Neujahr"}},
      {"[", all},  // does not compile: no filter
      {"", all},
      {"^\\d{4}$",
       {"Gottesdienste/2023/2023-05-07 Gottesdienst", "Gottesdienste/2024/2024-03-10 Abend",
        "Gottesdienste/2025/Januar/2025-01-05 A"}},
  };
  for (const auto& c : cases) {
    // Without the reset, later cases could be answered from branches that earlier ones stored
    // instead of from the server.
    cache_ = {};
    const auto results = list({type("GD", "Gottesdienste", c.filter)}, {"GD"});
    ASSERT_EQ(results.size(), 1u);
    EXPECT_EQ(paths(results[0]), c.events) << c.filter;
  }
}

TEST_F(NcListingRclone, EventRecordsAndBranchKeys) {
  const auto results = list({type("GD", "/Gottesdienste/", "^2023$")}, {"GD"});
  ASSERT_EQ(results[0].size(), 1u);
  const EventFolder& e = results[0][0];
  // The folder name is kept whole, while its leading date is split off: "2023-05-07 Gottesdienst"
  // gives the date 2023-05-07 and the album name "Gottesdienst".
  EXPECT_EQ(e.folder_name, "2023-05-07 Gottesdienst");
  EXPECT_EQ(e.album_name, "Gottesdienst");
  EXPECT_EQ(e.date, (event::Date{2023, 5, 7}));
  // Slashes around the type path give the same keys as without them.
  ASSERT_EQ(cache_.entries.size(), 1u);
  EXPECT_EQ(cache_.entries.begin()->first, "Gottesdienste/2023");
  EXPECT_EQ(cache_.entries.begin()->second.fetched_at, static_cast<std::uint64_t>(kNow));
}

// With 2025 as the current year, 2023 counts as old and its entry is served up to and including an
// age of 86400 seconds. The test deletes events behind the cache's back, so a name that still
// shows up can only have come from the cache.
TEST_F(NcListingRclone, OldBranchesComeFromTheCacheForADay) {
  const std::vector<EventType> types = {type("GD", "Gottesdienste")};
  auto first = list(types, {"GD"});
  ASSERT_EQ(first[0].size(), 5u);
  // Every walked branch is stored, also the ones without a year.
  for (const char* key : {"Gottesdienste/2023", "Gottesdienste/2024", "Gottesdienste/2025",
                          "Gottesdienste/Archiv 2024", "Gottesdienste/Konferenzen"}) {
    // get() returns a pointer: null means the branch was never stored, a pointer to an empty
    // vector means it was walked and held no events.
    EXPECT_NE(cache_.get(key), nullptr) << key;
  }

  // The events disappear on the server.
  const auto g = served_.root() / "Gottesdienste";
  // Only the event folders go; their branches stay on the server and can still be walked, now with
  // an empty result.
  std::filesystem::remove_all(g / "2023/2023-05-07 Gottesdienst");
  std::filesystem::remove_all(g / "2024/2024-03-10 Abend");
  std::filesystem::remove_all(g / "Konferenzen/Tag 1");

  // A day later 2023 (two years back) still comes from the cache; 2024 and the branch
  // without a year are walked again.
  auto day_later = list(types, {"GD"}, kNow + 86400);
  EXPECT_EQ(paths(day_later[0]),
            (std::vector<std::string>{"Gottesdienste/2023/2023-05-07 Gottesdienst",
                                      "Gottesdienste/2025/Januar/2025-01-05 A",
                                      "Gottesdienste/Archiv 2024/2024-01-01 Neujahr"}));
  // Serving an entry must not renew its time. If it did, a branch listed daily would never expire,
  // and the listing one second later would still show the deleted event.
  EXPECT_EQ(cache_.entries.at("Gottesdienste/2023").fetched_at, static_cast<std::uint64_t>(kNow));
  EXPECT_TRUE(cache_.get("Gottesdienste/2024")->empty());  // an empty walk is stored too

  // One second more and the old branch is walked again.
  auto expired = list(types, {"GD"}, kNow + 86401);
  EXPECT_EQ(paths(expired[0]),
            (std::vector<std::string>{"Gottesdienste/2025/Januar/2025-01-05 A",
                                      "Gottesdienste/Archiv 2024/2024-01-01 Neujahr"}));
  EXPECT_TRUE(cache_.get("Gottesdienste/2023")->empty());
  EXPECT_EQ(cache_.entries.at("Gottesdienste/2023").fetched_at,
            static_cast<std::uint64_t>(kNow + 86401));
}

TEST_F(NcListingRclone, CachedEmptyListOfAnOldYearIsUsed) {
  // The served tree does hold an event in 2023, so an empty result proves that the entry was used.
  // An empty vector must not be taken for a missing entry.
  cache_.insert("Gottesdienste/2023", {}, kNow - 10);
  const auto results = list({type("GD", "Gottesdienste", "^2023$")}, {"GD"});
  EXPECT_TRUE(results[0].empty());
}

TEST_F(NcListingRclone, RequestedNamesKeepTheirPositions) {
  // Positions 0 and 2 ask for the same type, 1 for an unknown one and 3 for a type whose folder is
  // missing. The listing is called directly because list() always starts from empty slots and
  // could not show that position 1 is left alone.
  const std::vector<EventType> types = {type("GD", "Gottesdienste", "^2024$"),
                                        type("Leer", "Gibt es nicht")};
  std::vector<std::vector<EventFolder>> results(4);
  results[1] = {EventFolder{}};  // an unknown name leaves its position as it was
  nc_list_event_folders(*client_, kUser, kPassword, types, {"GD", "Unbekannt", "GD", "Leer"}, 2025,
                        cache_, results, [] { return kNow; });
  ASSERT_EQ(results.size(), 4u);
  EXPECT_EQ(paths(results[0]), (std::vector<std::string>{"Gottesdienste/2024/2024-03-10 Abend"}));
  // Still the single default record put there before the call; clearing the slot would give 0.
  EXPECT_EQ(results[1].size(), 1u);
  EXPECT_EQ(results[2], results[0]);  // the same type twice fills both positions
  EXPECT_TRUE(results[3].empty());    // its folder does not exist (404)
  // The missing folder left the branch cache alone.
  EXPECT_EQ(cache_.entries.size(), 1u);
}

TEST_F(NcListingRclone, RootAsTypeFolder) {
  // The branch key of a sub-folder of the root begins with "/"; the walk gets it without.
  // "Gottesdienste" holds a trigger file itself, so the branch is one event.
  const auto results = list({type("Alles", "", "^Gottesdienste$")}, {"Alles"});
  EXPECT_EQ(paths(results[0]), (std::vector<std::string>{"Gottesdienste"}));
  ASSERT_EQ(cache_.entries.size(), 1u);
  // The key is the trimmed type path, a slash and the branch name. With an empty type path that
  // gives "/Gottesdienste", whereas the event's own path carries no leading slash.
  EXPECT_EQ(cache_.entries.begin()->first, "/Gottesdienste");

  // The root's own entry (named like the user) is no branch.
  cache_ = {};
  // A WebDAV listing also reports the folder asked for, and the root's last path segment is the
  // user name. If that entry were not left out, the filter "^anna$" would select the root as its
  // own branch.
  EXPECT_TRUE(list({type("Alles", "/", "^anna$")}, {"Alles"})[0].empty());
  EXPECT_TRUE(cache_.entries.empty());
}

TEST_F(NcListingRclone, ListFolderSortsAudioNames) {
  const auto e = served_.root() / "Events/2024-03-10 Abend";
  write_file(e / "Abend.json");
  write_file(e / "Teil 2/01.mp3");
  write_file(e / "01.MP3");
  write_file(e / "cover.jpg");
  write_file(e / "b.mp3");
  write_file(e / "B.mp3");
  write_file(e / "9.mp3");
  write_file(e / "10.mp3");
  // The walk goes five folders deep: "tief5.mp3" is expected below and "tief6.mp3", one folder
  // further down, is not.
  write_file(e / "1/2/3/4/5/tief5.mp3");
  write_file(e / "1/2/3/4/5/6/tief6.mp3");
  // Plain byte order, not a natural one: "10.mp3" comes before "9.mp3", and capitals before small
  // letters. "01.mp3" comes from "Teil 2", so names from all levels are sorted together.
  const std::vector<std::string> want = {"01.MP3", "01.mp3", "10.mp3",   "9.mp3",
                                         "B.mp3",  "b.mp3",  "tief5.mp3"};
  EXPECT_EQ(nc_list_folder(served_.base_url(), 3, kUser, kPassword, "Events/2024-03-10 Abend",
                           no_pauses()),
            want);
  EXPECT_EQ(nc_list_folder(served_.base_url() + "/", 3, kUser, kPassword,
                           "/Events/2024-03-10 Abend/", no_pauses()),
            want);
  // A folder without audio files is an empty list, not nothing.
  write_file(served_.root() / "Events/Leer/Leer.json");
  EXPECT_EQ(nc_list_folder(served_.base_url(), 3, kUser, kPassword, "Events/Leer", no_pauses()),
            std::vector<std::string>{});
  // A wrong password gives no value at all, so a caller can tell a failed listing from a folder
  // without audio files.
  EXPECT_EQ(nc_list_folder(served_.base_url(), 3, kUser, "falsch", "Events/2024-03-10 Abend",
                           no_pauses()),
            std::nullopt);
  // An address without a scheme ends the same way, as a missing value and not as an exception.
  EXPECT_EQ(nc_list_folder("kein-server", 3, kUser, kPassword, "Events", no_pauses()),
            std::nullopt);
}

// Failures below the type folder, scripted on the fake server.
class NcListingFake : public ::testing::Test {
 protected:
  static std::string dav(std::string_view path) {
    return "/remote.php/dav/files/anna/" + std::string(path);
  }
  // A folder with sub-folders and files (names ending in "/" are folders).
  void folder(const std::string& path, const std::vector<std::string>& children) {
    // The folder itself comes first, as in a real PROPFIND answer, so the listing has to skip it
    // here too.
    std::vector<fakes::FakeDavEntry> entries = {{dav(path) + "/", true, {}, {}}};
    for (const auto& c : children) {
      const bool is_dir = c.ends_with('/');
      entries.push_back(
          {dav(path) + "/" + c, is_dir, is_dir ? std::nullopt : std::optional(1ull), {}});
    }
    const std::string body = fakes::fake_multistatus(entries);
    // The body is captured by value because the handler runs after this function has returned. It
    // is registered with and without the closing slash, so a request in either form is answered.
    nc_.on("PROPFIND", dav(path), [body](const fakes::FakeRequest&) {
      return fakes::FakeResponse::with_status(207, body);
    });
    nc_.on("PROPFIND", dav(path) + "/", [body](const fakes::FakeRequest&) {
      return fakes::FakeResponse::with_status(207, body);
    });
  }
  // The handler gives 500 on each call, so repeating the request does not help. Unlike a 404 for a
  // missing folder, this leaves the folder's content unknown.
  void failing(const std::string& path) {
    nc_.on("PROPFIND", dav(path), [](const fakes::FakeRequest&) {
      return fakes::FakeResponse::with_status(500, "kaputt");
    });
  }

  // Creates a new client per call but keeps cache_, so only the cache carries anything over from
  // one listing to the next.
  std::vector<EventFolder> list() {
    auto client = std::move(*client_new(nc_.base_url(), 3, no_pauses()));
    std::vector<std::vector<EventFolder>> results(1);
    nc_list_event_folders(*client, kUser, kPassword, {type("GD", "GD")}, {"GD"}, 2025, cache_,
                          results, [] { return kNow; });
    return results[0];
  }

  static EventFolder cached(std::string path) {
    EventFolder e;
    e.path = std::move(path);
    e.album_name = "aus dem Cache";
    return e;
  }

  fakes::FakeNextcloud nc_;
  EventCache cache_;
};

TEST_F(NcListingFake, FailingBranchFallsBackToTheCacheOfAnyAge) {
  folder("GD", {"2025/", "2024/"});
  folder("GD/2025", {"E1/"});
  folder("GD/2025/E1", {"E1.json"});
  failing("GD/2024");
  // Stamped 0, the entry is about 55 years old at kNow. The age limit only decides whether a walk
  // can be spared; once the walk has failed, an entry of any age is better than none.
  cache_.insert("GD/2024", {cached("GD/2024/Alt")}, 0);  // very old

  const auto events = list();
  EXPECT_EQ(paths(events), (std::vector<std::string>{"GD/2024/Alt", "GD/2025/E1"}));
  // Stamping the entry with kNow would pass old data off as freshly walked.
  EXPECT_EQ(cache_.entries.at("GD/2024").fetched_at, 0u);  // kept as it was
  EXPECT_EQ(cache_.entries.at("GD/2025").fetched_at, static_cast<std::uint64_t>(kNow));
}

TEST_F(NcListingFake, FailingBranchWithoutCacheIsNeverCachedAsEmpty) {
  folder("GD", {"2025/", "2024/"});
  folder("GD/2025", {"E1/"});
  folder("GD/2025/E1", {"E1.json"});
  failing("GD/2024");
  EXPECT_EQ(paths(list()), (std::vector<std::string>{"GD/2025/E1"}));
  // A stored empty list would count as a valid answer later on and hide the events of 2024
  // although the branch was never read.
  EXPECT_EQ(cache_.get("GD/2024"), nullptr);
}

TEST_F(NcListingFake, FailureBelowTheBranchKeepsTheCachedBranch) {
  folder("GD", {"2025/"});
  folder("GD/2025", {"E1/", "Teil/"});
  folder("GD/2025/E1", {"E1.json"});
  failing("GD/2025/Teil");
  // The walk finds E1 but fails in "Teil". Using its partial result would drop E2, so the cached
  // branch is taken as a whole.
  cache_.insert("GD/2025", {cached("GD/2025/E1"), cached("GD/2025/Teil/E2")}, kNow - 180);
  EXPECT_EQ(paths(list()), (std::vector<std::string>{"GD/2025/E1", "GD/2025/Teil/E2"}));
  EXPECT_EQ(cache_.entries.at("GD/2025").fetched_at, static_cast<std::uint64_t>(kNow - 180));

  // Without a cached branch the events that were found are shown, but not stored.
  cache_ = {};
  EXPECT_EQ(paths(list()), (std::vector<std::string>{"GD/2025/E1"}));
  EXPECT_EQ(cache_.get("GD/2025"), nullptr);
}

TEST_F(NcListingFake, SubFolderNamedLikeTheTypeFolderAndFilesAreNoBranches) {
  folder("GD", {"GD/", "2025/", "2024.json"});
  folder("GD/2025", {});
  EXPECT_TRUE(list().empty());
  EXPECT_EQ(cache_.entries.size(), 1u);
  EXPECT_NE(cache_.get("GD/2025"), nullptr);
  // "GD/GD" has no scripted listing, so a walk into it might add nothing to the result and go
  // unnoticed there. Only the request log shows that it was not asked for.
  for (const auto& r : nc_.requests()) EXPECT_NE(r.path, dav("GD/GD")) << "walked GD/GD";
}

// The window's load around the listing: the two cache files beside config.json.
TEST(NcLoadEventLists, WritesBothCacheFilesAndKeepsOtherEntries) {
  testing::Served served;
  write_file(served.root() / "GD/2024/E/E.json");
  served.start();
  testing::TempDir dir;
  const auto files = event_list_files(dir.path() / "config.json");
  EXPECT_EQ(files.branches, dir.path() / "events-branches.json");
  EXPECT_EQ(files.events, dir.path() / "events-cache.json");

  EventCache other;
  // Belongs to a type that is not listed in this test. It must still be in the file afterwards, so
  // the new branches have to be added to what was loaded.
  other.insert("Andere/2020", {}, 5);
  ASSERT_TRUE(other.save(files.branches));

  config::Config cfg;
  cfg.nextcloud.server_url = served.base_url();
  cfg.nextcloud.username = kUser;
  cfg.event_types = {type("GD", "GD"), type("Leer", "Fehlt")};
  EventListOptions opts;
  opts.client = no_pauses();
  opts.now = [] { return kNow; };

  // Without an app password nothing is listed and nothing written.
  EXPECT_EQ(load_event_lists(cfg, {"GD"}, files, opts), std::nullopt);
  EXPECT_FALSE(std::filesystem::exists(files.events));

  cfg.nextcloud.app_password = kPassword;
  const auto results = load_event_lists(cfg, {"GD", "Leer"}, files, opts);
  ASSERT_TRUE(results);
  ASSERT_EQ(results->size(), 2u);
  EXPECT_EQ(paths((*results)[0]), (std::vector<std::string>{"GD/2024/E"}));

  const EventCache branches = EventCache::load(files.branches);
  EXPECT_NE(branches.get("Andere/2020"), nullptr);
  EXPECT_NE(branches.get("GD/2024"), nullptr);
  const EventCache lists = EventCache::load(files.events);
  EXPECT_EQ(lists.entries.size(), 1u);  // only the non-empty list
  // The list read back equals the one returned, so the event records survive saving and loading
  // unchanged.
  EXPECT_EQ(*lists.get("GD"), (*results)[0]);
}

}  // namespace
}  // namespace korvendal::nextcloud
