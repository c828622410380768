/*
 * Tests the folder walks over WebDAV: finding event folders, listing files, collecting files for
 * the cache, and finding folders or trigger files for the bulk actions. A folder counts as an
 * event when it directly holds a .json or .txt file, and that file's stem becomes the album name.
 * The first group runs against a real rclone server with one shared tree, the second calls the
 * listing functions on entries made by hand, and the third uses a fake server that can refuse
 * single folders. The depth passed to a walk counts levels below its starting folder.
 */
#include "nextcloud/walks.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>

#include "fixture.hpp"

namespace korvendal::nextcloud {
namespace {

using event::Date;
using event::EventFolder;
using testing::kPassword;
using testing::kUser;
using testing::write_file;

// The fixture tree, served by rclone once for all walk tests.
class WalksRclone : public ::testing::Test {
 protected:
  // Runs once before the first test of the suite. The whole tree is on disk before start, and the
  // tests share it, so a test must not change it. A new folder here can alter the expected lists
  // of several walks at once.
  static void SetUpTestSuite() {
    served_ = new testing::Served();
    const auto r = served_->root();
    write_file(r / "anna/Jahresfest/Jahresfest.json");  // a folder named like the user
    const auto g = r / "Gottesdienste";
    // Abend lies four levels below Gottesdienste, just within reach of the event walk with depth
    // 4.
    write_file(g / "2024/03/10/Abend/Abend.json");
    write_file(g / "2024/03/10/Abend/01.mp3", "abc");
    write_file(g / "2024/03/10/Abend/Tiefer/x.json");
    // The folder x is five levels down: the event walk with depth 4 misses it, while the walks
    // with depth 5 and 6 reach it.
    write_file(g / "2024/03/10/Tief/x/t.txt");
    write_file(g / "2024-03-10 Abend/Teil 2/Teil 2.txt");
    write_file(g / "2024-03-10 Abend/Teil 2/a.mp3");
    write_file(g / "2024-03-17 b Morgen/Info.JSON");
    write_file(g / "2024-03-17 b Morgen/a.txt");
    write_file(g / "2024-03-17 b Morgen/Predigt.MP3", "12345");
    write_file(g / "2024-03-17 b Morgen/Unterordner/Innen.json");
    write_file(g / "2024-03-17 b Morgen/Unterordner/b.mp3");
    write_file(g / "10.3.2024 Gottesdienst/Gottesdienst.txt");
    // The stem of ".txt" is empty, so this is an event folder with an empty album name.
    write_file(g / "Nur Text/.txt");
    write_file(g / "Grüße 100%/Grüße.json");
    write_file(g / "Grüße 100%/Lied.mp3");
    write_file(g / "Musik/Musik/x.json");  // named like its parent: never entered
    write_file(g / "Audio ohne Trigger/Predigt.MP3");
    write_file(g / "Audio ohne Trigger/sub/b.mp3");
    write_file(g / "Nur Unterordner/sub1/a.mp3");
    write_file(g / "Nur Unterordner/sub2/b.wav");
    // A file without extension that bears its folder's name, which the file walk takes for the
    // folder's own entry.
    write_file(g / "Lieder/Lieder", "gleicher Name");
    write_file(g / "Lieder/c.flac");
    served_->start();
  }
  // The suite owns the server through a raw static pointer, so it has to be deleted here; no
  // destructor of a test object does it.
  static void TearDownTestSuite() {
    delete served_;
    served_ = nullptr;
  }
  // Each test gets its own client; only the server is shared.
  void SetUp() override { client_ = std::move(*client_new(served_->base_url(), 3)); }

