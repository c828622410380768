// The copy job against the fake Nextcloud (request log, failing listings and
// downloads, a cancel that lands while a body is on its way), the cache lock,
// cancel and rollback, and the failure endings.
#include <gtest/gtest.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <thread>

#include "cache/index.hpp"
#include "cache/lock.hpp"
#include "fixture.hpp"
#include "fsops/confined.hpp"
#include "fsops/entries.hpp"
#include "fsops/fsops.hpp"
#include "fsops/read_fault.hpp"
#include "mounts/copy_marker.hpp"
#include "support/wait.hpp"

namespace korvendal::copyjob::testing {
namespace {

using namespace std::chrono_literals;

constexpr const char* kEvent = "Konferenzen/2024-05-12 Tagung";
constexpr const char* kAlbum = "Tagung 2024";

// A fake Nextcloud over a fixture event, a cache and a stick, all fresh.
struct Env {
  Env() {
    files_ = {
        {"a.mp3", content_of("a", 40'000)},
        {"b.mp3", content_of("b", 50'000)},
        {"Tagung.json", "{}"},
        {"Teil2/c.mp3", content_of("c", 60'000)},
        {"Teil2/d.wav", content_of("d", 70'000)},
    };
    for (const auto& [rel, content] : files_) write_file(remote_ / kEvent / rel, content);
    write_file(remote_ / "Leer" / "Leer.txt", "");
    tree_ = std::make_unique<FakeTree>(remote_.path());
    fs::create_directories(stick_.path());
    config_ = write_config(work_.path(), tree_->base_url(), work_ / "cache", true);
  }

  CopyRequest request(bool autoradio = false) const {
    return {kEvent, stick_.path().string(), kAlbum, autoradio, {}};
  }

  void run(Recorder& rec, bool autoradio = false) {
    run_copy_job(request(autoradio), rec.context(config_));
  }

  std::string content(std::string_view name) const {
    for (const auto& [r, c] : files_) {
      if (fs::path(r).filename() == name) return c;
    }
    return {};
  }

  fs::path album() const { return stick_ / kAlbum; }

  std::vector<std::pair<std::string, std::string>> files_;
  TempDir remote_;
  TempDir work_;
  TempDir stick_;
  std::unique_ptr<FakeTree> tree_;
  fs::path config_;
};

class CopyJobTest : public ::testing::Test, protected Env {};

TEST_F(CopyJobTest, SecondCopyTakesEverythingFromTheCache) {
  Recorder first;
  run(first);
  ASSERT_FALSE(first.status().last_error) << *first.status().last_error;
  EXPECT_EQ(tree_->count("GET"), 4u);

  // A fresh server over the same tree, with a fresh request log.
  FakeTree again(remote_.path());
  const fs::path config2 = write_config(work_.path(), again.base_url(), work_ / "cache", true);
  TempDir stick2;
  Recorder second;
  run_copy_job({kEvent, stick2.path().string(), kAlbum, false, {}}, second.context(config2));

  ASSERT_FALSE(second.status().last_error) << *second.status().last_error;
  EXPECT_EQ(again.count("GET"), 0u);
  EXPECT_GT(again.count("PROPFIND"), 0u);
  std::vector<std::string> prepared;
  for (const auto& c : second.currents()) {
    if (c.starts_with("Aus Cache: ") || c.starts_with("Lade ")) prepared.push_back(c);
  }
  // Listing order: the sub-folder's files where the sub-folder stands in its listing.
  EXPECT_EQ(prepared, (std::vector<std::string>{"Aus Cache: c.mp3", "Aus Cache: d.wav",
                                                "Aus Cache: a.mp3", "Aus Cache: b.mp3"}));
  for (const auto& name : {"a.mp3", "b.mp3", "c.mp3", "d.wav"}) {
    EXPECT_TRUE(read_file(stick2 / kAlbum / name) == content(name)) << name;
  }
  const auto index = cache::CacheIndex::read(work_ / "cache").value();
  for (const auto& e : index.entries()) {
    EXPECT_EQ(e.use_count, 2u) << e.key;
  }
}

// Names up to the file system's limit: the download's part file, the copy beside the file of
// the first copy and the car-radio names never make them too long. Each scheme copies twice.
TEST_F(CopyJobTest, LongNamesAreCopiedAndCopiedAgain) {
  const std::string long_name = std::string(243, 'L') + ".mp3";  // 247 bytes
  write_file(remote_ / kEvent / long_name, "langer Name");
  for (bool autoradio : {false, true}) {
    SCOPED_TRACE(autoradio ? "car-radio names" : "plain names");
    for (int round = 0; round < 2; ++round) {
      Recorder rec;
      run(rec, autoradio);
      ASSERT_FALSE(rec.status().last_error) << *rec.status().last_error;
    }
    if (!autoradio) {
      EXPECT_EQ(read_file(album() / long_name), "langer Name");
      continue;
    }
    std::vector<std::string> radio;
    for (const std::string& n : names_in(stick_.path())) {
      if (n.ends_with(".mp3") && n.find("LLLL") != std::string::npos) radio.push_back(n);
    }
    ASSERT_EQ(radio.size(), 1u);
    EXPECT_LE(radio[0].size(), 255u);
    EXPECT_TRUE(radio[0].starts_with("01 Tagung 2024 - LLL")) << radio[0];
    EXPECT_EQ(read_file(stick_ / radio[0]), "langer Name");
  }
}

// A mark naming what this stick cannot hold never blocks a copy, and an album this stick cannot
// hold leaves no mark behind.
TEST_F(CopyJobTest, NamesTheStickCannotHoldBlockNothing) {
  std::string euros;  // 300 bytes, 100 UTF-16 units
  for (int i = 0; i < 100; ++i) euros += "€";
  const std::string mark = (stick_ / mounts::kCopyMarkerName).string();
  const std::string forged[] = {
      "{\"folder\":\"\",\"album\":\"" + std::string(300, 'x') +
          "\",\"album_new\":true,\"created\":[]}",
      "{\"folder\":\"\",\"album\":\"" + euros + "\",\"album_new\":true,\"created\":[\"" + euros +
          "/a.mp3\"]}",
  };
  for (const std::string& text : forged) {
    for (const std::string& name : names_in(stick_.path())) fs::remove_all(stick_ / name);
    write_file(mark, text);
    Recorder rec;
    run(rec);
    ASSERT_FALSE(rec.status().last_error) << *rec.status().last_error;
    EXPECT_EQ(read_file(album() / "a.mp3"), content("a.mp3"));
    EXPECT_FALSE(fs::exists(mark));
  }

  // Too long for this stick, and longer than any stick holds.
  for (const std::string& album : {euros, std::string(300, 'x')}) {
    for (const std::string& name : names_in(stick_.path())) fs::remove_all(stick_ / name);
    Recorder rec;
    run_copy_job({kEvent, stick_.path().string(), album, false, {}}, rec.context(config_));
    ASSERT_TRUE(rec.status().last_error);
    EXPECT_EQ(*rec.status().last_error, "Kopieren fehlgeschlagen: Der Name „" + album +
                                            "“ ist zu lang für den USB-Stick – nichts kopiert.");
    EXPECT_TRUE(names_in(stick_.path()).empty());
  }
}

TEST(StagingFolderName, FitsTheCacheAndKeepsAlbumsApart) {
  std::string euros;
  for (int i = 0; i < 200; ++i) euros += "€";  // 600 bytes: a FAT stick holds it
  EXPECT_EQ(staging_folder_name("Tagung 2024"), "Tagung 2024");
  const std::string a = staging_folder_name(euros + "A");
  const std::string b = staging_folder_name(euros + "B");
  EXPECT_LE(a.size(), 255u);
  EXPECT_NE(a, b);
  EXPECT_TRUE(a.starts_with("€€€")) << a;
  EXPECT_EQ(unfinished_album_name(std::string(250, 'x'), 2).size(), 255u);
  EXPECT_TRUE(unfinished_album_name(std::string(250, 'x'), 2).ends_with(" (unvollständig 2)"));
}

// A listing entry whose name holds a NUL ("x%00y.mp3") names no file here (it would be cut
// to "x"): it is left out with a German warning that names it, and the rest of the event is
// copied.
TEST_F(CopyJobTest, AListedNameWithANulIsLeftOutAndTheRestIsCopied) {
  const std::string nul_name = std::string("x") + '\0' + "y.mp3";
  tree_->extra_files[std::string(kEvent) + "/" + nul_name] = content_of("x", 30'000);
  Recorder rec;
  run(rec);
  ASSERT_FALSE(rec.status().last_error) << *rec.status().last_error;
  EXPECT_EQ(names_in(album()), (std::vector<std::string>{"a.mp3", "b.mp3", "c.mp3", "d.wav"}));
  const LogLine warning{LogLevel::Warn, std::string("Kopieren: Datei ausgelassen: „") + kEvent +
                                            "/x%00y.mp3“ hat ein Nullzeichen (%00) im Namen, "
                                            "das kein Dateiname enthalten kann."};
  const auto log = rec.log();
  EXPECT_EQ(std::count(log.begin(), log.end(), warning), 1);
  EXPECT_EQ(tree_->count("GET"), 4u);
  EXPECT_FALSE(fs::exists(work_ / "cache" / kEvent / "x"));
  // The ending counts what was left out and does not call the album complete.
  EXPECT_EQ(rec.status().current,
            "Fertig: Tagung 2024 – 1 Datei(en) ausgelassen (Name nicht verwendbar)");
  EXPECT_TRUE(
      rec.logged("Kopiert: „Tagung 2024“ – 4 Datei(en), 220000 Bytes (geprüft) – 1 "
                 "Datei(en) ausgelassen (Name nicht verwendbar)"));
  for (const LogLine& l : rec.log()) EXPECT_EQ(l.text.find("vollständig"), std::string::npos);
}

TEST_F(CopyJobTest, ACachedFileThatNoLongerMatchesTheListingIsFetchedAnew) {
  Recorder first;
  run(first);
  ASSERT_FALSE(first.status().last_error);
  // The recording was replaced on the server.
  write_file(remote_ / kEvent / "b.mp3", content_of("b neu", 51'000));
  FakeTree again(remote_.path());
  const fs::path config2 = write_config(work_.path(), again.base_url(), work_ / "cache", true);
  Recorder second;
  TempDir stick2;
  run_copy_job({kEvent, stick2.path().string(), kAlbum, false, {}}, second.context(config2));

  ASSERT_FALSE(second.status().last_error) << *second.status().last_error;
  EXPECT_EQ(again.count("GET"), 1u);
  EXPECT_TRUE(read_file(stick2 / kAlbum / "b.mp3") == content_of("b neu", 51'000));
}

TEST_F(CopyJobTest, CancelWithoutRollbackStopsAfterTheCurrentFile) {
  Recorder rec;
  *rec.rollback = false;
  rec.after_update = [&](const records::CopyStatus& s) {
    if (s.current == "Kopiere b.mp3") rec.cancel->store(true);
  };
  run(rec);

  // What was copied stays, but not under the event's album name: the album is not complete.
  const fs::path kept = stick_ / "Tagung 2024 (unvollständig)";
  EXPECT_EQ(names_in(stick_.path()), (std::vector<std::string>{"Tagung 2024 (unvollständig)"}));
  EXPECT_EQ(names_in(kept), (std::vector<std::string>{"a.mp3", "b.mp3"}));
  EXPECT_TRUE(read_file(kept / "b.mp3") == content("b.mp3"));
  EXPECT_TRUE(
      rec.logged("Unvollständig kopiertes Album behalten als „Tagung 2024 (unvollständig)“"));
  const auto s = rec.status();
  EXPECT_FALSE(s.active);
  EXPECT_EQ(s.current, "Abgebrochen");
  EXPECT_FALSE(s.last_error);
  EXPECT_EQ(s.done, 2u);
  EXPECT_EQ(rec.log().back(), (LogLine{LogLevel::Warn, "Kopiervorgang abgebrochen"}));
  // No verification after a cancel.
  for (const auto& c : rec.currents()) EXPECT_FALSE(c.starts_with("Prüfe")) << c;
}

// An unfinished copy of an album whose name nearly fills the stick's limit keeps it under a
// shortened name: the status names the folder it made, for the first kept album and the second.
TEST_F(CopyJobTest, TheStatusNamesTheKeptAlbumAsItIsOnTheStick) {
  for (const std::size_t bytes : {230u, 237u, 244u, 250u, 254u, 255u}) {
    for (const bool umlauts : {false, true}) {
      std::string album = "2024-05-12 ";
      while (album.size() < bytes) album += umlauts && album.size() + 2 <= bytes ? "Ä" : "a";
      SCOPED_TRACE(fmt::format("{} bytes{}", bytes, umlauts ? ", umlauts" : ""));
      for (const std::string& name : names_in(stick_.path())) fs::remove_all(stick_ / name);
      std::vector<std::string> kept;
      for (int round = 1; round <= 2; ++round) {
        const std::vector<std::string> before = names_in(stick_.path());
        Recorder rec;
        *rec.rollback = false;
        rec.after_update = [&](const records::CopyStatus& s) {
          if (s.current == "Kopiere b.mp3") rec.cancel->store(true);
        };
        run_copy_job({kEvent, stick_.path().string(), album, false, {}}, rec.context(config_));
        const records::CopyStatus s = rec.status();
        EXPECT_EQ(s.current, "Abgebrochen");
        ASSERT_TRUE(s.outcome && s.outcome->kept_album) << describe(s);
        std::vector<std::string> made;
        for (const std::string& n : names_in(stick_.path()))
          if (std::ranges::find(before, n) == before.end()) made.push_back(n);
        EXPECT_EQ(made, (std::vector<std::string>{*s.outcome->kept_album}));
        EXPECT_LE(s.outcome->kept_album->size(), 255u);
        EXPECT_EQ(s.outcome->failed_count, 0u);
        kept.push_back(*s.outcome->kept_album);
      }
      ASSERT_EQ(kept.size(), 2u);
      EXPECT_NE(kept[0], kept[1]);
      EXPECT_TRUE(kept[1].ends_with(" (unvollständig 2)")) << kept[1];
    }
  }
}

// A kept album whose shortened name would end in white space loses it before its suffix, on the
// stick and in the status alike, whether the copy was cancelled or failed its check: never
// "… Süd mit  (unvollständig)".
TEST_F(CopyJobTest, AKeptAlbumCutAtASpaceLosesItBeforeItsSuffix) {
  const std::string suffix = " (unvollständig)";  // 17 bytes: the cut keeps 238
  for (const std::string gap : {" ", "  ", "\u00a0"}) {
    std::string album = "2024-05-12 ";
    while (album.size() < 238 - gap.size() - 20) album += "Gottesdienst ";
    album.resize(238 - gap.size() - 20);
    album.back() = ' ';
    album += "Überlingen-Süd mit" + gap + "Chor";  // "…Süd mit" is 20 bytes: 242 in all
    const std::string kept = album.substr(0, 238 - gap.size()) + suffix;
    ASSERT_TRUE(kept.ends_with("Süd mit (unvollständig)")) << kept;
    for (const bool cancelled : {true, false}) {
      SCOPED_TRACE(fmt::format("gap of {} bytes, {}", gap.size(), cancelled ? "cancel" : "fault"));
      for (const std::string& name : names_in(stick_.path())) fs::remove_all(stick_ / name);
      Recorder rec;
      *rec.rollback = false;
      bool cut = false;
      rec.after_update = [&](const records::CopyStatus& s) {
        if (cancelled && s.current == "Kopiere b.mp3") rec.cancel->store(true);
        if (!cancelled && !cut && s.current == "Prüfe Vollständigkeit …") {
          cut = true;
          fs::resize_file(stick_ / album / "a.mp3", 10);
        }
      };
      run_copy_job({kEvent, stick_.path().string(), album, false, {}}, rec.context(config_));
      const records::CopyStatus s = rec.status();
      EXPECT_EQ(names_in(stick_.path()), (std::vector<std::string>{kept}));
      ASSERT_TRUE(s.outcome && s.outcome->kept_album) << describe(s);
      EXPECT_EQ(*s.outcome->kept_album, kept);
      EXPECT_TRUE(rec.logged("Unvollständig kopiertes Album behalten als „" + kept + "“"));
      if (!cancelled) {
        ASSERT_TRUE(s.last_error);
        EXPECT_TRUE(s.last_error->ends_with("Die übrigen Dateien bleiben als „" + kept +
                                            "“ auf dem USB-Stick."))
            << *s.last_error;
      }
    }
  }
}

TEST_F(CopyJobTest, RollbackRemovesTheNewAlbumFolder) {
  Recorder rec;
  *rec.rollback = true;
  rec.after_update = [&](const records::CopyStatus& s) {
    if (s.current == "Kopiere c.mp3") rec.cancel->store(true);
  };
  run(rec);

  EXPECT_TRUE(names_in(stick_.path()).empty());
  EXPECT_EQ(rec.log().back(),
            (LogLine{LogLevel::Warn, "Kopiervorgang abgebrochen – angefangenes Album entfernt"}));
  EXPECT_EQ(rec.status().current, "Abgebrochen");
}

TEST_F(CopyJobTest, RollbackKeepsWhatWasOnTheStickBefore) {
  write_file(album() / "alt.mp3", "von früher");
  write_file(album() / "a.mp3", "frühere Fassung");
  Recorder rec;
  *rec.rollback = true;
  rec.after_update = [&](const records::CopyStatus& s) {
    if (s.current == "Kopiere c.mp3") rec.cancel->store(true);
  };
  run(rec);

  // b.mp3 and c.mp3 were new and go; a.mp3 was there before: the copy wrote beside it,
  // so it keeps its old content.
  EXPECT_EQ(names_in(album()), (std::vector<std::string>{"a.mp3", "alt.mp3"}));
  EXPECT_EQ(read_file(album() / "alt.mp3"), "von früher");
  EXPECT_EQ(read_file(album() / "a.mp3"), "frühere Fassung");
  EXPECT_EQ(names_in(stick_.path()), (std::vector<std::string>{kAlbum}));
  EXPECT_EQ(rec.log().back(),
            (LogLine{LogLevel::Warn, "Kopiervorgang abgebrochen – angefangenes Album entfernt"}));
}

TEST_F(CopyJobTest, RollbackOfCarRadioNamesRemovesOnlyThisCopysFiles) {
  write_file(stick_ / "01 Tagung 2024 - a.mp3", "alt");
  write_file(stick_ / "Musik.mp3", "fremd");
  Recorder rec;
  *rec.rollback = true;
  rec.after_update = [&](const records::CopyStatus& s) {
    if (s.current == "Kopiere b.mp3") rec.cancel->store(true);
  };
  run(rec, true);

  EXPECT_EQ(names_in(stick_.path()),
            (std::vector<std::string>{"01 Tagung 2024 - a.mp3", "Musik.mp3"}));
  EXPECT_EQ(read_file(stick_ / "Musik.mp3"), "fremd");
  // Written beside, never over it: the old file keeps its content.
  EXPECT_EQ(read_file(stick_ / "01 Tagung 2024 - a.mp3"), "alt");
}

// The mark of the stick's root while the copy writes, or none.
std::optional<mounts::FoundMarker> marker_on(const fs::path& stick) {
  auto root = fsops::ConfinedDir::open(stick);
  if (!root) return std::nullopt;
  auto found = mounts::read_copy_marker(*root);
  return found ? *found : std::nullopt;
}

// What happened in the stick's root, in order: "mark written" when the mark was closed after
// writing (or moved into place), "{name} made" for every other entry created or moved there.
class RootEvents {
 public:
  explicit RootEvents(const fs::path& root) : fd_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
    if (fd_ >= 0) ::inotify_add_watch(fd_, root.c_str(), IN_CREATE | IN_MOVED_TO | IN_CLOSE_WRITE);
  }
  ~RootEvents() {
    if (fd_ >= 0) ::close(fd_);
  }
  bool watching() const { return fd_ >= 0; }
  std::vector<std::string> read() {
    std::vector<std::string> out;
    alignas(inotify_event) char buf[64 * 1024];
    for (;;) {
      const ssize_t n = ::read(fd_, buf, sizeof buf);
      if (n <= 0) return out;
      for (char* p = buf; p < buf + n;) {
        const auto* e = reinterpret_cast<const inotify_event*>(p);
        const std::string name = e->len > 0 ? e->name : "";
        if (name == mounts::kCopyMarkerName) {
          if (e->mask & (IN_CLOSE_WRITE | IN_MOVED_TO)) out.push_back("mark written");
        } else if (e->mask & (IN_CREATE | IN_MOVED_TO)) {
          out.push_back(name + " made");
        }
        p += sizeof(inotify_event) + e->len;
      }
    }
  }

 private:
  int fd_;
};

TEST_F(CopyJobTest, TheAlbumIsMarkedUnfinishedUntilItsLastFileIsVerified) {
  write_file(stick_ / "Musik.mp3", "fremd");
  RootEvents events(stick_.path());
  ASSERT_TRUE(events.watching());
  Recorder rec;
  std::vector<std::optional<mounts::FoundMarker>> seen;
  rec.after_update = [&](const records::CopyStatus& s) {
    // From the first file copied to the last check.
    if ((s.current.starts_with("Kopiere ") && s.current != "Kopiere auf USB …") ||
        s.current.starts_with("Prüfe")) {
      seen.push_back(marker_on(stick_.path()));
    }
  };
  run(rec);
  ASSERT_FALSE(rec.status().last_error) << *rec.status().last_error;
  // The mark is whole before the album's folder, the first thing of the copy on the stick,
  // is made.
  const auto happened = events.read();
  const auto at = [&](const std::string& what) {
    return std::find(happened.begin(), happened.end(), what) - happened.begin();
  };
  const auto album = at(std::string(kAlbum) + " made");
  EXPECT_LT(album, std::ssize(happened));
  EXPECT_LT(at("mark written"), album) << ::testing::PrintToString(happened);
  ASSERT_FALSE(seen.empty());
  for (const auto& m : seen) {
    ASSERT_TRUE(m && m->readable);
    EXPECT_EQ(m->marker, (mounts::CopyMarker{"",
                                             kAlbum,
                                             true,
                                             {"Tagung 2024/a.mp3", "Tagung 2024/b.mp3",
                                              "Tagung 2024/c.mp3", "Tagung 2024/d.wav"}}));
    // While it is there, the album and the mark are no entries of the stick.
    EXPECT_EQ(mounts::unfinished_names(m, ""),
              (std::set<std::string>{std::string(mounts::kCopyMarkerName), kAlbum}));
  }
  // Verified: the mark is gone, nothing else changed.
  EXPECT_EQ(marker_on(stick_.path()), std::nullopt);
  EXPECT_EQ(names_in(stick_.path()), (std::vector<std::string>{"Musik.mp3", kAlbum}));
}

TEST_F(CopyJobTest, AFileThatWasThereBeforeIsReplacedOnlyByAVerifiedCopy) {
  write_file(album() / "a.mp3", "frühere Fassung");
  Recorder rec;
  std::vector<std::string> during;
  rec.after_update = [&](const records::CopyStatus& s) {
    if (s.current == "Prüfe Vollständigkeit …") {
      during.push_back(read_file(album() / "a.mp3"));
      during.push_back(read_file(album() / ".a.mp3.korvendal-neu") == content("a.mp3") ? "neu"
                                                                                       : "?");
      auto m = marker_on(stick_.path());
      ASSERT_TRUE(m && m->readable);
      // The copy names what it creates; the file that was there is not among it.
      EXPECT_EQ(m->marker.created,
                (std::vector<std::string>{"Tagung 2024/.a.mp3.korvendal-neu", "Tagung 2024/b.mp3",
                                          "Tagung 2024/c.mp3", "Tagung 2024/d.wav"}));
      EXPECT_FALSE(m->marker.album_new);
    }
  };
  run(rec);
  ASSERT_FALSE(rec.status().last_error) << *rec.status().last_error;
  EXPECT_EQ(during, (std::vector<std::string>{"frühere Fassung", "neu"}));
  EXPECT_TRUE(read_file(album() / "a.mp3") == content("a.mp3"));
  EXPECT_EQ(names_in(album()), (std::vector<std::string>{"a.mp3", "b.mp3", "c.mp3", "d.wav"}));
  EXPECT_EQ(marker_on(stick_.path()), std::nullopt);
}

// Every entry below `dir`, links as links (never followed), with its kind or content.
// A `df` that reports `available` bytes for `folder` and plenty for any other path.
void write_df_by_folder(const fs::path& bin, const fs::path& folder, std::uint64_t available) {
  fs::create_directories(bin);
  const std::string script = fmt::format(
      "#!/bin/sh\n"
      "for last; do :; done\n"
      "avail=1000000000000\n"
      "[ \"$last\" = '{}' ] && avail={}\n"
      "echo 'Filesystem     1-blocks      Used Available Capacity Mounted on'\n"
      "echo \"/dev/sdb1 $avail 0 $avail 0% /x\"\n",
      folder.string(), available);
  write_file(bin / "df", script);
  fs::permissions(bin / "df",
                  fs::perms::owner_all | fs::perms::group_read | fs::perms::others_read);
}

std::map<std::string, std::string> tree_of(const fs::path& dir) {
  std::map<std::string, std::string> out;
  for (auto it = fs::recursive_directory_iterator(dir); it != fs::recursive_directory_iterator();
       ++it) {
    const std::string rel = it->path().lexically_relative(dir).string();
    if (it->is_symlink()) {
      out[rel] = "link";
    } else if (it->is_directory()) {
      out[rel] = "dir";
    } else if (it->is_regular_file()) {
      const std::string bytes = read_file(it->path());
      out[rel] = bytes.size() <= 64
                     ? bytes
                     : fmt::format("{} Bytes, {:x}", bytes.size(), std::hash<std::string>{}(bytes));
    } else {
      out[rel] = "special";
    }
  }
  return out;
}

// The service's reserved names held by something it did not write: what can go safely goes
// (never followed) and the copy goes on; a folder with content refuses the copy before
// anything is written, naming the folder and how to remove it.
TEST_F(CopyJobTest, AReservedNameHeldBySomethingElseIsFreedOrNamed) {
  const TempDir outside;
  write_file(outside / "eigen.txt", "nicht anfassen");
  struct Case {
    const char* what;
    std::function<void()> plant;
    std::string refusal;  // empty: the copy succeeds
  };
  const fs::path mark = stick_ / ".korvendal-kopie";
  const fs::path beside = album() / ".a.mp3.korvendal-neu";
  const std::vector<Case> cases = {
      {"empty folder as the mark", [&] { fs::create_directories(mark); }, ""},
      {"link as the mark", [&] { fs::create_directory_symlink(outside.path(), mark); }, ""},
      {"FIFO as the mark", [&] { ASSERT_EQ(::mkfifo(mark.c_str(), 0600), 0); }, ""},
      {"empty folder beside an old file", [&] { fs::create_directories(beside); }, ""},
      {"link beside an old file", [&] { fs::create_symlink(outside / "eigen.txt", beside); }, ""},
      {"FIFO beside an old file", [&] { ASSERT_EQ(::mkfifo(beside.c_str(), 0600), 0); }, ""},
      {"folder with content as the mark", [&] { write_file(mark / "x.txt", "x"); },
       "Kopieren fehlgeschlagen: Der Ordner „.korvendal-kopie“ auf dem USB-Stick ist nicht leer "
       "und trägt einen Namen, den das Kopieren selbst braucht – nichts kopiert. Bitte "
       "„.korvendal-kopie“ im Fenster unter „Speicher freigeben …“ oder an einem Computer "
       "löschen."},
      {"folder with content beside an old file", [&] { write_file(beside / "x.txt", "x"); },
       "Kopieren fehlgeschlagen: Der Ordner „Tagung 2024/.a.mp3.korvendal-neu“ auf dem "
       "USB-Stick ist nicht leer und trägt einen Namen, den das Kopieren selbst braucht – "
       "nichts kopiert. Bitte „Tagung 2024“ im Fenster unter „Speicher freigeben …“ löschen "
       "oder den Ordner „Tagung 2024/.a.mp3.korvendal-neu“ an einem Computer entfernen."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    for (const std::string& name : names_in(stick_.path())) fs::remove_all(stick_ / name);
    write_file(album() / "a.mp3", "frühere Fassung");
    c.plant();
    const bool refused = !c.refusal.empty();
    const auto before = refused ? tree_of(stick_.path()) : std::map<std::string, std::string>{};
    Recorder rec;
    run(rec);
    EXPECT_EQ(tree_of(outside.path()),
              (std::map<std::string, std::string>{{"eigen.txt", "nicht anfassen"}}));
    if (refused) {
      EXPECT_EQ(rec.status().last_error, c.refusal);
      // Nothing written: no mark, no beside file, the stick as it was.
      EXPECT_EQ(tree_of(stick_.path()), before);
      continue;
    }
    ASSERT_FALSE(rec.status().last_error) << *rec.status().last_error;
    EXPECT_EQ(names_in(stick_.path()), (std::vector<std::string>{kAlbum}));
    EXPECT_EQ(names_in(album()), (std::vector<std::string>{"a.mp3", "b.mp3", "c.mp3", "d.wav"}));
    EXPECT_TRUE(read_file(album() / "a.mp3") == content("a.mp3"));
  }
}

// A failed copy into a folder that was there before (an album, the stick's root) leaves no
// file of its own there: neither one whose write or check failed nor one never checked.
TEST_F(CopyJobTest, AFailureIntoAnExistingAlbumLeavesOnlyWhatWasThere) {
  struct Case {
    const char* what;
    std::function<void()> plant;  // after the old album is written
    std::function<void(Recorder&)> watch;
  };
  const std::vector<Case> cases = {
      {"a file that cannot be written", [&] { fs::create_directories(album() / "c.mp3"); },
       [](Recorder&) {}},
      {"a file whose check fails", [] {},
       [&](Recorder& rec) {
         rec.after_update = [&, damaged = false](const records::CopyStatus& s) mutable {
           if (s.current == "Prüfe Vollständigkeit …" && !damaged) {
             damaged = true;
             fs::resize_file(album() / "b.mp3", 10);
           }
         };
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    for (const std::string& name : names_in(stick_.path())) fs::remove_all(stick_ / name);
    write_file(album() / "a.mp3", "frühere Fassung");
    write_file(album() / "alt.mp3", "von früher");
    c.plant();
    const auto before = tree_of(stick_.path());
    Recorder rec;
    c.watch(rec);
    run(rec);
    ASSERT_TRUE(rec.status().last_error);
    EXPECT_EQ(tree_of(stick_.path()), before);
  }
}

// A cancel with rollback into an album that was there before: only what this copy created
// goes; a copy that wrote beside the old files, or could not write where something else lay,
// changed none of them.
TEST_F(CopyJobTest, RollbackIntoAnOldAlbumChangesNoOldEntry) {
  write_file(album() / "a.mp3", "frühere Fassung");
  fs::create_directories(album() / "b.mp3");  // no file: never written over
  Recorder rec;
  *rec.rollback = true;
  rec.after_update = [&](const records::CopyStatus& s) {
    if (s.current == "Kopiere c.mp3") rec.cancel->store(true);
  };
  run(rec);
  EXPECT_EQ(rec.log().back(),
            (LogLine{LogLevel::Warn, "Kopiervorgang abgebrochen – angefangenes Album entfernt"}));
  EXPECT_EQ(read_file(album() / "a.mp3"), "frühere Fassung");
  EXPECT_EQ(names_in(album()), (std::vector<std::string>{"a.mp3", "b.mp3"}));
}

// A cancel that keeps what was copied, into a folder that was there before (an album, the
// stick's root with car-radio names): no unverified file stays there under its real name
// with nothing marking it, since nothing would tell it from a finished copy later. The
// stick is as before the copy.
TEST_F(CopyJobTest, CancelWithoutRollbackIntoAnOldFolderLeavesNoUnverifiedFile) {
  for (const bool autoradio : {false, true}) {
    SCOPED_TRACE(autoradio);
    for (const std::string& name : names_in(stick_.path())) fs::remove_all(stick_ / name);
    write_file(album() / "alt.mp3", "von früher");
    write_file(album() / "a.mp3", "frühere Fassung");
    write_file(stick_ / "Musik.mp3", "fremd");
    const auto before = tree_of(stick_.path());
    Recorder rec;
    rec.after_update = [&](const records::CopyStatus& s) {
      if (s.current == "Kopiere c.mp3") rec.cancel->store(true);
    };
    run(rec, autoradio);
    EXPECT_EQ(tree_of(stick_.path()), before);
    const auto s = rec.status();
    EXPECT_EQ(s.current, "Abgebrochen");
    EXPECT_FALSE(s.last_error);
    EXPECT_EQ(rec.log().back(),
              (LogLine{LogLevel::Warn,
                       "Kopiervorgang abgebrochen – ungeprüfte neue Dateien entfernt, "
                       "Vorhandenes bleibt"}));
  }
}

// The job says when it is past the point where a cancel could undo anything: before the
// first of its files takes its place, under the status lock. A cancel that came earlier
// still cancels.
TEST_F(CopyJobTest, TheJobSaysWhenItsFilesStartTakingTheirPlaces) {
  write_file(album() / "a.mp3", "frühere Fassung");
  Recorder rec;
  auto ctx = rec.context(config_);
  ctx.finishing = std::make_shared<std::atomic<bool>>(false);
  std::optional<std::string> a_when_finishing;
  rec.after_update = [&](const records::CopyStatus&) {
    if (ctx.finishing->load() && !a_when_finishing) a_when_finishing = read_file(album() / "a.mp3");
  };
  run_copy_job(request(), ctx);
  ASSERT_FALSE(rec.status().last_error) << *rec.status().last_error;
  EXPECT_TRUE(ctx.finishing->load());
  EXPECT_EQ(a_when_finishing, "frühere Fassung");
  EXPECT_TRUE(read_file(album() / "a.mp3") == content("a.mp3"));

  // A cancel stored while the last check ran: seen there, nothing takes its place.
  for (const std::string& name : names_in(stick_.path())) fs::remove_all(stick_ / name);
  write_file(album() / "a.mp3", "frühere Fassung");
  Recorder late;
  auto late_ctx = late.context(config_);
  late_ctx.finishing = std::make_shared<std::atomic<bool>>(false);
  late.after_update = [&](const records::CopyStatus& s) {
    if (s.current == "Prüfe Prüfsummen …") late.cancel->store(true);
  };
  run_copy_job(request(), late_ctx);
  EXPECT_FALSE(late_ctx.finishing->load());
  EXPECT_EQ(late.status().current, "Abgebrochen");
  EXPECT_EQ(read_file(album() / "a.mp3"), "frühere Fassung");
}

// A pulled stick fails its writes before its device leaves the list: a failure looks at the
// list a little longer, and says the stick was removed when it goes meanwhile.
TEST_F(CopyJobTest, AFailureFromAStickPulledOutSaysSo) {
  for (const bool pulled : {true, false}) {
    SCOPED_TRACE(pulled);
    for (const std::string& name : names_in(stick_.path())) fs::remove_all(stick_ / name);
    // b.mp3 cannot be written: its name is taken by a folder.
    fs::create_directories(album() / "b.mp3");
    Recorder rec;
    auto ctx = rec.context(config_);
    std::atomic<bool> gone{false};
    int pauses = 0;
    ctx.stick_removed = [&] { return gone.load(); };
    ctx.sleep = [&](std::chrono::milliseconds) {
      ++pauses;
      if (pulled) gone = true;
    };
    run_copy_job(request(), ctx);
    const auto s = rec.status();
    if (pulled) {
      EXPECT_EQ(s.last_error, stick_removed_text(kAlbum));
      EXPECT_EQ(pauses, 1);
    } else {
      ASSERT_TRUE(s.last_error);
      EXPECT_TRUE(s.last_error->starts_with("Kopiert mit Fehlern: b.mp3: ")) << *s.last_error;
      EXPECT_EQ(pauses, 10);
    }
  }
}

// A stick pulled while its files are written fails them all before the device leaves the
// list: the ending counts what was copied, not how far the loop went.
TEST_F(CopyJobTest, APulledStickCountsOnlyTheFilesCopied) {
  Recorder rec;
  auto ctx = rec.context(config_);
  std::atomic<bool> gone{false};
  ctx.stick_removed = [&] { return gone.load(); };
  rec.after_update = [&](const records::CopyStatus& s) {
    // Pulled after the second file: the rest fail, and the device list shows it late.
    if (s.current == "Kopiere b.mp3") {
      fs::create_directories(album() / "c.mp3");
      fs::create_directories(album() / "d.wav");
    }
    if (s.current == "Kopiere d.wav") gone = true;
  };
  run_copy_job(request(), ctx);
  const auto s = rec.status();
  EXPECT_EQ(s.last_error, stick_removed_text(kAlbum));
  EXPECT_EQ(s.current, "Fehlgeschlagen");
  EXPECT_FALSE(s.active);
  EXPECT_EQ(s.done, 2u);
  EXPECT_EQ(s.total, 4u);
}

// Many small files take whole blocks each: the sum of their sizes fits, what they take does
// not, and the copy is refused before anything is downloaded or written.
TEST_F(CopyJobTest, ManySmallFilesAreRefusedByWhatTheyTakeOnTheStick) {
  ASSERT_GE(fsops::allocation_unit(stick_.path()), 512u);
  for (int i = 1; i <= 2000; ++i) {
    write_file(remote_ / "Konferenzen/Viele" / fmt::format("{:04} Teil.mp3", i),
               std::string(100, 'x'));
  }
  const fs::path bin = work_ / "bin";
  write_fake_df(bin, 600'000);  // 200,000 bytes listed
  Recorder rec;
  auto ctx = rec.context(config_);
  ctx.search_path = bin.string();
  run_copy_job({"Konferenzen/Viele", stick_.path().string(), "Viele", false, {}}, ctx);

  const auto s = rec.status();
  ASSERT_TRUE(s.last_error);
  EXPECT_TRUE(s.last_error->starts_with("Nicht genug Platz auf dem USB-Stick: benötigt "))
      << *s.last_error;
  EXPECT_TRUE(s.last_error->ends_with(", frei 585.9 KB. Bitte Speicher freigeben."))
      << *s.last_error;
  EXPECT_EQ(s.current, "Fehlgeschlagen");
  EXPECT_EQ(tree_->count("GET"), 0u);
  EXPECT_TRUE(names_in(stick_.path()).empty());
}

// `done` at every ending counts this copy's files that are on the stick then, not the files the
// loop went through: a copy that removed what it wrote counts none.
TEST_F(CopyJobTest, DoneCountsWhatIsLeftOnTheStick) {
  const auto cancel_at_b = [](Recorder& rec) {
    rec.after_update = [&rec](const records::CopyStatus& s) {
      if (s.current == "Kopiere b.mp3") rec.cancel->store(true);
    };
  };
  struct Case {
    const char* name;
    bool autoradio;
    bool rollback;
    std::function<void(Recorder&)> arrange;
    const char* current;
    std::uint64_t done;
  };
  const std::vector<Case> cases = {
      // The stick's root was there before: everything this copy wrote goes again.
      {"car-radio names, one file cannot be written", true, false,
       [&](Recorder&) { fs::create_directories(stick_ / "03 Tagung 2024 - c.mp3"); },
       "Fehlgeschlagen", 0},
      {"car-radio names, cancelled", true, false, cancel_at_b, "Abgebrochen", 0},
      {"plain names, cancelled with rollback", false, true, cancel_at_b, "Abgebrochen", 0},
      // A new album keeps what was copied whole, as unfinished.
      {"plain names, cancelled", false, false, cancel_at_b, "Abgebrochen", 2},
      {"plain names, one check fails", false, false,
       [&](Recorder& rec) {
         rec.after_update = [&, damaged = false](const records::CopyStatus& s) mutable {
           if (s.current == "Prüfe Vollständigkeit …" && !damaged) {
             damaged = true;
             fs::resize_file(album() / "b.mp3", 10);
           }
         };
       },
       "Fehlgeschlagen", 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const std::string& name : names_in(stick_.path())) fs::remove_all(stick_ / name);
    Recorder rec;
    *rec.rollback = c.rollback;
    c.arrange(rec);
    run(rec, c.autoradio);
    const auto s = rec.status();
    EXPECT_EQ(s.current, c.current);
    EXPECT_EQ(s.done, c.done);
    EXPECT_EQ(s.total, 4u);
    std::uint64_t files = 0;
    for (const std::string& name : names_in(stick_.path())) {
      const fs::path p = stick_ / name;
      if (fs::is_regular_file(p)) ++files;
      if (fs::is_directory(p) && name.starts_with(kAlbum)) files += names_in(p).size();
    }
    EXPECT_EQ(files, c.done);
  }
}

// A stick the system set read-only (a file-system error; its mount still allows writing) takes
// nothing: the copy says why before it fetches anything, and a copy during which it turned
// read-only says so in place of its files' write errors.
TEST_F(CopyJobTest, AStickTheSystemSetReadOnlySaysSo) {
  const std::string said =
      "Kopieren fehlgeschlagen: Der USB-Stick hat einen Lesefehler; das System hat das Schreiben "
      "gesperrt – bitte den Stick prüfen, formatieren oder einen anderen nehmen.";
  {
    Recorder rec;
    auto ctx = rec.context(config_);
    ctx.stick_set_read_only = [] { return true; };
    run_copy_job(request(), ctx);
    const auto s = rec.status();
    EXPECT_EQ(s.last_error, said);
    EXPECT_EQ(s.done, 0u);
    EXPECT_EQ(tree_->count("GET"), 0u);
    EXPECT_TRUE(names_in(stick_.path()).empty());
  }
  {
    // It turns read-only while the second file is written; the third cannot be written.
    fs::create_directories(stick_ / "03 Tagung 2024 - c.mp3");
    Recorder rec;
    auto ctx = rec.context(config_);
    std::atomic<bool> read_only{false};
    ctx.stick_set_read_only = [&] { return read_only.load(); };
    rec.after_update = [&](const records::CopyStatus& s) {
      if (s.current == "Kopiere b.mp3") read_only = true;
    };
    run_copy_job(request(true), ctx);
    const auto s = rec.status();
    ASSERT_TRUE(s.last_error);
    EXPECT_EQ(*s.last_error,
              said +
                  " Alles, was dieser Kopiervorgang geschrieben hatte, ist wieder entfernt – "
                  "der USB-Stick ist wie vorher.");
    EXPECT_EQ(s.done, 0u);
    EXPECT_EQ(names_in(stick_.path()), (std::vector<std::string>{"03 Tagung 2024 - c.mp3"}));
  }
}

// Hundreds of failures: the ending says how many, names the first few, and its last sentence
// (what stays on the stick) fits the status every client reads.
TEST_F(CopyJobTest, ALongListOfFailuresIsSummarised) {
  constexpr int kFiles = 41;
  const auto name = [](int i) { return fmt::format("{:02} {}.mp3", i, std::string(180, 'n')); };
  for (int i = 1; i <= kFiles; ++i) {
    write_file(remote_ / "Konferenzen/Lang" / name(i), content_of(name(i), 1000));
  }
  const fs::path album_dir = stick_ / "Lang";
  struct Case {
    const char* name;
    std::function<void()> before;                               // on the stick first
    std::function<void(const records::CopyStatus&)> meanwhile;  // while it copies
    std::string start;
    std::string end;
    std::function<std::string(const std::string& file)> reason;
    std::optional<std::string> kept;
    std::optional<records::LeftOnStick> left;
    std::uint64_t on_stick;  // `done`: what of this copy is left on the stick
  };
  const std::vector<Case> cases = {
      {"every file but the first blocked in an album that was there",
       [&] {
         for (int i = 2; i <= kFiles; ++i) fs::create_directories(album_dir / name(i));
       },
       {},
       fmt::format("Kopiert mit Fehlern: 40 von 41 Dateien – {0}: Lang/{0} ist ein Ordner – "
                   "nicht überschrieben.; ",
                   name(2)),
       "; … und 35 weitere. Alles, was dieser Kopiervorgang geschrieben hatte, ist wieder "
       "entfernt – der USB-Stick ist wie vorher.",
       [](const std::string& file) {
         return fmt::format("Lang/{} ist ein Ordner – nicht überschrieben.", file);
       },
       std::nullopt,
       records::LeftOnStick::Restored,
       0},
      {"every file but the first cut short on the stick",
       {},
       [&](const records::CopyStatus& s) {
         if (s.current != "Prüfe Vollständigkeit …") return;
         for (int i = 2; i <= kFiles; ++i) fs::resize_file(album_dir / name(i), 999);
       },
       fmt::format("Kopiert, aber unvollständig (40 Datei(en) fehlerhaft): Lang/{}: Größe 999 "
                   "statt 1000 Bytes; ",
                   name(2)),
       "; … und 35 weitere. Die übrigen Dateien bleiben als „Lang (unvollständig)“ auf dem "
       "USB-Stick.",
       [](const std::string&) { return std::string("Größe 999 statt 1000 Bytes"); },
       "Lang (unvollständig)",
       std::nullopt,
       1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const std::string& n : names_in(stick_.path())) fs::remove_all(stick_ / n);
    if (c.before) c.before();
    Recorder rec;
    bool seen = false;
    rec.after_update = [&](const records::CopyStatus& s) {
      if (c.meanwhile && !seen && s.current == "Prüfe Vollständigkeit …") {
        seen = true;
        c.meanwhile(s);
      }
    };
    run_copy_job({"Konferenzen/Lang", stick_.path().string(), "Lang", false, {}},
                 rec.context(config_));
    const auto s = rec.status();
    ASSERT_TRUE(s.last_error);
    EXPECT_LE(s.last_error->size(), records::kMaxLastErrorBytes);
    EXPECT_TRUE(s.last_error->starts_with(c.start)) << *s.last_error;
    EXPECT_TRUE(s.last_error->ends_with(c.end)) << *s.last_error;
    EXPECT_EQ(s.done, c.on_stick);
    EXPECT_EQ(s.total, 41u);
    // The same as values: every failure counted, the first ones by name with the reason alone.
    ASSERT_TRUE(s.outcome);
    EXPECT_EQ(s.outcome->kept_album, c.kept);
    EXPECT_EQ(s.outcome->left_on_stick, c.left);
    EXPECT_EQ(s.outcome->failed_count, 40u);
    ASSERT_EQ(s.outcome->failed_files.size(), records::kMaxListedErrors);
    for (std::size_t i = 0; i < records::kMaxListedErrors; ++i) {
      const std::string file = name(static_cast<int>(i) + 2);
      EXPECT_EQ(s.outcome->failed_files[i], (records::FailedFile{file, c.reason(file)}));
    }
  }
}

// Either choice of the cancel dialog during the preparation: the download under way is
// finished and kept in the cache, nothing has been written to the stick, and nothing is.
class CancelWhileDownloading : public CopyJobTest, public ::testing::WithParamInterface<bool> {};

TEST_P(CancelWhileDownloading, FinishesTheDownloadKeepsItInTheCacheAndStops) {
  Recorder rec;
  *rec.rollback = GetParam();
  // The cancel arrives while the third body is on its way.
  tree_->on_get = [&](const std::string& rel) {
    if (rel == std::string(kEvent) + "/a.mp3") {
      rec.cancel->store(true);
      // The body comes late: the cancel is there while it is on its way, the case tested.
      std::this_thread::sleep_for(100ms);
    }
  };
  run(rec);

  EXPECT_EQ(tree_->count("GET"), 3u);
  EXPECT_TRUE(names_in(stick_.path()).empty());
  EXPECT_EQ(rec.log().back(), (LogLine{LogLevel::Warn, "Kopiervorgang abgebrochen"}));
  const auto s = rec.status();
  EXPECT_EQ(s.current, "Abgebrochen");
  EXPECT_FALSE(s.active);
  // Two files were prepared, none is on the stick.
  EXPECT_EQ(s.done, 0u);
  // The finished download is complete in the cache and recorded.
  const auto index = cache::CacheIndex::read(work_ / "cache").value();
  EXPECT_TRUE(index.has_file(std::string(kEvent) + "/a.mp3"));
  EXPECT_TRUE(read_file(index.entry_path(std::string(kEvent) + "/a.mp3")) == content("a.mp3"));
}

INSTANTIATE_TEST_SUITE_P(Rollback, CancelWhileDownloading, ::testing::Bool());

TEST_F(CopyJobTest, WaitsWhileTheCacheFolderIsBusyAndACancelEndsTheWait) {
  auto held = cache::lock_cache_dir();
  Recorder rec;
  auto ctx = rec.context(config_);
  std::atomic<int> polls{0};
  // The job's waits are counted and shortened (a real pause keeps it from spinning).
  ctx.sleep = [&](std::chrono::milliseconds) {
    ++polls;
    std::this_thread::sleep_for(2ms);
  };
  std::thread job([&] { run_copy_job(request(), ctx); });
  KV_EVENTUALLY(polls >= 5);
  // Listed, but nothing fetched or staged while the fill holds the folder.
  EXPECT_EQ(tree_->count("GET"), 0u);
  EXPECT_EQ(rec.status().current, "Suche Dateien …");
  rec.cancel->store(true);
  job.join();

  EXPECT_EQ(rec.status().current, "Abgebrochen");
  EXPECT_EQ(tree_->count("GET"), 0u);
  EXPECT_EQ(read_file(work_ / "cache" / "index.json"), "[]");
}

TEST_F(CopyJobTest, GoesOnOnceTheCacheFolderIsFree) {
  auto held = cache::lock_cache_dir();
  Recorder rec;
  auto ctx = rec.context(config_);
  std::atomic<int> polls{0};
  ctx.sleep = [&](std::chrono::milliseconds) {
    ++polls;
    std::this_thread::sleep_for(2ms);
  };
  std::thread job([&] { run_copy_job(request(), ctx); });
  KV_EVENTUALLY(polls >= 3);
  EXPECT_EQ(tree_->count("GET"), 0u);
  held.unlock();
  job.join();
  ASSERT_FALSE(rec.status().last_error) << *rec.status().last_error;
  EXPECT_EQ(names_in(album()).size(), 4u);
  // The job handed the folder back.
  EXPECT_TRUE(cache::try_lock_cache_dir().owns_lock());
}

TEST_F(CopyJobTest, StaleStagingEntriesDoNotCountAsNeededSpace) {
  // An earlier copy of another event under the same album name left a large file (and the
  // cache's index).
  write_file(work_ / "cache" / "copy-staging" / kAlbum / "alt.mp3", content_of("alt", 1 << 20));
  write_file(work_ / "cache" / "index.json", "[]");
  const fs::path bin = work_ / "bin";
  // This copy's 220,000 bytes fit, in any file system's blocks; with the 1 MiB left behind
  // they would not.
  write_fake_df(bin, 1'000'000);
  Recorder rec;
  auto ctx = rec.context(config_);
  ctx.search_path = bin.string();
  run_copy_job(request(), ctx);

  ASSERT_FALSE(rec.status().last_error) << *rec.status().last_error;
  EXPECT_EQ(names_in(work_ / "cache" / "copy-staging" / kAlbum),
            (std::vector<std::string>{"a.mp3", "b.mp3", "c.mp3", "d.wav"}));
}

// A staging folder whose reading fails is not pruned on what was read: it is left as it is (a
// stale entry only makes the space check stricter), the log says so, and the copy goes on.
TEST_F(CopyJobTest, AStagingFolderNotReadWholeIsLeftAsItIs) {
  const fs::path staging = work_ / "cache" / "copy-staging" / kAlbum;
  write_file(staging / "alt.mp3", "alt");
  write_file(work_ / "cache" / "index.json", "[]");
  Recorder rec;
  {
    // The prune's reading only: the space check measures the folder afterwards.
    const kvtest::ReadFault fault(staging, EIO, 0, 1);
    run(rec);
  }
  ASSERT_FALSE(rec.status().last_error) << *rec.status().last_error;
  EXPECT_TRUE(rec.logged("Bereitstellungsordner nicht aufgeräumt: "));
  EXPECT_EQ(names_in(staging),
            (std::vector<std::string>{"a.mp3", "alt.mp3", "b.mp3", "c.mp3", "d.wav"}));
  EXPECT_EQ(read_file(album() / "a.mp3"), content("a.mp3"));
}

TEST_F(CopyJobTest, AStagedFileOfEqualSizeButOtherContentIsReplaced) {
  // Left by an earlier copy of another event under the same album name.
  const fs::path staged = work_ / "cache" / "copy-staging" / kAlbum / "a.mp3";
  write_file(staged, content_of("anderes a", 40'000));
  write_file(work_ / "cache" / "index.json", "[]");
  Recorder rec;
  run(rec);
  ASSERT_FALSE(rec.status().last_error) << *rec.status().last_error;
  EXPECT_TRUE(read_file(album() / "a.mp3") == content("a.mp3"));
  EXPECT_EQ(inode_of(staged), inode_of(work_ / "cache" / kEvent / "a.mp3"));
}

// Files the cache holds already, and that match the listing, need no room there: only the
// ones to be downloaded count.
TEST_F(CopyJobTest, CachedFilesNeedNoRoomInTheCache) {
  Recorder first;
  run(first);
  ASSERT_FALSE(first.status().last_error) << *first.status().last_error;
  for (const std::string& name : names_in(stick_.path())) fs::remove_all(stick_ / name);
  // One recording changed on the server: 51,000 bytes to fetch.
  write_file(remote_ / kEvent / "b.mp3", content_of("b neu", 51'000));
  FakeTree again(remote_.path());
  const fs::path config2 = write_config(work_.path(), again.base_url(), work_ / "cache", true);
  const fs::path bin = work_ / "bin";
  for (const std::uint64_t free : {50'000u, 51'000u}) {
    SCOPED_TRACE(free);
    write_df_by_folder(bin, work_ / "cache", free);
    Recorder rec;
    auto ctx = rec.context(config2);
    ctx.search_path = bin.string();
    run_copy_job(request(), ctx);
    if (free < 51'000) {
      EXPECT_EQ(rec.status().last_error,
                "Nicht genug Platz im Cache (" + (work_ / "cache").string() +
                    "): benötigt 49.8 KB, frei 48.8 KB. Bitte Speicher freigeben.");
      EXPECT_EQ(again.count("GET"), 0u);
    } else {
      ASSERT_FALSE(rec.status().last_error) << *rec.status().last_error;
      EXPECT_EQ(again.count("GET"), 1u);
      EXPECT_TRUE(read_file(album() / "b.mp3") == content_of("b neu", 51'000));
    }
  }
}

TEST_F(CopyJobTest, AFailingDfSkipsTheSpaceCheck) {
  const fs::path bin = work_ / "bin";
  write_fake_df(bin, std::nullopt);
  Recorder rec;
  auto ctx = rec.context(config_);
  ctx.search_path = bin.string();
  run_copy_job(request(), ctx);
  EXPECT_FALSE(rec.status().last_error);
  EXPECT_EQ(names_in(album()).size(), 4u);
}

TEST_F(CopyJobTest, VerificationReadsWhatIsOnTheStick) {
  struct Case {
    const char* step;  // status at which the stick's copy is damaged
    std::function<void(const fs::path&)> damage;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"Prüfe Vollständigkeit …",
       [](const fs::path& f) { fs::resize_file(f, fs::file_size(f) - 1); },
       "Kopiert, aber unvollständig (1 Datei(en) fehlerhaft): Tagung 2024/b.mp3: Größe 49999 "
       "statt 50000 Bytes. Die übrigen Dateien bleiben als „Tagung 2024 (unvollständig)“ auf "
       "dem USB-Stick."},
      {"Prüfe Prüfsummen …",
       [](const fs::path& f) {
         std::string bytes = read_file(f);
         bytes[bytes.size() / 2] ^= 1;
         write_file(f, bytes);
       },
       "Kopiert, aber unvollständig (1 Datei(en) fehlerhaft): Tagung 2024/b.mp3: Prüfsumme "
       "weicht ab. Die übrigen Dateien bleiben als „Tagung 2024 (unvollständig)“ auf dem "
       "USB-Stick."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.step);
    for (const std::string& name : names_in(stick_.path())) fs::remove_all(stick_ / name);
    Recorder rec;
    bool damaged = false;
    rec.after_update = [&](const records::CopyStatus& s) {
      if (s.current == c.step && !damaged) {
        damaged = true;
        c.damage(album() / "b.mp3");
      }
    };
    run(rec);
    const auto s = rec.status();
    EXPECT_FALSE(s.active);
    EXPECT_EQ(s.last_error, c.error);
    EXPECT_EQ(rec.log().back(), (LogLine{LogLevel::Error, c.error}));
    EXPECT_FALSE(rec.logged("Kopiert: "));
    // The unverified album never carries the event's name.
    EXPECT_EQ(names_in(stick_.path()), (std::vector<std::string>{"Tagung 2024 (unvollständig)"}));
  }
}

// Every failure ends with its text in last_error and the log, `active` false,
// and no success line.
TEST(CopyJobFailures, EndWithTheirText) {
  struct Case {
    std::string name;
    std::function<void(Env&, CopyContext&, CopyRequest&)> arrange;
    std::string error;  // exact, or a prefix when it ends in "…"
  };
  const std::vector<Case> cases = {
      {"no app password",
       [](Env& e, CopyContext& ctx, CopyRequest&) {
         ctx.config_path =
             write_config(e.work_.path(), e.tree_->base_url(), e.work_ / "cache", true, false);
       },
       "Kopieren: Nextcloud nicht verbunden"},
      {"event folder missing",
       [](Env&, CopyContext&, CopyRequest& r) { r.event_path = "Konferenzen/fehlt"; },
       "Kopieren: Dateiliste fehlgeschlagen: HTTP-Fehler: …"},
      {"server unreachable",
       [](Env& e, CopyContext& ctx, CopyRequest&) {
         ctx.config_path = write_config(
             e.work_.path(), fmt::format("http://127.0.0.1:{}", fakes::free_loopback_port()),
             e.work_ / "cache", true);
       },
       "Kopieren: Dateiliste fehlgeschlagen: HTTP-Fehler: …"},
      {"listing below the event fails",
       [](Env& e, CopyContext&, CopyRequest&) {
         e.tree_->failing_listings.insert(std::string(kEvent) + "/Teil2");
       },
       std::string("Kopieren: Dateiliste fehlgeschlagen: ") + kEvent + "/Teil2: HTTP-Fehler: …"},
      {"no audio files", [](Env&, CopyContext&, CopyRequest& r) { r.event_path = "Leer"; },
       "Kopieren: keine Audiodateien gefunden"},
      // Its disk did not mount, or it was removed: the copy does not make it again.
      {"cache folder gone",
       [](Env& e, CopyContext&, CopyRequest&) { fs::remove_all(e.work_ / "cache"); },
       "Kopieren: Cache-Ordner …"},
      {"download fails after the retries",
       [](Env& e, CopyContext&, CopyRequest&) {
         e.tree_->fake.script(
             "GET", e.tree_->dav_path(std::string(kEvent) + "/Teil2/c.mp3"),
             std::vector<fakes::FakeResponse>(5, fakes::FakeResponse::with_status(503, "busy")));
       },
       "Kopieren: Download c.mp3 fehlgeschlagen: HTTP-Fehler: …"},
      {"staging impossible",
       [](Env& e, CopyContext&, CopyRequest&) {
         // A file where the staging folder should be.
         write_file(e.work_ / "cache" / "copy-staging", "kein Ordner");
         write_file(e.work_ / "cache" / "index.json", "[]");
       },
       "Kopieren: Staging c.mp3 fehlgeschlagen: kein Ordner"},
      {"not enough space",
       [](Env& e, CopyContext& ctx, CopyRequest&) {
         write_fake_df(e.work_ / "bin", 200'000);
         ctx.search_path = (e.work_ / "bin").string();
       },
       "Nicht genug Platz auf dem USB-Stick: benötigt …"},
      {"not enough room in the cache",
       [](Env& e, CopyContext& ctx, CopyRequest&) {
         write_df_by_folder(e.work_ / "bin", e.work_ / "cache", 100'000);
         ctx.search_path = (e.work_ / "bin").string();
       },
       "Nicht genug Platz im Cache (…"},
      {"album folder cannot be created",
       [](Env& e, CopyContext&, CopyRequest&) { write_file(e.album(), "eine Datei"); },
       "Kopieren fehlgeschlagen: „Tagung 2024“ auf dem USB-Stick ist kein Ordner – nichts "
       "kopiert."},
      {"a file cannot be copied",
       [](Env& e, CopyContext&, CopyRequest&) { fs::create_directories(e.album() / "b.mp3"); },
       "Kopiert mit Fehlern: b.mp3: Tagung 2024/b.mp3 ist ein Ordner – nicht überschrieben. "
       "Alles, was dieser Kopiervorgang geschrieben hatte, ist wieder entfernt – der USB-Stick "
       "ist wie vorher."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Env env;
    Recorder rec;
    CopyContext ctx = rec.context(env.config_);
    CopyRequest req = env.request();
    c.arrange(env, ctx, req);
    run_copy_job(req, ctx);

    const auto s = rec.status();
    EXPECT_FALSE(s.active);
    ASSERT_TRUE(s.last_error);
    if (c.error.ends_with("…")) {
      EXPECT_TRUE(s.last_error->starts_with(c.error.substr(0, c.error.size() - 3)))
          << *s.last_error;
    } else {
      EXPECT_EQ(*s.last_error, c.error);
    }
    ASSERT_FALSE(rec.log().empty());
    EXPECT_EQ(rec.log().back(), (LogLine{LogLevel::Error, *s.last_error}));
    EXPECT_FALSE(rec.logged("Kopiert: "));
    // The status names no step the job is not in any more.
    EXPECT_EQ(s.current, "Fehlgeschlagen");
    if (c.name.starts_with("not enough")) {
      // Refused from the listing's sizes, before anything is downloaded.
      EXPECT_EQ(env.tree_->count("GET"), 0u);
    }
    if (c.name == "not enough space") {
      // 220,000 bytes listed, in the stick's whole blocks, and a block each for the album
      // folder's entries, the root's new entries and the mark.
      const std::uint64_t unit = fsops::allocation_unit(env.stick_.path());
      std::uint64_t needed = 0;
      for (const std::uint64_t size : {40'000, 50'000, 60'000, 70'000}) {
        needed += (size + unit - 1) / unit * unit;
      }
      EXPECT_EQ(*s.last_error, "Nicht genug Platz auf dem USB-Stick: benötigt " +
                                   fsops::human_size(needed + 3 * unit) +
                                   ", frei 195.3 KB. Bitte Speicher freigeben.");
    }
    if (c.name == "not enough room in the cache") {
      EXPECT_EQ(*s.last_error, "Nicht genug Platz im Cache (" + (env.work_ / "cache").string() +
                                   "): benötigt 214.8 KB, frei 97.7 KB. Bitte Speicher freigeben.");
    }
    if (c.name == "cache folder gone") {
      EXPECT_EQ(*s.last_error, "Kopieren: Cache-Ordner " + (env.work_ / "cache").string() +
                                   " fehlt (ist sein Datenträger nicht eingehängt?); er wird nur "
                                   "beim Start des Dienstes oder bei der Wahl eines neuen "
                                   "Cache-Ordners angelegt.");
      EXPECT_FALSE(fs::exists(env.work_ / "cache"));
      EXPECT_EQ(env.tree_->count("GET"), 0u);
    }
  }
}

TEST_F(CopyJobTest, FailuresBeforeTheCopyPhaseLeaveTheStickUntouched) {
  const std::vector<std::function<void()>> arrangements = {
      [&] { tree_->failing_listings.insert(std::string(kEvent) + "/Teil2"); },
      [&] {
        tree_->fake.script(
            "GET", tree_->dav_path(std::string(kEvent) + "/b.mp3"),
            std::vector<fakes::FakeResponse>(5, fakes::FakeResponse::with_status(503, "busy")));
      },
  };
  for (const auto& arrange : arrangements) {
    tree_->failing_listings.clear();
    arrange();
    Recorder rec;
    run(rec);
    EXPECT_TRUE(rec.status().last_error);
    EXPECT_TRUE(names_in(stick_.path()).empty());
  }
}

// The job downloads and stages below the cache folder as root: a configured folder of other
// files gets nothing, and nothing reaches the stick.
TEST_F(CopyJobTest, AForeignCacheFolderIsNotUsed) {
  const fs::path cache_dir = work_ / "cache";
  fs::remove_all(cache_dir);
  fs::create_directories(cache_dir);
  write_file(cache_dir / "getty.service", "[Unit]\n");
  Recorder rec;
  run(rec);
  ASSERT_TRUE(rec.status().last_error);
  EXPECT_EQ(*rec.status().last_error,
            "Kopieren: Cache-Ordner " + cache_dir.string() +
                " wird nicht verwendet: Er enthält fremde Dateien (z. B. „getty.service“), keinen "
                "Cache-Index.");
  EXPECT_EQ(names_in(cache_dir), (std::vector<std::string>{"getty.service"}));
  EXPECT_EQ(tree_->count("GET"), 0u);
  EXPECT_TRUE(names_in(stick_.path()).empty());
}

TEST(DistinctNames, EqualNamesGetNumberedSuffixes) {
  struct Case {
    std::vector<std::string> in;
    std::vector<std::string> out;
  };
  const std::vector<Case> cases = {
      {{"a.mp3", "b.mp3"}, {"a.mp3", "b.mp3"}},
      {{"a.mp3", "a.mp3", "a.mp3"}, {"a.mp3", "a (2).mp3", "a (3).mp3"}},
      // FAT compares without case: these would land on one file.
      {{"Predigt.MP3", "predigt.mp3"}, {"Predigt.MP3", "predigt (2).mp3"}},
      // A suffix never takes a name that another file has.
      {{"a.mp3", "a.mp3", "a (2).mp3"}, {"a.mp3", "a (3).mp3", "a (2).mp3"}},
      {{"Ärger.ogg", "ärger.ogg"}, {"Ärger.ogg", "ärger (2).ogg"}},
      {{"x", "x"}, {"x", "x (2)"}},
  };
  for (const Case& c : cases) EXPECT_EQ(distinct_names(c.in), c.out);

  // A name at the limit keeps it with its suffix: the stem is cut, never the number or the
  // extension.
  const std::string full = std::string(251, 'n') + ".mp3";
  const auto out = distinct_names({full, full, full});
  EXPECT_EQ(out[0], full);
  EXPECT_EQ(out[1], std::string(247, 'n') + " (2).mp3");
  EXPECT_EQ(out[2], std::string(247, 'n') + " (3).mp3");
}

}  // namespace
}  // namespace korvendal::copyjob::testing

namespace korvendal::copyjob::testing {
namespace {

// A shared cell in the shape of the service's guarded status.
struct FakeCell {
  struct Guard {
    FakeCell* cell;
    bool poisoned() const { return cell->poisoned; }
    records::CopyStatus& operator*() { return cell->value; }
  };
  Guard lock() { return Guard{this}; }
  bool poisoned = false;
  records::CopyStatus value;
};

TEST(StatusUpdater, EditsTheCellAndSkipsAPoisonedOne) {
  auto cell = std::make_shared<FakeCell>();
  auto update = status_updater(cell);
  update([](records::CopyStatus& s) { s.current = "Kopiere a.mp3"; });
  EXPECT_EQ(cell->value.current, "Kopiere a.mp3");
  cell->poisoned = true;
  update([](records::CopyStatus& s) { s.current = "anders"; });
  EXPECT_EQ(cell->value.current, "Kopiere a.mp3");
}

TEST(StatusUpdater, APoisonedStatusDoesNotStopTheJob) {
  Env env;
  auto cell = std::make_shared<FakeCell>();
  cell->poisoned = true;
  Recorder rec;
  CopyContext ctx = rec.context(env.config_);
  ctx.update_status = status_updater(cell);
  run_copy_job(env.request(), ctx);
  EXPECT_TRUE(rec.logged("Kopiert: "));
  EXPECT_EQ(names_in(env.album()).size(), 4u);
  EXPECT_EQ(cell->value, records::CopyStatus{});
}

// Every ending the job leaves in its status is read back as that ending by the reader the
// window uses: the two processes share the words, so a rewording cannot part them.
TEST_F(CopyJobTest, EveryEndingReadsBackAsItself) {
  struct Case {
    const char* what;
    std::function<void(Recorder&, CopyContext&, CopyRequest&)> arrange;
    records::CopyEnding ending;
  };
  const fs::path no_account =
      write_config(work_ / "ohne", tree_->base_url(), work_ / "cache", true, false);
  const Case cases[] = {
      {"verified", [](Recorder&, CopyContext&, CopyRequest&) {}, records::CopyEnding::Finished},
      {"cancelled",
       [](Recorder& rec, CopyContext&, CopyRequest&) {
         rec.after_update = [&rec](const records::CopyStatus& s) {
           if (s.current == "Kopiere b.mp3") rec.cancel->store(true);
         };
       },
       records::CopyEnding::Cancelled},
      {"stick pulled out",
       [](Recorder&, CopyContext& ctx, CopyRequest&) {
         ctx.stick_removed = [] { return true; };
         ctx.sleep = [](std::chrono::milliseconds) {};
       },
       records::CopyEnding::StickRemoved},
      {"no account",
       [&no_account](Recorder&, CopyContext& ctx, CopyRequest&) { ctx.config_path = no_account; },
       records::CopyEnding::Failed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    for (const std::string& name : names_in(stick_.path())) fs::remove_all(stick_ / name);
    Recorder rec;
    CopyContext ctx = rec.context(config_);
    CopyRequest req = request();
    c.arrange(rec, ctx, req);
    run_copy_job(req, ctx);
    const records::CopyStatus s = rec.status();
    EXPECT_EQ(records::copy_ending(s), c.ending) << describe(s);
    // Only a running copy reads as running.
    records::CopyStatus running = s;
    running.active = true;
    EXPECT_EQ(records::copy_ending(running), records::CopyEnding::Running);
  }
  EXPECT_EQ(records::copy_ending(records::CopyStatus{}), records::CopyEnding::None);
}

}  // namespace
}  // namespace korvendal::copyjob::testing
