// The copy job against a real WebDAV server (rclone) over a fixture event, onto
// a temporary folder standing in for the stick.
#include <gtest/gtest.h>

#include "cache/index.hpp"
#include "fixture.hpp"

namespace korvendal::copyjob::testing {
namespace {

constexpr const char* kEvent = "Gottesdienste/2024-03-10 Abend";
constexpr const char* kAlbum = "Gottesdienst 10.03.";
constexpr std::size_t kLarge = 24u << 20;

// Remote path (below the event) → content.
const std::vector<std::pair<std::string, std::string>>& fixture_files() {
  static const std::vector<std::pair<std::string, std::string>> files = {
      {"01 Predigt.mp3", content_of("predigt", 300'001)},
      {"04 Mitschnitt.flac", content_of("mitschnitt", kLarge)},
      {"Abend.txt", "Abendgottesdienst"},
      {"notes.pdf", content_of("pdf", 1000)},
      {"Teil 2/02 Lied.mp3", content_of("lied", 123'457)},
      {"Teil 2/Extra/03 Ansage.ogg", content_of("ansage", 4096)},
  };
  return files;
}

class RcloneCopyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const auto& [rel, content] : fixture_files()) {
      write_file(remote_ / kEvent / rel, content);
    }
    auto s = fakes::RcloneWebdav::start(remote_.path().string(), kUser, kPassword);
    ASSERT_TRUE(s) << s.error();
    server_ = std::move(*s);
    fs::create_directories(stick_.path());
  }

  fs::path config(bool verify) {
    return write_config(work_.path(), server_->base_url(), work_ / "cache", verify);
  }

  std::string content(std::string_view rel) const {
    for (const auto& [r, c] : fixture_files()) {
      if (r.ends_with(rel)) return c;
    }
    ADD_FAILURE() << "no fixture file " << rel;
    return {};
  }

  TempDir remote_;
  TempDir work_;
  TempDir stick_;
  std::unique_ptr<fakes::RcloneWebdav> server_;
};

TEST_F(RcloneCopyTest, CopiesEveryAudioFileVerifiedWithTheStatusSequence) {
  Recorder rec;
  const CopyRequest req{std::string("/") + kEvent + "/", stick_.path().string(), kAlbum, false, {}};
  run_copy_job(req, rec.context(config(true)));

  const fs::path album = stick_ / kAlbum;
  EXPECT_EQ(names_in(stick_.path()), std::vector<std::string>{kAlbum});
  EXPECT_EQ(names_in(album), (std::vector<std::string>{"01 Predigt.mp3", "02 Lied.mp3",
                                                       "03 Ansage.ogg", "04 Mitschnitt.flac"}));
  for (const auto& name : names_in(album)) {
    EXPECT_TRUE(read_file(album / name) == content(name)) << name << " differs";
  }

  const std::string done_text =
      fmt::format("Kopiert: „{}“ – 4 Datei(en), {} Bytes (vollständig geprüft)", kAlbum,
                  300'001 + kLarge + 123'457 + 4096);
  EXPECT_EQ(rec.log(),
            (std::vector<LogLine>{{LogLevel::Info, fmt::format("Kopieren gestartet: „{}“", kAlbum)},
                                  {LogLevel::Info, done_text}}));

  // Preparation in listing order (folder before its sub-folders), copy in name order.
  using S = records::CopyStatus;
  const std::optional<std::string> none;
  const std::vector<S> expected = {
      {true, 0, 0, "Suche Dateien …", none},
      {true, 0, 4, "Suche Dateien …", none},
      {true, 0, 4, "Lade 01 Predigt.mp3", none},
      {true, 1, 4, "Lade 04 Mitschnitt.flac", none},
      {true, 2, 4, "Lade 02 Lied.mp3", none},
      {true, 3, 4, "Lade 03 Ansage.ogg", none},
      {true, 0, 4, "Kopiere auf USB …", none},
      {true, 1, 4, "Kopiere 01 Predigt.mp3", none},
      {true, 2, 4, "Kopiere 02 Lied.mp3", none},
      {true, 3, 4, "Kopiere 03 Ansage.ogg", none},
      {true, 4, 4, "Kopiere 04 Mitschnitt.flac", none},
      {true, 4, 4, "Prüfe Vollständigkeit …", none},
      {true, 4, 4, "Prüfe Prüfsummen …", none},
      // Under the status lock: no cancel came, the files take their places now.
      {true, 4, 4, "Prüfe Prüfsummen …", none},
      {false, 4, 4, fmt::format("Fertig: {}", kAlbum), none},
  };
  const auto history = rec.history();
  ASSERT_EQ(history.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(history[i], expected[i]) << i << ": " << describe(history[i]);
  }

  // The downloads are in the cache and its index; the staging folder holds
  // links to the very same files.
  const auto index = cache::CacheIndex::read(work_ / "cache").value();
  ASSERT_EQ(index.entries().size(), 4u);
  for (const auto& e : index.entries()) {
    EXPECT_TRUE(e.key.starts_with(kEvent)) << e.key;
    EXPECT_EQ(e.use_count, 1u);
    EXPECT_TRUE(e.modified.has_value());
    const fs::path staged = work_ / "cache" / "copy-staging" / kAlbum / fs::path(e.key).filename();
    EXPECT_EQ(inode_of(staged), inode_of(index.entry_path(e.key))) << e.key;
  }
}

TEST_F(RcloneCopyTest, CarRadioNamesInTheStickRootInTrackOrder) {
  Recorder rec;
  run_copy_job({kEvent, stick_.path().string(), kAlbum, true, {}}, rec.context(config(false)));
  ASSERT_FALSE(rec.status().last_error) << *rec.status().last_error;

  const std::vector<std::string> expected = {
      "01 Gottesdienst 10.03 - Predigt.mp3", "02 Gottesdienst 10.03 - Lied.mp3",
      "03 Gottesdienst 10.03 - Ansage.ogg", "04 Gottesdienst 10.03 - Mitschnitt.flac"};
  EXPECT_EQ(names_in(stick_.path()), expected);
  EXPECT_TRUE(read_file(stick_ / expected[0]) == content("01 Predigt.mp3"));
  EXPECT_TRUE(read_file(stick_ / expected[3]) == content("04 Mitschnitt.flac"));
  // The copy loop's order is the track order.
  const std::vector<std::string> currents = rec.currents();
  std::vector<std::string> copied;
  for (const auto& c : currents) {
    if (c.starts_with("Kopiere ") && c != "Kopiere auf USB …") copied.push_back(c);
  }
  EXPECT_EQ(copied,
            (std::vector<std::string>{"Kopiere 01 Predigt.mp3", "Kopiere 02 Lied.mp3",
                                      "Kopiere 03 Ansage.ogg", "Kopiere 04 Mitschnitt.flac"}));
  // Without checksum verification the status never shows the checksum step.
  EXPECT_EQ(std::count(currents.begin(), currents.end(), "Prüfe Prüfsummen …"), 0);
  EXPECT_EQ(rec.status().current, fmt::format("Fertig: {}", kAlbum));
}

TEST_F(RcloneCopyTest, EqualNamesFromDifferentSubFoldersStayDistinct) {
  write_file(remote_ / kEvent / "Teil 3" / "01 predigt.MP3", content_of("zweite", 5000));
  Recorder rec;
  run_copy_job({kEvent, stick_.path().string(), kAlbum, false, {}}, rec.context(config(true)));
  ASSERT_FALSE(rec.status().last_error) << *rec.status().last_error;

  const fs::path album = stick_ / kAlbum;
  EXPECT_EQ(names_in(album),
            (std::vector<std::string>{"01 Predigt.mp3", "01 predigt (2).MP3", "02 Lied.mp3",
                                      "03 Ansage.ogg", "04 Mitschnitt.flac"}));
  EXPECT_TRUE(read_file(album / "01 Predigt.mp3") == content("01 Predigt.mp3"));
  EXPECT_TRUE(read_file(album / "01 predigt (2).MP3") == content_of("zweite", 5000));
}

// The cache's index lost between two copies: the marker keeps the folder the cache, the job
// fetches what the empty index does not hold, and removes what the index it saves does not know
// in the event's folder it listed (a recording since deleted on the server, here); another
// event's files, which it did not judge, stay for a fill. Staged copies stay.
TEST_F(RcloneCopyTest, ACopyAfterALostIndexRebuildsItAndRemovesWhatItDoesNotKnow) {
  Recorder first;
  const CopyRequest req{kEvent, stick_.path().string(), kAlbum, false, {}};
  run_copy_job(req, first.context(config(false)));
  ASSERT_FALSE(first.status().last_error) << *first.status().last_error;
  const fs::path cache = work_ / "cache";
  write_file(cache / kEvent / "weg.mp3", "alt");
  write_file(cache / "Gottesdienste/2023-01-01 Alt/alt.mp3", "alt");
  fs::remove(cache / "index.json");

  Recorder rec;
  run_copy_job(req, rec.context(config(false)));
  ASSERT_FALSE(rec.status().last_error) << *rec.status().last_error;
  EXPECT_TRUE(rec.logged("Cache: 1 Datei(en) ohne Index-Eintrag entfernt"));
  EXPECT_FALSE(fs::exists(cache / kEvent / "weg.mp3"));
  EXPECT_EQ(read_file(cache / "Gottesdienste/2023-01-01 Alt/alt.mp3"), "alt");
  EXPECT_EQ(cache::CacheIndex::read(cache).value().entries().size(), 4u);
  EXPECT_EQ(names_in(cache / "copy-staging" / kAlbum).size(), 4u);
  EXPECT_TRUE(read_file(stick_ / kAlbum / "02 Lied.mp3") == content("02 Lied.mp3"));
}

}  // namespace
}  // namespace korvendal::copyjob::testing