  static testing::Served* served_;
  std::unique_ptr<NcClient> client_;
};

testing::Served* WalksRclone::served_ = nullptr;

EventFolder ev(std::string path, std::string album, std::optional<Date> date = std::nullopt,
               std::optional<char32_t> sorthelper = std::nullopt,
               std::optional<std::string> daytime = std::nullopt) {
  EventFolder e;
  // Has to come before the move in the next line, since path is empty or unspecified afterwards.
  // The explicit std::string gives the event its own copy of the name.
  e.folder_name = std::string(own_name(path));
  e.path = std::move(path);
  e.album_name = std::move(album);
  e.date = date;
  e.sorthelper = sorthelper;
  e.daytime = std::move(daytime);
  return e;
}

// Sorting makes a comparison independent of the order in which the walk found the events. The
// order is by bytes, so "2024-03-10 Abend" comes before "2024/03/10" because "-" sorts before "/".
// The vector is taken by value, so the caller's stays as it was.
std::vector<EventFolder> by_path(std::vector<EventFolder> v) {
  std::ranges::sort(v, {}, &EventFolder::path);
  return v;
}

// Keeps the order of the files, so tests that care about listing order can compare the result
// directly.
std::vector<std::string> paths(const std::vector<RemoteFile>& files) {
  std::vector<std::string> out;
  for (const auto& f : files) out.push_back(f.path);
  return out;
}

// The date may come from a folder above: "Teil 2" takes 10 March 2024 from its parent, but not the
// parent's "Abend" as daytime. A date spread over the folders 2024/03/10 is not read, so that
// Abend has none. Folders below an event, such as Unterordner with its own Innen.json, are not
// reported as events.
TEST_F(WalksRclone, EventWalkFindsEventsDownToItsDepth) {
  std::vector<EventFolder> events;
  ASSERT_TRUE(walk_events(*client_, kUser, kPassword, "Gottesdienste", events, 4));
  EXPECT_EQ(by_path(events),
            (std::vector<EventFolder>{
                ev("Gottesdienste/10.3.2024 Gottesdienst", "Gottesdienst", Date{2024, 3, 10},
                   std::nullopt, "Gottesdienst"),
                ev("Gottesdienste/2024-03-10 Abend/Teil 2", "Teil 2", Date{2024, 3, 10}),
                ev("Gottesdienste/2024-03-17 b Morgen", "Info", Date{2024, 3, 17}, U'b', "Morgen"),
                ev("Gottesdienste/2024/03/10/Abend", "Abend"),
                ev("Gottesdienste/Grüße 100%", "Grüße"),
                ev("Gottesdienste/Nur Text", ""),
            }));
}

// With depth 0 only the starting folder is listed and judged. From "2024" the folder 03 is level
// 1, 10 is level 2 and Abend is level 3, so depth 2 finds nothing and depth 3 finds one event.
TEST_F(WalksRclone, EventWalkDepthZeroStillSeesTheStartingFolder) {
  std::vector<EventFolder> events;
  ASSERT_TRUE(
      walk_events(*client_, kUser, kPassword, "Gottesdienste/2024-03-17 b Morgen", events, 0));
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].album_name, "Info");
  // Emptied so that the next check sees only what the following walk adds.
  events.clear();
  ASSERT_TRUE(walk_events(*client_, kUser, kPassword, "Gottesdienste", events, 0));
  EXPECT_TRUE(events.empty());
  ASSERT_TRUE(walk_events(*client_, kUser, kPassword, "Gottesdienste/2024", events, 2));
  EXPECT_TRUE(events.empty());  // Abend lies three levels below 2024
  ASSERT_TRUE(walk_events(*client_, kUser, kPassword, "Gottesdienste/2024", events, 3));
  EXPECT_EQ(events.size(), 1u);
}

// The root's own entry is called "anna", as is a real folder inside it. If own entries were
// dropped by name alone here, "anna/Jahresfest" would be lost. Depth 2 reaches the children of
// Gottesdienste but not "2024-03-10 Abend/Teil 2", which is at level 3. The paths carry no leading
// slash although the start is empty.
TEST_F(WalksRclone, WalkFromTheRootKeepsPathsRelativeAndSkipsTheRootsOwnEntry) {
  std::vector<EventFolder> events;
  ASSERT_TRUE(walk_events(*client_, kUser, kPassword, "", events, 2));
  std::vector<std::string> got;
  for (const auto& e : events) got.push_back(e.path);
  std::ranges::sort(got);
  EXPECT_EQ(got, (std::vector<std::string>{
                     "Gottesdienste/10.3.2024 Gottesdienst", "Gottesdienste/2024-03-17 b Morgen",
                     "Gottesdienste/Grüße 100%", "Gottesdienste/Nur Text", "anna/Jahresfest"}));
}

// A sub-folder's files appear at the place where the folder stands in the listing. Capitals sort
// before small letters here, so the contents of Unterordner come after Predigt.MP3 and before
// a.txt. Unlike the event walk, this one goes on below a folder with a trigger file.
TEST_F(WalksRclone, FileWalkInListingOrderDepthFirst) {
  auto files = list_files(*client_, kUser, kPassword, "Gottesdienste/2024-03-17 b Morgen", 5);
  ASSERT_TRUE(files) << files.error().to_string();
  const std::string e = "Gottesdienste/2024-03-17 b Morgen/";
  EXPECT_EQ(paths(*files), (std::vector<std::string>{e + "Info.JSON", e + "Predigt.MP3",
                                                     e + "Unterordner/Innen.json",
                                                     e + "Unterordner/b.mp3", e + "a.txt"}));
  // Index 1 is Predigt.MP3, written with the five bytes "12345".
  EXPECT_EQ((*files)[1].size, 5u);
  EXPECT_TRUE((*files)[1].modified.has_value());

  // Trailing slashes on the start must not show up in the paths, so the whole lists are compared.
  auto slash = list_files(*client_, kUser, kPassword, "Gottesdienste/2024-03-17 b Morgen//", 5);
  ASSERT_TRUE(slash);
  EXPECT_EQ(*slash, *files);

  auto flat = list_files(*client_, kUser, kPassword, "Gottesdienste/2024-03-17 b Morgen", 0);
  ASSERT_TRUE(flat);
  EXPECT_EQ(paths(*flat),
            (std::vector<std::string>{e + "Info.JSON", e + "Predigt.MP3", e + "a.txt"}));
}

TEST_F(WalksRclone, FileWalkLeavesOutAFileNamedLikeItsFolder) {
  auto files = list_files(*client_, kUser, kPassword, "Gottesdienste/Lieder", 5);
  ASSERT_TRUE(files);
  EXPECT_EQ(paths(*files), (std::vector<std::string>{"Gottesdienste/Lieder/c.flac"}));
}

TEST_F(WalksRclone, FileWalkOfAMissingFolderFails) {
  auto files = list_files(*client_, kUser, kPassword, "Gottesdienste/Gibt es nicht", 5);
  ASSERT_FALSE(files);
  // The server's status is kept in the error, so a caller can tell a missing folder from other
  // failures.
  EXPECT_EQ(files.error().http.status, 404);
}

// Once a folder counts as an event, the files in its sub-folders are taken too, whether or not
// those have a trigger of their own. Folders with audio but no trigger, such as "Audio ohne
// Trigger", contribute nothing.
TEST_F(WalksRclone, CacheWalkCollectsEveryFileOfEveryEventFolder) {
  std::vector<RemoteFile> files;
  ASSERT_TRUE(walk_cache_files(*client_, kUser, kPassword, "Gottesdienste", files, 5));
  auto got = paths(files);
  std::ranges::sort(got);
  const std::string g = "Gottesdienste/";
  EXPECT_EQ(got, (std::vector<std::string>{
                     g + "10.3.2024 Gottesdienst/Gottesdienst.txt",
                     g + "2024-03-10 Abend/Teil 2/Teil 2.txt",
                     g + "2024-03-10 Abend/Teil 2/a.mp3",
                     g + "2024-03-17 b Morgen/Info.JSON",
                     g + "2024-03-17 b Morgen/Predigt.MP3",
                     g + "2024-03-17 b Morgen/Unterordner/Innen.json",
                     g + "2024-03-17 b Morgen/Unterordner/b.mp3",
                     g + "2024-03-17 b Morgen/a.txt",
                     g + "2024/03/10/Abend/01.mp3",
                     g + "2024/03/10/Abend/Abend.json",
                     g + "2024/03/10/Abend/Tiefer/x.json",
                     g + "2024/03/10/Tief/x/t.txt",
                     g + "Grüße 100%/Grüße.json",
                     g + "Grüße 100%/Lied.mp3",
                     g + "Nur Text/.txt",
                 }));
  // files can be moved from here because got already holds copies of the paths.
  auto dated = event_date_of_entry(std::move(files));
  const auto it = std::ranges::find_if(
      dated, [](const DatedRemoteFile& d) { return d.file.path.ends_with("Teil 2/a.mp3"); });
  ASSERT_NE(it, dated.end());
  // The date is read from "2024-03-10 Abend", two levels above the file, and not from the file's
  // modification time.
  EXPECT_EQ(it->path_date, (PathDate{2024, 3, 10}));
  // The files are written when the suite starts, so their time can only be checked loosely. A
  // plausible year shows that the server's date text was read.
  EXPECT_GT(it->modified_at.year, 2000);
}

// A folder is reported when it directly holds audio and no trigger file. The sub-folder of "Audio
// ohne Trigger" has audio as well but lies below a hit and is not listed separately. "Nur
// Unterordner" has no audio of its own, so its two sub-folders are reported instead.
TEST_F(WalksRclone, BulkTriggerFindsAudioFoldersWithoutTrigger) {
  std::vector<std::string> folders;
  ASSERT_TRUE(walk_bulk_trigger(*client_, kUser, kPassword, "Gottesdienste", folders, 6));
  std::ranges::sort(folders);
  EXPECT_EQ(folders,
            (std::vector<std::string>{"Gottesdienste/Audio ohne Trigger", "Gottesdienste/Lieder",
                                      "Gottesdienste/Nur Unterordner/sub1",
                                      "Gottesdienste/Nur Unterordner/sub2"}));
}

// There is one pair per trigger file, not per folder, so "2024-03-17 b Morgen" appears twice.
// Triggers below an event folder, such as Unterordner/Innen.json, are left out.
TEST_F(WalksRclone, BulkRenameFindsEveryTriggerFile) {
  std::vector<std::pair<std::string, std::string>> pairs;
  ASSERT_TRUE(walk_bulk_rename(*client_, kUser, kPassword, "Gottesdienste", pairs, 6));
  std::ranges::sort(pairs);
  const std::string g = "Gottesdienste/";
  using P = std::pair<std::string, std::string>;
  EXPECT_EQ(pairs, (std::vector<P>{
                       {g + "10.3.2024 Gottesdienst", "Gottesdienst.txt"},
                       {g + "2024-03-10 Abend/Teil 2", "Teil 2.txt"},
                       {g + "2024-03-17 b Morgen", "Info.JSON"},
                       {g + "2024-03-17 b Morgen", "a.txt"},
                       {g + "2024/03/10/Abend", "Abend.json"},
                       {g + "2024/03/10/Tief/x", "t.txt"},
                       {g + "Grüße 100%", "Grüße.json"},
                       {g + "Nur Text", ".txt"},
                   }));
}

// --- Listing functions ------------------------------------------------------------------------

DavEntry file(std::string name) {
  // The href places the entry in a folder F. It is built from e.name because name has been moved
  // from by then.
  DavEntry e;
  e.name = std::move(name);
  e.href = "/remote.php/dav/files/anna/F/" + e.name;
  return e;
}
// Without an href the folder lies in F like the files. Passing one allows entries that share a
// name and differ only in where they are, which the own-entry tests need.
DavEntry folder(std::string name, std::string href = {}) {
  DavEntry e;
  e.name = std::move(name);
  e.is_collection = true;
  e.href = href.empty() ? "/remote.php/dav/files/anna/F/" + e.name + "/" : std::move(href);
  return e;
}

// An empty stem and no stem are different answers: ".txt" is a trigger with an empty name, while
// "json" without a dot is no trigger at all. Only the last extension is cut off, so "a.b.TXT"
// gives "a.b", and a folder called "x.json" is passed over.
TEST(WalkListing, TriggerStemIsTheFirstTriggerEntryInListingOrder) {
  EXPECT_EQ(trigger_stem({folder("x.json"), file("Info.JSON"), file("a.txt")}), "Info");
  EXPECT_EQ(trigger_stem({file(".txt")}), "");
  EXPECT_EQ(trigger_stem({file("a.b.TXT")}), "a.b");
  EXPECT_EQ(trigger_stem({file("a.mp3"), file("json"), file("a.json.bak")}), std::nullopt);
  EXPECT_EQ(trigger_stem({}), std::nullopt);
  EXPECT_EQ(collect_trigger_files({file("a.json"), file("x.mp3"), file("b.txt")}),
            (std::vector<std::string>{"a.json", "b.txt"}));
}

// The last extension decides, in upper or lower case, so "a.mp3.part" does not count. A folder
// whose name looks like audio doesn't either.
TEST(WalkListing, AudioEntries) {
  for (const char* n : {"a.mp3", "B.WAV", "c.m4a", "d.Ogg", "e.aac", "f.FLAC", "Grüße.MP3"})
    EXPECT_TRUE(has_audio_file({file(n)})) << n;
  for (const char* n : {"a.mp4", "mp3", "a.mp3.part", "a.opus"})
    EXPECT_FALSE(has_audio_file({file(n)})) << n;
  EXPECT_FALSE(has_audio_file({folder("x.mp3")}));
}

// collect_subfolders compares names only, so it drops the own entry and also a real child called
// F, along with entries without a name. child_folders compares hrefs, which lets it keep the child
// "anna" while dropping the root "anna".
TEST(WalkListing, SubfoldersDropTheOwnEntryByNameAndByHref) {
  const std::vector<DavEntry> listing = {folder("F", "/remote.php/dav/files/anna/F/"), folder("a"),
                                         file("b.mp3"), folder(""), folder("F")};
  auto subs = collect_subfolders(listing, "F");
  ASSERT_EQ(subs.size(), 1u);
  EXPECT_EQ(subs[0]->name, "a");

  const std::vector<DavEntry> root = {folder("anna", "/remote.php/dav/files/anna/"),
                                      folder("anna", "/remote.php/dav/files/anna/anna/"),
                                      folder("x", "/remote.php/dav/files/anna/x/")};
  auto children = child_folders(root, "anna", "");
  ASSERT_EQ(children.size(), 2u);
  EXPECT_EQ(children[0]->href, "/remote.php/dav/files/anna/anna/");
  // An empty path stands for the user's root. The comparison decodes percent escapes and copes
  // with a full URL, as the next check shows with "Gr%C3%BC%C3%9Fe" against "A/Grüße".
  EXPECT_TRUE(is_own_entry(root[0], "anna", ""));
  EXPECT_TRUE(
      is_own_entry(folder("Grüße", "https://h/remote.php/dav/files/anna/A/Gr%C3%BC%C3%9Fe/"),
                   "anna", "A/Grüße"));
  EXPECT_FALSE(is_own_entry(root[1], "anna", ""));
}

// Folders and entries without a name are skipped, and a size that was not sent becomes 0. With an
// empty parent the path is just the name, without a slash in front.
TEST(WalkListing, RemoteFilesAndPaths) {
  DavEntry sized = file("a.mp3");
  sized.size = 7;
  sized.last_modified = "Tue, 15 Dec 2026 10:00:00 GMT";
  const auto files = collect_remote_files({folder("sub"), sized, file(""), file("b")}, "E/F");
  EXPECT_EQ(files, (std::vector<RemoteFile>{{"E/F/a.mp3", sized.last_modified, 7},
                                            {"E/F/b", std::nullopt, 0}}));
  EXPECT_EQ(collect_remote_files({file("a")}, "")[0].path, "a");
  EXPECT_EQ(own_name("a/b/c"), "c");
  EXPECT_EQ(own_name("abc"), "abc");
  EXPECT_EQ(own_name(""), "");
  std::vector<RemoteFile> out = {{"x", {}, 1}};
  append_remote_files(out, {{"y", {}, 2}});
  EXPECT_EQ(paths(out), (std::vector<std::string>{"x", "y"}));
  // A date text that can't be read leaves the default HttpDate and doesn't drop the file. The path
  // date is found independently of it.
  auto dated = event_date_of_entry({{"G/2023-05-14 Abend/a.mp3", "nonsense", 1}});
  EXPECT_EQ(dated[0].path_date, (PathDate{2023, 5, 14}));
  EXPECT_EQ(dated[0].modified_at, HttpDate{});
}

// --- Failed listings, on the fake ------------------------------------------------------------

// A fake tree: path → entries; paths in `broken` answer 500.
struct FakeTree {
  explicit FakeTree(std::map<std::string, std::vector<fakes::FakeDavEntry>> tree,
                    std::vector<std::string> broken = {}) {
    // Captures by copy, because tree and broken are constructor parameters and are gone by the
    // time the first request arrives.
    fake.on("PROPFIND", "/remote.php/dav/files/anna/*", [=](const fakes::FakeRequest& r) {
      const std::string prefix = "/remote.php/dav/files/anna/";
      std::string path = r.path.substr(prefix.size());
      // Only blanks are decoded, so the paths in a test tree should need no other escapes; "Grüße"
      // would not be found.
      for (std::size_t p; (p = path.find("%20")) != std::string::npos;) path.replace(p, 3, " ");
      // Checked before the tree, so a broken path needs no entry there and answers 500, not 404.
      if (std::ranges::find(broken, path) != broken.end())
        return fakes::FakeResponse::with_status(500);
      auto it = tree.find(path);
      if (it == tree.end()) return fakes::FakeResponse::with_status(404);
      auto entries = it->second;
      // A listing names the requested folder first, so the walks have to recognise and skip it.
      // The insert works on a copy, leaving the tree the same for later requests.
      entries.insert(entries.begin(), {prefix + path + "/", true, {}, {}});
      return fakes::FakeResponse::with_status(207, fakes::fake_multistatus(entries));
    });
    ClientOptions o;
    // Any wait the client makes through this hook takes no time, which keeps the tests with 500
    // answers fast.
    o.sleep = [](std::chrono::milliseconds) {};
    client = std::move(*client_new(fake.base_url(), 3, o));
  }
  // Declared before client, so it is destroyed after it and the server outlives its user.
  fakes::FakeNextcloud fake;
  std::unique_ptr<NcClient> client;
};

fakes::FakeDavEntry dir(const std::string& path) {
  return {"/remote.php/dav/files/anna/" + path + "/", true, {}, {}};
}
fakes::FakeDavEntry doc(const std::string& path, std::uint64_t size = 1) {
  return {"/remote.php/dav/files/anna/" + path, false, size, {}};
}

// G/A answers 500, yet the walk succeeds and goes on to G/B. A caller who needs a complete result
// must therefore look at the collected failures; the return value alone doesn't show the gap.
TEST(WalkFailures, BelowTheStartTheSubTreeIsLeftOutAndReported) {
  FakeTree t({{"G", {dir("G/A"), dir("G/B"), doc("G/x.mp3")}},
              {"G/B", {doc("G/B/b.json"), doc("G/B/b.mp3")}}},
             {"G/A"});
  std::vector<EventFolder> events;
  WalkFailures failures;
  ASSERT_TRUE(walk_events(*t.client, kUser, kPassword, "G", events, 4, &failures));
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].path, "G/B");
  ASSERT_EQ(failures.size(), 1u);
  EXPECT_EQ(failures[0].path, "G/A");
  EXPECT_EQ(failures[0].error.http.status, 500);

  std::vector<RemoteFile> files;
  failures.clear();
  ASSERT_TRUE(walk_files(*t.client, kUser, kPassword, "G", files, 5, &failures));
  // The files of G/B come before G/x.mp3 because the listing of G has the folder first.
  EXPECT_EQ(paths(files), (std::vector<std::string>{"G/B/b.json", "G/B/b.mp3", "G/x.mp3"}));
  EXPECT_EQ(failures.size(), 1u);
  // Without a collector the walk behaves the same.
  files.clear();
  ASSERT_TRUE(walk_files(*t.client, kUser, kPassword, "G", files, 5));
  EXPECT_EQ(files.size(), 3u);
}

// When the start can't be listed there is no partial result: each walk returns the error and
// leaves its output as it was.
TEST(WalkFailures, AFailedStartingListingFailsEveryWalk) {
  FakeTree t({}, {"G"});
  std::vector<EventFolder> events;
  std::vector<RemoteFile> files;
  std::vector<std::string> folders;
  std::vector<std::pair<std::string, std::string>> pairs;
  WalkFailures failures;
  auto e = walk_events(*t.client, kUser, kPassword, "G", events, 4, &failures);
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().http.status, 500);
  EXPECT_FALSE(walk_files(*t.client, kUser, kPassword, "G", files, 4));
  EXPECT_FALSE(walk_cache_files(*t.client, kUser, kPassword, "G", files, 4));
  EXPECT_FALSE(walk_bulk_trigger(*t.client, kUser, kPassword, "G", folders, 4));
  EXPECT_FALSE(walk_bulk_rename(*t.client, kUser, kPassword, "G", pairs, 4));
  EXPECT_FALSE(list_files(*t.client, kUser, kPassword, "G/", 5));
  EXPECT_TRUE(events.empty() && files.empty() && folders.empty() && pairs.empty());
  EXPECT_TRUE(failures.empty());  // the start's failure is the result, not a sub-tree's
}

// Compares the exact sequence of requests, so a repeated listing or a needless one fails the test.
// G/N/deep is in the tree with an empty list because a path absent from it would answer 404.
TEST(WalkFailures, OneListingPerVisitedFolder) {
  FakeTree t({{"G", {dir("G/E"), dir("G/N")}},
              {"G/E", {doc("G/E/e.txt"), dir("G/E/inner")}},
              {"G/N", {dir("G/N/deep")}},
              {"G/N/deep", {}}});
  std::vector<EventFolder> events;
  ASSERT_TRUE(walk_events(*t.client, kUser, kPassword, "G", events, 4));
  std::vector<std::string> listed;
  for (const auto& r : t.fake.requests()) listed.push_back(r.path);
  const std::string p = "/remote.php/dav/files/anna/";
  // The event folder's sub-folder is never listed by the event walk.
  EXPECT_EQ(listed, (std::vector<std::string>{p + "G", p + "G/E", p + "G/N", p + "G/N/deep"}));
}

}  // namespace
}  // namespace korvendal::nextcloud
